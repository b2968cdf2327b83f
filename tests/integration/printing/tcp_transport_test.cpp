// The TCP transport on its own: address forms, connects and writes on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <thread>

#include "hardware/tcp.h"
#include "support/printing_bytes.h"
#include "support/printing_loopback_printer.h"

namespace tillhost::hardware::tcp {
namespace {

using tillhost::testing::LoopbackPrinter;

TEST(TcpResolve, LiteralAddressesNeedNoResolver) {
  struct Case {
    const char* text;
    const char* resolved;
  };
  const Case cases[] = {
      {"127.0.0.1:9100", "127.0.0.1:9100"},
      {"10.0.0.7:9101", "10.0.0.7:9101"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"[::1]:9100", "[::1]:9100"},
      {"[fe80::1]:80", "[fe80::1]:80"},
  };
  for (const auto& c : cases) {
    auto got = resolve(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    ASSERT_EQ(got->size(), 1u) << c.text;
    EXPECT_EQ(got->front().to_string(), c.resolved);
  }
}

TEST(TcpResolve, PortAfterTheLastColonMustBeZeroTo65535) {
  for (const char* text : {"printer:abc", "printer:", "printer:65536", "printer:99999999", "printer:-1", "printer:+80",
                           "printer: 80", "127.0.0.1:70000", "[::1]:abc", "[::1]:65536", "[::1]", "::1:x"}) {
    auto got = resolve(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), "invalid port value") << text;
  }
  auto no_colon = resolve("printer");
  ASSERT_FALSE(no_colon);
  EXPECT_EQ(no_colon.error(), "invalid socket address");
}

TEST(TcpResolve, HostNamesGoThroughTheSystemResolver) {
  // localhost comes from the hosts file: no query leaves the machine.
  auto got = resolve("localhost:631");
  ASSERT_TRUE(got) << got.error();
  ASSERT_FALSE(got->empty());
  for (const auto& a : *got) {
    EXPECT_EQ(a.port(), 631);
    EXPECT_TRUE(a.to_string() == "127.0.0.1:631" || a.to_string() == "[::1]:631") << a.to_string();
  }
}

TEST(TcpErrorText, OsErrorsCarryTheirCode) {
  EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(os_error_text(EAGAIN), "Resource temporarily unavailable (os error 11)");
}

TEST(TcpConnection, WritesEveryByteInOrder) {
  LoopbackPrinter printer;
  ASSERT_TRUE(printer.ok());
  auto address = resolve(printer.address());
  ASSERT_TRUE(address);
  std::vector<std::uint8_t> bytes(3u << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  {
    auto conn = Connection::open(address->front(), std::chrono::seconds(3));
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->set_send_timeout(std::chrono::seconds(5)));
    auto written = conn->write_all(bytes);
    ASSERT_TRUE(written) << written.error();
  }  // closing sends the end of the stream
  const auto got = printer.wait_for_stream();
  ASSERT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);
}

// Written bytes the peer has not acknowledged when the limit runs out since its last
// acknowledgement: the text of a send that timed out. A peer that sends without end meanwhile
// changes nothing.
TEST(TcpConnection, FinishGivesUpOnAPeerThatStopsAcknowledging) {
  const LoopbackPrinter::Options quiet{.never_read = true};
  const LoopbackPrinter::Options flooding{.never_read = true, .flood = true};
  for (const auto& options : {quiet, flooding}) {
    LoopbackPrinter printer(options);
    ASSERT_TRUE(printer.ok());
    auto address = resolve(printer.address());
    ASSERT_TRUE(address);
    auto conn = Connection::open(address->front(), std::chrono::seconds(3));
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->set_send_timeout(std::chrono::seconds(5)));
    // More than the printer's receive buffer takes, less than the sender's own queue holds.
    auto written = conn->write_all(std::vector<std::uint8_t>(12 * 1024, 0x41));
    ASSERT_TRUE(written) << written.error();
    const auto start = std::chrono::steady_clock::now();
    auto finished = conn->finish(std::chrono::milliseconds(500));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(finished) << "flood " << options.flood;
    EXPECT_EQ(finished.error(), "Resource temporarily unavailable (os error 11)");
    EXPECT_GE(elapsed, std::chrono::milliseconds(490));
    EXPECT_LT(elapsed, std::chrono::seconds(30));
  }
}

// A write to a peer that stops reading part-way gives up once the peer has acknowledged nothing
// for the limit since its last acknowledgement; the sends that still move bytes into the system's
// queue after that start no new limit.
TEST(TcpConnection, WriteGivesUpTheLimitAfterThePeersLastAcknowledgement) {
  LoopbackPrinter printer(LoopbackPrinter::Options{.receive_buffer = 4096, .stop_reading_after = 100 * 1000});
  ASSERT_TRUE(printer.ok());
  auto address = resolve(printer.address());
  ASSERT_TRUE(address);
  auto conn = Connection::open(address->front(), std::chrono::seconds(3));
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(conn->set_send_timeout(std::chrono::seconds(5)));
  auto written = conn->write_all(std::vector<std::uint8_t>(3u << 20, 0x41), std::chrono::milliseconds(500));
  const auto after_last_read = std::chrono::steady_clock::now() - printer.last_read();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Resource temporarily unavailable (os error 11)");
  EXPECT_GE(after_last_read, std::chrono::milliseconds(490));
  EXPECT_LT(after_last_read, std::chrono::seconds(30));
  EXPECT_EQ(printer.bytes_read(), 100u * 1000);
}

