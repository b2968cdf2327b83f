// A bindings lock left poisoned by a failed holder: readers answer the empty record, writers
// change nothing, and setting bindings still answers ok. Poisoning lasts for the whole process,
// so these tests have an executable of their own.
#include <gtest/gtest.h>

#include <stdexcept>

#include "hardware/hardware.h"
#include "support/hardware_support.h"

namespace tillhost::hardware {
namespace {

using hwtest::invoke_json;
using hwtest::invoke_text;
using hwtest::ScopedEnv;

class PoisonedStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RuntimeBindings b;
    b.mode = "escpos_tcp";
    b.pos_id = "POS-1";
    DeviceBinding printer;
    printer.device_type = "receipt_printer";
    printer.connection_type = "tcp";
    printer.role = "receipt_printer";
    printer.connection_target = "10.0.0.1";
    printer.paper_width_mm = 58;
    b.devices.push_back(printer);
    apply_runtime_bindings(b);
    ASSERT_EQ(current_runtime_bindings().devices.size(), 1U);
    try {
      auto guard = hardware_bindings().lock();
      guard->pos_id = "half-written";
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(hardware_bindings().is_poisoned());
  }

  ScopedEnv mode_{"POS_HW_MODE", std::nullopt};
  ScopedEnv host_{"POS_PRINTER_HOST", std::nullopt};
};

TEST_F(PoisonedStoreTest, ReadersAnswerTheEmptyRecord) {
  EXPECT_EQ(current_runtime_bindings(), RuntimeBindings{});
  EXPECT_EQ(invoke_text("hardware_get_runtime_bindings"),
            R"(ok:{"mode":"","pos_id":null,"branch_id":null,"organization_id":null,"devices":[],)"
            R"("last_print_at":null,"last_print_job_id":null,"last_print_ok":null,"last_print_message":null})");
  EXPECT_EQ(current_hardware_mode(), "simulate");
  ScopedEnv env("POS_HW_MODE", "Fail_Scale");
  EXPECT_EQ(current_hardware_mode(), "fail_scale");
}

TEST_F(PoisonedStoreTest, HostAndWidthIgnoreTheUnreachableBindings) {
  EXPECT_EQ(resolve_device_host("receipt_printer"), std::nullopt);
  EXPECT_EQ(resolve_paper_width("receipt_printer"), 80);
  ScopedEnv env("POS_PRINTER_HOST", "127.0.0.1:9100");
  EXPECT_EQ(resolve_device_host("receipt_printer"), "127.0.0.1:9100");
}

TEST_F(PoisonedStoreTest, WritersChangeNothingAndSetStillAnswersOk) {
  record_last_print("job", true, "simulate");
  EXPECT_EQ(current_runtime_bindings(), RuntimeBindings{});
  EXPECT_EQ(invoke_json("hardware_set_runtime_bindings",
                        R"({"bindings":{"mode":"escpos_tcp","pos_id":"P","devices":[]}})"),
            R"(ok:{"ok":true,"mode":"native","message":"bindings_applied:{\"device_count\": \"0\", \"mode\": \"simulate\"}"})");
  EXPECT_EQ(current_runtime_bindings(), RuntimeBindings{});
  // The mark is never cleared.
  EXPECT_TRUE(hardware_bindings().is_poisoned());
  // What the failed holder left behind is still there, only unreachable.
  EXPECT_EQ(hardware_bindings().lock()->pos_id, "half-written");
}

}  // namespace
}  // namespace tillhost::hardware
