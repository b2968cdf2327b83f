// One receipt printed to a printer on loopback, from the call to the answer: name resolution,
// connect, building the stream, the write and the close. Logging is off so that the figure is
// the print road itself.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/log.h"
#include "hardware/hardware.h"
#include "hardware/printer.h"

namespace {

// Accepts one connection after another and reads each to its end.
class SinkPrinter {
 public:
  SinkPrinter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<char> buf(1 << 16);
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        while (::read(c, buf.data(), buf.size()) > 0) {
        }
        ::close(c);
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
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_PrintReceiptLoopback(benchmark::State& state) {
  for (auto target : {tillhost::common::log::kHardware, tillhost::common::log::kPrinter}) {
    tillhost::common::log::get(target).set_level(spdlog::level::off);
  }
  ::setenv("POS_HW_MODE", "escpos_tcp", 1);
  SinkPrinter printer;
  tillhost::hardware::PrintJobPayload job;
  job.id = "bench";
  job.document_type = "receipt";
  job.title = "Corner Shop";
  job.body_text = "2 x Tea            5.00\n1 x Scone          3.20\nTotal              8.20\n";
  job.barcode = "100234";
  job.qr_payload = "https://shop.example/receipt/100234";
  job.connection_target = printer.address();
  for (auto _ : state) {
    auto result = tillhost::hardware::print_receipt(job);
    if (!result.ok) state.SkipWithError(result.message.value_or("print failed").c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PrintReceiptLoopback)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
