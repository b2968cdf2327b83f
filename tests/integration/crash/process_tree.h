#pragma once
// The processes of the machine as /proc shows them at one moment: who started whom, what each
// runs, and a name for each kind of child the shell's start-up has.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tillhost::crashtest {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  std::uint64_t start_time = 0;  // clock ticks after boot: tells a process from a later one of the same id
  std::vector<std::string> argv;
};

// Every process whose /proc entry could be read.
std::vector<ProcessInfo> all_processes();

// The processes below `root` (its children, theirs, ...), in the order of `all`.
std::vector<ProcessInfo> descendants(const std::vector<ProcessInfo>& all, pid_t root);

// Whether that very process (same id, same start time) still runs; a zombie does not.
bool still_running(const ProcessInfo& process);

// SIGKILL to that very process, if it still runs.
void kill_if_running(const ProcessInfo& process);

// What a child of the shell's start-up is: "initdb" (also the server processes initdb runs
// itself), "postgres -V", "PostgreSQL server", "pg_ctl", "migration", "FrankenPHP", "placeholder",
// "web view" (the window's own helpers), or the program's file name.
std::string child_kind(const ProcessInfo& process);

// The kind of each process of `tree` (as descendants() answers it), in its order: a process of
// none of the kinds above (a helper program a child runs) takes the kind of its nearest ancestor
// in the tree that has one.
std::vector<std::string> kinds_in_tree(const std::vector<ProcessInfo>& tree);

// Whether the kind ends with the shell: everything but the PostgreSQL server and its placeholder,
// which the next start reuses, and the window's helpers, which are not part of the start-up.
bool ends_with_the_shell(const std::string& kind);

}  // namespace tillhost::crashtest
