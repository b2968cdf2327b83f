/*
 * Lists the machine's processes from /proc, finds the tree below one root, and names each
 * process's kind from its arguments so a test can tell a shell's children apart. all_processes()
 * reads only /proc/PID/stat for every process (id, parent, state, start time); descendants() then
 * closes over parent links and reads the arguments of the tree's members alone. kinds_in_tree()
 * resolves parents through the pids of that same tree. The start time read here lets
 * still_running() and kill_if_running() tell a process from a later one given the same id.
 */
#include "process_tree.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "support/pg_runtime.h"

namespace tillhost::crashtest {
namespace fs = std::filesystem;

namespace {

// Fields of /proc/PID/stat after the command name, which may itself hold blanks and brackets.
std::optional<ProcessInfo> read_stat(pid_t pid) {
  const std::string stat = test::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  // The last ')' ends the name even if the name holds ')' itself: for "7 (a) b) S 1 ..." the rest
  // is " S 1 ...". An empty or unreadable stat has no ')' and gives nothing.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  ProcessInfo info;
  info.pid = pid;
  std::string field;
  // State is field 3 and the parent's id field 4, the first two after the name.
  rest >> info.state >> info.ppid;
  // Fields 5 to 21 are not needed; field 22 is the start time.
  for (int i = 5; i <= 21 && rest >> field; ++i) {
  }
  if (!(rest >> info.start_time)) return std::nullopt;
  return info;
}

std::vector<std::string> read_argv(pid_t pid) {
  const std::string raw = test::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  std::vector<std::string> argv;
  std::size_t start = 0;
  // Arguments are NUL-separated with a trailing NUL, so "a\0b\0" gives {"a", "b"} and no empty
  // last one; an empty cmdline, as a zombie's, gives an empty argv.
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    argv.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

bool has_arg(const ProcessInfo& p, std::string_view arg) {
  return std::find(p.argv.begin(), p.argv.end(), arg) != p.argv.end();
}

bool mentions(const ProcessInfo& p, std::string_view text) {
  return std::any_of(p.argv.begin(), p.argv.end(), [&](const auto& a) { return a.find(text) != std::string::npos; });
}

}  // namespace

std::vector<ProcessInfo> all_processes() {
  std::vector<ProcessInfo> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only all-digit names are processes: "self" parses to 0 and "123abc" leaves `end` on a
    // letter.
    if (pid <= 0 || *end != '\0') continue;
    // A process that ended between readdir and this read is skipped.
    if (auto info = read_stat(static_cast<pid_t>(pid))) out.push_back(std::move(*info));
  }
  ::closedir(proc);
  return out;
}

std::vector<ProcessInfo> descendants(const std::vector<ProcessInfo>& all, pid_t root) {
  std::set<pid_t> below{root};
  // Parents may come after their children in /proc order: repeat until nothing is added.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      // insert().second is true only for a new pid, so a pass that adds nothing ends the loop; the
      // root is dropped from the answer below.
      if (below.contains(p.ppid) && below.insert(p.pid).second) grew = true;
    }
  }
  std::vector<ProcessInfo> out;
  for (const auto& p : all) {
    if (p.pid != root && below.contains(p.pid)) {
      ProcessInfo copy = p;
      // Arguments are read now, not at the snapshot, so a member that ended since has an empty
      // argv and counts as "(ended)".
      copy.argv = read_argv(p.pid);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

bool still_running(const ProcessInfo& process) {
  auto now = read_stat(process.pid);
  // The same id with another start time is a different, later process; 'Z' (zombie) and 'X' (dead)
  // count as ended.
  return now && now->start_time == process.start_time && now->state != 'Z' && now->state != 'X';
}

void kill_if_running(const ProcessInfo& process) {
  if (still_running(process)) ::kill(process.pid, SIGKILL);
}

std::string child_kind(const ProcessInfo& p) {
  if (p.argv.empty()) return "(ended)";
  const std::string& first = p.argv.front();
  const std::string program = fs::path(first).filename().string();
  if (first.find("WebKit") != std::string::npos) return "web view";
  if (program == "initdb.exe" || program == "initdb") return "initdb";
  // initdb's own runs of the server, and the shell that starts them
  if (mentions(p, " --boot") || mentions(p, " --single") || has_arg(p, "--boot") || has_arg(p, "--single")) {
    return "initdb";
  }
  // Checked before the program name because a retitled worker's argv[0] reads "postgres: ...",
  // whose file name is not "postgres".
  if (first.starts_with("postgres:")) return "PostgreSQL server";  // its retitled workers
  if (program == "postgres.exe" || program == "postgres") {
    return has_arg(p, "-V") ? "postgres -V" : "PostgreSQL server";
  }
  if (program == "pg_ctl.exe" || program == "pg_ctl") return "pg_ctl";
  if (has_arg(p, "artisan")) return "migration";
  if (has_arg(p, "php-server") || has_arg(p, "-S")) return "FrankenPHP";
  if (program == "sleep") return "placeholder";
  return program;
}

std::vector<std::string> kinds_in_tree(const std::vector<ProcessInfo>& tree) {
  static const std::set<std::string> known = {"initdb",    "postgres -V", "PostgreSQL server", "pg_ctl",
                                              "migration", "FrankenPHP",  "placeholder",       "web view"};
  std::map<pid_t, std::size_t> index;
  for (std::size_t i = 0; i < tree.size(); ++i) index[tree[i].pid] = i;
  std::vector<std::string> kinds;
  for (const auto& p : tree) {
    const ProcessInfo* at = &p;
    std::string kind = child_kind(*at);
    // Up the tree while the kind is not one of the start-up's own (a parent always has a lower
    // depth, so this ends).
    for (int depth = 0; !known.contains(kind) && index.contains(at->ppid) && depth < 64; ++depth) {
      at = &tree[index.at(at->ppid)];
      const std::string parent_kind = child_kind(*at);
      if (known.contains(parent_kind)) kind = parent_kind;
    }
    kinds.push_back(kind);
  }
  return kinds;
}

bool ends_with_the_shell(const std::string& kind) {
  return kind != "PostgreSQL server" && kind != "placeholder" && kind != "web view" && kind != "(ended)";
}

}  // namespace tillhost::crashtest
