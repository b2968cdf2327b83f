#pragma once
// Runs tillhost-invoke with lines on standard input and answers its output lines.

#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/process.h"

namespace tillhost::testing {

struct InvokeRun {
  int exit_code = -1;
  std::vector<std::string> lines;  // standard output, one entry per line
  std::string stderr_text;
};

InvokeRun run_invoke(const std::vector<std::string>& input_lines, const std::vector<std::string>& flags = {},
                     const std::map<std::string, std::string>& env = {});

// One call line to a running tool whose standard input and output are piped, and its answer
// line, parsed (the raw text as a JSON string when it is not JSON).
common::Json call_running_tool(platform::Child& tool, const std::string& line);

}  // namespace tillhost::testing
