#include "platform/liveness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tillhost::platform {

namespace {

namespace fs = std::filesystem;

bool names_single_process(std::uint32_t pid) {
  // kill() treats 0 and negative ids as process groups, so such ids are never passed on: they
  // would answer for a whole group, not for the process the file names.
  return pid != 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
}

// The contents of a /proc file, or the errno of the failure.
struct ProcRead {
  std::optional<std::string> text;
  int error = 0;
};

ProcRead read_proc_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, errno};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : 0;
    ::close(fd);
    if (n < 0) return {std::nullopt, error};
    return {std::move(text), 0};
  }
}

ProcRead read_proc_link(const fs::path& link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return {std::nullopt, errno};
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return {std::move(target), 0};
    }
    target.resize(target.size() * 2);
  }
}

// The entry of a process that has ended (and been reaped) meanwhile is gone.
bool means_gone(int error) { return error == ENOENT || error == ESRCH; }

// The value after "Name:" on its line of a status file, with the blanks before it dropped.
std::optional<std::string_view> status_field(std::string_view status, std::string_view name) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      line.remove_prefix(name.size() + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      return line;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The effective user id, the second of the four ids on the "Uid:" line.
std::optional<uid_t> effective_uid(std::string_view uid_line) {
  for (int field = 0; field < 2; ++field) {
    while (!uid_line.empty() && (uid_line.front() == ' ' || uid_line.front() == '\t')) uid_line.remove_prefix(1);
    std::size_t end = uid_line.find_first_of(" \t");
    if (end == std::string_view::npos) end = uid_line.size();
    if (field == 1) {
      uid_t uid = 0;
      const auto word = uid_line.substr(0, end);
      auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), uid);
      if (ec != std::errc() || ptr != word.data() + word.size() || word.empty()) return std::nullopt;
      return uid;
    }
    uid_line.remove_prefix(end);
  }
  return std::nullopt;
}

bool is_server_name(std::string_view name) { return name == "postgres" || name == "postgres.exe"; }

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_server_executable(std::string_view exe, const fs::path& server_program) {
  // A program file replaced while it runs (an update of the server programs) shows with this
  // suffix; the running process is still the server.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
  if (is_server_name(file_name_of(exe))) return true;
  std::error_code ec;
  return !server_program.empty() && fs::equivalent(fs::path(exe), server_program, ec) && !ec;
}

// The first argument as the process shows it. A server's own children retitle theirs
// ("postgres: checkpointer"); the server keeps the program path it was started with.
bool is_server_command_line(std::string_view cmdline) {
  const std::string_view first = cmdline.substr(0, cmdline.find('\0'));
  return first.starts_with("postgres:") || is_server_name(file_name_of(first));
}

// Whether the working folder of a process is `data_dir`, told by the folder itself (device and
// inode), as the "cwd" link of its /proc entry reaches it: a data folder reached through a link
// or a bind mount is the same folder, and a folder removed while the process works in it, or a
// same-named folder in another mount namespace, is another one.
enum class Folder { this_one, another, unknown, gone };

Folder working_folder(const fs::path& cwd_link, std::string_view cwd_text, const fs::path& data_dir) {
  if (data_dir.empty()) return Folder::unknown;
  struct stat data{};
  if (::stat(data_dir.c_str(), &data) != 0) {
    // The data folder cannot be examined, so only its very name can say that it is the one.
    return fs::path(cwd_text).lexically_normal() == data_dir.lexically_normal() ? Folder::this_one : Folder::unknown;
  }
  struct stat cwd{};
  if (::stat(cwd_link.c_str(), &cwd) == 0) {
    return cwd.st_dev == data.st_dev && cwd.st_ino == data.st_ino ? Folder::this_one : Folder::another;
  }
  const int error = errno;
  if (means_gone(error)) {
    // The link leads nowhere once the process has ended; otherwise it names a folder that is not
    // there, and the data folder is.
    struct stat entry{};
    if (::stat(cwd_link.parent_path().c_str(), &entry) != 0 && means_gone(errno)) return Folder::gone;
    return Folder::another;
  }
  if (error == ENOTDIR) return Folder::another;
  return fs::path(cwd_text).lexically_normal() == data_dir.lexically_normal() ? Folder::this_one : Folder::unknown;
}

}  // namespace

bool process_is_live(std::uint32_t pid) {
  if (!names_single_process(pid)) return false;
  // Signal 0 only asks whether the process could be signalled. EPERM means it exists but
  // belongs to someone else; only ESRCH says that it is gone.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

LockHolder judge_lock_holder(std::uint32_t pid, const fs::path& server_program, const fs::path& data_dir,
                             const fs::path& proc_root) {
  if (!names_single_process(pid)) return LockHolder::none;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    if (errno == ESRCH) return LockHolder::none;
    if (errno == EPERM) return LockHolder::other_user;
    return LockHolder::cannot_tell;
  }

  const fs::path entry = proc_root / std::to_string(pid);
  const ProcRead status = read_proc_file(entry / "status");
  if (!status.text) return means_gone(status.error) ? LockHolder::none : LockHolder::cannot_tell;
  const auto state = status_field(*status.text, "State");
  const auto uid_line = status_field(*status.text, "Uid");
  const auto uid = uid_line ? effective_uid(*uid_line) : std::nullopt;
  if (!state || state->empty() || !uid) return LockHolder::cannot_tell;
  // X is the moment between the end of a zombie and the disappearance of its entry.
  if (state->front() == 'Z' || state->front() == 'X') return LockHolder::zombie;
  // Signal 0 succeeds for every process when the shell runs with the right to signal anyone.
  if (*uid != ::geteuid()) return LockHolder::other_user;

  // The working folder decides wherever it can be told: a PostgreSQL server always works in its
  // data folder, so a process working in another is never this folder's server, whatever its
  // program is called, and one working in it is, however it was started.
  const ProcRead cwd = read_proc_link(entry / "cwd");
  if (!cwd.text && means_gone(cwd.error)) return LockHolder::none;
  if (cwd.text) {
    switch (working_folder(entry / "cwd", *cwd.text, data_dir)) {
      case Folder::this_one: return LockHolder::server;
      case Folder::another: return LockHolder::other_program;
      case Folder::gone: return LockHolder::none;
      case Folder::unknown: break;
    }
  }

  // Only the program is left to tell. It can show the server, never rule it out: a server whose
  // folder cannot be seen may run under any name.
  const ProcRead exe = read_proc_link(entry / "exe");
  if (exe.text) return is_server_executable(*exe.text, server_program) ? LockHolder::server : LockHolder::cannot_tell;
  const ProcRead cmdline = read_proc_file(entry / "cmdline");
  if (!cmdline.text) return means_gone(cmdline.error) ? LockHolder::none : LockHolder::cannot_tell;
  if (!cmdline.text->empty() && is_server_command_line(*cmdline.text)) return LockHolder::server;
  return LockHolder::cannot_tell;
}

bool server_is_live(std::uint32_t pid, const fs::path& server_program, const fs::path& data_dir) {
  const LockHolder holder = judge_lock_holder(pid, server_program, data_dir);
  return holder == LockHolder::server || holder == LockHolder::cannot_tell;
}

}  // namespace tillhost::platform
