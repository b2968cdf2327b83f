#include "support/invoke_tool.h"

#include <unistd.h>

#include <csignal>
#include <sstream>

#include "platform/process.h"

namespace tillhost::testing {

common::Json call_running_tool(platform::Child& tool, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(tool.stdin_fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "write failed";
  std::string answer;
  char c = 0;
  while (::read(tool.stdout_fd(), &c, 1) == 1 && c != '\n') answer.push_back(c);
  auto parsed = common::json_text::parse(answer);
  return parsed ? *parsed : common::Json(answer);
}

InvokeRun run_invoke(const std::vector<std::string>& input_lines, const std::vector<std::string>& flags,
                     const std::map<std::string, std::string>& env) {
  platform::Command command(TILLHOST_INVOKE_EXE);
  command.args(flags);
  for (const auto& [k, v] : env) command.env(k, v);
  command.stdin_(platform::Stdio::piped()).stdout_(platform::Stdio::piped()).stderr_(platform::Stdio::piped());
  InvokeRun run;
  auto child = command.spawn();
  if (!child) {
    run.stderr_text = child.error();
    return run;
  }
  // A tool that dies while its input is written must fail the test, not end it with SIGPIPE.
  static const bool ignore_broken_pipes = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)ignore_broken_pipes;
  std::string input;
  for (const auto& l : input_lines) input += l + "\n";
  // The tool reads as it answers and its answers are short, so the whole input can be written
  // before reading.
  std::size_t done = 0;
  while (done < input.size()) {
    ssize_t n = ::write(child->stdin_fd(), input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  child->close_stdin();
  auto output = child->wait_with_output();
  if (!output) {
    run.stderr_text = output.error();
    return run;
  }
  run.exit_code = output->status.code.value_or(-1);
  run.stderr_text = output->stderr_text;
  std::istringstream lines(output->stdout_text);
  for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
  return run;
}

}  // namespace tillhost::testing
