#pragma once
// Network printers on loopback for the printing tests.
//
// LoopbackPrinter accepts connections on 127.0.0.1 (or another address of 127.0.0.0/8, or ::1)
// and records every byte of each
// connection until the peer closes it. With `never_read` it accepts and then reads nothing, with
// small buffers, so that a large job stalls the sender; with `stop_reading_after` it stops part-way. Like a real network printer it can talk
// back (a status byte on connect, one after each read, or bytes without end), read at a
// printer's pace through a small receive buffer, end its own side first, keep its side open
// after the sender's end, reset the connection part-way, or reset it at the sender's end (an
// abortive close, as some printers end every job). StalledListener is a listener whose accept queue is full, so
// that a further connect gets no answer at all.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tillhost::testing {

using ByteStream = std::vector<std::uint8_t>;

class LoopbackPrinter {
 public:
  struct Options {
    bool ipv6 = false;
    bool never_read = false;
    std::uint16_t port = 0;  // 0: a port the system picks
    std::string ipv4_host = "127.0.0.1";  // any address of 127.0.0.0/8 (unused with ipv6)
    std::string greeting{};     // sent as soon as a connection is accepted
    std::string status{};       // sent after each read
    bool flood = false;         // sends without end for as long as the connection stands
    int receive_buffer = 0;     // SO_RCVBUF of the listener, so of every connection (0: the system's)
    std::size_t read_size = 65536;                 // the most one read takes
    std::chrono::microseconds read_pause{0};       // the pause after each read
    bool keep_open = false;     // after the sender's end of stream, its own side stays open
    bool reset_at_end = false;  // after the sender's end of stream, resets the connection at once
    bool half_close = false;    // ends its own side as soon as a connection is accepted
    // When not 0: reads this many bytes, answers the last read with `status` (if any) at once,
    // and resets the connection.
    std::size_t reset_after = 0;
    // When not 0: reads this many bytes of a connection and then nothing more, keeping it open
    // (a printer that jams part-way).
    std::size_t stop_reading_after = 0;
  };

  LoopbackPrinter() : LoopbackPrinter(Options{}) {}
  explicit LoopbackPrinter(Options options);
  ~LoopbackPrinter();
  LoopbackPrinter(const LoopbackPrinter&) = delete;
  LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT" (with the chosen IPv4 host) or "[::1]:PORT".
  std::string address() const;
  bool ok() const { return listen_fd_ >= 0; }

  // The bytes of the first `count` connections that have been closed by the sender, in the order
  // they were accepted; fewer when the time runs out first.
  std::vector<ByteStream> wait_for_closed(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The bytes of the one connection a print makes; empty when none closed in time.
  ByteStream wait_for_stream(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How many connections were accepted so far.
  std::size_t accepted() const;
  // How many connections the sender ended with a reset instead of an end of stream.
  std::size_t resets() const;
  // When the printer last read bytes of any connection (or accepted one, if it read nothing
  // since), and how many bytes it has read in all.
  std::chrono::steady_clock::time_point last_read() const;
  std::size_t bytes_read() const;

 private:
  struct Peer {
    int fd = -1;
    ByteStream bytes;
    bool closed = false;  // the stream ended: the sender's end, a reset, or the printer's own reset
    bool reset = false;   // the sender reset it
  };
  void accept_one();
  void read_from(Peer& peer);
  void run();

  Options options_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Peer> peers_;
  std::vector<int> kept_open_;  // connections whose sender ended them while this side stays open
  std::chrono::steady_clock::time_point last_read_{};
  std::size_t bytes_read_ = 0;
  std::thread thread_;
};

class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const;
  // True once a further connect was seen to get no answer.
  bool full() const { return full_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// A loopback port with nothing listening on it (bound and released again).
std::uint16_t closed_loopback_port();

}  // namespace tillhost::testing
