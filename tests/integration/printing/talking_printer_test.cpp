// Receipts and drawer kicks through tillhost-invoke, as a page calls them, to loopback printers
// that behave like network printers: they talk back (status bytes on connect and while they
// read), read at a printer's pace through a small receive buffer, keep their side open, or reset
// the connection part-way. "ok" must mean that the printer got every byte.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "hardware/printer.h"
#include "hardware/receipt.h"
#include "platform/random.h"
#include "platform/process.h"
#include "support/invoke_tool.h"
#include "support/printing_bytes.h"
#include "support/printing_loopback_printer.h"

namespace tillhost::hardware {
namespace {

using testing_bytes::Bytes;
using testing_bytes::hex;
using tillhost::testing::LoopbackPrinter;
using tillhost::testing::run_invoke;

constexpr const char* kOk = R"({"ok":{"ok":true,"mode":"native"}})";
constexpr int kSmallReceiveBuffer = 4096;

std::map<std::string, std::string> tcp_env(const LoopbackPrinter& printer) {
  return {{"POS_HW_MODE", "escpos_tcp"}, {"POS_PRINTER_HOST", printer.address()}};
}

// A receipt of more than 16 KiB: a full-width logo (576 x 200 dots, unless said otherwise) and a
// 60-line body.
PrintJobPayload large_receipt(std::string id = "big-1", int logo_height = 200) {
  PrintJobPayload job;
  job.id = std::move(id);
  job.document_type = "receipt";
  job.title = "Corner Shop";
  for (int i = 1; i <= 60; ++i) {
    job.body_text += "Item " + std::to_string(i) + "  Oat milk, 1 l carton    1 x 2.50        2.50\n";
  }
  Bytes logo(576 / 8 * static_cast<std::size_t>(logo_height));
  for (std::size_t i = 0; i < logo.size(); ++i) logo[i] = static_cast<std::uint8_t>(i * 31 + i / 72);
  job.logo_raster_base64 = platform::base64_encode(logo);
  job.logo_width_px = 576;
  job.logo_height_px = static_cast<std::uint16_t>(logo_height);
  job.cut = true;
  job.open_drawer = true;
  return job;
}

std::string print_line(const PrintJobPayload& job) {
  const common::Json args = {{"job",
                              {{"id", job.id},
                               {"document_type", job.document_type},
                               {"title", job.title},
                               {"body_text", job.body_text},
                               {"logo_raster_base64", *job.logo_raster_base64},
                               {"logo_width_px", *job.logo_width_px},
                               {"logo_height_px", *job.logo_height_px},
                               {"cut", true},
                               {"open_drawer", true}}}};
  return common::Json{{"cmd", "hardware_print_receipt"}, {"args", args}}.dump();
}

constexpr const char* kBindings = R"({"cmd":"hardware_get_runtime_bindings","direct":true})";

common::Json record_of(const std::string& line) {
  auto parsed = common::json_text::parse(line);
  return parsed ? (*parsed)["ok"] : common::Json();
}

struct TalkingCase {
  const char* name;
  LoopbackPrinter::Options options;
  bool orderly;  // whether the printer must see the end of the stream, never a reset
};

TEST(TalkingPrinter, LargeReceiptArrivesWholeAndIsRecordedAsASuccess) {
  const TalkingCase cases[] = {
      // A status byte sent on connect is left unread by the shell until the end: the close must
      // not turn it into a reset.
      {"status byte on connect",
       {.greeting = "\x12", .receive_buffer = kSmallReceiveBuffer, .read_size = 512, .read_pause = std::chrono::milliseconds(1)},
       true},
      // A status byte after each read: the last ones may still be on their way when the shell
      // has its acknowledgement and closes, so only the bytes are judged.
      {"status bytes while reading",
       {.status = "\x12", .receive_buffer = kSmallReceiveBuffer, .read_size = 512, .read_pause = std::chrono::milliseconds(1)},
       false},
      {"both, reading slowly",
       {.greeting = "\x16", .status = "\x12\x00", .receive_buffer = kSmallReceiveBuffer, .read_size = 256,
        .read_pause = std::chrono::milliseconds(2)},
       false},
  };
  const auto job = large_receipt();
  const auto expected = build_receipt_stream(job, 80);
  ASSERT_GT(expected.size(), 16u * 1024);
  for (const auto& c : cases) {
    LoopbackPrinter printer(c.options);
    ASSERT_TRUE(printer.ok()) << c.name;
    auto run = run_invoke({print_line(job), kBindings}, {}, tcp_env(printer));
    ASSERT_EQ(run.exit_code, 0) << c.name << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 2u) << c.name << run.stderr_text;
    EXPECT_EQ(run.lines[0], kOk) << c.name;
    const auto record = record_of(run.lines[1]);
    EXPECT_EQ(record["last_print_job_id"], "big-1") << c.name;
    EXPECT_EQ(record["last_print_ok"], true) << c.name;
    EXPECT_EQ(record["last_print_message"], "escpos_tcp:" + printer.address()) << c.name;

    const auto stream = printer.wait_for_stream();
    EXPECT_EQ(stream.size(), expected.size()) << c.name;
    EXPECT_TRUE(stream == expected) << c.name;
    if (c.orderly) {
      EXPECT_EQ(printer.resets(), 0u) << c.name;
    }
    EXPECT_EQ(printer.accepted(), 1u) << c.name;
  }
}

TEST(TalkingPrinter, SilentPrinterThatNeverClosesIsAnsweredOnItsAcknowledgement) {
  LoopbackPrinter printer(LoopbackPrinter::Options{.keep_open = true});
  ASSERT_TRUE(printer.ok());
  const auto job = large_receipt();
  const auto started = std::chrono::steady_clock::now();
  auto run = run_invoke({print_line(job), kBindings}, {}, tcp_env(printer));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(run.lines.size(), 2u) << run.stderr_text;
  EXPECT_EQ(run.lines[0], kOk);
  EXPECT_EQ(record_of(run.lines[1])["last_print_ok"], true);
  // The printer's side is still open now: the answer did not wait for it, nor for the send
  // time-out to run out.
  EXPECT_LT(elapsed, kPrinterSendTimeout);
  const auto stream = printer.wait_for_stream();
  EXPECT_TRUE(stream == build_receipt_stream(job, 80)) << stream.size() << " bytes arrived";
  EXPECT_EQ(printer.resets(), 0u);
}

// Some printers end every job with a reset as soon as they have read its end. The job was
// printed all the same: every receipt and the drawer kick after them are answered ok.
TEST(TalkingPrinter, PrinterThatResetsAtTheEndHasPrintedEveryJob) {
  const TalkingCase cases[] = {
      {"resets on reading the end", {.reset_at_end = true}, true},
      {"ends its own side first, resets on reading the end", {.reset_at_end = true, .half_close = true}, true},
      {"talks and reads slowly, resets on reading the end",
       {.greeting = "\x12", .status = "\x12", .receive_buffer = kSmallReceiveBuffer, .read_size = 1024,
        .read_pause = std::chrono::milliseconds(1), .reset_at_end = true},
       false},
  };
  std::vector<PrintJobPayload> jobs;
  for (const char* id : {"big-1", "big-2", "big-3"}) jobs.push_back(large_receipt(id, 800));
  const auto expected = build_receipt_stream(jobs.front(), 80);
  ASSERT_GT(expected.size(), 60u * 1000);
  const Bytes pulse{0x1B, 0x70, 0x00, 0x19, 0xFA};
  for (const auto& c : cases) {
    LoopbackPrinter printer(c.options);
    ASSERT_TRUE(printer.ok()) << c.name;
    std::vector<std::string> lines;
    for (const auto& job : jobs) {
      lines.push_back(print_line(job));
      lines.push_back(kBindings);
    }
    lines.push_back(R"({"cmd":"hardware_open_cash_drawer","args":{"reason":"no sale"}})");
    auto run = run_invoke(lines, {}, tcp_env(printer));
    ASSERT_EQ(run.exit_code, 0) << c.name << run.stderr_text;
    ASSERT_EQ(run.lines.size(), lines.size()) << c.name << run.stderr_text;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      EXPECT_EQ(run.lines[2 * i], kOk) << c.name << " " << jobs[i].id;
      const auto record = record_of(run.lines[2 * i + 1]);
      EXPECT_EQ(record["last_print_job_id"], jobs[i].id) << c.name;
      EXPECT_EQ(record["last_print_ok"], true) << c.name << " " << jobs[i].id;
      EXPECT_EQ(record["last_print_message"], "escpos_tcp:" + printer.address()) << c.name;
    }
    EXPECT_EQ(run.lines.back(), kOk) << c.name << " drawer";

    const auto streams = printer.wait_for_closed(4);
    ASSERT_EQ(streams.size(), 4u) << c.name;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      EXPECT_EQ(streams[i].size(), expected.size()) << c.name << " " << jobs[i].id;
      EXPECT_TRUE(streams[i] == expected) << c.name << " " << jobs[i].id;
    }
    EXPECT_EQ(hex(streams[3]), hex(pulse)) << c.name;
    if (c.orderly) {
      EXPECT_EQ(printer.resets(), 0u) << c.name;
    }
    EXPECT_EQ(printer.accepted(), 4u) << c.name;
  }
}

