// Figures of the desktop host, printed (run under a display, e.g. `xvfb-run -a bench_desktop_startup`):
//  - the round trip of get_runtime_status from the start-up page through the bridge and back,
//    median and 99th percentile over 1,000 calls, timed in the page;
//  - the time from process start to the start-up page's first contentful paint, in this process
//    (the shell's own builder steps);
//  - the real shell executable: time from its start until its page has loaded, and its resident
//    memory then (the shell process, and with its web content and network processes).
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/desktop_harness.h"

namespace {

using namespace tillhost;
using namespace std::chrono_literals;

double epoch_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// When a process started, in milliseconds since the epoch (clock-tick resolution).
double process_start_epoch_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 22; ++i) rest >> field;
  unsigned long long start_ticks = 0;
  rest >> start_ticks;
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return epoch_ms() - (uptime - static_cast<double>(start_ticks) / ticks) * 1e3;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    std::ifstream children("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
    pid_t c;
    while (children >> c) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

void in_process() {
  auto shell = test::TestShell::start();
  auto& window = shell->main();
  if (!test::wait_loaded(window, "tillhost://localhost/index.html")) {
    std::puts("start-up page did not load");
    return;
  }
  auto paint = test::run_js(window, R"js(
    const entry = () => performance.getEntriesByName("first-contentful-paint")[0];
    for (let i = 0; i < 100 && !entry(); i++) await new Promise((r) => setTimeout(r, 20));
    const e = entry();
    return e ? performance.timeOrigin + e.startTime : null;)js");
  double start = process_start_epoch_ms(getpid());
  if (paint && paint->is_number()) {
    std::printf("first contentful paint of the start-up page: %.0f ms after process start (in-process shell)\n",
                paint->get<double>() - start);
  } else {
    std::printf("first contentful paint: not reported by the engine\n");
  }

  auto trip = test::run_js(window, R"js(
    const times = [];
    for (let i = 0; i < 50; i++) await window.tillhost.invoke("get_runtime_status", {});
    for (let i = 0; i < 1000; i++) {
      const t = performance.now();
      await window.tillhost.invoke("get_runtime_status", {});
      times.push(performance.now() - t);
    }
    times.sort((a, b) => a - b);
    // The engine coarsens performance.now(); batches of ten calls give the finer mean figure.
    const batches = [];
    for (let b = 0; b < 100; b++) {
      const t = performance.now();
      for (let i = 0; i < 10; i++) await window.tillhost.invoke("get_runtime_status", {});
      batches.push((performance.now() - t) / 10);
    }
    batches.sort((a, b) => a - b);
    return { median: times[499], p99: times[989], min: times[0], max: times[999],
             batch_median: batches[49], batch_p99: batches[98] };)js", 120s);
  if (trip) {
    std::printf("get_runtime_status round trip over 1000 calls: median %.3f ms, p99 %.3f ms (min %.3f, max %.3f)\n",
                (*trip)["median"].get<double>(), (*trip)["p99"].get<double>(), (*trip)["min"].get<double>(),
                (*trip)["max"].get<double>());
    std::printf("  per call in batches of ten (100 batches): median %.3f ms, p99 %.3f ms\n", (*trip)["batch_median"].get<double>(),
                (*trip)["batch_p99"].get<double>());
  } else {
    std::printf("round trip failed: %s\n", trip.error().c_str());
  }
}

void real_shell() {
  platform::Command cmd(TILLHOST_SHELL_EXE);
  cmd.env("SPDLOG_LEVEL", "debug").stdout_(platform::Stdio::null()).stderr_(platform::Stdio::piped());
  double spawned = epoch_ms();
  auto child = cmd.spawn();
  if (!child) {
    std::printf("cannot start the shell: %s\n", child.error().c_str());
    return;
  }
  pid_t pid = child->id();
  int fd = child->stderr_fd();
  std::string seen;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (seen.find("loaded tillhost://localhost/index.html") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  double loaded = epoch_ms();
  double started = process_start_epoch_ms(pid);
  std::this_thread::sleep_for(500ms);  // the page has painted and polls
  long own = rss_kib(pid), total = own;
  for (pid_t p : descendants(pid)) total += rss_kib(p);
  std::printf("shell executable: page loaded %.0f ms after process start (%.0f ms after spawn)\n", loaded - started, loaded - spawned);
  std::printf("shell resident memory once the page shows: %.1f MiB (shell process), %.1f MiB with its web processes\n",
              static_cast<double>(own) / 1024.0, static_cast<double>(total) / 1024.0);
  kill(pid, SIGTERM);
  (void)child->wait();
}

}  // namespace

int main() {
  in_process();
  real_shell();
  return 0;
}
