/*
 * Runs the built tool through a hard link in a test folder, with a "resources" link to the runtime
 * beside it, and talks to it one line per call over pipes. Each reply is parsed and counted; a
 * line that is not a one-key object with "ok" or "err" is kept apart for expect_only_answers. The
 * phase helpers are built on call, polling the status. wait_for_end drains standard output into
 * rest_ until end of file, then reaps the child; a tool neither ended nor cut is killed by the
 * destructor.
 */
#include "support/scripted_tool.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/fd.h"
#include "support/child_role.h"
#include "support/temp_dir.h"

#ifndef TILLHOST_INVOKE_EXE
#error "the tool's path comes from the build"
#endif

namespace tillhost::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ScriptedTool::ScriptedTool(const fs::path& folder, const fs::path& runtime,
                           const std::map<std::string, std::string>& env)
    : stderr_file_(folder / "tool.stderr") {
  fs::create_directories(folder);
  fs::create_hard_link(TILLHOST_INVOKE_EXE, folder / "tillhost-invoke");
  fs::create_directory_symlink(runtime, folder / "resources");
  platform::Command command(folder / "tillhost-invoke");
  for (const auto& [name, value] : env) command.env(name, value);
  auto tool = command.stdin_(platform::Stdio::piped())
                  .stdout_(platform::Stdio::piped())
                  .stderr_(platform::Stdio::append_to(stderr_file_))
                  .spawn();
  // A failed spawn becomes an exception carrying its error text, so a constructed object always
  // holds a child.
  if (!tool) throw std::runtime_error(tool.error());
  tool_.emplace(std::move(*tool));
}

ScriptedTool::~ScriptedTool() {
  if (tool_ && !ended_) power_cut();
}

// Every call counts, but only a well-formed reply raises answers_; failures come back as JSON
// strings, which no real answer is, since answers are objects.
common::Json ScriptedTool::call(const std::string& line) {
  ++calls_;
  const std::string text = line + "\n";
  if (!platform::write_all(tool_->stdin_fd(), text)) return "the call could not be written";
  auto answer = read_line(30s);
  if (!answer) return "no answer within 30 s";
  auto parsed = common::json_text::parse(*answer);
  // Example: {"ok":null} counts as an answer; {"ok":1,"err":2} has two keys and is kept as not an
  // answer.
  if (!parsed || !parsed->is_object() || parsed->size() != 1 || !(parsed->contains("ok") || parsed->contains("err"))) {
    not_answers_.push_back(*answer);
    return *answer;
  }
  ++answers_;
  return *parsed;
}

common::Json ScriptedTool::wait_for_phase(const std::set<std::string>& phases, std::chrono::milliseconds timeout) {
  common::Json status;
  // The lambda is repeated until true or the timeout; status keeps the last reply even when none
  // matched.
  test::eventually(
      [&] {
        status = call(R"({"cmd":"get_runtime_status"})");
        return status.is_object() && status.contains("ok") && phases.count(status["ok"]["phase"].get<std::string>()) > 0;
      },
      timeout);
  return status;
}

common::Json ScriptedTool::retry_to_the_end() {
  const common::Json answer = call(kRetry);
  // Any reply to the retry other than {"ok":null} is handed back as it is.
  if (answer != common::Json::parse(R"({"ok":null})")) return answer;
  const std::set<std::string> working = {"resolving_paths", "starting_postgres", "migrating", "starting_laravel",
                                         "waiting_health"};
  const common::Json seen = wait_for_phase(working, 10s);
  // After a 10 s timeout, seen is the last non-working status, so the failure text shows it.
  if (!seen.contains("ok") || working.count(seen["ok"]["phase"].get<std::string>()) == 0) {
    return "the retry's sequence was never seen working: " + seen.dump();
  }
  return wait_for_phase({"ready", "error"}, 120s);
}

common::Json ScriptedTool::start_to_the_end() {
  const common::Json before = call(R"({"cmd":"get_runtime_status"})");
  // value() yields "" when "phase" is missing, which counts as not idle.
  const bool idle = before.contains("ok") && before["ok"].is_object() && before["ok"].value("phase", "") == "idle";
  if (!idle) return "a start not of its own: " + before.dump();
  const common::Json answer = call(kRetry);
  if (answer != common::Json::parse(R"({"ok":null})")) return "the retry was refused: " + answer.dump();
  return wait_for_phase({"ready", "error"}, 120s);
}

std::optional<platform::ExitStatus> ScriptedTool::end_input() {
  tool_->close_stdin();
  return wait_for_end();
}

// A negative pid sends the signal to the process group whose id is the tool's pid.
bool ScriptedTool::signal_group(int signal_number) { return ::kill(-tool_->id(), signal_number) == 0; }

std::optional<platform::ExitStatus> ScriptedTool::wait_for_end() {
  // Bounded, so that a tool that never ends fails the test instead of hanging it; a start and the
  // stop after it take far less.
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  // A poll timeout or interruption loops back to recheck the deadline; end of file or a read error
  // leaves the loop to reap. At the deadline it returns without reaping, ended_ stays false, and
  // the destructor kills the tool.
  for (;;) {
    pollfd p{tool_->stdout_fd(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(tool_->stdout_fd(), chunk, sizeof chunk);
    if (n <= 0) break;
    rest_.append(chunk, static_cast<std::size_t>(n));
  }
  auto status = tool_->wait();
  // Set even when wait fails, so the destructor does not kill a second time.
  ended_ = true;
  if (!status) return std::nullopt;
  return *status;
}

void ScriptedTool::power_cut() {
  (void)tool_->kill();
  (void)tool_->wait();
  ended_ = true;
}

void ScriptedTool::expect_only_answers() const {
  EXPECT_EQ(answers_, calls_) << "calls left without an answer";
  for (const auto& line : not_answers_) ADD_FAILURE() << "not an answer: " << line.substr(0, 200);
  // rest_ is filled only by wait_for_end, so before it this check passes trivially.
  EXPECT_EQ(rest_, "") << "output after the last answer";
}

std::string ScriptedTool::stderr_text() const { return test::read_file(stderr_file_); }

// Reads one byte at a time so nothing beyond the newline is consumed; the next reply stays in the
// pipe for the next call or for wait_for_end. A partial line is dropped on timeout or end of file.
std::optional<std::string> ScriptedTool::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    pollfd p{tool_->stdout_fd(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char c = 0;
    if (::read(tool_->stdout_fd(), &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace tillhost::test
