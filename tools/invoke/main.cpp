// tillhost-invoke: calls the shell's commands as a page of a given origin would.
//
// One call per line on standard input, a JSON object:
//   {"cmd": NAME, "args": OBJECT, "origin": ORIGIN, "direct": BOOL}
// ("args" may be left out, meaning {}; "origin" overrides --origin for that line; "direct": true
// calls the dispatcher without the permission check). One answer per line on standard output:
//   {"ok": VALUE} when the call resolves, {"err": TEXT} when it is rejected.
// A line of white space alone (blanks, tabs, carriage returns, form and line tabulations) is no
// call and gets no answer; every other line gets exactly one.
// All calls of one run share one application state, as the pages of one window do. When the input
// ends, a start-up sequence that still runs is waited for, then the servers are stopped as the
// window's close stops them, so that a script leaves nothing running. SIGTERM, SIGINT and SIGHUP
// end the input in the same way: no further line is read, the answer being written is written
// whole, the end above follows, and the tool exits with 128 and the signal's number; further
// signals do not cut that short. The tool then ends as the shell does: the log and the buffers
// written out, no exit handler and no static destructor run.
//
// Standard output carries the answers and nothing else: the tool keeps it on a descriptor of its
// own and points descriptor 1 at standard error before anything runs, so that no child, library
// or stray print can put a byte between two answers. Likewise the calls are read from a
// descriptor of the tool's own, and descriptor 0 reads the null device.

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/acl.h"
#include "app/call_path.h"
#include "app/invoke_line.h"
#include "app/setup.h"
#include "common/log.h"
#include "platform/end_signals.h"
#include "platform/known_folders.h"
#include "platform/process_end.h"
#include "platform/standard_streams.h"
#include "supervisor/lifecycle.h"

namespace {

void usage() { std::fputs("usage: tillhost-invoke [--origin ORIGIN] [--window LABEL] < calls.jsonl\n", stderr); }

// Reads lines from a descriptor until the input ends or one of the end signals comes; a last
// line without a line end counts as a line.
class LineReader {
 public:
  explicit LineReader(tillhost::platform::Fd fd) : fd_(std::move(fd)) {}

  // The next line without its line feed; false at the end of the input, when it cannot be read,
  // or once an end signal has come (then even a line read already is left unanswered).
  bool next(std::string& line) {
    for (;;) {
      if (tillhost::platform::end_signal()) return false;
      if (auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        line.assign(buffer_, 0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = buffer_.size();
      if (!wait_for_input()) return false;
      char chunk[65536];
      auto n = tillhost::platform::read_some(fd_.get(), chunk);
      if (!n) {
        if (tillhost::platform::end_signal()) return false;  // a terminal that hung up, say
        std::fprintf(stderr, "tillhost-invoke: the calls cannot be read, ending: %s\n", n.error().c_str());
        failed_ = true;
        return false;
      }
      if (*n == 0) {
        if (buffer_.empty()) return false;
        line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return true;
      }
      buffer_.append(chunk, *n);
    }
  }

  bool failed() const { return failed_; }

 private:
  // Until the input can be read; false once an end signal has come instead.
  bool wait_for_input() {
    for (;;) {
      pollfd watched[2] = {{fd_.get(), POLLIN, 0}, {tillhost::platform::end_signal_fd(), POLLIN, 0}};
      const int ready = ::poll(watched, 2, -1);
      if (tillhost::platform::end_signal()) return false;
      if (ready < 0 && errno != EINTR) return true;  // the read tells what is wrong
      if (ready > 0 && watched[0].revents != 0) return true;
    }
  }

  tillhost::platform::Fd fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool failed_ = false;
};

// The session; answers the exit status.
int run_tool(int argc, char** argv) {
  auto streams = tillhost::platform::take_standard_streams();
  if (!streams) {
    std::fprintf(stderr, "tillhost-invoke: standard input and output must be open: %s\n", streams.error().c_str());
    return 2;
  }
  // A reader that went away is told by the failed write, which ends the session below.
  ::signal(SIGPIPE, SIG_IGN);
  // From here on a signal that asks the tool to end is the end of its input.
  if (auto caught = tillhost::platform::catch_end_signals(); !caught) {
    std::fprintf(stderr, "tillhost-invoke: the end signals cannot be caught: %s\n", caught.error().c_str());
    return 2;
  }

  std::string default_origin(tillhost::app::kLocalOrigin);
  std::string window = "main";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--origin" || a == "--window") && i + 1 < argc) {
      (a == "--origin" ? default_origin : window) = argv[++i];
    } else {
      usage();
      return 2;
    }
  }
  tillhost::common::log::init();

  tillhost::app::InvokeContext context{
      std::make_shared<tillhost::state::AppState>(),
      tillhost::state::AppHandle{tillhost::platform::resources_folder().value_or(std::filesystem::path())}};
  // A build whose own permission list does not resolve says why and ends, as the shell does.
  const auto& acl = tillhost::app::Acl::load_embedded();
  if (!acl) {
    std::fprintf(stderr, "tillhost-invoke: %s\n", acl.error().c_str());
    return 101;
  }
  tillhost::app::CallPath path(*acl, context);

  int exit_code = 0;
  LineReader calls(std::move(streams->input));
  std::string line;
  while (calls.next(line)) {
    if (tillhost::app::is_blank_line(line)) continue;
    const std::string answer = tillhost::app::invoke_line(path, line, default_origin, window) + "\n";
    if (auto written = tillhost::platform::write_all(streams->output.get(), answer); !written) {
      std::fprintf(stderr, "tillhost-invoke: the answers cannot be written, ending: %s\n", written.error().c_str());
      exit_code = 1;
      break;
    }
  }
  if (calls.failed()) exit_code = 1;
  if (auto signal_number = tillhost::platform::end_signal()) {
    std::fprintf(stderr, "tillhost-invoke: %s: no further call is read; ending as at the end of the input\n",
                 tillhost::platform::end_signal_name(*signal_number).c_str());
  }
  // The end of the input closes the session as the window's close does, after the start that may
  // still be running, so that a script that brought the services up leaves nothing running.
  tillhost::supervisor::wait_for_start_sequences();
  tillhost::app::stop_services_at_close(*context.state, context.app);
  // Stopped by a signal, the tool says so by its status, as tools conventionally do.
  if (auto signal_number = tillhost::platform::end_signal()) exit_code = 128 + *signal_number;
  return exit_code;
}

}  // namespace

// Every way out goes through end_process, so that no thread still running (the process's own
// helper threads among them) meets a static object torn down at exit.
int main(int argc, char** argv) { tillhost::platform::end_process(run_tool(argc, argv)); }
