#pragma once
// A test that needs a process of its own to kill runs this test binary again as that process:
// the same test, selected alone, with a role variable set, so that the test knows which side it
// is on.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/process.h"

namespace tillhost::test {

// Whether the process runs (a zombie, which only waits for its parent to read it, does not).
bool process_alive(pid_t pid);

// Polls `done` every 20 ms until it holds or the time is up; answers `done()`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Whether this process is the child that `role_variable` names.
bool in_child_role(const std::string& role_variable);

// Starts this test binary with only the current test selected, `role_variable`=1 and `env` in
// its environment, and its standard output piped.
common::Result<platform::Child> start_child_role(const std::string& role_variable,
                                                 const std::map<std::string, std::string>& env = {});

// Reads the child's standard output until a line that begins with `prefix` and answers the rest
// of that line; nothing when the output ends first.
std::optional<std::string> read_line_starting(platform::Child& child, std::string_view prefix);

// Kills and reaps the child when the scope ends, so that a failed check leaves no child role
// running (it would hold the test runner's output open).
class KillOnExit {
 public:
  explicit KillOnExit(platform::Child& child) : child_(child) {}
  KillOnExit(const KillOnExit&) = delete;
  KillOnExit& operator=(const KillOnExit&) = delete;
  ~KillOnExit() {
    (void)child_.kill();
    (void)child_.wait();
  }

 private:
  platform::Child& child_;
};

}  // namespace tillhost::test