// A peer that reads everything and sends without end: the acknowledgement ends the wait, and
// what is waiting to be read is dropped in one bounded pass.
TEST(TcpConnection, FinishEndsOnTheAcknowledgementWhateverThePeerSends) {
  LoopbackPrinter printer(LoopbackPrinter::Options{.flood = true, .keep_open = true});
  ASSERT_TRUE(printer.ok());
  auto address = resolve(printer.address());
  ASSERT_TRUE(address);
  auto conn = Connection::open(address->front(), std::chrono::seconds(3));
  ASSERT_TRUE(conn) << conn.error();
  std::vector<std::uint8_t> bytes(256 * 1024);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 253);
  ASSERT_TRUE(conn->write_all(bytes));
  auto finished = conn->finish(std::chrono::seconds(5));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(printer.wait_for_stream() == bytes);
}

// A reset is judged by what the peer had acknowledged when it came: after the last byte the
// peer has the whole stream, however it ends the connection; before it, the write failed.
TEST(TcpConnection, FinishJudgesAResetByWhatThePeerHadAcknowledged) {
  std::vector<std::uint8_t> bytes(96 * 1024);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 509);
  struct Case {
    const char* name;
    LoopbackPrinter::Options options;
    std::size_t size;  // of the stream sent
    bool whole;        // whether the peer acknowledged every byte before its reset
  };
  const Case cases[] = {
      {"resets on reading the end", {.reset_at_end = true}, bytes.size(), true},
      {"ends its own side first, resets on reading the end",
       {.reset_at_end = true, .half_close = true},
       bytes.size(),
       true},
      {"answers the last byte, then resets before the end",
       {.status = "\x12", .reset_after = bytes.size()},
       bytes.size(),
       true},
      // Less than the sender's queue holds, so that the write itself succeeds and the reset is
      // news for the wait that follows.
      {"resets part-way", {.receive_buffer = 4096, .read_size = 512, .reset_after = 2048}, 12 * 1024, false},
      {"ends its own side first, resets part-way",
       {.receive_buffer = 4096, .read_size = 512, .half_close = true, .reset_after = 2048}, 12 * 1024, false},
  };
  for (const auto& c : cases) {
    LoopbackPrinter printer(c.options);
    ASSERT_TRUE(printer.ok()) << c.name;
    auto address = resolve(printer.address());
    ASSERT_TRUE(address);
    auto conn = Connection::open(address->front(), std::chrono::seconds(3));
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->set_send_timeout(std::chrono::seconds(5)));
    const std::span<const std::uint8_t> stream(bytes.data(), c.size);
    auto done = conn->write_all(stream);
    if (done) done = conn->finish(std::chrono::seconds(5));
    const auto got = printer.wait_for_stream();
    if (c.whole) {
      EXPECT_TRUE(done) << c.name << ": " << done.error();
      EXPECT_EQ(got.size(), c.size) << c.name;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin(), stream.end())) << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_TRUE(done.error() == "Connection reset by peer (os error 104)" ||
                  done.error() == "Broken pipe (os error 32)")
          << c.name << ": " << done.error();
      EXPECT_EQ(got.size(), 2048u) << c.name;
    }
    EXPECT_EQ(printer.resets(), 0u) << c.name;
  }
}

TEST(TcpConnection, RefusedConnectIsTheSystemsText) {
  auto address = resolve("127.0.0.1:" + std::to_string(tillhost::testing::closed_loopback_port()));
  ASSERT_TRUE(address);
  auto conn = Connection::open(address->front(), std::chrono::seconds(3));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "Connection refused (os error 111)");
}

TEST(TcpConnection, ConnectTimeOutIsItsOwnText) {
  tillhost::testing::StalledListener listener;
  if (!listener.full()) GTEST_SKIP() << "could not fill the accept queue of a loopback listener";
  auto address = resolve(listener.address());
  ASSERT_TRUE(address);
  const auto start = std::chrono::steady_clock::now();
  auto conn = Connection::open(address->front(), std::chrono::milliseconds(500));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "connection timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(490));
}

TEST(TcpConnection, WriteToAPeerThatWentAwayFailsWithoutKillingTheProcess) {
  // A listener that accepts and at once closes: the writer sees a reset, never SIGPIPE.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  auto address = resolve("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ASSERT_TRUE(address);
  auto conn = Connection::open(address->front(), std::chrono::seconds(3));
  ASSERT_TRUE(conn) << conn.error();
  const int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // Unread data on close makes the peer answer with a reset.
  ASSERT_TRUE(conn->write_all(std::vector<std::uint8_t>(16, 0x41)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::close(peer);
  ::close(listener);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  common::Result<void> written;
  for (int i = 0; i < 50 && written; ++i) written = conn->write_all(std::vector<std::uint8_t>(65536, 0x42));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error() == "Connection reset by peer (os error 104)" || written.error() == "Broken pipe (os error 32)")
      << written.error();
}

}  // namespace
}  // namespace tillhost::hardware::tcp
