/*
 * Starts the shell executable as a child process in a prepared folder and lets a test watch it
 * from outside. The executable is hard-linked or copied into the folder beside a "resources"
 * symlink to the runtime. Standard error is appended to shell.log and standard output to
 * shell.stdout. wait_for_log polls the log and turns the matching line's leading stamp into
 * microseconds, so it can be compared with the wall-clock time taken just before the spawn.
 * request_close sends WM_DELETE_WINDOW to the top-level X windows whose _NET_WM_PID descends from
 * the child, and wait_exit polls the child and marks it ended so that the destructor no longer
 * kills it.
 */
#include "support/shell_process.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "support/pg_runtime.h"

#ifndef TILLHOST_SHELL_EXE
#error "the shell executable's path comes from the build"
#endif

namespace tillhost::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wall-clock time rather than steady time, so that it can be compared with the UTC stamps that
// log_time_us reads from the log.
std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::int64_t> log_time_us(const std::string& line) {
  std::tm tm{};
  unsigned micros = 0;
  // sscanf answers the number of fields it converted, so a line without a full leading stamp
  // answers fewer than seven and gives nothing.
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6uZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so a written month 3 is stored as 2; timegm
  // then reads the fields as UTC, matching the trailing Z.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Whole seconds are scaled to microseconds before the fraction is added: 10 seconds and
  // ".000250" give 10000250.
  return static_cast<std::int64_t>(::timegm(&tm)) * 1000000 + micros;
}

common::Result<std::unique_ptr<ShellProcess>> ShellProcess::start(const fs::path& folder, const fs::path& runtime,
                                                                  const std::map<std::string, std::string>& env) {
  return start_with(std::nullopt, folder, runtime, env, {});
}

common::Result<std::unique_ptr<ShellProcess>> ShellProcess::start_through(const fs::path& launcher, const fs::path& folder,
                                                                          const fs::path& runtime,
                                                                          const std::map<std::string, std::string>& env,
                                                                          const std::vector<std::string>& removed) {
  return start_with(launcher, folder, runtime, env, removed);
}

common::Result<std::unique_ptr<ShellProcess>> ShellProcess::start_with(const std::optional<fs::path>& launcher,
                                                                       const fs::path& folder, const fs::path& runtime,
                                                                       const std::map<std::string, std::string>& env,
                                                                       const std::vector<std::string>& removed) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path exe = folder / "tillhost";
  // A hard link fails across file systems or when the name already exists from an earlier start;
  // the copy with overwrite covers both cases.
  fs::create_hard_link(TILLHOST_SHELL_EXE, exe, ec);
  if (ec) fs::copy_file(TILLHOST_SHELL_EXE, exe, fs::copy_options::overwrite_existing, ec);
  if (ec) return common::fail("cannot place the shell executable: " + ec.message());
  const fs::path resources = folder / "resources";
  // An existing "resources" entry is kept as it is, even when it points somewhere other than
  // `runtime`.
  if (!fs::exists(resources)) fs::create_directory_symlink(runtime, resources, ec);
  if (ec) return common::fail("cannot place the runtime: " + ec.message());

  const fs::path log = folder / "shell.log";
  const fs::path out = folder / "shell.stdout";
  // With a launcher, bash runs the launcher script and passes it the executable's path as its
  // argument.
  platform::Command command(launcher ? fs::path("/bin/bash") : exe);
  if (launcher) command.args({launcher->string(), exe.string()});
  command.current_dir(folder).env("SPDLOG_LEVEL", "debug");
  for (const auto& [name, value] : env) command.env(name, value);
  for (const auto& name : removed) command.env_remove(name);
  // Standard output apart from the log, so that a test can see what reaches it.
  command.stdout_(platform::Stdio::append_to(out)).stderr_(platform::Stdio::append_to(log));
  // The time is taken before the spawn, so any stamp the shell logs is at or after it.
  const std::int64_t spawned = now_us();
  auto child = command.spawn();
  if (!child) return common::fail(child.error());
  auto shell = std::unique_ptr<ShellProcess>(new ShellProcess(std::move(*child), log, out, spawned));
  // Recorded so that the destructor also kills the launcher's process group and not only the bash
  // child.
  shell->launched_ = launcher.has_value();
  return shell;
}

