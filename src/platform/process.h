#pragma once
// Child processes: a Command describes what to start, a Child owns a started process, an Output
// holds what a finished one left behind. Failures to start answer the OS error text,
// "{strerror text} (os error {code})"; a command whose program, arguments, environment or working
// folder hold a NUL is refused with a text that names which, and nothing is started.
//
// No child ever gets this process's standard input or output. A child's input reads the null
// device and its output writes there unless the command says otherwise; its error stream is this
// process's own, which carries the log. Descriptors 0 and 1 of this process are a terminal, a
// script's pipe or tillhost-invoke's answers, none of them a child's to read or write.
//
// Nor does a child get the signals meant for this process's job: each starts in a process group
// of its own, so what a terminal or timeout(1) sends to this process's group (Ctrl-C, a hang-up,
// the time-out's SIGTERM) reaches this process and none of its children.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/fd.h"

namespace tillhost::platform {

class Stdio {
 public:
  // The null device: input ends at once, output goes nowhere.
  static Stdio null() { return Stdio(Kind::null); }
  // This process's standard error, where its log goes. Not for standard input.
  static Stdio shell_stderr() { return Stdio(Kind::shell_stderr); }
  static Stdio piped() { return Stdio(Kind::piped); }
  // The file opened for appending (created when missing, mode 0600).
  static Stdio append_to(std::filesystem::path file) {
    Stdio s(Kind::append);
    s.file_ = std::move(file);
    return s;
  }

  enum class Kind { null, shell_stderr, piped, append };
  Kind kind() const { return kind_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  explicit Stdio(Kind k) : kind_(k) {}
  Kind kind_;
  std::filesystem::path file_;
};

struct ExitStatus {
  std::optional<int> code;    // set when the process exited
  std::optional<int> signal;  // set when a signal ended it

  bool success() const { return code && *code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)"
  std::string text() const;
};

struct Output {
  ExitStatus status;
  std::string stdout_text;  // raw bytes
  std::string stderr_text;
};

class Child;

class Command {
 public:
  explicit Command(std::filesystem::path program) : program_(std::move(program)) {}

  Command& arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
  }
  Command& args(const std::vector<std::string>& list) {
    args_.insert(args_.end(), list.begin(), list.end());
    return *this;
  }
  Command& current_dir(std::filesystem::path dir) {
    cwd_ = std::move(dir);
    return *this;
  }
  Command& env(const std::string& key, std::string value) {
    env_[key] = std::move(value);
    return *this;
  }
  Command& env_remove(const std::string& key) {
    env_[key] = std::nullopt;
    return *this;
  }
  Command& stdin_(Stdio s) {
    stdin_io_ = std::move(s);
    return *this;
  }
  Command& stdout_(Stdio s) {
    stdout_io_ = std::move(s);
    return *this;
  }
  Command& stderr_(Stdio s) {
    stderr_io_ = std::move(s);
    return *this;
  }
  // Start without a console window. Children on this platform never get a terminal of their
  // own, so the flag is kept only so that callers state their intent in one way everywhere.
  Command& no_console(bool on = true) {
    no_console_ = on;
    return *this;
  }
  // The child is killed when this process ends, however it ends, a SIGKILL included, so that it
  // never goes on without the shell (and with the secrets the shell gave it). For the web server
  // and for the programs the shell waits for; never for a server that a later start may reuse.
  Command& end_with_parent(bool on = true) {
    end_with_parent_ = on;
    return *this;
  }

  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }
  // The variables the child gets beyond (or instead of) the parent's: a value, or nothing for removed.
  const std::map<std::string, std::optional<std::string>>& env_changes() const { return env_; }
  bool no_console_flag() const { return no_console_; }
  bool ends_with_parent() const { return end_with_parent_; }

  // Starts the process with the standard streams as set: by default input and output on the
  // null device and the error stream on this process's standard error.
  [[nodiscard]] common::Result<Child> spawn() const;
  // Starts it with standard input null and both output streams captured (unless set otherwise),
  // waits for it and answers what it wrote. Reads both streams at once, so a child that writes
  // much to either never blocks.
  [[nodiscard]] common::Result<Output> output() const;
  // Starts it with the streams as set, waits and answers its exit status.
  [[nodiscard]] common::Result<ExitStatus> status() const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::optional<std::filesystem::path> cwd_;
  std::map<std::string, std::optional<std::string>> env_;
  Stdio stdin_io_ = Stdio::null();
  std::optional<Stdio> stdout_io_;
  std::optional<Stdio> stderr_io_;
  bool no_console_ = false;
  bool end_with_parent_ = false;

  [[nodiscard]] common::Result<Child> spawn_with(const Stdio& in, const Stdio& out, const Stdio& err) const;
  // Refuses a program, argument, variable or working folder that holds a NUL, naming it (an
  // argument by its position, since its value may be a secret).
  [[nodiscard]] common::Result<void> check_no_nul() const;
};

// Owns one started process. Destroying a Child closes its pipes and never signals the process.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t id() const { return pid_; }

  // SIGKILL. A child already reaped is never signalled again (its id may belong to another
  // process by now); that case answers success.
  [[nodiscard]] common::Result<void> kill();
  // Waits until the process ends (at once if it was already reaped).
  [[nodiscard]] common::Result<ExitStatus> wait();
  // The exit status if the process has ended, nothing while it runs.
  [[nodiscard]] common::Result<std::optional<ExitStatus>> try_wait();
  // Reads both captured streams to their end, then waits.
  [[nodiscard]] common::Result<Output> wait_with_output();

  // Pipes of streams set to piped (-1 otherwise). Ownership stays with the Child.
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }
  void close_stdin() { stdin_.reset(); }

 private:
  friend class Command;
  Child(pid_t pid, Fd in, Fd out, Fd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

  pid_t pid_ = -1;
  Fd stdin_;
  Fd stdout_;
  Fd stderr_;
  std::optional<ExitStatus> reaped_;
};

// Lets go of a child that keeps running, untracked, without leaving a zombie behind: a thread of
// its own waits for the process and reaps it whenever it ends. The process is never signalled.
// Only a child that nothing else waits for may be handed over, since its id is free again once
// it has been reaped.
void reap_when_ended(Child child);

}  // namespace tillhost::platform
