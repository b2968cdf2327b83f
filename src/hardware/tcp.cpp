#include "hardware/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace tillhost::hardware::tcp {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

SocketAddress from_sockaddr(const sockaddr* sa, socklen_t length, std::uint16_t port) {
  SocketAddress out;
  const auto n = std::min<std::size_t>(length, out.storage.size());
  std::memcpy(out.storage.data(), sa, n);
  out.length = static_cast<unsigned>(n);
  sockaddr_storage ss{};
  std::memcpy(&ss, out.storage.data(), n);
  if (ss.ss_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &ss, sizeof in);
    in.sin_port = htons(port);
    std::memcpy(out.storage.data(), &in, sizeof in);
  } else if (ss.ss_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &ss, sizeof in6);
    in6.sin6_port = htons(port);
    std::memcpy(out.storage.data(), &in6, sizeof in6);
  }
  return out;
}

bool is_bracketed(std::string_view host) { return host.size() >= 2 && host.front() == '[' && host.back() == ']'; }

// "[v6]" written as numbers only.
std::optional<SocketAddress> parse_bracketed_ipv6(std::string_view host, std::uint16_t port) {
  const std::string inner(host.substr(1, host.size() - 2));
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(inner.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  auto out = from_sockaddr(res->ai_addr, res->ai_addrlen, port);
  freeaddrinfo(res);
  return out;
}

bool is_decimal(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "0x" or "0X" and hexadecimal digits, none at all included: a part that the legacy reader
// takes as a number.
bool is_hexadecimal(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
         s.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos;
}

std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = host.find('.');
    parts.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    host.remove_prefix(dot + 1);
  }
}

// A host made of numbers, read strictly. The system's resolver reads such a host the legacy way
// (inet_aton): "010" as octal 8, "0x7f" as hexadecimal, "10.1" as 10.0.0.1 and "2130706433" as
// 127.0.0.1, so a printer address typed zero-padded would send receipts and drawer kicks to
// another device. Only the dotted quad of four decimal numbers 0 to 255 without leading zeros is
// taken; every other numeric form is refused, not read as decimal: reading "127.0.0.010" as
// 127.0.0.10 would still be a guess at which of two devices was meant, and "10.1" has no decimal
// reading at all. A refusal that says how to type the address costs one correction at set-up;
// a wrong guess sends receipts and drawer kicks elsewhere without a word.
// The answer is the address of a strict quad, none for a host that is not made of numbers (a
// name or an IPv6 address), or the refusal.
common::Result<std::optional<in_addr>> read_ipv4_host(std::string_view host) {
  const auto parts = dot_parts(host);
  const bool digits_and_dots = host.find_first_not_of("0123456789.") == std::string_view::npos;
  if (!digits_and_dots) {
    // Parts the legacy reader takes as numbers, at least one of them hexadecimal. Empty parts
    // ("0x7f..1", a final dot) are let in so that no spelling of the form slips through.
    bool hexadecimal = false;
    for (auto part : parts) {
      if (is_hexadecimal(part)) {
        hexadecimal = true;
      } else if (!part.empty() && !is_decimal(part)) {
        return std::optional<in_addr>{};
      }
    }
    if (hexadecimal) return common::fail(std::string(kHexadecimalHost));
    return std::optional<in_addr>{};
  }
  if (parts.size() != 4) return common::fail(std::string(kNotDottedQuad));
  for (auto part : parts) {
    if (part.empty()) return common::fail(std::string(kNotDottedQuad));
  }
  for (auto part : parts) {
    if (part.size() > 1 && part.front() == '0') {
      return common::fail(fmt::format(
          "the number {} in the IPv4 address has a leading zero; type the address without leading zeros", part));
    }
  }
  std::uint32_t value = 0;
  for (auto part : parts) {
    if (part.size() > 3) return common::fail(std::string(kNotDottedQuad));
    unsigned number = 0;
    for (char c : part) number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > 255) return common::fail(std::string(kNotDottedQuad));
    value = (value << 8) | number;
  }
  in_addr address{};
  address.s_addr = htonl(value);
  return std::optional<in_addr>{address};
}

class AddrInfoList {
 public:
  explicit AddrInfoList(addrinfo* list) : list_(list) {}
  ~AddrInfoList() {
    if (list_) freeaddrinfo(list_);
  }
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;
  addrinfo* get() const { return list_; }

 private:
  addrinfo* list_;
};

std::string resolver_error_text(int code) {
  if (code == EAI_SYSTEM) return os_error_text(errno);
  return fmt::format("failed to look up address information: {}", gai_strerror(code));
}

// Waits until the socket is writable; false when the deadline passes first.
common::Result<bool> wait_writable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0) continue;  // the loop's own test decides whether time is up
    if (errno == EINTR) continue;
    return common::fail(os_error_text(errno));
  }
}

