#pragma once
// Figures of this process's memory as the kernel keeps them in /proc/self/status, for the
// benchmarks that print them.

#include <fstream>
#include <string>

namespace tillhost::test {

// The value in KiB of a field of /proc/self/status ("VmHWM", the peak resident memory, or
// "VmRSS"); 0 when the field is not there.
inline long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

}  // namespace tillhost::test
