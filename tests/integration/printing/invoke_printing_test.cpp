// Printing and the drawer through tillhost-invoke, as a page calls them, against a loopback printer.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "hardware/escpos.h"
#include "hardware/receipt.h"
#include "hardware/tcp.h"
#include "support/invoke_tool.h"
#include "support/printing_bytes.h"
#include "support/printing_loopback_printer.h"

namespace tillhost::hardware {
namespace {

using testing_bytes::Bytes;
using testing_bytes::cat;
using testing_bytes::hex;
using tillhost::testing::LoopbackPrinter;
using tillhost::testing::run_invoke;

// Runs the tillhost-invoke tool through run_invoke, feeding it request lines as a page or a direct
// caller sends them. It checks each answer line, the stderr log and the bytes that loopback
// printers receive. tcp_env selects escpos_tcp, points POS_PRINTER_HOST at a listener and sets
// SPDLOG_LEVEL to info so the request and drawer lines reach stderr. A device result, success or
// failure, comes back wrapped in ok, while ACL and argument errors come back as err. Expected
// streams are rebuilt with build_receipt_stream and EscPosBuffer rather than written out byte by
// byte.
constexpr const char* kOk = R"({"ok":{"ok":true,"mode":"native"}})";

std::map<std::string, std::string> tcp_env(const LoopbackPrinter& printer) {
  return {{"POS_HW_MODE", "escpos_tcp"}, {"POS_PRINTER_HOST", printer.address()}, {"SPDLOG_LEVEL", "info"}};
}

// The print job sets open_drawer, and the separate drawer command, which carries a page origin,
// still arrives as its own connection. The test expects two closed streams in the order the
// commands were sent.
TEST(InvokePrinting, ReceiptAndDrawerKickArriveByteForByte) {
  LoopbackPrinter printer;
  ASSERT_TRUE(printer.ok());
  auto run = run_invoke(
      {
          R"({"cmd":"hardware_print_receipt","args":{"job":{"id":"r1","document_type":"receipt","sale_id":"S-9","title":"Shop","body_text":"Tea 2.50\nTotal 2.50\n","barcode":"S-9","qr_payload":"https://shop.example/r/9","open_drawer":true}}})",
          R"({"cmd":"hardware_open_cash_drawer","args":{"reason":"no sale"},"origin":"http://127.0.0.1:18080"})",
      },
      {}, tcp_env(printer));
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_EQ(run.lines.size(), 2u) << run.stderr_text;
  EXPECT_EQ(run.lines[0], kOk);
  EXPECT_EQ(run.lines[1], kOk);

  // Rebuilds the JSON job field by field, because any field left out here would change the
  // expected receipt bytes.
  PrintJobPayload job;
  job.id = "r1";
  job.document_type = "receipt";
  job.sale_id = "S-9";
  job.title = "Shop";
  job.body_text = "Tea 2.50\nTotal 2.50\n";
  job.barcode = "S-9";
  job.qr_payload = "https://shop.example/r/9";
  job.open_drawer = true;
  const auto streams = printer.wait_for_closed(2);
  ASSERT_EQ(streams.size(), 2u);
  // 80 is the width used when neither the job nor a binding gives one.
  EXPECT_EQ(hex(streams[0]), hex(build_receipt_stream(job, 80)));
  EXPECT_EQ(hex(streams[1]), hex(Bytes{0x1B, 0x70, 0x00, 0x19, 0xFA}));

  // The sale id is logged in the Some("...") form, and role is logged as None because the job gave
  // no role.
  EXPECT_NE(run.stderr_text.find(
                R"(hardware.print_requested job_id=r1 document_type=receipt sale_id=Some("S-9") role=None)"),
            std::string::npos)
      << run.stderr_text;
  EXPECT_NE(run.stderr_text.find("hardware.drawer_open_requested reason=no sale"), std::string::npos);
  EXPECT_NE(run.stderr_text.find("hardware.drawer_escpos ok reason=no sale"), std::string::npos);
}

// Without direct, the page-style call is refused by the ACL. With direct, the command prints, and
// the bindings read afterwards show a test- job id and a message of escpos_tcp: plus the printer
// address. An accepted() of one shows the refused call never connected.
TEST(InvokePrinting, TestPrintIsRefusedToPagesAndPrintsWhenCalledDirectly) {
  LoopbackPrinter printer;
  auto run = run_invoke(
      {
          R"({"cmd":"hardware_test_print","args":{"paperWidthMm":58}})",
          R"({"cmd":"hardware_test_print","args":{"paperWidthMm":58},"direct":true})",
          R"({"cmd":"hardware_get_runtime_bindings","direct":true})",
      },
      {}, tcp_env(printer));
  ASSERT_EQ(run.lines.size(), 3u) << run.stderr_text;
  EXPECT_EQ(run.lines[0], R"({"err":"Command hardware_test_print not allowed by ACL"})");
  EXPECT_EQ(run.lines[1], kOk);
  EXPECT_NE(run.lines[2].find(R"("last_print_job_id":"test-)"), std::string::npos) << run.lines[2];
  EXPECT_NE(run.lines[2].find(R"("last_print_ok":true,"last_print_message":"escpos_tcp:)" + printer.address() + "\""),
            std::string::npos)
      << run.lines[2];

  EscPosBuffer page;
  page.test_page(58);
  const auto streams = printer.wait_for_closed(1);
  ASSERT_EQ(streams.size(), 1u);
  // These header bytes match kHeader in the TCP print tests. test_page(58) rebuilds the page for
  // the width the command asked for.
  EXPECT_EQ(hex(streams[0]), hex(cat({Bytes{0x1B, 0x40, 0x1C, 0x28, 0x43, 0x02, 0x00, 0x30, 0x02}, page.bytes()})));
  EXPECT_EQ(printer.accepted(), 1u);
}

// A bad port in POS_PRINTER_HOST makes both the print and the drawer answer ok false inside ok,
// each with its own message. The third job lacks title and fails argument parsing as err, so an
// empty body_text is accepted but a missing title is not.
TEST(InvokePrinting, PrinterFailuresAreAnswersNotRejections) {
  LoopbackPrinter unused;
  auto env = tcp_env(unused);
  env["POS_PRINTER_HOST"] = "printer:abc";
  auto run = run_invoke(
      {
          R"({"cmd":"hardware_print_receipt","args":{"job":{"id":"r2","document_type":"receipt","title":"T","body_text":""}}})",
          R"({"cmd":"hardware_open_cash_drawer","args":{"reason":"x"}})",
          R"({"cmd":"hardware_print_receipt","args":{"job":{"id":"r3","document_type":"receipt","body_text":""}}})",
      },
      {}, env);
  ASSERT_EQ(run.lines.size(), 3u) << run.stderr_text;
  EXPECT_EQ(run.lines[0],
            R"({"ok":{"ok":false,"mode":"native","message":"Invalid printer address printer:abc: invalid port value"}})");
  EXPECT_EQ(run.lines[1], R"({"ok":{"ok":false,"mode":"native","message":"Drawer address error: invalid port value"}})");
  EXPECT_EQ(run.lines[2],
            R"({"err":"invalid args `job` for command `hardware_print_receipt`: missing field `title`"})");
  EXPECT_EQ(unused.accepted(), 0u);
}

TEST(InvokePrinting, AddressesThatNameNoSingleHostReachNoPrinter) {
  // 127.0.0.010 read the legacy way is 127.0.0.8; a NUL would end the text at 127.0.0.1.
  LoopbackPrinter printer;
  ASSERT_TRUE(printer.ok());
  const std::string port = std::to_string(printer.port());
  LoopbackPrinter octal(LoopbackPrinter::Options{.port = printer.port(), .ipv4_host = "127.0.0.8"});
  if (!octal.ok()) GTEST_SKIP() << "port " << port << " is taken on 127.0.0.8";
  auto env = tcp_env(printer);
  // The environment host carries the leading-zero octet. The first job overrides it with a target
  // that holds an escaped NUL, and the second and third commands fall back to the environment
  // host.
  env["POS_PRINTER_HOST"] = "127.0.0.010:" + port;
  auto run = run_invoke(
      {
          R"({"cmd":"hardware_print_receipt","args":{"job":{"id":"n1","document_type":"receipt","title":"T","body_text":"",)"
          R"("connection_target":"127.0.0.1\u0000.invalid:)" + port + R"("}}})",
          R"({"cmd":"hardware_print_receipt","args":{"job":{"id":"z1","document_type":"receipt","title":"T","body_text":""}}})",
          R"({"cmd":"hardware_open_cash_drawer","args":{"reason":"x"}})",
      },
      {}, env);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_EQ(run.lines.size(), 3u) << run.stderr_text;
  EXPECT_EQ(run.lines[0], R"({"ok":{"ok":false,"mode":"native","message":"Invalid printer address 127.0.0.1\u0000.invalid:)" +
                              port + R"(: the address contains a NUL character"}})");
  const std::string zero = "the number 010 in the IPv4 address has a leading zero; type the address without leading zeros";
  EXPECT_EQ(run.lines[1],
            R"({"ok":{"ok":false,"mode":"native","message":"Invalid printer address 127.0.0.010:)" + port + ": " + zero + "\"}}");
  // The drawer reports the same leading-zero reason under its own Drawer address error prefix.
  EXPECT_EQ(run.lines[2], R"({"ok":{"ok":false,"mode":"native","message":"Drawer address error: )" + zero + "\"}}");
  // A connection made now is the first each listener has: the tool made none before it.
  for (auto* listener : {&printer, &octal}) {
    // The probe resolves each listener's address and connects with a three-second limit. An empty
    // stream and an accepted() of one then prove that none of the tool's commands reached either
    // listener.
    auto address = tcp::resolve(listener->address());
    ASSERT_TRUE(address) << address.error();
    auto probe = tcp::Connection::open(address->front(), std::chrono::seconds(3));
    ASSERT_TRUE(probe) << probe.error();
    probe->close();
    const auto streams = listener->wait_for_closed(1);
    ASSERT_EQ(streams.size(), 1u) << listener->address();
    EXPECT_TRUE(streams[0].empty()) << listener->address() << " received " << hex(streams[0]);
    EXPECT_EQ(listener->accepted(), 1u) << listener->address();
  }
}

}  // namespace
}  // namespace tillhost::hardware
