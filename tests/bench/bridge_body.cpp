// Figures of large call bodies at the window's bridge, printed (run under a display, e.g.
// `xvfb-run -a bench_bridge_body`). Each case runs in a process of its own, with the shell's
// window on a page, and posts one body to the bridge: the shell process's peak resident memory
// (VmHWM) before and after, and the round trip as the page sees it. The body is a JSON array of
// zeros, the costliest kind of text to hold once parsed.
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/desktop_harness.h"
#include "support/proc_status.h"

namespace {

using namespace tillhost;
using test::status_kib;
using namespace std::chrono_literals;

struct Case {
  const char* name;
  const char* page;     // "" for the start-up page, else a base address for a page of that origin
  const char* command;
  long body_bytes;
};

constexpr long kMB = 1000 * 1000;
constexpr long kMiB = 1024 * 1024;

const Case kCases[] = {
    {"refused origin http://127.0.0.2:8000, 50 MB to hardware_print_receipt", "http://127.0.0.2:8000/",
     "hardware_print_receipt", 50 * kMB},
    {"start-up page, ungranted hardware_list_printers, 50 MB", "", "hardware_list_printers", 50 * kMB},
    {"start-up page, granted get_runtime_status, 50 MB", "", "get_runtime_status", 50 * kMB},
    {"start-up page, granted hardware_update_customer_display, 16 MiB", "", "hardware_update_customer_display",
     16 * kMiB},
};

int run_case(const Case& c) {
  auto shell = test::TestShell::start();
  desktop::Window& window = shell->main();
  if (!test::wait_loaded(window, "tillhost://")) return 2;
  if (*c.page != '\0') {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(window.native_web_view()), "<!doctype html><title>page</title>", c.page);
    if (!test::wait_loaded(window, c.page)) return 2;
  }
  // {"projection":[0,0,...,0]} of the given size, made in the page before anything is measured.
  const long zeros = (c.body_bytes - 18) / 2;
  auto made = test::run_js(window, "window.body = '{\"projection\":[' + '0,'.repeat(" + std::to_string(zeros) +
                                       ") + '0]}' + ' '.repeat(" + std::to_string(c.body_bytes - 18 - 2 * zeros) +
                                       "); return window.body.length;", 60s);
  if (!made) {
    std::printf("%s: %s\n", c.name, made.error().c_str());
    return 1;
  }
  test::pump_for(500ms);
  const long hwm_before = status_kib("VmHWM"), rss_before = status_kib("VmRSS");
  auto sent = test::run_js(window,
                           std::string("const t0 = performance.now(); const r = await fetch('ipc://localhost/") + c.command +
                               "', { method: 'POST', body: window.body }); const text = await r.text();"
                               " return [r.status, text.slice(0, 60), performance.now() - t0];",
                           120s);
  const long hwm_after = status_kib("VmHWM"), rss_after = status_kib("VmRSS");
  if (!sent) {
    std::printf("%s: %s\n", c.name, sent.error().c_str());
    return 1;
  }
  std::printf("%s\n  body %ld bytes; answer %d %s; round trip %.0f ms\n"
              "  shell peak RSS (VmHWM) %ld -> %ld MiB (+%ld MiB); RSS %ld -> %ld MiB\n",
              c.name, made->get<long>(), (*sent)[0].get<int>(), (*sent)[1].get<std::string>().c_str(),
              (*sent)[2].get<double>(), hwm_before / 1024, hwm_after / 1024, (hwm_after - hwm_before) / 1024,
              rss_before / 1024, rss_after / 1024);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main() {
  int failures = 0;
  for (const Case& c : kCases) {
    // A fresh process per case: VmHWM only ever grows.
    const pid_t child = fork();
    if (child == 0) _exit(run_case(c));
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("%s: the case failed (status %d)\n", c.name, status);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
