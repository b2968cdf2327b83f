// Logging: one logger per target on standard error, filtered by SPDLOG_LEVEL, default info.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/log.h"

namespace tillhost {
namespace {

// Runs `body` in a forked child with SPDLOG_LEVEL set as given (or unset) and answers what the
// child wrote to standard error.
template <class F>
std::string child_stderr(const char* level, F body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    if (level) {
      ::setenv("SPDLOG_LEVEL", level, 1);
    } else {
      ::unsetenv("SPDLOG_LEVEL");
    }
    body();
    spdlog::shutdown();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

void write_records() {
  common::log::init();
  common::log::init();  // a second set-up changes nothing
  common::log::get(common::log::kPaths).debug("debug-record");
  common::log::get(common::log::kPaths).info("info-record");
  common::log::get(common::log::kHardware).debug("hardware-debug");
  common::log::get(common::log::kScale).warn("scale-warning");
}

TEST(Logging, DefaultLevelIsInfo) {
  auto text = child_stderr(nullptr, write_records);
  EXPECT_NE(text.find("tillhost_lib::paths: info-record"), std::string::npos) << text;
  EXPECT_NE(text.find("tillhost_lib::hardware::scale: scale-warning"), std::string::npos) << text;
  EXPECT_EQ(text.find("debug-record"), std::string::npos) << text;
  EXPECT_EQ(text.find("hardware-debug"), std::string::npos) << text;
}

TEST(Logging, FilterPerTargetFromTheEnvironment) {
  auto text = child_stderr("warn,tillhost_lib::hardware=debug", write_records);
  EXPECT_NE(text.find("hardware-debug"), std::string::npos) << text;
  EXPECT_NE(text.find("scale-warning"), std::string::npos) << text;
  EXPECT_EQ(text.find("info-record"), std::string::npos) << text;

  auto everything = child_stderr("debug", write_records);
  EXPECT_NE(everything.find("debug-record"), std::string::npos) << everything;
}

}  // namespace
}  // namespace tillhost
