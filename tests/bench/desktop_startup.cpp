// Figures of the desktop host, printed in one run (under a display, e.g.
// `xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bench_desktop_startup`):
//  - the real shell executable, started several times: the time from its start until its
//    start-up page has loaded, and its memory then as PSS (shared pages counted once across
//    processes), for the shell, its web content and network processes, and in total;
//  - the round trip of get_runtime_status from the start-up page through the bridge and back:
//    the gap between consecutive calls at the handler (µs) and the time in the page
//    (performance.now(), which the engine coarsens to whole milliseconds);
//  - the same round trip against a bare custom-scheme handler in a minimal web view of this
//    process, answering the same body: the mechanism's own limit, and the shell's ratio to it.
//    Rounds of the two alternate, so that both see the same load of the machine.
//
// Argument: how many times the shell executable is started (default 5).
// The rendering rule is the shell's own; WEBKIT_DISABLE_COMPOSITING_MODE=0
// WEBKIT_DISABLE_DMABUF_RENDERER=0 in the environment keeps the toolkit's defaults instead.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_harness.h"
#include "support/shell_process.h"
#include "support/temp_dir.h"

namespace {

using namespace tillhost;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUpCalls = 100;
constexpr int kRounds = 10;
constexpr int kCallsPerRound = 200;

double epoch_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string proc_file(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

struct Memory {
  long pss_kib = 0;      // proportional set size: each shared page split among the processes that map it
  long private_kib = 0;  // pages no other process maps
};

// PSS falls when other processes on the machine (other web engines) map the same library pages;
// the private part does not depend on them.
Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream rollup(proc_file(pid, "smaps_rollup"));
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0) m.pss_kib = std::stol(line.substr(4));
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
      m.private_kib += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return m;
}

