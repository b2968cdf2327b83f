#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/launch.h"

extern char** environ;

namespace tillhost::platform {

std::string ExitStatus::text() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const char* abbrev = sigabbrev_np(*signal);
    if (abbrev) return fmt::format("signal: {} (SIG{})", *signal, abbrev);
    return fmt::format("signal: {}", *signal);
  }
  return "exit status: unknown";
}

common::Result<Child> Command::spawn() const {
  return spawn_with(stdin_io_, stdout_io_.value_or(Stdio::null()), stderr_io_.value_or(Stdio::shell_stderr()));
}

common::Result<Output> Command::output() const {
  auto child = spawn_with(stdin_io_, stdout_io_.value_or(Stdio::piped()), stderr_io_.value_or(Stdio::piped()));
  if (!child) return common::fail(child.error());
  return child->wait_with_output();
}

common::Result<ExitStatus> Command::status() const {
  auto child = spawn();
  if (!child) return common::fail(child.error());
  return child->wait();
}

namespace {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A name as it can be shown: a NUL inside it written as "\0".
std::string shown(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

common::Result<void> Command::check_no_nul() const {
  // The exec call takes C strings, which end at the first NUL: a value holding one would reach
  // the child cut short, and the child would go on with another value than the one given.
  if (holds_nul(program_.native())) return common::fail("The program path contains a NUL character; it was not started.");
  const std::string program = shown(program_.native());
  for (std::size_t i = 0; i < args_.size(); ++i) {
    if (holds_nul(args_[i])) {
      return common::fail(fmt::format("Argument {} of {} contains a NUL character; it was not started.", i + 1, program));
    }
  }
  for (const auto& [key, value] : env_) {
    if (holds_nul(key) || (value && holds_nul(*value))) {
      return common::fail(fmt::format("The environment variable {} of {} contains a NUL character; it was not started.",
                                      shown(key), program));
    }
  }
  if (cwd_ && holds_nul(cwd_->native())) {
    return common::fail(fmt::format("The working folder of {} contains a NUL character; it was not started.", program));
  }
  return {};
}

common::Result<Child> Command::spawn_with(const Stdio& in, const Stdio& out, const Stdio& err) const {
  if (auto checked = check_no_nul(); !checked) return common::fail(checked.error());
  // The child's environment: the parent's with this command's changes applied.
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [key, value] : env_) {
    if (value) {
      vars[key] = *value;
    } else {
      vars.erase(key);
    }
  }
  std::vector<std::string> env_strings;
  env_strings.reserve(vars.size());
  for (const auto& [key, value] : vars) env_strings.push_back(key + "=" + value);

  internal::Launch launch;
  launch.program = program_.string();
  if (launch.program.find('/') == std::string::npos) {
    auto path_it = vars.find("PATH");
    auto found = internal::find_in_path(launch.program, path_it != vars.end() ? path_it->second : "/usr/local/bin:/usr/bin:/bin");
    if (!found) return common::fail(os_error_text(ENOENT));
    launch.program = *found;
  }

  std::vector<std::string> arg_strings;
  arg_strings.push_back(program_.string());
  arg_strings.insert(arg_strings.end(), args_.begin(), args_.end());
  for (auto& s : arg_strings) launch.argv.push_back(s.data());
  launch.argv.push_back(nullptr);
  for (auto& s : env_strings) launch.envp.push_back(s.data());
  launch.envp.push_back(nullptr);
  const std::string cwd = cwd_ ? cwd_->string() : std::string();
  if (cwd_) launch.cwd = cwd.c_str();
  launch.end_with_parent = end_with_parent_;

  // Parent ends of pipes, kept; child ends and opened files, closed once the child has them.
  Fd parent_ends[3];
  Fd child_ends[3];
  const Stdio* streams[3] = {&in, &out, &err};
  for (int target = 0; target < 3; ++target) {
    const Stdio& s = *streams[target];
    switch (s.kind()) {
      case Stdio::Kind::shell_stderr:
        // Standard error is handed on as it is; an output stream gets a copy of it in the child.
        if (target == 0) return common::fail(os_error_text(EINVAL));
        if (target == 1) launch.streams[1] = STDERR_FILENO;
        continue;
      case Stdio::Kind::null: {
        auto null = open_fd("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (!null) return common::fail(null.error());
        child_ends[target] = std::move(*null);
        break;
      }
      case Stdio::Kind::piped: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return common::fail(os_error_text(errno));
        Fd read_end(fds[0]), write_end(fds[1]);
        parent_ends[target] = std::move(target == 0 ? write_end : read_end);
        child_ends[target] = std::move(target == 0 ? read_end : write_end);
        break;
      }
      case Stdio::Kind::append: {
        auto file = open_fd(s.file(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (!file) return common::fail(file.error());
        child_ends[target] = std::move(*file);
        break;
      }
    }
    launch.streams[target] = child_ends[target].get();
  }

  auto pid = internal::launch(launch);
  if (!pid) return common::fail(pid.error());
  return Child(*pid, std::move(parent_ends[0]), std::move(parent_ends[1]), std::move(parent_ends[2]));
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      reaped_(std::exchange(other.reaped_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    reaped_ = std::exchange(other.reaped_, std::nullopt);
  }
  return *this;
}

Child::~Child() = default;

common::Result<void> Child::kill() {
  if (reaped_ || pid_ <= 0) return {};
  if (::kill(pid_, SIGKILL) != 0) return common::fail(os_error_text(errno));
  return {};
}

common::Result<ExitStatus> Child::wait() {
  close_stdin();
  if (reaped_) return *reaped_;
  if (pid_ <= 0) return common::fail(os_error_text(ECHILD));
  auto status = internal::wait_for(pid_, 0);
  if (!status) return common::fail(status.error());
  reaped_ = *status;
  return *reaped_;
}

common::Result<std::optional<ExitStatus>> Child::try_wait() {
  if (reaped_) return reaped_;
  if (pid_ <= 0) return common::fail(os_error_text(ECHILD));
  bool ended = false;
  auto status = internal::wait_for(pid_, WNOHANG, &ended);
  if (!status) return common::fail(status.error());
  if (!ended) return std::optional<ExitStatus>();
  reaped_ = *status;
  return reaped_;
}

common::Result<Output> Child::wait_with_output() {
  close_stdin();
  Output output;
  struct pollfd fds[2];
  std::string* sinks[2] = {&output.stdout_text, &output.stderr_text};
  Fd* owned[2] = {&stdout_, &stderr_};
  int open_count = 0;
  for (int i = 0; i < 2; ++i) {
    fds[i].fd = owned[i]->get();
    fds[i].events = POLLIN;
    if (owned[i]->valid()) ++open_count;
  }
  char buf[65536];
  while (open_count > 0) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return common::fail(os_error_text(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto n = read_some(fds[i].fd, buf);
      if (n && *n > 0) {
        sinks[i]->append(buf, *n);
      } else {  // the end, or a pipe that cannot be read any more
        owned[i]->reset();
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  auto status = wait();
  if (!status) return common::fail(status.error());
  output.status = *status;
  return output;
}

void reap_when_ended(Child child) {
  // Reaped already, or no child of this process to wait for.
  auto ended = child.try_wait();
  if (!ended || ended->has_value()) return;
  child.close_stdin();
  // The waiting thread holds the child on the heap and touches nothing else, so it may still
  // be waiting while the process ends and its static objects are destroyed.
  auto* held = new Child(std::move(child));
  try {
    std::thread([held] {
      (void)held->wait();
      delete held;
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the process still runs untracked, and leaves a zombie when it
    // ends before this process does. That zombie is never taken for a live server.
    delete held;
  }
}

}  // namespace tillhost::platform
