// Receipts and test pages printed to real loopback printers that record every byte.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/time.h"
#include "hardware/commands.h"
#include "hardware/escpos.h"
#include "hardware/hardware.h"
#include "hardware/printer.h"
#include "hardware/receipt.h"
#include "hardware/tcp.h"
#include "common/log.h"
#include "support/hardware_support.h"
#include "support/printing_bytes.h"
#include "support/printing_env.h"
#include "support/printing_loopback_printer.h"

namespace tillhost::hardware {
namespace {

using testing_bytes::Bytes;
using testing_bytes::cat;
using testing_bytes::hex;
using testing_bytes::of;
using tillhost::testing::LoopbackPrinter;

// Prints receipts and test pages through print_receipt and commands::test_print to LoopbackPrinter
// listeners. It compares the received bytes with streams assembled from the named fragments, from
// build_receipt_stream or from EscPosBuffer. The PrintTcp fixture selects escpos_tcp, clears
// POS_PRINTER_HOST and the bindings before each test, and empties the bindings after.
// expect_record reads the job id, ok flag, message and timestamp that every print call leaves in
// the runtime bindings. The host comes from the job's connection_target, else a bound
// receipt_printer, else POS_PRINTER_HOST. PrintModes reuses the fixture for the simulated modes
// and the log lines.
const Bytes kHeader{0x1B, 0x40, 0x1C, 0x28, 0x43, 0x02, 0x00, 0x30, 0x02};
const Bytes kFeed1{0x1B, 0x64, 0x01};
const Bytes kCentre{0x1B, 0x61, 0x01};
// The same five-byte kick the drawer tests expect; it is appended after the cut when open_drawer
// is true.
const Bytes kPulse{0x1B, 0x70, 0x00, 0x19, 0xFA};
const Bytes kCut{0x1D, 0x56, 0x00};

// The minimal job most tests start from. cut and open_drawer stay unset, which
// CutAndDrawerSettings shows means a cut and no kick.
PrintJobPayload shop_job() {
  PrintJobPayload j;
  j.id = "r1";
  j.document_type = "receipt";
  j.title = "Shop";
  j.body_text = "Total 5.00";
  return j;
}

// Binds by role receipt_printer. A width given here is used when the job gives none.
DeviceBinding receipt_printer(std::optional<std::string> target, std::optional<std::uint16_t> width = std::nullopt) {
  DeviceBinding d;
  d.device_type = "receipt_printer";
  d.connection_type = "tcp";
  d.connection_target = std::move(target);
  d.paper_width_mm = width;
  d.role = "receipt_printer";
  return d;
}

class PrintTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("POS_HW_MODE", "escpos_tcp");
    env_.unset("POS_PRINTER_HOST");
    bind({});
  }
  // Empty bindings after each test keep devices and the last-print record from leaking into the
  // next test.
  void TearDown() override { apply_runtime_bindings(RuntimeBindings{}); }

  void bind(std::vector<DeviceBinding> devices, std::string mode = "") {
    RuntimeBindings b;
    b.mode = std::move(mode);
    b.devices = std::move(devices);
    apply_runtime_bindings(std::move(b));
  }

  // Every print call, success or failure, is expected to set last_print_at, so only its presence
  // is checked and not its value.
  void expect_record(const std::string& id, bool ok, const std::string& message) {
    const auto b = current_runtime_bindings();
    EXPECT_EQ(b.last_print_job_id, id);
    EXPECT_EQ(b.last_print_ok, ok);
    EXPECT_EQ(b.last_print_message, message);
    EXPECT_TRUE(b.last_print_at.has_value());
  }

  tillhost::testing::ScopedEnv env_;
};

