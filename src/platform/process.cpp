#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace tillhost::platform {

std::string os_error_text(int error_number) {
  char buf[256];
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, error_number);
}

std::string ExitStatus::text() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const char* abbrev = sigabbrev_np(*signal);
    if (abbrev) return fmt::format("signal: {} (SIG{})", *signal, abbrev);
    return fmt::format("signal: {}", *signal);
  }
  return "exit status: unknown";
}

namespace {

ExitStatus decode_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// Closes a descriptor when the scope ends unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::optional<std::string> find_in_path(const std::string& program, const std::string& path_value) {
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string dir = path_value.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Result<Child> Command::spawn() const {
  return spawn_with(stdin_io_, stdout_io_.value_or(Stdio::inherit()), stderr_io_.value_or(Stdio::inherit()));
}

Result<Output> Command::output() const {
  Stdio in = stdin_io_.kind() == Stdio::Kind::inherit ? Stdio::null() : stdin_io_;
  auto child = spawn_with(in, stdout_io_.value_or(Stdio::piped()), stderr_io_.value_or(Stdio::piped()));
  if (!child) return fail(child.error());
  return child->wait_with_output();
}

Result<ExitStatus> Command::status() const {
  auto child = spawn();
  if (!child) return fail(child.error());
  return child->wait();
}

Result<Child> Command::spawn_with(const Stdio& in, const Stdio& out, const Stdio& err) const {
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
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string program = program_.string();
  if (program.find('/') == std::string::npos) {
    auto path_it = vars.find("PATH");
    auto found = find_in_path(program, path_it != vars.end() ? path_it->second : "/usr/local/bin:/usr/bin:/bin");
    if (!found) return fail(os_error_text(ENOENT));
    program = *found;
  }

  std::vector<std::string> arg_strings;
  arg_strings.push_back(program_.string());
  arg_strings.insert(arg_strings.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  // Parent ends of pipes, kept; child ends and opened files, closed after the spawn.
  Fd parent_ends[3];
  std::vector<Fd> child_side;
  const Stdio* streams[3] = {&in, &out, &err};
  for (int target = 0; target < 3; ++target) {
    const Stdio& s = *streams[target];
    switch (s.kind()) {
      case Stdio::Kind::inherit:
        break;
      case Stdio::Kind::null:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Kind::piped: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
        Fd read_end(fds[0]), write_end(fds[1]);
        if (target == 0) {
          posix_spawn_file_actions_adddup2(&actions, read_end.get(), target);
          parent_ends[target] = std::move(write_end);
          child_side.push_back(std::move(read_end));
        } else {
          posix_spawn_file_actions_adddup2(&actions, write_end.get(), target);
          parent_ends[target] = std::move(read_end);
          child_side.push_back(std::move(write_end));
        }
        break;
      }
      case Stdio::Kind::append: {
        int fd = ::open(s.file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return fail(os_error_text(errno));
        posix_spawn_file_actions_adddup2(&actions, fd, target);
        child_side.emplace_back(fd);
        break;
      }
    }
  }
  if (cwd_) posix_spawn_file_actions_addchdir_np(&actions, cwd_->c_str());

  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return fail(os_error_text(rc));
  return Child(pid, parent_ends[0].release(), parent_ends[1].release(), parent_ends[2].release());
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      reaped_(std::exchange(other.reaped_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close_fds();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    reaped_ = std::exchange(other.reaped_, std::nullopt);
  }
  return *this;
}

Child::~Child() { close_fds(); }

void Child::close_fds() {
  for (int* fd : {&stdin_fd_, &stdout_fd_, &stderr_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Child::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

Result<void> Child::kill() {
  if (reaped_ || pid_ <= 0) return {};
  if (::kill(pid_, SIGKILL) != 0) return fail(os_error_text(errno));
  return {};
}

Result<ExitStatus> Child::wait() {
  close_stdin();
  if (reaped_) return *reaped_;
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(os_error_text(errno));
  }
  reaped_ = decode_wait_status(status);
  return *reaped_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (reaped_) return reaped_;
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return std::optional<ExitStatus>();
  if (r < 0) return fail(os_error_text(errno));
  reaped_ = decode_wait_status(status);
  return reaped_;
}

Result<Output> Child::wait_with_output() {
  close_stdin();
  Output output;
  struct pollfd fds[2];
  std::string* sinks[2] = {&output.stdout_text, &output.stderr_text};
  int* owned[2] = {&stdout_fd_, &stderr_fd_};
  int open_count = 0;
  for (int i = 0; i < 2; ++i) {
    fds[i].fd = *owned[i];
    fds[i].events = POLLIN;
    if (*owned[i] >= 0) ++open_count;
  }
  char buf[65536];
  while (open_count > 0) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        *owned[i] = -1;
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  auto status = wait();
  if (!status) return fail(status.error());
  output.status = *status;
  return output;
}

}  // namespace tillhost::platform
