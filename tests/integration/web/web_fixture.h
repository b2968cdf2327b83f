#pragma once
// A runtime folder assembled once per suite from the development stand-ins, and a data
// directory of its own for every test.

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/pg_runtime.h"
#include "support/web_support.h"
#include "supervisor/ports.h"
#include "supervisor/web_server.h"

namespace tillhost::webtest {

class StandinRuntime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_dir_ = std::make_unique<test::TempDir>();
    assembly_error_ = test::assemble_devkit_runtime(runtime_dir_->path() / "runtime");
  }
  static void TearDownTestSuite() { runtime_dir_.reset(); }

  void SetUp() override {
    ASSERT_FALSE(assembly_error_) << *assembly_error_;
    paths = test::web_paths(data.path() / "data", runtime());
  }

  static std::filesystem::path runtime() { return runtime_dir_->path() / "runtime"; }

  // Kills the server as the shell does and waits until no FrankenPHP process is left (PHP's
  // workers go shortly after their master). Answers whether none is left.
  static bool stop_server(supervisor::FrankenphpServer& server) {
    supervisor::kill_and_wait(server.child);
    return wait_until_no_process_mentions(frankenphp_marker());
  }

  // Text in the command line of every process of the FrankenPHP stand-in (its own path and PHP's
  // extension folder), and of no PostgreSQL process.
  static std::string frankenphp_marker() { return (runtime() / "bin").string() + "/"; }

  static bool wait_until_no_process_mentions(const std::string& needle) {
    for (int i = 0; i < 100; ++i) {
      if (test::processes_mentioning(needle).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  test::TempDir data;
  supervisor::RuntimePaths paths;

 private:
  static inline std::unique_ptr<test::TempDir> runtime_dir_;
  static inline std::optional<std::string> assembly_error_;
};

// A listening socket on 127.0.0.1 for as long as the object lives.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections of earlier tests in TIME_WAIT must not keep the port from being held.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  // False when another process holds the port already, which keeps it taken all the same.
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace tillhost::webtest
