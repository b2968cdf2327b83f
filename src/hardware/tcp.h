#pragma once
// Raw TCP to network printers: "host:port" resolution, a connect with a time-out, a write of a
// whole buffer and an orderly end. What a printer sends is only ever dropped. Error texts are
// those of the operating system, "{text} (os error {code})", or the few this module detects
// itself.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/fd.h"

namespace tillhost::hardware::tcp {

inline constexpr std::string_view kTimedOut = "connection timed out";
inline constexpr std::string_view kInvalidPort = "invalid port value";
inline constexpr std::string_view kWriteZero = "failed to write whole buffer";
inline constexpr std::string_view kInvalidAddress = "invalid socket address";
inline constexpr std::string_view kNulInAddress = "the address contains a NUL character";
inline constexpr std::string_view kNotDottedQuad = "an IPv4 address must be four numbers from 0 to 255 separated by dots";
inline constexpr std::string_view kHexadecimalHost =
    "the IPv4 address is written in hexadecimal; type it as four decimal numbers from 0 to 255 separated by dots";

// "{strerror text} (os error {code})".
using platform::os_error_text;

// One resolved address, kept opaque so that callers need no socket headers.
struct SocketAddress {
  alignas(8) std::array<unsigned char, 128> storage{};
  unsigned length = 0;

  std::string to_string() const;  // "127.0.0.1:9100", "[::1]:9100"
  std::uint16_t port() const;
};

// Resolves an address text, split at its last colon into a host and a port, which must be a
// decimal number 0 to 65535 ("invalid port value" else). A strict dotted quad "a.b.c.d" or a
// bracketed "[v6]" is taken as it is; a host with a colon is read as an IPv6 address only; a
// host name is looked up by the system's resolver. Refused before any look-up, so that the
// address names exactly one device: a text with a NUL character, and a host made of numbers
// that is not a strict dotted quad ("127.0.0.010", "10.1", "0x7f.1", "2130706433"). The answer
// may be empty when the resolver knows the name but gives no address for it.
[[nodiscard]] common::Result<std::vector<SocketAddress>> resolve(std::string_view address);

// A connected stream socket, closed when the object goes.
class Connection {
 public:
  // Connects to one address, giving up with "connection timed out" after `timeout`.
  [[nodiscard]] static common::Result<Connection> open(const SocketAddress& address, std::chrono::milliseconds timeout);


  // Limits how long one send may block. While it holds, a stalled send fails with the
  // system's would-block error.
  [[nodiscard]] common::Result<void> set_send_timeout(std::chrono::milliseconds timeout);

  // Writes every byte: a partial send goes on with the rest; a send that takes no byte ends
  // the write with "failed to write whole buffer". Each send may block for as long as the send
  // time-out allows, or without end when none is set.
  [[nodiscard]] common::Result<void> write_all(std::span<const std::uint8_t> bytes);

  // The same, bounded by the peer's progress rather than by each send: once the peer has
  // acknowledged nothing for `stall_timeout` (counted from the first write before its first
  // acknowledgement), the write ends with the text of a send that timed out, however the
  // bytes were split into sends. A send that moves bytes into the system's queue is no progress
  // of the peer's. finish() goes on from the same last progress.
  [[nodiscard]] common::Result<void> write_all(std::span<const std::uint8_t> bytes, std::chrono::milliseconds stall_timeout);

  // Ends a connection whose bytes are all written, so that the peer gets every one of them:
  // waits until the peer has acknowledged every byte, reading and dropping whatever it sends
  // meanwhile, then shuts the sending side down (the peer reads the end of the stream after the
  // last byte), drops what is still waiting and closes. Closing at once instead would make the
  // system answer with a reset as soon as the peer had sent anything unread (printers send status
  // bytes on their own), and throw away what it had not sent yet.
  // Success is every byte acknowledged, and nothing after that undoes it: a peer that then resets
  // (some printers end every job so) has them all. A reset or the system's giving up before that
  // is its own text; no acknowledgement for `stall_timeout` since the last one is the text of a
  // send that timed out; the time runs from the last acknowledgement seen while writing, so that
  // the write and this wait together give a stalled peer no more than that. Neither the
  // acknowledgement of the end nor the peer's own end is waited for, so a peer that keeps its
  // side open costs no more than the acknowledgement of the last byte. Closed on every way out.
  [[nodiscard]] common::Result<void> finish(std::chrono::milliseconds stall_timeout);

  void close();

 private:
  explicit Connection(platform::Fd socket) : socket_(std::move(socket)) {}

  // Takes note of what the peer has acknowledged since the last look.
  [[nodiscard]] common::Result<void> note_progress();
  [[nodiscard]] common::Result<void> wait_until_acknowledged(std::chrono::milliseconds stall_timeout);

  platform::Fd socket_;
  std::uint64_t written_ = 0;       // bytes handed to the system
  std::uint64_t acknowledged_ = 0;  // of them, acknowledged by the peer at the last look
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
};

}  // namespace tillhost::hardware::tcp