// The socket's pending error (a reset the peer sent), taken off the socket; 0 when none.
int take_socket_error(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

// Bytes written that the peer has not acknowledged yet, whether sent or still queued: the
// distance from the oldest unacknowledged place in the sequence to the end of what was written.
// It counts bytes exactly, which the connection's statistics do not (they count segments in
// flight and bytes not sent yet apart). Asked before the sending side is shut down, so the end
// of the stream, which takes a place of its own, is not in it. It only ever falls by the peer's
// acknowledgements, and a reset leaves it where the last acknowledgement before it put it.
common::Result<int> unacknowledged_bytes(int fd) {
  int pending = 0;
  if (::ioctl(fd, TIOCOUTQ, &pending) != 0) return common::fail(os_error_text(errno));
  return pending;
}

// What one read without waiting found: the peer's end of the stream, or the error (a reset)
// that ended the connection; neither means more may come.
struct Arrived {
  bool peer_ended = false;
  int error = 0;
};

// Reads and drops one piece of what the peer sent, without waiting.
Arrived drop_arrived(int fd) {
  char sink[16384];
  const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
  if (n > 0) return {};
  if (n == 0) return {.peer_ended = true};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
  return {.error = errno};
}

// Drops what has arrived and not been read, no more than was waiting when called, so that a
// peer that sends without end cannot hold the caller. Nothing left unread means the close is an
// end of stream, not a reset.
void drop_waiting(int fd) {
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) != 0) return;
  char sink[16384];
  for (std::size_t left = static_cast<std::size_t>(std::max(waiting, 0)); left > 0;) {
    const ssize_t n = ::recv(fd, sink, std::min(left, sizeof sink), MSG_DONTWAIT);
    if (n > 0) {
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// The connection has ended with `error` (a reset, or the system giving up): the peer has every
// byte only if it acknowledged them all before that.
common::Result<void> settled_by_end(int fd, int error) {
  auto pending = unacknowledged_bytes(fd);
  if (pending && *pending == 0) return {};
  return common::fail(os_error_text(error));
}

// How often the queue is looked at while the peer is waited for. The system tells nothing when an
// acknowledgement comes, so the queue is looked at between short waits: at once on loopback, then
// less often, but never so seldom that a printer's delayed acknowledgement (some 40 ms) is noticed
// much later than it came; a look costs one system call.
constexpr auto kFirstPause = std::chrono::microseconds(50);
constexpr auto kLongestPause = std::chrono::milliseconds(2);

timespec timespec_of(std::chrono::nanoseconds wait) {
  return timespec{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
}

}  // namespace

std::string SocketAddress::to_string() const {
  sockaddr_storage ss{};
  std::memcpy(&ss, storage.data(), std::min<std::size_t>(length, sizeof ss));
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &ss, sizeof in);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &ss, sizeof in6);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6.sin6_port));
  }
  return "(unknown address family)";
}

std::uint16_t SocketAddress::port() const {
  sockaddr_storage ss{};
  std::memcpy(&ss, storage.data(), std::min<std::size_t>(length, sizeof ss));
  if (ss.ss_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &ss, sizeof in);
    return ntohs(in.sin_port);
  }
  if (ss.ss_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &ss, sizeof in6);
    return ntohs(in6.sin6_port);
  }
  return 0;
}

common::Result<std::vector<SocketAddress>> resolve(std::string_view address) {
  // The resolver takes a C string, which would end at the NUL: the rest of what was asked for
  // would be dropped without a word, and the print would go to a host that was never named.
  if (address.find('\0') != std::string_view::npos) return common::fail(std::string(kNulInAddress));

  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return common::fail(std::string(kInvalidAddress));
  const auto port = parse_port(address.substr(colon + 1));
  if (!port) return common::fail(std::string(kInvalidPort));
  const std::string_view host = address.substr(0, colon);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (is_bracketed(host)) {
    if (auto literal = parse_bracketed_ipv6(host, *port)) return std::vector<SocketAddress>{*literal};
  } else if (host.find(':') != std::string_view::npos) {
    // No name has a colon: this is an IPv6 address, which has a single strict reading.
    hints.ai_flags = AI_NUMERICHOST;
  } else if (!host.empty()) {
    auto ipv4 = read_ipv4_host(host);
    if (!ipv4) return common::fail(ipv4.error());
    if (*ipv4) {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_addr = **ipv4;
      return std::vector<SocketAddress>{from_sockaddr(reinterpret_cast<const sockaddr*>(&in), sizeof in, *port)};
    }
  }

  const std::string name(host);
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  AddrInfoList list(raw);
  if (rc != 0) return common::fail(resolver_error_text(rc));

  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    out.push_back(from_sockaddr(ai->ai_addr, ai->ai_addrlen, *port));
  }
  return out;
}

common::Result<Connection> Connection::open(const SocketAddress& address, std::chrono::milliseconds timeout) {
  sockaddr_storage ss{};
  std::memcpy(&ss, address.storage.data(), std::min<std::size_t>(address.length, sizeof ss));
  platform::Fd socket(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return common::fail(os_error_text(errno));
  const int fd = socket.get();  // closed by `socket` on every way out from here

  const auto deadline = Clock::now() + timeout;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), static_cast<socklen_t>(address.length)) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return common::fail(os_error_text(errno));
    auto writable = wait_writable(fd, deadline);
    if (!writable) return common::fail(writable.error());
    if (!*writable) return common::fail(std::string(kTimedOut));
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return common::fail(os_error_text(errno));
    if (error != 0) return common::fail(os_error_text(error));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return common::fail(os_error_text(errno));
  return Connection(std::move(socket));
}

