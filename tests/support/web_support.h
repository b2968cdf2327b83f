#pragma once
// Helpers of the web back end's tests: private temporary folders, a RuntimePaths laid out in one,
// a runtime folder assembled from the development stand-ins, and looks at running processes.
// File reading and writing: read_file and write_file of temp_dir.h.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/paths.h"
#include "support/temp_dir.h"

namespace tillhost::test {

// The data-directory layout under `data_root` (folders "config" and "logs" created) and the
// packaged runtime under `runtime` (nothing created there).
supervisor::RuntimePaths web_paths(const std::filesystem::path& data_root, const std::filesystem::path& runtime);

unsigned file_mode(const std::filesystem::path& file);  // permission bits

// Runs devkit/assemble-runtime.sh into `dest`; answers the script's output on failure.
std::optional<std::string> assemble_devkit_runtime(const std::filesystem::path& dest);

// The environment a running process started with (/proc/PID/environ).
std::map<std::string, std::string> process_environment(pid_t pid);

// Ids of live processes of this user whose command line contains `needle`. A needle that names
// no folder of the test's own may still find this user's other work: look at more than it.
std::vector<pid_t> processes_mentioning(const std::string& needle);

std::string source_dir();

// The status line of the answer to one GET /api/health on 127.0.0.1:port over a connection of
// its own ("HTTP/1.1 200 OK"); nothing when no connection or no answer comes. Measured without
// the shell's HTTP client, so that a benchmark times the server alone.
std::optional<std::string> health_status_line(std::uint16_t port);

// Whether nothing listens on 127.0.0.1:port any more, waiting up to 2 s for it.
bool wait_port_closed(std::uint16_t port);

}  // namespace tillhost::test
