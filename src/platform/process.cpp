#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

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

namespace {

ExitStatus decode_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

Result<ExitStatus> wait_for(pid_t pid, int options, bool* ended = nullptr) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, options);
    if (r == pid) {
      if (ended) *ended = true;
      return decode_wait_status(status);
    }
    if (r == 0) {
      if (ended) *ended = false;
      return ExitStatus{};
    }
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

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

// Everything the new process needs, made before the fork: between fork and exec the child may
// only make system calls (another thread of this process may hold the allocator's lock).
struct Launch {
  std::string program;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* cwd = nullptr;
  int streams[3] = {-1, -1, -1};  // descriptors for 0, 1, 2; -1 keeps this process's own
  bool end_with_parent = false;
  pid_t parent = -1;
  int report_fd = -1;  // the errno of a failed set-up is written here; close-on-exec
};

[[noreturn]] void report_and_exit(int report_fd, int error_number) {
  (void)!::write(report_fd, &error_number, sizeof error_number);
  ::_exit(127);
}

// In the child, from fork to exec.
[[noreturn]] void become_child(const Launch& l) {
  if (l.end_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(l.report_fd, errno);
    // The parent may have died before the signal was asked for: then no signal comes, and the
    // child has been handed to another process already.
    if (::getppid() != l.parent) ::_exit(127);
  }
  int sources[3];
  for (int target = 0; target < 3; ++target) {
    sources[target] = l.streams[target];
    // A source that is itself 0, 1 or 2 (this process had one of them closed) would be replaced
    // by an earlier dup2; move it out of the way first.
    if (sources[target] >= 0 && sources[target] <= 2) {
      sources[target] = ::fcntl(sources[target], F_DUPFD_CLOEXEC, 3);
      if (sources[target] < 0) report_and_exit(l.report_fd, errno);
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (sources[target] >= 0 && ::dup2(sources[target], target) < 0) report_and_exit(l.report_fd, errno);
  }
  if (l.cwd && ::chdir(l.cwd) != 0) report_and_exit(l.report_fd, errno);

  // No handler of this process may run in the child once signals are let through (exec resets
  // them only later), and SIGPIPE, which the shell ignores, starts at its default again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                         (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(l.program.c_str(), l.argv.data(), l.envp.data());
  report_and_exit(l.report_fd, errno);
}

// Forks and execs; answers the child's id, or the errno of a set-up step or of exec.
Result<pid_t> fork_and_exec(Launch& l) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  Fd report_read(report[0]), report_write(report[1]);
  l.report_fd = report_write.get();
  l.parent = ::getpid();

  // No signal handler of this process may run in the child before exec.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) become_child(l);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(os_error_text(fork_error));

  report_write.reset();
  int child_error = 0;
  std::size_t got = 0;
  while (got < sizeof child_error) {
    auto n = read_some(report_read.get(),
                       std::span(reinterpret_cast<char*>(&child_error) + got, sizeof child_error - got));
    if (!n || *n == 0) break;  // closed by a successful exec
    got += *n;
  }
  if (got == 0) return pid;
  (void)wait_for(pid, 0);  // it exits at once; reap it
  return fail(os_error_text(got == sizeof child_error ? child_error : EIO));
}

// A thread that lives as long as the process and starts the children that must end with it. The
// parent-death signal of such a child fires when the thread that forked it ends, not when the
// process does; a start-up sequence runs on a thread of its own that is gone long before the web
// server it started, so the fork is made here instead.
class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: the thread runs until the process ends, and must find its queue intact
    // while static objects are torn down at exit.
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  Result<pid_t> run(std::function<Result<pid_t>()> job) {
    std::packaged_task<Result<pid_t>()> task(std::move(job));
    auto answer = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    ready_.notify_one();
    return answer.get();
  }

 private:
  Spawner() { std::thread([this] { serve(); }).detach(); }

  [[noreturn]] void serve() {
    // Signals sent to the process go to the threads that expect them, never to this one.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      std::packaged_task<Result<pid_t>()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        task = std::move(jobs_.front());
        jobs_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<Result<pid_t>()>> jobs_;
};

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

  Launch launch;
  launch.program = program_.string();
  if (launch.program.find('/') == std::string::npos) {
    auto path_it = vars.find("PATH");
    auto found = find_in_path(launch.program, path_it != vars.end() ? path_it->second : "/usr/local/bin:/usr/bin:/bin");
    if (!found) return fail(os_error_text(ENOENT));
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
      case Stdio::Kind::inherit:
        break;
      case Stdio::Kind::null: {
        auto null = open_fd("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (!null) return fail(null.error());
        child_ends[target] = std::move(*null);
        break;
      }
      case Stdio::Kind::piped: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
        Fd read_end(fds[0]), write_end(fds[1]);
        parent_ends[target] = std::move(target == 0 ? write_end : read_end);
        child_ends[target] = std::move(target == 0 ? read_end : write_end);
        break;
      }
      case Stdio::Kind::append: {
        auto file = open_fd(s.file(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (!file) return fail(file.error());
        child_ends[target] = std::move(*file);
        break;
      }
    }
    launch.streams[target] = child_ends[target].get();
  }

  auto pid = end_with_parent_ ? Spawner::instance().run([&launch] { return fork_and_exec(launch); })
                              : fork_and_exec(launch);
  if (!pid) return fail(pid.error());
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

Result<void> Child::kill() {
  if (reaped_ || pid_ <= 0) return {};
  if (::kill(pid_, SIGKILL) != 0) return fail(os_error_text(errno));
  return {};
}

Result<ExitStatus> Child::wait() {
  close_stdin();
  if (reaped_) return *reaped_;
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  auto status = wait_for(pid_, 0);
  if (!status) return fail(status.error());
  reaped_ = *status;
  return *reaped_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (reaped_) return reaped_;
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  bool ended = false;
  auto status = wait_for(pid_, WNOHANG, &ended);
  if (!status) return fail(status.error());
  if (!ended) return std::optional<ExitStatus>();
  reaped_ = *status;
  return reaped_;
}

Result<Output> Child::wait_with_output() {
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
      return fail(os_error_text(errno));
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
  if (!status) return fail(status.error());
  output.status = *status;
  return output;
}

}  // namespace tillhost::platform
