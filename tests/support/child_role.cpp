/*
 * Helpers for tests that run this test binary again as a child process and watch it.
 * start_child_role re-runs the current test alone with the role variable set to 1; in_child_role
 * is how the child notices that variable. read_line_starting then scans the child's piped standard
 * output for a line the child prints. process_alive and eventually poll until the child has gone.
 */
#include "support/child_role.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tillhost::test {

bool process_alive(pid_t pid) {
  // The state letter is the field after the last ')': rfind is used because the command name in
  // parentheses may itself contain ')'.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  // stat[close + 2] skips the space after ')'; a zombie counts as not alive.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return done();
}

bool in_child_role(const std::string& role_variable) {
  const char* value = std::getenv(role_variable.c_str());
  return value != nullptr && std::string_view(value) == "1";
}

common::Result<platform::Child> start_child_role(const std::string& role_variable,
                                                 const std::map<std::string, std::string>& env) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // /proc/self/exe names this very binary, and the filter selects only the current test.
  platform::Command command(std::filesystem::read_symlink("/proc/self/exe"));
  command.arg(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name())
      .env(role_variable, "1")
      .stdout_(platform::Stdio::piped());
  for (const auto& [name, value] : env) command.env(name, value);
  return command.spawn();
}

std::optional<std::string> read_line_starting(platform::Child& child, std::string_view prefix) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    // Each complete line is tested and then dropped; a partial line stays in pending until the
    // rest arrives.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      if (std::string_view(pending).substr(0, end).starts_with(prefix)) {
        return pending.substr(prefix.size(), end - prefix.size());
      }
    }
    auto n = platform::read_some(child.stdout_fd(), buffer);
    // A read error and end of output both end the search; a last line without a newline is never
    // matched.
    if (!n || *n == 0) return std::nullopt;
    pending.append(buffer, *n);
  }
}

}  // namespace tillhost::test