TEST(TalkingPrinter, ResetAfterTwoKibibytesIsAFailedWriteAndRecordedSo) {
  // The receipt is far more than the printer's receive buffer holds, so a good part of it has
  // not been acknowledged when the printer throws the connection away.
  const TalkingCase cases[] = {
      {"talks, then resets",
       {.greeting = "\x12", .receive_buffer = kSmallReceiveBuffer, .read_size = 512, .reset_after = 2048},
       true},
      // Its own end read first changes nothing: the reset still comes before the acknowledgement.
      {"ends its own side first, then resets",
       {.receive_buffer = kSmallReceiveBuffer, .read_size = 512, .half_close = true, .reset_after = 2048},
       true},
  };
  for (const auto& c : cases) {
    LoopbackPrinter printer(c.options);
    ASSERT_TRUE(printer.ok()) << c.name;
    auto run = run_invoke({print_line(large_receipt()), kBindings}, {}, tcp_env(printer));
    ASSERT_EQ(run.lines.size(), 2u) << c.name << run.stderr_text;
    const auto answer = common::json_text::parse(run.lines[0]);
    ASSERT_TRUE(answer) << run.lines[0];
    EXPECT_EQ((*answer)["ok"]["ok"], false) << c.name << run.lines[0];
    const std::string message = (*answer)["ok"].value("message", "");
    EXPECT_TRUE(message == "Printer write failed: Connection reset by peer (os error 104)" ||
                message == "Printer write failed: Broken pipe (os error 32)")
        << c.name << message;
    const auto record = record_of(run.lines[1]);
    EXPECT_EQ(record["last_print_job_id"], "big-1") << c.name;
    EXPECT_EQ(record["last_print_ok"], false) << c.name;
    EXPECT_EQ(record["last_print_message"], message) << c.name;
    const auto stream = printer.wait_for_stream();
    EXPECT_EQ(stream.size(), 2048u) << c.name;
  }
}

