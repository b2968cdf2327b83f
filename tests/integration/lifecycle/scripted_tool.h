#pragma once
// tillhost-invoke run beside a runtime, as the shell finds its own, and fed one call at a time
// over its standard input, as a page would call: the retry that starts the services, the status
// polled to the end of a start, the end of the input that stops them.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "support/child_role.h"
#include "support/temp_dir.h"

#ifndef TILLHOST_INVOKE_EXE
#error "the tool's path comes from the build"
#endif

namespace tillhost::roadtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kRetry = R"({"cmd":"retry_runtime"})";

// The tool beside a runtime, as the shell finds its own, fed one call at a time. Every line it
// writes is checked to be one answer: a JSON object with "ok" or "err" and nothing else.
class ScriptedTool {
 public:
  ScriptedTool(const fs::path& folder, const fs::path& runtime) : stderr_file_(folder / "tool.stderr") {
    fs::create_directories(folder);
    fs::create_hard_link(TILLHOST_INVOKE_EXE, folder / "tillhost-invoke");
    fs::create_directory_symlink(runtime, folder / "resources");
    auto tool = platform::Command(folder / "tillhost-invoke")
                    .stdin_(platform::Stdio::piped())
                    .stdout_(platform::Stdio::piped())
                    .stderr_(platform::Stdio::append_to(stderr_file_))
                    .spawn();
    if (!tool) throw std::runtime_error(tool.error());
    tool_.emplace(std::move(*tool));
  }
  ~ScriptedTool() {
    if (tool_ && !ended_) {
      (void)tool_->kill();
      (void)tool_->wait();
    }
  }

  // The answer to one call, or a JSON string that says why there was none.
  common::Json call(const std::string& line) {
    ++calls_;
    const std::string text = line + "\n";
    if (!platform::write_all(tool_->stdin_fd(), text)) return "the call could not be written";
    auto answer = read_line(30s);
    if (!answer) return "no answer within 30 s";
    auto parsed = common::json_text::parse(*answer);
    if (!parsed || !parsed->is_object() || parsed->size() != 1 || !(parsed->contains("ok") || parsed->contains("err"))) {
      not_answers_.push_back(*answer);
      return *answer;
    }
    ++answers_;
    return *parsed;
  }

  // Polls the status until its phase is one of `phases`; answers the last status seen.
  common::Json wait_for_phase(const std::set<std::string>& phases, std::chrono::milliseconds timeout) {
    common::Json status;
    test::eventually(
        [&] {
          status = call(R"({"cmd":"get_runtime_status"})");
          return status.is_object() && status.contains("ok") && phases.count(status["ok"]["phase"].get<std::string>()) > 0;
        },
        timeout);
    return status;
  }
  // A retry, then the status once its sequence has ended. The sequence is first seen working, so
  // that the end of an earlier one is not taken for its own.
  common::Json retry_to_the_end() {
    const common::Json answer = call(kRetry);
    if (answer != common::Json::parse(R"({"ok":null})")) return answer;
    const std::set<std::string> working = {"resolving_paths", "starting_postgres", "migrating", "starting_laravel",
                                           "waiting_health"};
    const common::Json seen = wait_for_phase(working, 10s);
    if (!seen.contains("ok") || working.count(seen["ok"]["phase"].get<std::string>()) == 0) {
      return "the retry's sequence was never seen working: " + seen.dump();
    }
    return wait_for_phase({"ready", "error"}, 120s);
  }

  // Ends the input and waits for the tool; what it wrote after its last answer is kept.
  std::optional<platform::ExitStatus> end_input() {
    tool_->close_stdin();
    std::string rest;
    (void)platform::read_to_end(tool_->stdout_fd(), rest);
    rest_ += rest;
    auto status = tool_->wait();
    ended_ = true;
    if (!status) return std::nullopt;
    return *status;
  }

  int calls() const { return calls_; }
  int answers() const { return answers_; }
  const std::vector<std::string>& not_answers() const { return not_answers_; }
  const std::string& output_after_last_answer() const { return rest_; }
  std::string stderr_text() const { return test::read_file(stderr_file_); }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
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

  fs::path stderr_file_;
  std::optional<platform::Child> tool_;
  bool ended_ = false;
  int calls_ = 0;
  int answers_ = 0;
  std::vector<std::string> not_answers_;
  std::string rest_;
};

}  // namespace tillhost::roadtest
