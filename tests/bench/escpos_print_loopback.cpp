// One receipt printed to a quiet printer on loopback, from the call to the answer: name
// resolution, connect, building the stream, the write and the orderly close (the wait for the
// printer's acknowledgement of every byte, the end of the stream, the close). The printer either
// closes its side once it has read the end, or keeps it open, which must cost no more than the
// acknowledgement. The receipt is a short one (some 200 bytes) or a large one with a full-width
// logo (some 62 KB, many segments, so its last acknowledgement may be a delayed one). Logging is
// off so that the figure is the print road itself.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "hardware/hardware.h"
#include "hardware/printer.h"
#include "platform/random.h"

namespace {

// Accepts one connection after another and reads each to its end; then closes it, or with
// `keep_open` leaves it open (the last few dozen, so that a long run keeps few descriptors).
class SinkPrinter {
 public:
  explicit SinkPrinter(bool keep_open) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, keep_open] {
      std::vector<char> buf(1 << 16);
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        while (::read(c, buf.data(), buf.size()) > 0) {
        }
        if (!keep_open) {
          ::close(c);
          continue;
        }
        held_.push_back(c);
        if (held_.size() > 64) {
          ::close(held_.front());
          held_.erase(held_.begin());
        }
      }
    });
  }
  ~SinkPrinter() {
    stop_ = true;
    // Wake the accept with one last connection.
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(c);
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // only the printer's thread touches it until the join
  std::thread thread_;
};

void BM_PrintReceiptLoopback(benchmark::State& state) {
  const bool keep_open = state.range(0) != 0;
  for (auto target : {tillhost::common::log::kHardware, tillhost::common::log::kPrinter}) {
    tillhost::common::log::get(target).set_level(spdlog::level::off);
  }
  ::setenv("POS_HW_MODE", "escpos_tcp", 1);
  SinkPrinter printer(keep_open);
  tillhost::hardware::PrintJobPayload job;
  job.id = "bench";
  job.document_type = "receipt";
  job.title = "Corner Shop";
  job.body_text = "2 x Tea            5.00\n1 x Scone          3.20\nTotal              8.20\n";
  job.barcode = "100234";
  job.qr_payload = "https://shop.example/receipt/100234";
  job.connection_target = printer.address();
  if (state.range(1) != 0) {
    std::vector<std::uint8_t> logo(576 / 8 * 800);
    for (std::size_t i = 0; i < logo.size(); ++i) logo[i] = static_cast<std::uint8_t>(i * 31 + i / 72);
    job.logo_raster_base64 = tillhost::platform::base64_encode(logo);
    job.logo_width_px = 576;
    job.logo_height_px = 800;
    job.body_text.clear();
    for (int i = 1; i <= 60; ++i) {
      job.body_text += "Item " + std::to_string(i) + "  Oat milk, 1 l carton    1 x 2.50        2.50\n";
    }
  }
  for (auto _ : state) {
    auto result = tillhost::hardware::print_receipt(job);
    if (!result.ok) state.SkipWithError(result.message.value_or("print failed").c_str());
    benchmark::DoNotOptimize(result);
  }
}
// printer_keeps_open 0: the printer closes after the end of the stream; 1: it keeps its side open.
// large_receipt 0: the short receipt; 1: the large one.
BENCHMARK(BM_PrintReceiptLoopback)
    ->ArgNames({"printer_keeps_open", "large_receipt"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