// A printer that stops reading part-way (a jam), and one that never reads, hold the page's call for
// the send limit after their last read, whatever the size of the job: the sends that still move
// bytes into the system's queue after that read start no new limit.
TEST(TalkingPrinter, PrinterThatStopsReadingFailsTheSendLimitAfterItsLastRead) {
  struct Case {
    const char* name;
    LoopbackPrinter::Options options;
    std::size_t job_size;  // at least, in bytes of the stream
  };
  const Case cases[] = {
      // A printer's small receive buffer: the job is far more than the queues on the way hold.
      {"3 MB job, stops reading after 200 KB",
       {.receive_buffer = kSmallReceiveBuffer, .stop_reading_after = 200 * 1000},
       3u * 1000 * 1000},
      {"60 KB job, never reads", {.never_read = true}, 60u * 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPrinter printer(c.options);
    ASSERT_TRUE(printer.ok());
    auto job = large_receipt("stalled-1");
    const std::string line = "Item 0  Oat milk, 1 l carton    1 x 2.50        2.50\n";
    const std::size_t lines = c.job_size / line.size() + 1;
    job.body_text.reserve(job.body_text.size() + lines * line.size());
    for (std::size_t i = 0; i < lines; ++i) job.body_text += line;
    ASSERT_GE(build_receipt_stream(job, 80).size(), c.job_size);
    platform::Command command(TILLHOST_INVOKE_EXE);
    for (const auto& [k, v] : tcp_env(printer)) command.env(k, v);
    command.stdin_(platform::Stdio::piped()).stdout_(platform::Stdio::piped()).stderr_(platform::Stdio::null());
    auto tool = command.spawn();
    ASSERT_TRUE(tool) << tool.error();
    const auto answer = tillhost::testing::call_running_tool(*tool, print_line(job));
    const auto answered_at = std::chrono::steady_clock::now();
    const auto record = tillhost::testing::call_running_tool(*tool, kBindings);
    tool->close_stdin();
    (void)tool->wait();

    const std::string text = "Printer write failed: Resource temporarily unavailable (os error 11)";
    EXPECT_EQ(answer, common::Json::parse(R"({"ok":{"ok":false,"mode":"native","message":")" + text + R"("}})"));
    EXPECT_EQ(record["ok"]["last_print_ok"], false);
    EXPECT_EQ(record["ok"]["last_print_message"], text);
    const auto after_last_read = answered_at - printer.last_read();
    EXPECT_GE(after_last_read, std::chrono::milliseconds(4900)) << "the limit runs from the last progress";
    EXPECT_LT(after_last_read, std::chrono::seconds(6));
    if (c.options.stop_reading_after > 0) {
      EXPECT_EQ(printer.bytes_read(), c.options.stop_reading_after);
    }
    EXPECT_EQ(printer.accepted(), 1u);
  }
}

// The send limit is a limit on a stall, not on the job: a printer that keeps reading, however
// slowly, or that reads in bursts with pauses shorter than the limit, gets the whole job and the
// job is ok, though it takes longer than the limit.
TEST(TalkingPrinter, PrinterThatKeepsReadingIsNeverFailedHoweverLongTheJobTakes) {
  using std::chrono::milliseconds;
  const TalkingCase cases[] = {
      {"slowly and steadily",
       {.receive_buffer = kSmallReceiveBuffer, .read_size = 128, .read_pause = milliseconds(80)},
       false},
      {"in bursts with 4 s pauses", {.receive_buffer = kSmallReceiveBuffer, .read_pause = milliseconds(4000)}, false},
  };
  const auto job = large_receipt("patient-1");
  const auto expected = build_receipt_stream(job, 80);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPrinter printer(c.options);
    ASSERT_TRUE(printer.ok());
    const auto started = std::chrono::steady_clock::now();
    auto run = run_invoke({print_line(job), kBindings}, {}, tcp_env(printer));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(run.lines.size(), 2u) << run.stderr_text;
    EXPECT_EQ(run.lines[0], kOk);
    EXPECT_EQ(record_of(run.lines[1])["last_print_ok"], true);
    // What the case is about: the job outlasted the limit of one stall.
    EXPECT_GT(took, std::chrono::seconds(6));
    EXPECT_TRUE(printer.wait_for_stream(std::chrono::seconds(30)) == expected);
  }
}

TEST(TalkingPrinter, DrawerPulseReachesAPrinterThatTalks) {
  const TalkingCase cases[] = {
      {"status byte on connect", {.greeting = "\x12"}, true},
      {"status byte after its read", {.status = "\x12"}, false},
      {"status without end", {.flood = true}, false},
  };
  for (const auto& c : cases) {
    LoopbackPrinter printer(c.options);
    ASSERT_TRUE(printer.ok()) << c.name;
    auto run = run_invoke({R"({"cmd":"hardware_open_cash_drawer","args":{"reason":"no sale"}})"}, {}, tcp_env(printer));
    ASSERT_EQ(run.lines.size(), 1u) << c.name << run.stderr_text;
    EXPECT_EQ(run.lines[0], kOk) << c.name;
    EXPECT_EQ(hex(printer.wait_for_stream()), hex(Bytes{0x1B, 0x70, 0x00, 0x19, 0xFA})) << c.name;
    if (c.orderly) {
      EXPECT_EQ(printer.resets(), 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace tillhost::hardware
