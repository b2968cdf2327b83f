// Port choice for the local servers and the unconditional end of a child.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "supervisor/ports.h"

namespace tillhost::supervisor {
namespace {

// Holds a listener on 127.0.0.1:port for the scope; port 0 takes any free one.
class Listener {
 public:
  explicit Listener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// A run of `count` consecutive ports that are all free right now, held by listeners.
std::vector<std::unique_ptr<Listener>> hold_consecutive(int count, std::uint16_t& first) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    {
      Listener probe(0);
      first = probe.port();
    }
    if (first > 65000) continue;
    std::vector<std::unique_ptr<Listener>> held;
    bool all = true;
    for (int i = 0; i < count && all; ++i) {
      auto l = std::make_unique<Listener>(static_cast<std::uint16_t>(first + i));
      all = l->ok();
      held.push_back(std::move(l));
    }
    if (all) return held;
  }
  ADD_FAILURE() << "no run of free ports found";
  return {};
}

TEST(FindFreePort, LowestFreePortIsChosen) {
  std::uint16_t first = 0;
  { auto held = hold_consecutive(3, first); }
  auto port = find_free_port(first, static_cast<std::uint16_t>(first + 2));
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(*port, first);
}

TEST(FindFreePort, TakenLowestPortIsSkipped) {
  std::uint16_t first = 0;
  auto held = hold_consecutive(3, first);
  held.resize(1);  // keep only the lowest taken
  auto port = find_free_port(first, static_cast<std::uint16_t>(first + 2));
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(*port, first + 1);
}

TEST(FindFreePort, FullRangeOrEmptyRangeGivesASystemPort) {
  std::uint16_t first = 0;
  auto held = hold_consecutive(4, first);
  auto port = find_free_port(first, static_cast<std::uint16_t>(first + 3));
  ASSERT_TRUE(port) << port.error();
  EXPECT_TRUE(*port < first || *port > first + 3) << *port;
  EXPECT_NE(*port, 0);

  auto inverted = find_free_port(18199, 18080);
  ASSERT_TRUE(inverted) << inverted.error();
  EXPECT_NE(*inverted, 0);
  Listener check(*inverted);
  EXPECT_TRUE(check.ok()) << "the answered port is free";
}

TEST(KillAndWait, LiveAndAlreadyEndedChildren) {
  auto live = platform::Command("/bin/sleep").arg("30").spawn();
  ASSERT_TRUE(live) << live.error();
  kill_and_wait(*live);
  auto status = live->try_wait();
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->signal, SIGKILL);

  auto ended = platform::Command("/bin/true").spawn();
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_TRUE(ended->wait()->success());
  kill_and_wait(*ended);  // returns without signalling anything
  EXPECT_EQ(ended->wait()->code, 0);

  // Ended but not yet reaped: the kill hits only our own zombie, the wait reaps it.
  auto zombie = platform::Command("/bin/true").spawn();
  ASSERT_TRUE(zombie);
  ::usleep(200000);
  kill_and_wait(*zombie);
  EXPECT_EQ(zombie->wait()->code, 0);
}

}  // namespace
}  // namespace tillhost::supervisor
