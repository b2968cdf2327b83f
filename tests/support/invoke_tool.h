#pragma once
// Runs tillhost-invoke with lines on standard input and answers its output lines.

#include <map>
#include <string>
#include <vector>

namespace tillhost::testing {

struct InvokeRun {
  int exit_code = -1;
  std::vector<std::string> lines;  // standard output, one entry per line
  std::string stderr_text;
};

InvokeRun run_invoke(const std::vector<std::string>& input_lines, const std::vector<std::string>& flags = {},
                     const std::map<std::string, std::string>& env = {});

}  // namespace tillhost::testing
