#include "support/child_role.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace tillhost::test {

bool in_child_role(const std::string& role_variable) {
  const char* value = std::getenv(role_variable.c_str());
  return value != nullptr && std::string_view(value) == "1";
}

Result<platform::Child> start_child_role(const std::string& role_variable,
                                         const std::map<std::string, std::string>& env) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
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
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      if (std::string_view(pending).substr(0, end).starts_with(prefix)) {
        return pending.substr(prefix.size(), end - prefix.size());
      }
    }
    auto n = platform::read_some(child.stdout_fd(), buffer);
    if (!n || *n == 0) return std::nullopt;
    pending.append(buffer, *n);
  }
}

}  // namespace tillhost::test
