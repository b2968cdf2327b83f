#pragma once
// Helpers of the web back end's tests: private temporary folders, a RuntimePaths laid out in one,
// a runtime folder assembled from the development stand-ins, and looks at running processes.
// File reading and writing: read_file and write_file of temp_dir.h.

#include <sys/types.h>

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

// Ids of live processes whose command line contains `needle`.
std::vector<pid_t> processes_mentioning(const std::string& needle);

std::string source_dir();

}  // namespace tillhost::test
