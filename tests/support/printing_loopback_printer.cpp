/*
 * Acts as a fake network printer on loopback. One background thread polls a wake pipe, the
 * listening socket and each open peer, accepting connections and appending each peer's bytes to
 * its Peer record under mutex_. Options choose the behaviour: never reading, stopping or resetting
 * after a count of bytes, status replies, a greeting, half-closing, flooding, or keeping the
 * socket open. Tests block on changed_ through wait_for_closed until streams end, and the
 * destructor writes to the pipe to stop the thread. StalledListener fills a listen queue so that
 * new connects get no answer, and closed_loopback_port gives a port with nothing listening on it.
 */
#include "support/printing_loopback_printer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tillhost::testing {
namespace {

// *port carries the wanted port in (0 for any) and the bound port out. The receive buffer is set
// before listen so accepted sockets inherit it. ipv4_host is only used for IPv4. Any failure
// closes the socket and returns -1.
int bind_loopback(bool ipv6, int backlog, int rcvbuf, std::uint16_t* port, const char* ipv4_host = "127.0.0.1") {
  const std::uint16_t wanted = *port;
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(wanted);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, ipv4_host, &a.sin_addr) != 1) {
      ::close(fd);
      return -1;
    }
    a.sin_port = htons(wanted);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

}  // namespace

LoopbackPrinter::LoopbackPrinter(Options options) : options_(options) {
  port_ = options.port;
  // An explicit receive_buffer wins. never_read without one gets 4096 so the sender's writes fill
  // the window and stall soon. Otherwise 0 leaves the system default.
  const int receive_buffer = options.receive_buffer > 0 ? options.receive_buffer : options.never_read ? 4096 : 0;
  listen_fd_ = bind_loopback(options.ipv6, 16, receive_buffer, &port_, options.ipv4_host.c_str());
  // The thread starts only when both the listener and the wake pipe exist, and the destructor
  // relies on joinable() to tell these cases apart.
  if (listen_fd_ < 0 || ::pipe2(wake_fds_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { run(); });
}

// One byte on the pipe wakes run()'s poll so it returns. The join comes before any descriptor is
// closed, so the thread never uses a closed one.
LoopbackPrinter::~LoopbackPrinter() {
  if (thread_.joinable()) {
    const char c = 'x';
    (void)!::write(wake_fds_[1], &c, 1);
    thread_.join();
  }
  for (auto& p : peers_) {
    if (p.fd >= 0) ::close(p.fd);
  }
  for (int fd : kept_open_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string LoopbackPrinter::address() const {
  return (options_.ipv6 ? std::string("[::1]") : options_.ipv4_host) + ":" + std::to_string(port_);
}

// Counts every connection ever accepted, whether or not it is still open.
std::size_t LoopbackPrinter::accepted() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

std::size_t LoopbackPrinter::resets() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& p : peers_) n += p.reset ? 1 : 0;
  return n;
}

// The greeting goes out before any half-close. half_close shuts only this side's writing, so the
// client sees end of stream but can still send. last_read_ is set at accept so idle time counts
// from the connection.
void LoopbackPrinter::accept_one() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (!options_.greeting.empty()) {
    (void)!::send(fd, options_.greeting.data(), options_.greeting.size(), MSG_NOSIGNAL);
  }
  if (options_.half_close) ::shutdown(fd, SHUT_WR);
  std::lock_guard lock(mutex_);
  last_read_ = std::chrono::steady_clock::now();
  peers_.push_back(Peer{fd, {}, false, false});
  changed_.notify_all();
}

