// Timed harness: how close ensure_postgres comes to the programs' own limits.
//  - restart: ensure_postgres on a complete, stopped cluster, from the call to its answer, beside
//    `pg_ctl start -w` of the same cluster with the same server options;
//  - first run: ensure_postgres on an empty data folder beside `initdb` (same arguments) followed
//    by `pg_ctl start -w`.
// Stops are not timed. Prints the median of each and the ratios. Must run as an unprivileged
// user (PostgreSQL refuses root). Usage: bench_postgres_start [runs, default 7]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "supervisor/postgres.h"
#include "supervisor/ports.h"
#include "support/pg_runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace tillhost;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void run_quietly(platform::Command command) {
  auto out = command.stdout_(platform::Stdio::null()).stderr_(platform::Stdio::null()).status();
  if (!out || !out->success()) {
    std::fprintf(stderr, "%s failed\n", command.program().c_str());
    std::exit(1);
  }
}

void pg_ctl_start_same_options(const fs::path& data_dir, const fs::path& log) {
  auto port = supervisor::find_free_port(15432, 15599);
  run_quietly(platform::Command(test::pg_server_bindir() / "pg_ctl")
                  .args({"start", "-w", "-D", data_dir.string(), "-l", log.string(), "-o",
                         fmt::format("-p {} -h 127.0.0.1 -c logging_collector=off -k ''", *port)}));
}

void pg_ctl_stop_quietly(const fs::path& data_dir) {
  run_quietly(platform::Command(test::pg_server_bindir() / "pg_ctl")
                  .args({"stop", "-D", data_dir.string(), "-m", "fast", "-w"}));
}

double time_ensure(const test::PgRuntime& rt) {
  const auto start = Clock::now();
  auto server = supervisor::ensure_postgres(rt.paths(), std::string(test::kPgTestPassword));
  const double ms = ms_since(start);
  if (!server) {
    std::fprintf(stderr, "ensure_postgres failed: %s\n", server.error().c_str());
    std::exit(1);
  }
  // pg_ctl's own output is not part of the figure.
  platform::Child& child = server->child;
  pg_ctl_stop_quietly(rt.data_dir());
  supervisor::kill_and_wait(child);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (test::running_as_root()) {
    std::fprintf(stderr, "PostgreSQL refuses to run as root: run this benchmark as an unprivileged user\n");
    return 2;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  std::vector<double> ensure_restart, pg_ctl_restart, ensure_first, initdb_and_start;
  for (int i = 0; i < runs; ++i) {
    // Restart of a complete, stopped cluster, alternating the order of the two measurements.
    {
      test::PgRuntime rt;
      rt.install_prepared_cluster();
      auto baseline = [&] {
        const auto start = Clock::now();
        pg_ctl_start_same_options(rt.data_dir(), rt.root() / "baseline.log");
        pg_ctl_restart.push_back(ms_since(start));
        pg_ctl_stop_quietly(rt.data_dir());
      };
      if (i % 2 == 0) baseline();
      ensure_restart.push_back(time_ensure(rt));
      if (i % 2 == 1) baseline();
    }
    // First run on an empty folder.
    {
      test::PgRuntime rt;
      ensure_first.push_back(time_ensure(rt));
    }
    {
      test::PgRuntime rt;
      const fs::path pwfile = rt.root() / "pwfile";
      test::write_file(pwfile, std::string(test::kPgTestPassword) + "\n");
      const auto start = Clock::now();
      run_quietly(platform::Command(test::pg_server_bindir() / "initdb")
                      .args({"-D", rt.data_dir().string(), "-U", "pos_local", "--pwfile", pwfile.string(),
                             "--auth=scram-sha-256", "--encoding=UTF8", "--no-locale"}));
      pg_ctl_start_same_options(rt.data_dir(), rt.root() / "baseline.log");
      initdb_and_start.push_back(ms_since(start));
      pg_ctl_stop_quietly(rt.data_dir());
    }
  }

  const double er = median(ensure_restart), pr = median(pg_ctl_restart);
  const double ef = median(ensure_first), ip = median(initdb_and_start);
  std::printf("runs: %d (medians)\n", runs);
  std::printf("restart:   ensure_postgres %8.1f ms   pg_ctl start -w          %8.1f ms   ratio %.2f\n", er, pr, er / pr);
  std::printf("first run: ensure_postgres %8.1f ms   initdb + pg_ctl start -w %8.1f ms   ratio %.2f\n", ef, ip, ef / ip);
  return 0;
}
