#include "platform/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace tillhost::platform::internal {

namespace {

ExitStatus decode_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

}  // namespace

common::Result<ExitStatus> wait_for(pid_t pid, int options, bool* ended) {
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
    if (errno != EINTR) return common::fail(os_error_text(errno));
  }
}

std::optional<std::string> find_in_path(const std::string& program, const std::string& path_value) {
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    // An empty entry stands for the working folder.
    std::string candidate = end > start ? path_value.substr(start, end - start) : std::string(".");
    candidate.append("/").append(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}


namespace {

[[noreturn]] void report_and_exit(int report_fd, int error_number) {
  (void)!::write(report_fd, &error_number, sizeof error_number);
  ::_exit(127);
}

// In the child, from fork to exec.
[[noreturn]] void become_child(const Launch& l) {
  // A process group of its own: what a terminal sends to the job it runs (Ctrl-C's SIGINT, the
  // SIGHUP of a terminal that closed) and what timeout(1) sends to its group reach the parent
  // alone, which then stops its children in order, never the children themselves. A server or a
  // migration cut off that way would be stopped by nothing but the signal. (Not a session of its
  // own: a session leader may not make a group of its own, as a server may want to.)
  if (::setpgid(0, 0) != 0) report_and_exit(l.report_fd, errno);
  // A signal that is pending already was sent to the group left behind before this process had
  // an id of its own to be signalled by; it was never meant for it and is dropped (a pending
  // signal that is set to be ignored is discarded).
  sigset_t pending;
  if (::sigpending(&pending) == 0) {
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP || ::sigismember(&pending, sig) != 1) continue;
      struct sigaction ignore {}, kept {};
      ignore.sa_handler = SIG_IGN;
      ::sigemptyset(&ignore.sa_mask);
      if (::sigaction(sig, &ignore, &kept) == 0) ::sigaction(sig, &kept, nullptr);
    }
  }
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
common::Result<pid_t> fork_and_exec(Launch& l) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return common::fail(os_error_text(errno));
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
  if (pid < 0) return common::fail(os_error_text(fork_error));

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
  return common::fail(os_error_text(got == sizeof child_error ? child_error : EIO));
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

  common::Result<pid_t> run(std::function<common::Result<pid_t>()> job) {
    std::packaged_task<common::Result<pid_t>()> task(std::move(job));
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
      std::packaged_task<common::Result<pid_t>()> task;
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
  std::deque<std::packaged_task<common::Result<pid_t>()>> jobs_;
};

}  // namespace

common::Result<pid_t> launch(Launch& l) {
  return l.end_with_parent ? Spawner::instance().run([&l] { return fork_and_exec(l); }) : fork_and_exec(l);
}

}  // namespace tillhost::platform::internal
