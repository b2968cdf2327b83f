#include "supervisor/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/fd.h"

namespace tillhost::supervisor {
namespace {

// Binds a listener on 127.0.0.1:port the way the servers do (address reuse on, as a listening
// socket); answers the bound port, or the errno of the failing step.
common::Result<std::uint16_t> try_bind(std::uint16_t port) {
  platform::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return common::fail(platform::os_error_text(errno));
  int one = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(socket.get(), 128) != 0) {
    return common::fail(platform::os_error_text(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return common::fail(platform::os_error_text(errno));
  }
  return ntohs(addr.sin_port);
}

}  // namespace

common::Result<std::uint16_t> find_free_port(std::uint16_t lowest, std::uint16_t highest) {
  if (lowest <= highest) {
    for (unsigned port = lowest; port <= highest; ++port) {
      if (port == 0) continue;  // port 0 is the system's choice, not a port of the range
      if (auto bound = try_bind(static_cast<std::uint16_t>(port))) return *bound;
    }
  }
  return try_bind(0);
}

void kill_and_wait(platform::Child& child) {
  (void)child.kill();
  (void)child.wait();
}

}  // namespace tillhost::supervisor