// One read from a peer, and what the printer does after it. Called with the lock held.
void LoopbackPrinter::read_from(Peer& p) {
  std::size_t wanted = options_.read_size;
  // Reads are capped so that one read never goes past a limit. For example, with read_size 4096,
  // reset_after 100 and 60 bytes already read, 40 bytes are asked for.
  if (options_.reset_after > 0) wanted = std::min(wanted, options_.reset_after - p.bytes.size());
  if (options_.stop_reading_after > 0) wanted = std::min(wanted, options_.stop_reading_after - p.bytes.size());
  std::vector<unsigned char> buf(std::min<std::size_t>(wanted, 65536));
  const ssize_t n = ::read(p.fd, buf.data(), buf.size());
  // by_reset records whether the peer reset the connection (ECONNRESET). A reset made by this side
  // passes false.
  auto end = [&](bool by_reset) {
    p.closed = true;
    p.reset = by_reset;
    ::close(p.fd);
    p.fd = -1;
    changed_.notify_all();
  };
  auto reset = [&] {
    // A close that discards what is queued: the system answers the sender with a reset.
    const linger abort{1, 0};
    ::setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    end(false);
  };
  if (n > 0) {
    p.bytes.insert(p.bytes.end(), buf.begin(), buf.begin() + n);
    last_read_ = std::chrono::steady_clock::now();
    bytes_read_ += static_cast<std::size_t>(n);
    if (options_.reset_after > 0 && p.bytes.size() >= options_.reset_after) {
      if (!options_.status.empty()) {
        // Out at once, not held back behind earlier status bytes, so that it goes (and with it
        // the acknowledgement of every byte read) before the reset.
        const int on = 1;
        ::setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        (void)!::send(p.fd, options_.status.data(), options_.status.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      reset();
      return;
    }
    if (!options_.status.empty()) {
      (void)!::send(p.fd, options_.status.data(), options_.status.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  } else if (n == 0 && options_.keep_open) {
    // The sender's end: the stream is whole, and this side stays open.
    p.closed = true;
    kept_open_.push_back(p.fd);
    p.fd = -1;
    changed_.notify_all();
  } else if (n == 0 && options_.reset_at_end) {
    reset();
  } else if (n == 0) {
    end(false);
  } else if (errno != EINTR && errno != EAGAIN) {
    end(errno == ECONNRESET);
  }
}

// The poll set is rebuilt on every pass from peers_ under the lock. Closed peers, and peers that
// are not read and not flooded, are left out. index maps poll entries from position 2 on back to
// positions in peers_.
void LoopbackPrinter::run() {
  static const std::vector<unsigned char> flood_chunk(4096, 0x12);
  for (;;) {
    std::vector<pollfd> fds{{wake_fds_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    std::vector<std::size_t> index;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < peers_.size(); ++i) {
        if (peers_[i].closed) continue;
        const bool stopped = options_.stop_reading_after > 0 && peers_[i].bytes.size() >= options_.stop_reading_after;
        short events = options_.never_read || stopped ? 0 : POLLIN;
        if (options_.flood) events |= POLLOUT;
        if (events == 0) continue;
        fds.push_back({peers_[i].fd, events, 0});
        index.push_back(i);
      }
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0) {
      if (errno == EINTR) continue;
      // Any poll error other than EINTR ends the thread; peers then stay as they are.
      return;
    }
    // Checked before the peers are touched, so shutdown never races a read.
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) accept_one();
    bool did_read = false;
    // accept_one can only append to peers_ and nothing is ever removed, so the saved positions
    // still name the same peers.
    for (std::size_t k = 2; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      std::lock_guard lock(mutex_);
      Peer& p = peers_[index[k - 2]];
      if (options_.flood && (fds[k].revents & POLLOUT)) {
        (void)!::send(p.fd, flood_chunk.data(), flood_chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (!options_.never_read && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
        read_from(p);
        did_read = true;
      }
    }
    // The pause comes after a pass that read anything, which slows the reader so the sender's data
    // backs up.
    if (did_read && options_.read_pause.count() > 0) std::this_thread::sleep_for(options_.read_pause);
  }
}

std::chrono::steady_clock::time_point LoopbackPrinter::last_read() const {
  std::lock_guard lock(mutex_);
  return last_read_;
}

std::size_t LoopbackPrinter::bytes_read() const {
  std::lock_guard lock(mutex_);
  return bytes_read_;
}

// Only a leading run of closed peers, in accept order, counts. With peers closed, open, closed and
// count 2, one stream comes back. On timeout fewer than count are returned.
std::vector<ByteStream> LoopbackPrinter::wait_for_closed(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto closed_prefix = [&] {
    std::size_t n = 0;
    while (n < peers_.size() && peers_[n].closed) ++n;
    return n;
  };
  changed_.wait_for(lock, timeout, [&] { return closed_prefix() >= count; });
  std::vector<ByteStream> out;
  for (std::size_t i = 0; i < std::min(count, closed_prefix()); ++i) out.push_back(peers_[i].bytes);
  return out;
}

// A timeout gives an empty stream, the same result as a peer that closed without sending anything.
ByteStream LoopbackPrinter::wait_for_stream(std::chrono::milliseconds timeout) {
  auto streams = wait_for_closed(1, timeout);
  return streams.empty() ? ByteStream{} : streams.front();
}

// With a backlog of 0 and no accept, non-blocking connects are queued until one gets no POLLOUT
// within 300 ms, which sets full_. Up to 16 connects are tried, and the filler sockets stay open
// so the queue stays full.
StalledListener::StalledListener() {
  port_ = 0;
  listen_fd_ = bind_loopback(false, 0, 0, &port_);
  if (listen_fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  // Nobody accepts: connect until one is left without an answer. A handful is enough.
  for (int i = 0; i < 16 && !full_; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
    if (errno != EINPROGRESS) break;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) full_ = true;
  }
}

StalledListener::~StalledListener() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string StalledListener::address() const { return "127.0.0.1:" + std::to_string(port_); }

// The system picks a port, which is closed at once, so connecting to it is refused unless
// something else binds it first. The result is 0 if binding failed.
std::uint16_t closed_loopback_port() {
  std::uint16_t port = 0;  // any
  const int fd = bind_loopback(false, 1, 0, &port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace tillhost::testing