std::string command_name(pid_t pid) {
  std::string name;
  std::getline(std::ifstream(proc_file(pid, "comm")), name);
  return name;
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

// The role of a process of the shell, by the engine's process names.
std::string role_of(pid_t pid, bool is_shell) {
  if (is_shell) return "shell";
  std::string name = command_name(pid);
  if (name.rfind("WebKitWebProces", 0) == 0) return "web process";
  if (name.rfind("WebKitNetworkPr", 0) == 0) return "network process";
  return name.empty() ? "gone" : name;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}
double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// --- the real shell executable --------------------------------------------------------------------

struct ShellStart {
  bool loaded = false;
  double page_loaded_ms = 0;
  std::map<std::string, double> pss_mib;  // by role
  double total_pss_mib = 0;
  double total_private_mib = 0;
  std::string rendering_line;
};

// One start of the shell executable in a folder of its own, with an empty runtime (the start-up
// sequence fails at once, so no server runs beside it); its window is closed as a window manager
// closes it.
ShellStart start_shell(const std::filesystem::path& folder) {
  ShellStart out;
  std::filesystem::create_directories(folder / "runtime");
  auto started = test::ShellProcess::start(folder, folder / "runtime", {{"XDG_DATA_HOME", (folder / "data").string()}});
  if (!started) {
    std::printf("cannot start the shell: %s\n", started.error().c_str());
    return out;
  }
  auto& shell = **started;
  // The time stamp the shell wrote on the line.
  auto loaded = shell.wait_for_log("window main loaded tillhost://localhost/index.html", 30s);
  if (!loaded) return out;
  out.loaded = true;
  out.page_loaded_ms = static_cast<double>(*loaded - shell.spawned_at_us()) / 1e3;
  std::istringstream lines(shell.log_text());
  for (std::string line; std::getline(lines, line);) {
    // The host's one line on how its web views draw.
    if (line.find("web views ") != std::string::npos) out.rendering_line = line.substr(line.find(": ") + 2);
  }
  std::this_thread::sleep_for(1s);  // the page paints and polls; the processes settle
  std::vector<pid_t> all{shell.pid()};
  for (pid_t p : descendants(shell.pid())) all.push_back(p);
  for (pid_t p : all) {
    Memory m = memory_of(p);
    double mib = static_cast<double>(m.pss_kib) / 1024.0;
    out.pss_mib[role_of(p, p == shell.pid())] += mib;
    out.total_pss_mib += mib;
    out.total_private_mib += static_cast<double>(m.private_kib) / 1024.0;
  }
  if (!shell.request_close() || !shell.wait_exit(30s)) std::puts("(the shell did not close; it is killed)");
  // The engine's processes end with the shell; wait for them before the next start.
  auto gone_by = Clock::now() + 5s;
  for (pid_t p : all) {
    while (p != shell.pid() && std::filesystem::exists(proc_file(p, "comm")) && Clock::now() < gone_by) {
      std::this_thread::sleep_for(10ms);
    }
  }
  return out;
}

struct ShellFigures {
  double page_loaded_ms = 0;
  double total_pss_mib = 0;
  double total_private_mib = 0;
};

ShellFigures real_shell(int starts) {
  test::TempDir scratch("tillhost-bench-");
  std::vector<ShellStart> runs;
  for (int i = 0; i < starts; ++i) runs.push_back(start_shell(scratch / ("start-" + std::to_string(i))));
  std::vector<double> loaded, total, total_private;
  std::map<std::string, std::vector<double>> by_role;
  std::string rendering;
  for (const auto& r : runs) {
    if (!r.loaded) continue;
    loaded.push_back(r.page_loaded_ms);
    total.push_back(r.total_pss_mib);
    total_private.push_back(r.total_private_mib);
    for (const auto& [role, mib] : r.pss_mib) by_role[role].push_back(mib);
    if (rendering.empty()) rendering = r.rendering_line;
  }
  std::printf("shell executable, %d starts (%zu loaded the start-up page)\n", starts, loaded.size());
  std::printf("  rendering: %s\n", rendering.empty() ? "(the shell logged no rendering choice)" : rendering.c_str());
  if (loaded.empty()) return {};
  std::printf("  start-up page loaded after process start: median %.0f ms (", median(loaded));
  for (std::size_t i = 0; i < loaded.size(); ++i) std::printf("%s%.0f", i ? ", " : "", loaded[i]);
  std::printf(")\n  PSS once the page shows, median per process:");
  std::vector<std::string> roles{"shell", "web process", "network process"};
  for (const auto& [role, values] : by_role) {
    if (std::find(roles.begin(), roles.end(), role) == roles.end()) roles.push_back(role);
  }
  for (const auto& role : roles) {
    if (by_role.contains(role)) std::printf(" %s %.1f MiB,", role.c_str(), median(by_role[role]));
  }
  std::printf(" total %.1f MiB (of it private to these processes: %.1f MiB)\n", median(total), median(total_private));
  return {median(loaded), median(total), median(total_private)};
}

// --- the round trip ---------------------------------------------------------------------------------

struct Trip {
  const char* name;
  void* view;                                           // WebKitWebView*
  GtkWidget* window;
  std::string call;                                     // the page's call, a function expression
  std::function<std::vector<Clock::time_point>()> take_handler_times;  // answers and forgets them
  std::vector<double> gaps_us;  // between consecutive calls at the handler
  std::vector<double> page_ms;  // per call, in the page
  double page_total_ms = 0;
  int calls = 0;
  int unexpected_calls = 0;  // handler calls the page's loop did not make
};

// A loop of `count` awaited calls in the page; answers the time of each and the total.
std::string trip_script(const std::string& call, int count) {
  return "const call = " + call + ";\n" + "const times = []; const start = performance.now();\n" +
         "for (let i = 0; i < " + std::to_string(count) + "; i++) {\n" +
         "  const t = performance.now(); await call(); times.push(performance.now() - t);\n}\n" +
         "return { times, total: performance.now() - start };";
}

// One loop of `count` calls in the trip's view; with `record`, its figures join the trip's.
bool run_round(Trip& trip, int count, bool record) {
  (void)trip.take_handler_times();
  auto result = test::run_js_in_view(trip.view, trip_script(trip.call, count), 60s);
  if (!result) {
    std::printf("round trip (%s) failed: %s\n", trip.name, result.error().c_str());
    return false;
  }
  std::vector<Clock::time_point> at = trip.take_handler_times();
  if (!record) return true;
  trip.unexpected_calls += static_cast<int>(at.size()) - count;
  for (std::size_t i = 1; i < at.size(); ++i) {
    trip.gaps_us.push_back(std::chrono::duration<double, std::micro>(at[i] - at[i - 1]).count());
  }
  for (const auto& t : (*result)["times"]) trip.page_ms.push_back(t.get<double>());
  trip.page_total_ms += (*result)["total"].get<double>();
  trip.calls += count;
  return true;
}

// Rounds alternate between the two views, so that both see the same load of the machine; only
// the view being measured is shown, so that the other one draws nothing meanwhile.
bool measure_alternately(Trip& a, Trip& b) {
  for (Trip* t : {&a, &b}) {
    if (!run_round(*t, kWarmUpCalls, false)) return false;
  }
  for (int round = 0; round < kRounds; ++round) {
    for (Trip* t : {&a, &b}) {
      Trip* other = t == &a ? &b : &a;
      gtk_widget_hide(other->window);
      gtk_widget_show(t->window);
      test::pump_for(100ms);
      if (!run_round(*t, kCallsPerRound, true)) return false;
    }
  }
  return true;
}

// The shell's page polls the status every 400 ms by itself; those calls would split the gaps, so
// its pending timers are cleared (twice, to catch the one an answer in flight sets) and the
// quiet checked.
bool stop_page_polling(test::TestShell& shell) {
  const char* clear = "const last = setTimeout(() => {}, 0); for (let i = 0; i <= last; i++) clearTimeout(i);"
                      " await new Promise((r) => requestAnimationFrame(r)); return true;";
  for (int i = 0; i < 2; ++i) {
    if (!test::run_js(shell.main(), clear)) return false;
    test::pump_for(50ms);
  }
  shell.clear_calls();
  test::pump_for(1s);
  return shell.calls().empty();
}

// A bare custom-scheme handler: a minimal web view whose page fetches from a second scheme, which
// answers a fixed body with the headers the shell's bridge sends.
struct Bare {
  std::string body;
  std::vector<Clock::time_point> times;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;

  static void on_page(WebKitURISchemeRequest* request, gpointer) {
    static const char kPage[] = "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head><body>bare</body></html>";
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
    g_object_unref(stream);
  }

  static void on_call(WebKitURISchemeRequest* request, gpointer data) {
    auto& bare = *static_cast<Bare*>(data);
    bare.times.push_back(Clock::now());
    std::string origin;
    if (SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* o = soup_message_headers_get_one(in, "Origin")) origin = o;
    }
    std::string request_body;  // read as the bridge reads it, and left unused
    if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
      char chunk[16384];
      for (gssize n; (n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr)) > 0;) request_body.append(chunk, static_cast<std::size_t>(n));
      g_object_unref(in);
    }
    GBytes* bytes = g_bytes_new(bare.body.data(), bare.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bare.body.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  bool open(WebKitHardwareAccelerationPolicy policy) {
    context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "benchpage", on_page, this, nullptr);
    webkit_web_context_register_uri_scheme(context, "benchcall", on_call, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "benchpage");
    webkit_security_manager_register_uri_scheme_as_secure(security, "benchcall");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "benchcall");
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, policy);
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "benchpage://localhost/");
    return test::pump_until([&] {
      const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
      return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)) && uri != nullptr && std::strcmp(uri, "benchpage://localhost/") == 0;
    }, 15s);
  }

  ~Bare() {
    if (window != nullptr) gtk_widget_destroy(window);
    if (context != nullptr) g_object_unref(context);
  }
};

