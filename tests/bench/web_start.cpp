// From start_frankenphp to the health wait's success, beside the FrankenPHP stand-in's own time
// from its start to its first ready answer, on a runtime folder from the devkit script and a
// real PostgreSQL cluster. PostgreSQL refuses root: run as an unprivileged user.
//
//   build/bench_web_start --benchmark_min_time=1
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>

#include "supervisor/php_config.h"
#include "supervisor/ports.h"
#include "supervisor/postgres.h"
#include "supervisor/web_server.h"
#include "support/pg_runtime.h"
#include "support/web_support.h"

namespace {
using namespace tillhost;
namespace fs = std::filesystem;

constexpr const char* kPassword = "bench-password-0123456789abcdef";

// State built once in main before any benchmark runs and read by both benchmarks: the temporary
// folder, the runtime paths inside it, and the PostgreSQL server whose port and password the web
// server is given.
struct Setup {
  test::TempDir dir;
  supervisor::RuntimePaths paths;
  std::optional<supervisor::PostgresServer> pg;
};
// Global because benchmark functions receive only their state; main resets it after stopping the
// server.
std::unique_ptr<Setup> setup;

// Identity source for start_frankenphp that succeeds with no credential.
common::Result<std::optional<supervisor::DeviceCredential>> no_identity() {
  return std::optional<supervisor::DeviceCredential>();
}

void BM_StartFrankenphpToHealthy(benchmark::State& state) {
  for (auto _ : state) {
    auto server = supervisor::start_frankenphp(setup->paths, setup->pg->port, kPassword, "https://central.example.test",
                                               no_identity);
    if (!server) {
      state.SkipWithError(server.error().c_str());
      return;
    }
    // The timed span runs from the call to start_frankenphp to the end of the health wait.
    auto healthy = supervisor::wait_for_health(server->base_url);
    // Stopping the server and waiting for its port to close stay outside the figure; the port wait
    // means the old server is no longer listening when the next pass starts.
    state.PauseTiming();
    supervisor::kill_and_wait(server->child);
    test::wait_port_closed(server->port);
    state.ResumeTiming();
    // Checked only after the cleanup, so the child is stopped even when the health wait failed.
    if (!healthy) {
      state.SkipWithError(healthy.error().c_str());
      return;
    }
  }
}
// Real time is used because the work happens in child processes while this thread only waits; the
// run has eight fixed iterations.
BENCHMARK(BM_StartFrankenphpToHealthy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// The stand-in started directly, asked every 2 ms until its first ready answer.
void BM_StandinFirstReadyAnswer(benchmark::State& state) {
  for (auto _ : state) {
    auto port = supervisor::find_free_port(supervisor::kWebPortLowest, supervisor::kWebPortHighest);
    platform::Command command(setup->paths.frankenphp_exe);
    if (!port || !supervisor::configure_php_command(command, setup->paths)) {
      state.SkipWithError("cannot prepare the stand-in");
      return;
    }
    command.args({"php-server", "--listen", "127.0.0.1:" + std::to_string(*port), "-r",
                  (setup->paths.laravel_root / "public").string()})
        .current_dir(setup->paths.laravel_root)
        .stdout_(platform::Stdio::null())
        .stderr_(platform::Stdio::null());
    // The database environment for the cluster's port and the password is added to the child's
    // environment.
    for (const auto& [name, value] : supervisor::php_db_env(setup->pg->port, kPassword)) command.env(name, value);
    auto child = command.spawn();
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    // Anything but a status line that starts with HTTP/1.1 200, including no answer at all, counts
    // as not yet ready.
    auto answered_ok = [&] { return test::health_status_line(*port).value_or("").starts_with("HTTP/1.1 200"); };
    while (!answered_ok()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.PauseTiming();
    supervisor::kill_and_wait(*child);
    test::wait_port_closed(*port);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StandinFirstReadyAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  if (test::running_as_root()) {
    std::fprintf(stderr, "bench_web_start: PostgreSQL refuses root; run it as an unprivileged user\n");
    return 1;
  }
  // The steps run in a set order: the runtime folder, then the paths into it, then the cluster,
  // then the env file and migrations, and only then the benchmarks, which need all of them.
  setup = std::make_unique<Setup>();
  if (auto error = test::assemble_devkit_runtime(setup->dir.path() / "runtime")) {
    std::fprintf(stderr, "bench_web_start: %s\n", error->c_str());
    return 1;
  }
  setup->paths = test::web_paths(setup->dir.path() / "data", setup->dir.path() / "runtime");
  auto pg = supervisor::ensure_postgres(setup->paths, kPassword);
  if (!pg) {
    std::fprintf(stderr, "bench_web_start: %s\n", pg.error().c_str());
    return 1;
  }
  setup->pg = std::move(*pg);
  int rc = 0;
  if (!supervisor::write_env_file(setup->paths, setup->pg->port, kPassword, 18080, "https://central.example.test") ||
      !supervisor::run_migrations(setup->paths, setup->pg->port, kPassword)) {
    std::fprintf(stderr, "bench_web_start: cannot prepare the database\n");
    rc = 1;
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  // Reached after success and after a failed preparation alike, so the server is stopped before
  // setup.reset() releases the temporary folder it runs from.
  supervisor::pg_ctl_stop(setup->pg->child, setup->paths);
  setup.reset();
  return rc;
}
