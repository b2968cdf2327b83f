// The cash-drawer kick against real loopback printers, and its answers and log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "hardware/commands.h"
#include "hardware/drawer.h"
#include "hardware/hardware.h"
#include "support/hardware_support.h"
#include "support/printing_bytes.h"
#include "support/printing_env.h"
#include "support/printing_loopback_printer.h"

namespace tillhost::hardware {
namespace {

using testing_bytes::Bytes;
using testing_bytes::hex;
using tillhost::testing::LoopbackPrinter;

// Drives the cash-drawer kick in escpos_tcp mode against loopback printers that record what they
// receive, and checks the answer, the exact bytes, the log lines and that the last-print record
// stays as it was. device builds a tcp DeviceBinding from a role, a device type and an optional
// target. The DrawerTcp fixture sets the environment and resets the hardware store around each
// test. bind installs bindings whose last-print fields hold marker values, and
// expect_no_record_change checks that the drawer left them alone. Each test binds first, then
// calls open_cash_drawer, then inspects the listeners, the log captures and the bindings.
DeviceBinding device(std::string role, std::string type, std::optional<std::string> target) {
  DeviceBinding d;
  d.device_type = std::move(type);
  d.connection_type = "tcp";
  d.connection_target = std::move(target);
  d.role = std::move(role);
  return d;
}

class DrawerTcp : public ::testing::Test {
 protected:
  // POS_PRINTER_HOST is removed so a host set outside the test cannot satisfy the host search;
  // tests that need it set it themselves.
  void SetUp() override {
    env_.set("POS_HW_MODE", "escpos_tcp");
    env_.unset("POS_PRINTER_HOST");
    hwtest::reset_hardware_store();
  }
  void TearDown() override { hwtest::reset_hardware_store(); }

  // Seeds the last-print fields with job id earlier, ok true and message simulate, and leaves
  // last_print_at empty, so any write on the drawer path would show. The mode defaults to empty;
  // ModesOtherThanTcp passes its own modes here.
  void bind(std::vector<DeviceBinding> devices, std::string mode = "") {
    RuntimeBindings b;
    b.mode = std::move(mode);
    b.devices = std::move(devices);
    b.last_print_job_id = "earlier";
    b.last_print_ok = true;
    b.last_print_message = "simulate";
    apply_runtime_bindings(std::move(b));
  }

  void expect_no_record_change() {
    const auto b = current_runtime_bindings();
    EXPECT_EQ(b.last_print_job_id, "earlier");
    EXPECT_EQ(b.last_print_ok, true);
    EXPECT_EQ(b.last_print_message, "simulate");
    // bind never sets last_print_at, so a timestamp here would mean the drawer call recorded a
    // print.
    EXPECT_EQ(b.last_print_at, std::nullopt);
  }