// The whole stream for shop_job at the default 80 mm runs header, title block, width line, body
// line, final feed and kCut. On success the recorded message is escpos_tcp: followed by the
// address that was used.
TEST_F(PrintTcp, ExampleJobArrivesByteForByteAndIsRecorded) {
  LoopbackPrinter printer;
  ASSERT_TRUE(printer.ok());
  bind({receipt_printer(printer.address())});

  const auto result = print_receipt(shop_job());
  EXPECT_EQ(result, hardware_success());
  const Bytes expected = cat({kHeader, Bytes{0x1B, 0x61, 0x01, 0x1B, 0x45, 0x01, 0x1D, 0x21, 0x11}, of("Shop"),
                              Bytes{0x1B, 0x64, 0x01, 0x1D, 0x21, 0x00, 0x1B, 0x45, 0x00, 0x1B, 0x61, 0x00},
                              of("\xE2\x80\x94 80mm \xE2\x80\x94"), kFeed1, of("Total 5.00"), kFeed1,
                              Bytes{0x1B, 0x64, 0x02}, kCut});
  EXPECT_EQ(hex(printer.wait_for_stream()), hex(expected));
  EXPECT_EQ(printer.accepted(), 1u);
  expect_record("r1", true, "escpos_tcp:" + printer.address());
}

// A job target alone is enough, with nothing bound, and the command layer dumps the result as JSON
// without spaces.
TEST_F(PrintTcp, AnswerIsCompactJson) {
  LoopbackPrinter printer;
  auto job = shop_job();
  job.connection_target = printer.address();
  const auto answer = commands::print_receipt(job);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->dump(), R"({"ok":true,"mode":"native"})");
}

// With test_page set, the title, body, barcode, QR, cut and drawer flags of the job are dropped,
// and only its width reaches test_page. The first 18 bytes being kHeader twice shows that the test
// page itself opens with the same header that is always sent first.
TEST_F(PrintTcp, TestPageJobPrintsHeaderTwiceAndIgnoresTheJobsOwnContent) {
  LoopbackPrinter printer;
  auto job = shop_job();
  job.connection_target = printer.address();
  job.test_page = true;
  job.cut = false;
  job.open_drawer = true;
  job.barcode = "IGNORED";
  job.qr_payload = "ignored";
  job.paper_width_mm = 58;
  ASSERT_EQ(print_receipt(job), hardware_success());
  EscPosBuffer page;
  page.test_page(58);
  const auto got = printer.wait_for_stream();
  EXPECT_EQ(hex(got), hex(cat({kHeader, page.bytes()})));
  EXPECT_EQ(hex(Bytes(got.begin(), got.begin() + 18)), hex(cat({kHeader, kHeader})));
  EXPECT_EQ(hex(got).find(hex(of("Shop"))), std::string::npos);
}

// An absent cut means a cut, an absent or false open_drawer means no kick, and the kick follows
// the cut. Each case must also equal build_receipt_stream exactly, so the tail check only pins the
// order at the end.
TEST_F(PrintTcp, CutAndDrawerSettings) {
  struct Case {
    std::optional<bool> cut;
    std::optional<bool> open_drawer;
    Bytes tail;
  };
  const Case cases[] = {
      {false, std::nullopt, Bytes{0x1B, 0x64, 0x02}},
      {std::nullopt, std::nullopt, cat({Bytes{0x1B, 0x64, 0x02}, kCut})},
      {std::nullopt, false, cat({Bytes{0x1B, 0x64, 0x02}, kCut})},
      {true, true, cat({Bytes{0x1B, 0x64, 0x02}, kCut, kPulse})},
  };
  for (const auto& c : cases) {
    LoopbackPrinter printer;
    auto job = shop_job();
    job.connection_target = printer.address();
    job.cut = c.cut;
    job.open_drawer = c.open_drawer;
    ASSERT_EQ(print_receipt(job), hardware_success());
    const auto got = printer.wait_for_stream();
    ASSERT_GE(got.size(), c.tail.size());
    EXPECT_EQ(hex(Bytes(got.end() - static_cast<long>(c.tail.size()), got.end())), hex(c.tail));
    EXPECT_EQ(hex(got), hex(build_receipt_stream(job, 80)));
  }
}

// The 81-digit barcode adds no barcode bytes, but its centring command stays. That gives two
// kCentre back to back before the QR code, and the print still succeeds.
TEST_F(PrintTcp, OverlongBarcodeKeepsItsCentringAndTheRestGoesOn) {
  LoopbackPrinter printer;
  auto job = shop_job();
  job.connection_target = printer.address();
  job.body_text = "";
  job.barcode = std::string(81, '9');
  job.qr_payload = "QR";
  ASSERT_EQ(print_receipt(job), hardware_success());
  EscPosBuffer qr;
  qr.qr_code("QR");
  const auto got = printer.wait_for_stream();
  const auto width_line = cat({of("\xE2\x80\x94 80mm \xE2\x80\x94"), kFeed1});
  const auto tail = cat({width_line, kCentre, kCentre, qr.bytes(), Bytes{0x1B, 0x64, 0x02}, kCut});
  ASSERT_GE(got.size(), tail.size());
  EXPECT_EQ(hex(Bytes(got.end() - static_cast<long>(tail.size()), got.end())), hex(tail));
}

