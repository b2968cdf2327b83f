// Time to ready: the shell executable started beside the stand-in runtime, from its start to the
// status "ready" and to the application page's load, for a first start (initdb, working copy,
// migration) and for warm starts (cluster and working copy present), beside the limit measured on
// the same machine in the same run: the children's own readiness (pg_ctl start -w alone, the web
// stand-in's first answer; for a first start initdb as well) plus the fixed waits of the sequence
// (250 ms before the first PostgreSQL probe, 400 ms before the first health try).
//
// Needs a display, a session bus with the test keyring and an unprivileged user, as the test
// command gives:
//   xvfb-run -a dbus-run-session -- bash scripts/with-keyring.sh build/bench_startup_to_ready [RUNS]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "supervisor/paths.h"
#include "supervisor/php_config.h"
#include "supervisor/ports.h"
#include "supervisor/web_server.h"
#include "support/pg_runtime.h"
#include "support/road.h"
#include "support/shell_process.h"
#include "support/web_support.h"

namespace {
using namespace tillhost;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double kFixedWaitsMs = 250 + 400;

struct StartFigures {
  double ready_ms = 0;
  double page_ms = 0;
};

std::optional<StartFigures> one_start(test::RoadData& data, int run) {
  const auto folder = data.scratch() / ("shell-" + std::to_string(run));
  auto shell = test::ShellProcess::start(folder, test::standin_runtime(), {{"XDG_DATA_HOME", data.home().string()}});
  if (!shell) {
    std::fprintf(stderr, "cannot start the shell: %s\n", shell.error().c_str());
    return std::nullopt;
  }
  auto ready = (*shell)->wait_for_log("runtime.phase phase=ready", 120s);
  auto page = (*shell)->wait_for_log("window main loaded http://127.0.0.1:", 30s);
  if (!ready || !page) {
    std::fprintf(stderr, "the shell did not reach ready:\n%s\n", (*shell)->log_text().c_str());
    return std::nullopt;
  }
  StartFigures figures{static_cast<double>(*ready - (*shell)->spawned_at_us()) / 1e3,
                       static_cast<double>(*page - (*shell)->spawned_at_us()) / 1e3};
  if (!(*shell)->request_close() || !(*shell)->wait_exit(60s)) std::fprintf(stderr, "the shell did not close\n");
  return figures;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// pg_ctl start -w alone on the (stopped) cluster of the data folder.
double pg_ctl_start_ms(const test::RoadData& data) {
  const auto port = supervisor::find_free_port(15432, 15599);
  const auto started = std::chrono::steady_clock::now();
  test::pg_ctl_start(data.pg_data(), *port, data.scratch() / "pg_ctl.log");
  const double ms = elapsed_ms(started);
  test::stop_any_server(data.pg_data());
  return ms;
}

// The web stand-in from its start to its first answer, as the shell starts it.
double web_first_answer_ms(const supervisor::RuntimePaths& paths) {
  const auto port = supervisor::find_free_port(supervisor::kWebPortLowest, supervisor::kWebPortHighest);
  platform::Command command(paths.frankenphp_exe);
  if (!port || !supervisor::configure_php_command(command, paths)) return -1;
  command.args({"php-server", "--listen", "127.0.0.1:" + std::to_string(*port), "-r", (paths.laravel_root / "public").string()})
      .current_dir(paths.laravel_root)
      .stdout_(platform::Stdio::null())
      .stderr_(platform::Stdio::null());
  const auto started = std::chrono::steady_clock::now();
  auto child = command.spawn();
  if (!child) return -1;
  while (!test::health_status_line(*port)) std::this_thread::sleep_for(1ms);  // any answer
  const double ms = elapsed_ms(started);
  supervisor::kill_and_wait(*child);
  std::this_thread::sleep_for(200ms);  // its workers follow the master
  return ms;
}

double initdb_ms(const test::RoadData& data) {
  const fs::path dir = data.scratch() / "initdb-alone";
  test::write_file(data.scratch() / "pwfile", "bench-password\n");
  const auto started = std::chrono::steady_clock::now();
  platform::Command initdb(test::pg_server_bindir() / "initdb");
  initdb.args({"-D", dir.string(), "-U", "pos_local", "--pwfile", (data.scratch() / "pwfile").string(), "-A",
               "scram-sha-256", "-E", "UTF8"});
  auto out = initdb.output();
  const double ms = elapsed_ms(started);
  return out && out->status.success() ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (test::running_as_root()) {
    std::fprintf(stderr, "bench_startup_to_ready: PostgreSQL refuses root; run it as an unprivileged user\n");
    return 1;
  }
  if (!test::in_test_keyring()) {
    std::fprintf(stderr, "bench_startup_to_ready: run it under scripts/with-keyring.sh (a throw-away keyring)\n");
    return 1;
  }
  if (test::standin_runtime_error()) {
    std::fprintf(stderr, "bench_startup_to_ready: %s\n", test::standin_runtime_error()->c_str());
    return 1;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  test::RoadData data;

  auto first = one_start(data, 0);
  if (!first) return 1;
  std::vector<double> ready, page;
  for (int run = 1; run <= runs; ++run) {
    auto warm = one_start(data, run);
    if (!warm) return 1;
    ready.push_back(warm->ready_ms);
    page.push_back(warm->page_ms);
  }

  auto paths = supervisor::resolve_runtime_paths(test::standin_runtime());
  if (!paths) {
    std::fprintf(stderr, "bench_startup_to_ready: %s\n", paths.error().c_str());
    return 1;
  }
  std::vector<double> pg, web, init;
  for (int run = 0; run < runs; ++run) {
    pg.push_back(pg_ctl_start_ms(data));
    web.push_back(web_first_answer_ms(*paths));
    init.push_back(initdb_ms(data));
    fs::remove_all(data.scratch() / "initdb-alone");
  }
  const double warm_limit = median(pg) + median(web) + kFixedWaitsMs;
  const double first_limit = median(init) + warm_limit;

  std::printf("time to ready (shell executable, from its start; %d warm runs, medians)\n", runs);
  std::printf("  first start: ready %.0f ms, application page loaded %.0f ms; limit %.0f ms (initdb %.0f + "
              "pg_ctl start %.0f + web first answer %.0f + fixed waits %.0f); ready / limit %.2f\n",
              first->ready_ms, first->page_ms, first_limit, median(init), median(pg), median(web), kFixedWaitsMs,
              first->ready_ms / first_limit);
  std::printf("  warm start:  ready %.0f ms, application page loaded %.0f ms; limit %.0f ms (pg_ctl start %.0f + "
              "web first answer %.0f + fixed waits %.0f); ready / limit %.2f\n",
              median(ready), median(page), warm_limit, median(pg), median(web), kFixedWaitsMs, median(ready) / warm_limit);
  return 0;
}