ShellProcess::~ShellProcess() {
  // The child is only killed while wait_exit has not yet seen it end; the wait that follows reaps
  // it.
  if (!ended_) {
    // A launcher's shell runs in the launcher's process group (the group every child of the test
    // starts in), and dies with it.
    if (launched_) ::kill(-child_.id(), SIGKILL);
    (void)child_.kill();
    (void)child_.wait();
  }
}

std::string ShellProcess::log_text() const { return read_file(log_); }

std::string ShellProcess::stdout_text() const { return read_file(stdout_); }

// The do-while reads the log at least once, even with a zero timeout. The first occurrence in the
// file wins. A matching line whose start cannot be read as a stamp answers nothing, just as a
// timeout does.
std::optional<std::int64_t> ShellProcess::wait_for_log(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    const std::string text = log_text();
    if (auto at = text.find(needle); at != std::string::npos) {
      // The line starts just after the last newline before the match, or at the start of the file
      // on the first line.
      auto begin = text.rfind('\n', at);
      return log_time_us(text.substr(begin == std::string::npos ? 0 : begin + 1));
    }
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

namespace {

// Other suites open and close windows on the same display while the tree is walked, so a window
// listed a moment ago may be gone when its property is asked for. Xlib's default handler ends the
// whole test process on that error; here such a window is skipped.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Whether `pid` is `ancestor` or one of its descendants, by the parents in /proc.
bool descends_from(pid_t pid, pid_t ancestor) {
  // The walk climbs through parent ids and stops at pid 1 or 0, or after 64 steps.
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == ancestor) return true;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may hold spaces or ')', so parsing starts after the last
    // ')'. A process that has vanished reads as empty and answers false.
    const auto close = stat.rfind(')');
    pid_t parent = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return false;
    pid = parent;
  }
  return false;
}

}  // namespace

common::Result<void> ShellProcess::request_close() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return common::fail("cannot open the display");
  // The handler is installed before any request, so that errors about windows that have vanished
  // are swallowed instead of ending the test.
  auto* previous_handler = XSetErrorHandler(ignore_x_error);
  const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  int asked = 0;
  // Only direct children of the root window are looked at, not their own descendants.
  if (XQueryTree(display, root, &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      // Reads one 32-bit CARDINAL item from offset 0. A window without the property still answers
      // Success, but with no data, and is then skipped below.
      if (XGetWindowProperty(display, children[i], net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) != Success) {
        continue;
      }
      const bool ours = data != nullptr && items == 1 &&
                        descends_from(static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)), pid());
      if (data != nullptr) XFree(data);
      if (!ours) continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      // With an empty event mask, the event goes to the client that created the window.
      XSendEvent(display, children[i], False, NoEventMask, &event);
      ++asked;
    }
    if (children != nullptr) XFree(children);
  }
  XSync(display, False);  // errors of the requests above arrive while the handler is ours
  XCloseDisplay(display);
  // The previous handler is restored only after the connection is closed, so that no late error
  // reaches it.
  XSetErrorHandler(previous_handler);
  // `asked` counts the windows that were messaged, not the windows that actually closed.
  if (asked == 0) return common::fail("the shell has no window on the display");
  return {};
}

std::optional<platform::ExitStatus> ShellProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    // Only a successful poll that carries a status ends the wait; a failed poll is treated like a
    // process that is still running until the deadline.
    auto status = child_.try_wait();
    if (status && *status) {
      // Set so that the destructor does not kill or wait on a process that has already been
      // reaped.
      ended_ = true;
      return **status;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

}  // namespace tillhost::test
