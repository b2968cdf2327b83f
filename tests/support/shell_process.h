#pragma once
// The real shell executable as a process of its own, beside a runtime folder, as a terminal runs
// it: its log on standard error read back with the time stamps it wrote, its standard output kept
// apart, and the window's close asked for the way a window manager asks (WM_DELETE_WINDOW), not by
// a signal.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/process.h"

namespace tillhost::test {

class ShellProcess {
 public:
  // Links (or copies) the shell executable into `folder` with `runtime` as its "resources"
  // folder, and starts it there with the variables of `env` added, logging at debug level.
  static common::Result<std::unique_ptr<ShellProcess>> start(const std::filesystem::path& folder,
                                                             const std::filesystem::path& runtime,
                                                             const std::map<std::string, std::string>& env);
  // The same, started as the run command starts it: by `launcher`, a script that bash runs with
  // the shell executable as its command (scripts/desktop-session.sh). The variables of `removed`
  // are taken out of the launcher's environment. The log is the launcher's standard error, the
  // output its standard output, and the close is asked of the windows of the launcher's
  // descendants.
  static common::Result<std::unique_ptr<ShellProcess>> start_through(const std::filesystem::path& launcher,
                                                                     const std::filesystem::path& folder,
                                                                     const std::filesystem::path& runtime,
                                                                     const std::map<std::string, std::string>& env,
                                                                     const std::vector<std::string>& removed);
  ~ShellProcess();  // kills the shell (and what its launcher started in its group) if it still runs

  pid_t pid() const { return child_.id(); }
  // Microseconds since the epoch, taken just before the process was started.
  std::int64_t spawned_at_us() const { return spawned_at_us_; }

  // Waits until a log line contains `needle`; answers the time stamp the line carries
  // (microseconds since the epoch).
  std::optional<std::int64_t> wait_for_log(const std::string& needle, std::chrono::milliseconds timeout);
  std::string log_text() const;
  // What the shell wrote on its standard output.
  std::string stdout_text() const;

  // Asks the shell's windows to close as a window manager does. Fails when it has none.
  common::Result<void> request_close();
  // The exit status once the process has ended, nothing when the time ran out first.
  std::optional<platform::ExitStatus> wait_exit(std::chrono::milliseconds timeout);

 private:
  ShellProcess(platform::Child child, std::filesystem::path log, std::filesystem::path out, std::int64_t spawned)
      : child_(std::move(child)), log_(std::move(log)), stdout_(std::move(out)), spawned_at_us_(spawned) {}
  static common::Result<std::unique_ptr<ShellProcess>> start_with(const std::optional<std::filesystem::path>& launcher,
                                                                  const std::filesystem::path& folder,
                                                                  const std::filesystem::path& runtime,
                                                                  const std::map<std::string, std::string>& env,
                                                                  const std::vector<std::string>& removed);
  platform::Child child_;
  bool launched_ = false;
  std::filesystem::path log_;
  std::filesystem::path stdout_;
  std::int64_t spawned_at_us_;
  bool ended_ = false;
};

// Microseconds since the epoch of a log line's leading time stamp ("2026-12-16T12:27:06.782763Z").
std::optional<std::int64_t> log_time_us(const std::string& line);
std::int64_t now_us();

}  // namespace tillhost::test