  tillhost::testing::ScopedEnv env_;
};

// A lone receipt_printer binding is enough to give the drawer a host. The hardware channel gets
// the request line and the drawer channel gets the escpos outcome, and both carry the reason text
// unchanged, space included.
TEST_F(DrawerTcp, SendsExactlyThePulseAndRecordsNothing) {
  LoopbackPrinter printer;
  ASSERT_TRUE(printer.ok());
  bind({device("receipt_printer", "receipt_printer", printer.address())});
  hwtest::LogCapture drawer_log(common::log::kDrawer);
  hwtest::LogCapture request_log(common::log::kHardware);

  const auto answer = commands::open_cash_drawer("sale complete");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->dump(), R"({"ok":true,"mode":"native"})");
  // The stream must be exactly these five bytes (the same kick as kPulse in the print tests), with
  // nothing sent before or after them. Comparing hex strings makes a mismatch print readable
  // bytes.
  EXPECT_EQ(hex(printer.wait_for_stream()), hex(Bytes{0x1B, 0x70, 0x00, 0x19, 0xFA}));
  expect_no_record_change();
  EXPECT_EQ(request_log.lines(), std::vector<std::string>{"hardware.drawer_open_requested reason=sale complete"});
  EXPECT_EQ(drawer_log.lines(), std::vector<std::string>{"hardware.drawer_escpos ok reason=sale complete"});
}

// The binding whose device type is cash_drawer wins even though its role is till_drawer and the
// receipt printer is listed first. An accepted() of zero shows the receipt printer was never even
// connected to.
TEST_F(DrawerTcp, HostSearchPrefersTheDrawerBinding) {
  LoopbackPrinter receipt, drawer;
  bind({device("receipt_printer", "receipt_printer", receipt.address()),
        device("till_drawer", "cash_drawer", drawer.address())});
  EXPECT_EQ(open_cash_drawer("x"), hardware_success());
  EXPECT_EQ(hex(drawer.wait_for_stream()), hex(Bytes{0x1B, 0x70, 0x00, 0x19, 0xFA}));
  EXPECT_EQ(receipt.accepted(), 0u);
}

// With nothing bound, POS_PRINTER_HOST supplies the host.
TEST_F(DrawerTcp, HostFromTheEnvironment) {
  LoopbackPrinter printer;
  env_.set("POS_PRINTER_HOST", printer.address());
  EXPECT_EQ(open_cash_drawer("x"), hardware_success());
  EXPECT_EQ(hex(printer.wait_for_stream()), hex(Bytes{0x1B, 0x70, 0x00, 0x19, 0xFA}));
}

// Each failure answers with the drawer's own message, writes no drawer log line and leaves the
// record alone. A host of two blanks counts as no host at all. bind runs again in every iteration,
// so each case starts from fresh marker values.
TEST_F(DrawerTcp, FailuresHaveTheDrawersOwnTexts) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::string text;
  };
  // Built from closed_loopback_port, this is a loopback address on which a connect is refused.
  const std::string refused = "127.0.0.1:" + std::to_string(tillhost::testing::closed_loopback_port());
  const Case cases[] = {
      {"no host", std::nullopt, "Cash drawer requires a bound receipt_printer/cash_drawer host (or POS_PRINTER_HOST)."},
      {"blank host", std::string("  "), "Cash drawer requires a bound receipt_printer/cash_drawer host (or POS_PRINTER_HOST)."},
      {"invalid port", std::string("printer:abc"), "Drawer address error: invalid port value"},
      {"refused", refused, "Drawer connect failed: Connection refused (os error 111)"},
  };
  for (const auto& c : cases) {
    bind({device("cash_drawer", "cash_drawer", c.host)});
    hwtest::LogCapture drawer_log(common::log::kDrawer);
    EXPECT_EQ(open_cash_drawer("x"), hardware_failure(c.text)) << c.name;
    EXPECT_TRUE(drawer_log.lines().empty()) << c.name;
    expect_no_record_change();
  }
}

TEST_F(DrawerTcp, ConnectTimesOut) {
  tillhost::testing::StalledListener listener;
  // Only a listener with a full accept queue makes the connect hang instead of being refused;
  // without one the test is skipped.
  if (!listener.full()) GTEST_SKIP() << "could not fill the accept queue of a loopback listener";
  bind({device("cash_drawer", "cash_drawer", listener.address())});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(open_cash_drawer("x"), hardware_failure("Drawer connect failed: connection timed out"));
  // The 2900 ms lower bound sits just under three seconds, which leaves a margin for clock
  // granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  expect_no_record_change();
}

// A non-empty binding mode takes precedence over the environment's escpos_tcp. fail_drawer, in any
// case and with blanks around it, gives the simulated failure and no drawer line. Every other mode
// simulates success and logs drawer_simulate, including modes that fail other devices and unknown
// modes. The printer address is bound in every case, and accepted() of zero at the end shows that
// no case connected.
TEST_F(DrawerTcp, ModesOtherThanTcp) {
  LoopbackPrinter printer;
  struct Case {
    const char* mode;
    HardwareResult result;
    const char* drawer_line;
  };
  const Case cases[] = {
      {"fail_drawer", hardware_failure("Simulated cash drawer failure."), nullptr},
      {" FAIL_DRAWER ", hardware_failure("Simulated cash drawer failure."), nullptr},
      {"fail_print", hardware_success(), "hardware.drawer_simulate ok reason=r"},
      {"fail_scale", hardware_success(), "hardware.drawer_simulate ok reason=r"},
      {"simulate", hardware_success(), "hardware.drawer_simulate ok reason=r"},
      {"unknown", hardware_success(), "hardware.drawer_simulate ok reason=r"},
  };
  for (const auto& c : cases) {
    bind({device("cash_drawer", "cash_drawer", printer.address())}, c.mode);
    hwtest::LogCapture drawer_log(common::log::kDrawer);
    EXPECT_EQ(open_cash_drawer("r"), c.result) << c.mode;
    if (c.drawer_line) {
      EXPECT_EQ(drawer_log.lines(), std::vector<std::string>{c.drawer_line}) << c.mode;
    } else {
      EXPECT_TRUE(drawer_log.lines().empty()) << c.mode;
    }
    expect_no_record_change();
  }
  EXPECT_EQ(printer.accepted(), 0u);
}

}  // namespace
}  // namespace tillhost::hardware