// The logo is sent only when the text, width and height all pass. In the first case the text is
// read only up to the padding, and kCentre plus abc_image follow the header. A line break in the
// text or a missing height drops both the centring and the image. A width of 0 keeps kCentre but
// sends no image.
TEST_F(PrintTcp, LogoRulesOnTheWire) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::uint16_t> width;
    std::optional<std::uint16_t> height;
    Bytes after_header;  // what comes between the header and the title block
  };
  const Bytes abc_image{0x1D, 0x76, 0x30, 0x00, 0x03, 0x00, 0x01, 0x00, 0x41, 0x42, 0x43, 0x1B, 0x64, 0x01};
  const Case cases[] = {
      {"QUJD= and anything after", "QUJD=!! not read", 24, 1, cat({kCentre, abc_image})},
      {"line break in the text", "QU\nJD", 24, 1, {}},
      {"width 0", "QUJD", 0, 1, kCentre},
      {"no height", "QUJD", 24, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    LoopbackPrinter printer;
    auto job = shop_job();
    job.connection_target = printer.address();
    job.logo_raster_base64 = c.text;
    job.logo_width_px = c.width;
    job.logo_height_px = c.height;
    ASSERT_EQ(print_receipt(job), hardware_success()) << c.name;
    const auto got = printer.wait_for_stream();
    const auto start = cat({kHeader, c.after_header, Bytes{0x1B, 0x61, 0x01, 0x1B, 0x45, 0x01, 0x1D, 0x21, 0x11}, of("Shop")});
    ASSERT_GE(got.size(), start.size()) << c.name;
    EXPECT_EQ(hex(Bytes(got.begin(), got.begin() + static_cast<long>(start.size()))), hex(start)) << c.name;
  }
}

// Lines split at \n, and a \r just before it is dropped, while a lone \r stays inside the line. A
// final \n ends the last line without adding an empty one, so an empty body gives no lines and
// "\n" gives one empty line, that is one feed.
TEST_F(PrintTcp, BodyLinesOnTheWire) {
  struct Case {
    std::string body;
    Bytes lines;
  };
  const Case cases[] = {
      {"A\r\nB\n", cat({of("A"), kFeed1, of("B"), kFeed1})},
      {"", {}},
      {"\n", kFeed1},
      {"A\rB", cat({of("A\rB"), kFeed1})},
  };
  for (const auto& c : cases) {
    LoopbackPrinter printer;
    auto job = shop_job();
    job.connection_target = printer.address();
    job.body_text = c.body;
    ASSERT_EQ(print_receipt(job), hardware_success());
    const auto got = printer.wait_for_stream();
    const auto tail = cat({of("\xE2\x80\x94 80mm \xE2\x80\x94"), kFeed1, c.lines, Bytes{0x1B, 0x64, 0x02}, kCut});
    ASSERT_GE(got.size(), tail.size());
    EXPECT_EQ(hex(Bytes(got.end() - static_cast<long>(tail.size()), got.end())), hex(tail))
        << ::testing::PrintToString(c.body);
  }
}

// The first print takes 58 from the binding. The second sets 0 on the job and prints a 0mm width
// line, so a job width of zero is used as given rather than treated as absent.
TEST_F(PrintTcp, WidthComesFromTheJobElseFromTheBinding) {
  LoopbackPrinter printer;
  bind({receipt_printer(printer.address(), 58)});
  auto job = shop_job();
  ASSERT_EQ(print_receipt(job), hardware_success());
  job.paper_width_mm = 0;
  ASSERT_EQ(print_receipt(job), hardware_success());
  const auto streams = printer.wait_for_closed(2);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(hex(streams[0]), hex(build_receipt_stream(shop_job(), 58)));
  EXPECT_EQ(hex(streams[1]), hex(build_receipt_stream(job, 0)));
  EXPECT_NE(hex(streams[1]).find(hex(of("\xE2\x80\x94 0mm \xE2\x80\x94"))), std::string::npos);
}

