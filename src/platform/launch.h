#pragma once
// How the platform's processes are started: fork and exec with the streams, folder and
// environment a Command asks for, and the wait for them. Used by process.cpp alone.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/process.h"

namespace tillhost::platform::internal {

// Everything the new process needs, made before the fork: between fork and exec the child may
// only make system calls (another thread of this process may hold the allocator's lock).
struct Launch {
  std::string program;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* cwd = nullptr;
  int streams[3] = {-1, -1, -1};  // descriptors for 0, 1, 2; -1 keeps this process's own (only ever 2)
  bool end_with_parent = false;
  pid_t parent = -1;
  int report_fd = -1;  // the errno of a failed set-up is written here; close-on-exec
};

// Forks and execs: answers the child's id, or the OS error text of a set-up step or of exec. A
// launch that must end with the parent is forked on a thread that lives as long as the process,
// since the parent-death signal follows the forking thread.
[[nodiscard]] common::Result<pid_t> launch(Launch& l);

// waitpid retried when a signal interrupts it. With WNOHANG, `ended` tells whether the child had
// ended (the status is empty otherwise).
[[nodiscard]] common::Result<ExitStatus> wait_for(pid_t pid, int options, bool* ended = nullptr);

// The first file named `program` in the ':'-separated folders that the process may execute.
std::optional<std::string> find_in_path(const std::string& program, const std::string& path_value);

}  // namespace tillhost::platform::internal
