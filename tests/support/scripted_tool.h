#pragma once
// tillhost-invoke run beside a runtime, as the shell finds its own, and fed one call at a time
// over its standard input, as a page would call: the retry that starts the services, the status
// polled to the end of a start, the end of the input that stops them, or a power cut.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/process.h"

namespace tillhost::test {

inline constexpr const char* kRetry = R"({"cmd":"retry_runtime"})";

// The tool beside a runtime, as the shell finds its own, fed one call at a time. Every line it
// writes is checked to be one answer: a JSON object with "ok" or "err" and nothing else.
class ScriptedTool {
 public:
  // The tool and a "resources" link to `runtime` in `folder` (made here), the tool's standard
  // error appended to "tool.stderr" there; `env` is added to the tool's environment.
  ScriptedTool(const std::filesystem::path& folder, const std::filesystem::path& runtime,
               const std::map<std::string, std::string>& env = {});
  // A tool neither ended nor cut is killed.
  ~ScriptedTool();
  ScriptedTool(const ScriptedTool&) = delete;
  ScriptedTool& operator=(const ScriptedTool&) = delete;

  // The answer to one call, or a JSON string that says why there was none.
  common::Json call(const std::string& line);

  // Polls the status until its phase is one of `phases`; answers the last status seen.
  common::Json wait_for_phase(const std::set<std::string>& phases, std::chrono::milliseconds timeout);
  // A retry, then the status once its sequence has ended. The sequence is first seen working, so
  // that the end of an earlier one is not taken for its own.
  common::Json retry_to_the_end();
  // The first start of a tool that has started nothing: its status "idle", a retry, then the
  // status once it shows "ready" or "error" (there is no earlier sequence to take for its own,
  // and a start refused at once may never be seen working). A JSON string says what went wrong.
  common::Json start_to_the_end();

  // Ends the input and waits for the tool; what it wrote after its last answer is kept.
  std::optional<platform::ExitStatus> end_input();
  // Sends the signal to the tool's process group (every child of the test process starts in a
  // group of its own), as a terminal sends Ctrl-C or its hang-up to the job it runs and
  // timeout(1) to its command: whatever the tool left in its group gets it too. The input stays
  // open. False when it could not be sent.
  bool signal_group(int signal_number);
  // Waits for the tool to end by itself, its input still open; what it wrote after its last
  // answer is kept.
  std::optional<platform::ExitStatus> wait_for_end();
  pid_t pid() const { return tool_->id(); }
  // The tool killed with the power, as SIGKILL ends it: nothing is stopped in order.
  void power_cut();

  // Every line so far was one answer to one call, and nothing came after the last.
  void expect_only_answers() const;

  int calls() const { return calls_; }
  int answers() const { return answers_; }
  const std::vector<std::string>& not_answers() const { return not_answers_; }
  const std::string& output_after_last_answer() const { return rest_; }
  std::string stderr_text() const;

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  std::filesystem::path stderr_file_;
  std::optional<platform::Child> tool_;
  bool ended_ = false;
  int calls_ = 0;
  int answers_ = 0;
  std::vector<std::string> not_answers_;
  std::string rest_;
};

}  // namespace tillhost::test