// Targets are trimmed of blanks, tab and newline included, and a blank or absent target falls back
// to the binding. Each case records its own job id, and n counts the connections the listener must
// have seen.
TEST_F(PrintTcp, HostForms) {
  LoopbackPrinter printer;
  bind({receipt_printer(printer.address())});
  struct Case {
    const char* name;
    std::optional<std::string> target;
    std::string recorded;
  };
  const std::string address = printer.address();
  const Case cases[] = {
      {"blanks only: the binding", std::string(" \t "), address},
      {"absent: the binding", std::nullopt, address},
      {"blanks around", "  " + address + "\n", address},
      {"explicit port", address, address},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto job = shop_job();
    job.id = c.name;
    job.connection_target = c.target;
    EXPECT_EQ(print_receipt(job), hardware_success()) << c.name;
    expect_record(c.name, true, "escpos_tcp:" + c.recorded);
    ++n;
  }
  EXPECT_EQ(printer.wait_for_closed(n).size(), n);
}

// Nothing is bound here, so the environment host is the only source.
TEST_F(PrintTcp, PrinterHostFromTheEnvironmentWhenNothingIsBound) {
  LoopbackPrinter printer;
  env_.set("POS_PRINTER_HOST", printer.address());
  ASSERT_EQ(print_receipt(shop_job()), hardware_success());
  EXPECT_EQ(hex(printer.wait_for_stream()), hex(build_receipt_stream(shop_job(), 80)));
  expect_record("r1", true, "escpos_tcp:" + printer.address());
}

// printer_address appends :9100 only to a host with no colon. A host with a bad port or an
// unbracketed IPv6 address comes back unchanged. The live half needs port 9100 free on loopback
// and is skipped otherwise.
TEST_F(PrintTcp, HostWithoutPortGetsPort9100) {
  EXPECT_EQ(printer_address("10.0.0.5"), "10.0.0.5:9100");
  EXPECT_EQ(printer_address("10.0.0.7:9101"), "10.0.0.7:9101");
  EXPECT_EQ(printer_address("printer:abc"), "printer:abc");
  EXPECT_EQ(printer_address("::1"), "::1");

  LoopbackPrinter printer(LoopbackPrinter::Options{.port = 9100});
  if (!printer.ok()) GTEST_SKIP() << "port 9100 on loopback is taken";
  auto job = shop_job();
  job.connection_target = " 127.0.0.1 ";
  ASSERT_EQ(print_receipt(job), hardware_success());
  EXPECT_EQ(hex(printer.wait_for_stream()), hex(build_receipt_stream(job, 80)));
  expect_record("r1", true, "escpos_tcp:127.0.0.1:9100");
}