void Connection::close() { socket_.reset(); }

common::Result<void> Connection::finish(std::chrono::milliseconds stall_timeout) {
  struct CloseOnReturn {
    Connection& connection;
    ~CloseOnReturn() { connection.close(); }
  } close_on_return{*this};
  const int fd = socket_.get();

  // The end of the stream goes out only once the peer has every byte. Sent with the last bytes,
  // it would share their segment, and a peer that resets as soon as it has read the end (as some
  // printers end every job) may send its reset before its delayed acknowledgement: the system
  // ignores what a reset acknowledges, and bytes the printer has would count as lost.
  auto acknowledged = wait_until_acknowledged(stall_timeout);
  if (!acknowledged) return acknowledged;

  // The job is done: whatever the peer does from here (a reset included) changes nothing.
  (void)::shutdown(fd, SHUT_WR);
  drop_waiting(fd);
  return {};
}

common::Result<void> Connection::set_send_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return common::fail(os_error_text(errno));
  return {};
}

common::Result<void> Connection::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(os_error_text(errno));
    }
    if (n == 0) return common::fail(std::string(kWriteZero));
    written_ += static_cast<std::uint64_t>(n);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

common::Result<void> Connection::write_all(std::span<const std::uint8_t> bytes, std::chrono::milliseconds stall_timeout) {
  const int fd = socket_.get();
  // The time the stream took to build after the connect is ours, not a stall of the peer's.
  if (written_ == 0) last_progress_ = Clock::now();
  auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstPause);
  while (!bytes.empty()) {
    // Without waiting: a send that blocked until its own limit would count as progress what only
    // went into the system's queue, and each further send would get that limit afresh.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written_ += static_cast<std::uint64_t>(n);
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      pause = kFirstPause;
      continue;
    }
    if (n == 0) return common::fail(std::string(kWriteZero));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return common::fail(os_error_text(errno));
    if (auto noted = note_progress(); !noted) return noted;
    const auto now = Clock::now();
    const auto deadline = last_progress_ + stall_timeout;
    if (now >= deadline) return common::fail(os_error_text(EWOULDBLOCK));
    // Room in the queue wakes the wait; an acknowledgement too small to make room does not, so
    // the wait is short and the queue looked at again.
    const timespec ts = timespec_of(std::min<std::chrono::nanoseconds>(pause, deadline - now));
    pollfd p{fd, POLLOUT, 0};
    if (::ppoll(&p, 1, &ts, nullptr) < 0 && errno != EINTR) return common::fail(os_error_text(errno));
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestPause);
  }
  return note_progress();
}

common::Result<void> Connection::note_progress() {
  auto pending = unacknowledged_bytes(socket_.get());
  if (!pending) return common::fail(pending.error());
  const std::uint64_t acknowledged = written_ - std::min<std::uint64_t>(written_, static_cast<std::uint64_t>(std::max(*pending, 0)));
  if (acknowledged > acknowledged_) {
    acknowledged_ = acknowledged;
    last_progress_ = Clock::now();
  }
  return {};
}

// Waits until the peer has acknowledged every byte written, reading and dropping whatever it
// sends meanwhile. Only an acknowledgement is progress: a peer that sends without end or keeps
// its window shut holds the caller for no more than `stall_timeout` since the last one, and is
// answered with the text of a send that timed out.
common::Result<void> Connection::wait_until_acknowledged(std::chrono::milliseconds stall_timeout) {
  const int fd = socket_.get();
  auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstPause);
  bool peer_sends = true;  // until the peer's end of the stream is read
  for (;;) {
    const auto before = last_progress_;
    if (auto noted = note_progress(); !noted) return noted;
    if (acknowledged_ == written_) return {};
    const auto now = Clock::now();
    if (last_progress_ != before) pause = kFirstPause;
    const auto deadline = last_progress_ + stall_timeout;
    if (now >= deadline) return common::fail(os_error_text(EWOULDBLOCK));

    const timespec ts = timespec_of(std::min<std::chrono::nanoseconds>(pause, deadline - now));
    // After the peer's end its socket stays readable for good, so then only the end of the
    // connection is waited for (reported whether asked for or not), besides the time.
    pollfd p{fd, static_cast<short>(peer_sends ? POLLIN : 0), 0};
    const int ready = ::ppoll(&p, 1, &ts, nullptr);
    if (ready < 0 && errno != EINTR) return common::fail(os_error_text(errno));
    if (ready <= 0) {
      pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestPause);
      continue;
    }
    if (p.revents & (POLLERR | POLLHUP)) {
      const int error = take_socket_error(fd);
      return settled_by_end(fd, error != 0 ? error : ENOTCONN);
    }
    if (p.revents & POLLIN) {
      const auto arrived = drop_arrived(fd);
      if (arrived.error != 0) return settled_by_end(fd, arrived.error);
      peer_sends = !arrived.peer_ended;
    }
  }
}

}  // namespace tillhost::hardware::tcp
