/*
 * Assembles the runtime once per process into a temporary folder kept until the process exits, so
 * every caller and every copy_runtime share one assembly and its error text. RoadData gives each
 * test its own data home, exported as XDG_DATA_HOME, and on destruction ends what a start left
 * behind. Servers are found by text in their command lines.
 */
#include "support/road.h"

#include <signal.h>

#include <thread>

#include "support/pg_runtime.h"
#include "support/web_support.h"
#include "supervisor/ports.h"

namespace tillhost::test {
namespace fs = std::filesystem;

namespace {

struct Assembled {
  TempDir dir{"tillhost-road-runtime-"};
  std::optional<std::string> error;
  Assembled() { error = assemble_devkit_runtime(dir.path() / "runtime"); }
};

// A function-local static, so the assembly runs on the first call only and its folder outlives
// every test.
Assembled& assembled() {
  static Assembled a;
  return a;
}

}  // namespace

const fs::path& standin_runtime() {
  static const fs::path path = assembled().dir.path() / "runtime";
  return path;
}

const std::optional<std::string>& standin_runtime_error() { return assembled().error; }

void copy_runtime(const fs::path& dest) {
  fs::create_directories(dest);
  // copy_symlinks keeps links as links rather than copying what they point to.
  fs::copy(standin_runtime(), dest, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

RoadData::RoadData() : home_(dir_.path() / "home") {
  fs::create_directories(home_);
  fs::create_directories(scratch());
  env_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", home_.string());
}

RoadData::~RoadData() {
  stop_any_server(pg_data());
  // Up to 50 rounds of 20 ms: a kill may leave children started meanwhile, so each round looks
  // again.
  for (int round = 0; round < 50; ++round) {
    auto left = frankenphp_processes(standin_runtime());
    // The trailing "/" matches only paths inside scratch, not a sibling whose name merely begins
    // the same.
    for (pid_t pid : processes_mentioning(scratch().string() + "/")) left.push_back(pid);
    if (left.empty()) break;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<pid_t> RoadData::postgres_processes() const {
  // The server's command line names its data folder (-D); nothing else does.
  return processes_mentioning("-D " + pg_data().string());
}

std::vector<pid_t> RoadData::frankenphp_processes(const fs::path& runtime) {
  return processes_mentioning((runtime / "bin").string() + "/");
}

std::string phase_now(state::AppState& state) { return std::string(phase_text(get_runtime_status(state).phase)); }

// Kills both children while the lock is held, then resets the record so nothing still names the
// dead processes.
void forget_processes(state::AppState& state) {
  auto processes = state.processes.lock();
  if (processes->frankenphp) supervisor::kill_and_wait(*processes->frankenphp);
  if (processes->postgres) supervisor::kill_and_wait(*processes->postgres);
  *processes = state::ServiceProcesses{};
}

}  // namespace tillhost::test