// The record keeps the address exactly as address() gives it for the IPv6 listener.
TEST_F(PrintTcp, BracketedIpv6Address) {
  LoopbackPrinter printer(LoopbackPrinter::Options{.ipv6 = true});
  if (!printer.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto job = shop_job();
  job.connection_target = printer.address();
  ASSERT_EQ(print_receipt(job), hardware_success());
  EXPECT_EQ(hex(printer.wait_for_stream()), hex(build_receipt_stream(job, 80)));
  expect_record("r1", true, "escpos_tcp:" + printer.address());
}

// Ports above 65535 and negative ports give the same invalid port value text, with the target
// echoed in it. The record keeps that full text as its message.
TEST_F(PrintTcp, InvalidPortIsAnAddressError) {
  auto job = shop_job();
  job.connection_target = "printer:abc";
  const std::string text = "Invalid printer address printer:abc: invalid port value";
  EXPECT_EQ(print_receipt(job), hardware_failure(text));
  expect_record("r1", false, text);

  job.connection_target = "127.0.0.1:65536";
  EXPECT_EQ(print_receipt(job), hardware_failure("Invalid printer address 127.0.0.1:65536: invalid port value"));
  job.connection_target = "[::1]:-1";
  EXPECT_EQ(print_receipt(job), hardware_failure("Invalid printer address [::1]:-1: invalid port value"));
}

TEST_F(PrintTcp, RefusedConnection) {
  auto job = shop_job();
  // closed_loopback_port supplies a port on which nothing listens, so the connect is refused.
  job.connection_target = "127.0.0.1:" + std::to_string(tillhost::testing::closed_loopback_port());
  const std::string text = "Printer connect failed: Connection refused (os error 111)";
  EXPECT_EQ(print_receipt(job), hardware_failure(text));
  expect_record("r1", false, text);
}

TEST_F(PrintTcp, ConnectTimesOutAfterThreeSeconds) {
  tillhost::testing::StalledListener listener;
  if (!listener.full()) GTEST_SKIP() << "could not fill the accept queue of a loopback listener";
  auto job = shop_job();
  job.connection_target = listener.address();
  const auto start = std::chrono::steady_clock::now();
  const auto result = print_receipt(job);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string text = "Printer connect failed: connection timed out";
  EXPECT_EQ(result, hardware_failure(text));
  expect_record("r1", false, text);
  // The window between 2900 ms and 30 s pins a connect limit of about three seconds without
  // tripping on a slow machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

TEST_F(PrintTcp, PrinterThatNeverReadsEndsALargeJobByTheSendTimeOut) {
  LoopbackPrinter printer(LoopbackPrinter::Options{.never_read = true});
  ASSERT_TRUE(printer.ok());
  auto job = shop_job();
  job.connection_target = printer.address();
  // 64u << 20 is 67108864 bytes, so the writes block and the send timeout ends the job.
  job.body_text = std::string(64u << 20, 'x');  // far beyond what both socket buffers hold
  const auto start = std::chrono::steady_clock::now();
  const auto result = print_receipt(job);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string text = "Printer write failed: Resource temporarily unavailable (os error 11)";
  EXPECT_EQ(result, hardware_failure(text));
  expect_record("r1", false, text);
  // An elapsed time of at least 4900 ms shows a send limit of about five seconds, and the single
  // accepted connection shows no retry.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::seconds(60));
  EXPECT_EQ(printer.accepted(), 1u);
}

TEST_F(PrintTcp, PrinterThatStopsAcknowledgingFailsAtTheSendLimitAfterTheLastWrite) {
  // It keeps sending while its own window stays shut: the whole job is handed to the system
  // (more than the printer takes, less than the sender's queue holds), and then only the wait
  // for the acknowledgement runs out.
  LoopbackPrinter printer(LoopbackPrinter::Options{.never_read = true, .flood = true});
  ASSERT_TRUE(printer.ok());
  auto job = shop_job();
  job.connection_target = printer.address();
  job.body_text = std::string(12 * 1024, 'x');
  const auto start = std::chrono::steady_clock::now();
  const auto result = print_receipt(job);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string text = "Printer write failed: Resource temporarily unavailable (os error 11)";
  EXPECT_EQ(result, hardware_failure(text));
  expect_record("r1", false, text);
  // The same 4900 ms bound as the never-read case shows the limit also covers the wait after the
  // last write.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::seconds(60));
}

TEST_F(PrintTcp, OnlyTheFirstResolvedAddressIsTried) {
  // localhost resolves from the hosts file to both loopback addresses on most machines.
  const auto addresses = tcp::resolve("localhost:1");
  if (!addresses || addresses->size() < 2) GTEST_SKIP() << "localhost has a single address here";
  const bool first_is_v6 = addresses->front().to_string().starts_with("[");
  const bool second_is_v6 = (*addresses)[1].to_string().starts_with("[");
  if (first_is_v6 == second_is_v6) GTEST_SKIP() << "both addresses of localhost are of one family";
  // A printer on the second family only, on a port free on the first.
  for (int attempt = 0; attempt < 5; ++attempt) {
    LoopbackPrinter printer(LoopbackPrinter::Options{.ipv6 = second_is_v6});
    if (!printer.ok()) GTEST_SKIP() << "no listener on the second family";
    auto job = shop_job();
    job.connection_target = "localhost:" + std::to_string(printer.port());
    const auto result = print_receipt(job);
    if (result.ok) continue;  // the first family had that port taken by someone else; try again
    // A refusal, together with an accepted() of zero on the second-family listener, shows
    // print_receipt stopped after the first resolved address.
    EXPECT_EQ(result, hardware_failure("Printer connect failed: Connection refused (os error 111)"));
    EXPECT_EQ(printer.accepted(), 0u);
    return;
  }
  // Reached only when all five attempts succeeded, meaning each one found a listener.
  ADD_FAILURE() << "the second address was used";
}

// With no target, binding or environment host, the answer and the record carry different texts. A
// blank POS_PRINTER_HOST counts the same as an unset one.
TEST_F(PrintTcp, NoHostAnywhere) {
  EXPECT_EQ(print_receipt(shop_job()),
            hardware_failure("No printer host configured. Bind a receipt_printer in Hardware Center or set POS_PRINTER_HOST."));
  expect_record("r1", false, "No printer host in runtime binding or POS_PRINTER_HOST.");

  env_.set("POS_PRINTER_HOST", "   ");
  EXPECT_FALSE(print_receipt(shop_job()).ok);
  expect_record("r1", false, "No printer host in runtime binding or POS_PRINTER_HOST.");
}

// The test job id is test- followed by a millisecond time no earlier than before. The first call
// uses the bound width 58. The second passes the role and 80, and the explicit 80 overrides the
// binding's 58.
TEST_F(PrintTcp, TestPrintSendsTheTestPageToTheRolesPrinter) {
  LoopbackPrinter printer;
  bind({receipt_printer(printer.address(), 58)});
  const auto before = common::unix_millis_now();
  ASSERT_EQ(commands::test_print(std::nullopt, std::nullopt), common::Answer(common::OrderedJson::parse(R"({"ok":true,"mode":"native"})")));
  EscPosBuffer page;
  page.test_page(58);
  EXPECT_EQ(hex(printer.wait_for_stream()), hex(cat({kHeader, page.bytes()})));
  const auto b = current_runtime_bindings();
  ASSERT_TRUE(b.last_print_job_id);
  ASSERT_TRUE(b.last_print_job_id->starts_with("test-"));
  EXPECT_GE(std::stoll(b.last_print_job_id->substr(5)), before);
  EXPECT_EQ(b.last_print_message, "escpos_tcp:" + printer.address());

  LoopbackPrinter second;
  bind({receipt_printer(second.address(), 58)});
  ASSERT_TRUE(commands::test_print(std::string("receipt_printer"), std::uint16_t{80}).has_value());
  EscPosBuffer page80;
  page80.test_page(80);
  EXPECT_EQ(hex(second.wait_for_stream()), hex(cat({kHeader, page80.bytes()})));
}

// Even with no host the test job is recorded under its test- id, and the record holds its own
// shorter message rather than the answer's text.
TEST_F(PrintTcp, TestPrintWithoutHostRecordsTheTestJob) {
  const auto answer = commands::test_print(std::nullopt, std::nullopt);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->dump(),
            R"({"ok":false,"mode":"native","message":"No printer host configured. Bind a receipt_printer in Hardware Center or set POS_PRINTER_HOST."})");
  const auto b = current_runtime_bindings();
  ASSERT_TRUE(b.last_print_job_id);
  EXPECT_TRUE(b.last_print_job_id->starts_with("test-"));
  EXPECT_EQ(b.last_print_message, "No printer host in runtime binding or POS_PRINTER_HOST.");
}

// With no arguments the job has role receipt_printer and no width. Given values, even an empty
// role and width 0, are kept as they are. The id is test- followed only by digits.
TEST(TestPrintJob, FieldsOfTheTestJob) {
  const auto job = test_print_job(std::nullopt, std::nullopt);
  EXPECT_TRUE(job.id.starts_with("test-"));
  EXPECT_GT(job.id.size(), 5u);
  EXPECT_EQ(job.id.find_first_not_of("0123456789", 5), std::string::npos);
  EXPECT_EQ(job.document_type, "hardware_test");
  EXPECT_EQ(job.sale_id, std::nullopt);
  EXPECT_EQ(job.title, "Tavik POS Test");
  EXPECT_EQ(job.body_text, "Printer manager test page");
  EXPECT_EQ(job.role, "receipt_printer");
  EXPECT_EQ(job.paper_width_mm, std::nullopt);
  EXPECT_EQ(job.qr_payload, std::string(escpos::kTestUrl));
  EXPECT_EQ(job.barcode, "TEST12345");
  EXPECT_EQ(job.cut, true);
  EXPECT_EQ(job.open_drawer, false);
  EXPECT_EQ(job.connection_target, std::nullopt);
  EXPECT_EQ(job.test_page, true);
  EXPECT_EQ(job.logo_raster_base64, std::nullopt);
  EXPECT_EQ(job.logo_width_px, std::nullopt);
  EXPECT_EQ(job.logo_height_px, std::nullopt);

  const auto given = test_print_job(std::string(""), std::uint16_t{0});
  EXPECT_EQ(given.role, "");
  EXPECT_EQ(given.paper_width_mm, 0);
}

// Shares PrintTcp's setup and only groups the mode tests under a name of their own.
class PrintModes : public PrintTcp {};

// An empty, blank, unknown or other-device mode simulates: it answers success, records message
// simulate, and makes no connection even with a live target.
TEST_F(PrintModes, SimulatedModesMakeNoConnectionEvenWithAHost) {
  for (const char* mode : {"simulate", "", "  ", "fail_drawer", "fail_scale", "something_else"}) {
    env_.set("POS_HW_MODE", mode);
    bind({});
    LoopbackPrinter printer;
    auto job = shop_job();
    job.connection_target = printer.address();
    EXPECT_EQ(print_receipt(job), hardware_success()) << mode;
    expect_record("r1", true, "simulate");
    EXPECT_EQ(printer.accepted(), 0u) << mode;
  }
}

// The binding's mode, matched in any case and with blanks around it, overrides the environment's
// escpos_tcp. print_receipt and test_print both answer with the simulated failure, and nothing
// connects.
TEST_F(PrintModes, FailPrintRecordsAndAnswersTheSimulatedFailure) {
  LoopbackPrinter printer;
  bind({receipt_printer(printer.address())}, " Fail_Print ");
  EXPECT_EQ(print_receipt(shop_job()), hardware_failure("Simulated printer failure."));
  expect_record("r1", false, "Simulated printer failure.");
  const auto test = commands::test_print(std::nullopt, std::nullopt);
  ASSERT_TRUE(test.has_value());
  EXPECT_EQ(test->dump(), R"({"ok":false,"mode":"native","message":"Simulated printer failure."})");
  EXPECT_EQ(printer.accepted(), 0u);
}

// Request lines print optional fields as None or as Some with the value quoted and inner quotes
// escaped. The simulate line shows role receipt_printer when the job has none, and it shows the
// title as given, non-ASCII included.
TEST_F(PrintModes, LogLines) {
  env_.set("POS_HW_MODE", "simulate");
  bind({});
  {
    hwtest::LogCapture request(common::log::kHardware);
    hwtest::LogCapture printer(common::log::kPrinter);
    auto job = shop_job();
    ASSERT_EQ(print_receipt(job), hardware_success());
    job.sale_id = "S\"7\"";
    job.role = "kitchen_printer";
    job.title = "Caf\u00e9";
    ASSERT_EQ(print_receipt(job), hardware_success());
    EXPECT_EQ(request.lines(), (std::vector<std::string>{
                                   "hardware.print_requested job_id=r1 document_type=receipt sale_id=None role=None",
                                   "hardware.print_requested job_id=r1 document_type=receipt sale_id=Some(\"S\\\"7\\\"\") "
                                   "role=Some(\"kitchen_printer\")",
                               }));
    EXPECT_EQ(printer.lines(), (std::vector<std::string>{
                                   "hardware.print_simulate ok job_id=r1 title=Shop role=receipt_printer",
                                   "hardware.print_simulate ok job_id=r1 title=Caf\u00e9 role=kitchen_printer",
                               }));
  }
  // Over TCP nothing is logged beyond the request line, a failure included.
  env_.set("POS_HW_MODE", "escpos_tcp");
  bind({});
  hwtest::LogCapture request(common::log::kHardware);
  hwtest::LogCapture printer(common::log::kPrinter);
  // With nothing bound and no environment host the print fails, yet only the single request line
  // is logged.
  EXPECT_FALSE(print_receipt(shop_job()).ok);
  EXPECT_EQ(request.lines().size(), 1u);
  EXPECT_TRUE(printer.lines().empty());
}

}  // namespace
}  // namespace tillhost::hardware