void print_trip(const Trip& t) {
  std::printf("  %-22s gap at the handler: median %6.0f us, p99 %6.0f us | in the page: median %.3f ms, p99 %.3f ms, mean %.3f ms\n",
              t.name, median(t.gaps_us), percentile(t.gaps_us, 0.99), median(t.page_ms), percentile(t.page_ms, 0.99),
              t.calls > 0 ? t.page_total_ms / t.calls : 0.0);
  if (t.unexpected_calls != 0) std::printf("    (%d calls at the handler that the loop did not make)\n", t.unexpected_calls);
}

struct TripFigures {
  double shell_gap_us = 0, shell_p99_us = 0, bare_gap_us = 0, bare_p99_us = 0;
};

TripFigures round_trip() {
  TripFigures figures;
  double building = epoch_ms();
  auto shell = test::TestShell::start();
  auto& window = shell->main();
  if (!test::wait_loaded(window, "tillhost://localhost/index.html")) {
    std::puts("start-up page did not load");
    return figures;
  }
  auto paint = test::run_js(window, R"js(
    const entry = () => performance.getEntriesByName("first-contentful-paint")[0];
    for (let i = 0; i < 100 && !entry(); i++) await new Promise((r) => setTimeout(r, 20));
    const e = entry();
    return e ? performance.timeOrigin + e.startTime : null;)js");
  if (paint && paint->is_number()) {
    std::printf("in-process shell: first contentful paint of the start-up page %.0f ms after its builder started\n",
                paint->get<double>() - building);
  }
  auto* view = WEBKIT_WEB_VIEW(window.native_web_view());
  auto policy = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view));
  auto answer = test::run_js(window, R"js(
    const r = await fetch("ipc://localhost/get_runtime_status", { method: "POST", body: "{}" });
    return await r.text();)js");
  if (!answer || !answer->is_string()) {
    std::puts("get_runtime_status did not answer");
    return figures;
  }
  if (!stop_page_polling(*shell)) std::puts("(the page's own polling could not be stopped; gaps include its calls)");

  Bare bare;
  bare.body = answer->get<std::string>();
  if (!bare.open(policy)) {
    std::puts("the bare page did not load");
    return figures;
  }
  Trip shell_trip{"shell bridge", window.native_web_view(), GTK_WIDGET(window.native_window()),
                  R"js(() => window.tillhost.invoke("get_runtime_status", {}))js", [&] {
                    auto at = shell->call_times();
                    shell->clear_calls();
                    return at;
                  }};
  Trip bare_trip{"bare scheme handler", bare.view, bare.window,
                 R"js(() => fetch("benchcall://localhost/get_runtime_status",
                      { method: "POST", body: JSON.stringify({}), cache: "no-store" }).then((r) => r.text()).then((t) => JSON.parse(t)))js",
                 [&] { return std::exchange(bare.times, {}); }};
  if (!measure_alternately(shell_trip, bare_trip)) return figures;

  std::printf("get_runtime_status round trip, %d alternating rounds of %d calls each after %d warm-up calls, answer %zu bytes;"
              " hardware acceleration policy %s\n",
              kRounds, kCallsPerRound, kWarmUpCalls, bare.body.size(),
              policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER    ? "never"
              : policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS ? "always"
                                                                     : "on demand");
  const char* compositing = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  const char* dmabuf = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  std::printf("  (WEBKIT_DISABLE_COMPOSITING_MODE=%s, WEBKIT_DISABLE_DMABUF_RENDERER=%s)\n", compositing ? compositing : "unset",
              dmabuf ? dmabuf : "unset");
  print_trip(shell_trip);
  print_trip(bare_trip);
  figures = {median(shell_trip.gaps_us), percentile(shell_trip.gaps_us, 0.99), median(bare_trip.gaps_us),
             percentile(bare_trip.gaps_us, 0.99)};
  if (figures.bare_gap_us > 0) std::printf("  ratio of the median gaps, shell to bare: %.2f\n", figures.shell_gap_us / figures.bare_gap_us);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = argc > 1 ? std::atoi(argv[1]) : 5;
  if (starts < 1) {
    std::fprintf(stderr, "usage: %s [STARTS]\n", argv[0]);
    return 2;
  }
  // The shell's starts come first, while nothing else of this process draws.
  ShellFigures shell = real_shell(starts);
  TripFigures trip = round_trip();
  std::printf("summary: page_loaded_ms=%.0f total_pss_mib=%.1f private_mib=%.1f gap_us=%.0f gap_p99_us=%.0f bare_gap_us=%.0f bare_gap_p99_us=%.0f ratio=%.2f\n",
              shell.page_loaded_ms, shell.total_pss_mib, shell.total_private_mib, trip.shell_gap_us, trip.shell_p99_us, trip.bare_gap_us, trip.bare_p99_us,
              trip.bare_gap_us > 0 ? trip.shell_gap_us / trip.bare_gap_us : 0.0);
  return 0;
}
