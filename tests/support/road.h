#pragma once
// The whole start-up road on the development stand-ins: a runtime folder assembled once, copies
// of it that a test may break, a data folder of the test's own (XDG_DATA_HOME), and looks at the
// servers a start left running.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "state/app_state.h"
#include "support/child_role.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tillhost::test {

using namespace std::chrono_literals;

// The runtime assembled from devkit/ once per process (an error text when that failed).
const std::filesystem::path& standin_runtime();
const std::optional<std::string>& standin_runtime_error();

// A copy of the stand-in runtime in `dest` (links copied as links) that a test may change.
void copy_runtime(const std::filesystem::path& dest);

// The folders one start works in: the data home (XDG_DATA_HOME for the test's lifetime) and the
// data directory the shell makes in it.
class RoadData {
 public:
  RoadData();
  ~RoadData();  // ends every server left on the data folder or from the runtime copies
  RoadData(const RoadData&) = delete;
  RoadData& operator=(const RoadData&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_root() const { return home_ / "com.brennock.pos"; }
  std::filesystem::path pg_data() const { return data_root() / "postgres" / "data"; }
  std::filesystem::path runtime_json() const { return data_root() / "runtime.json"; }
  // A folder beside the data home for the test's own runtime copies.
  std::filesystem::path scratch() const { return dir_.path() / "scratch"; }

  // Live processes of a PostgreSQL server on this data folder, and of FrankenPHP from `runtime`.
  std::vector<pid_t> postgres_processes() const;
  static std::vector<pid_t> frankenphp_processes(const std::filesystem::path& runtime);

 private:
  TempDir dir_;
  std::filesystem::path home_;
  std::unique_ptr<ScopedEnv> env_;
};

// The phase of the status right now, as its text.
std::string phase_now(state::AppState& state);

// Ends a held child of the supervised processes and empties the record (for test clean-up).
void forget_processes(state::AppState& state);

// Samples the status and the servers every few milliseconds on a thread of its own.
class Watcher {
 public:
  Watcher(state::AppState& state, const RoadData& data, std::filesystem::path runtime)
      : state_(&state), data_(&data), runtime_(std::move(runtime)), thread_([this] { loop(); }) {}
  ~Watcher() { stop(); }
  // Once the status shows "error", waits (briefly) for a sample of that moment first.
  void stop() {
    if (get_runtime_status(*state_).phase == state::RuntimePhase::error) {
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      while (postgres_at_error_ < 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Server processes seen at the first sample that showed "error" (-1 each before that).
  int postgres_at_error() const { return postgres_at_error_; }
  int frankenphp_at_error() const { return frankenphp_at_error_; }
  // Whether any sample saw a FrankenPHP process while no PostgreSQL server ran, after both had
  // been seen running together.
  bool saw_web_without_database() const { return web_without_database_; }

 private:
  void loop() {
    bool both_seen = false;
    while (!done_) {
      const bool error = get_runtime_status(*state_).phase == state::RuntimePhase::error;
      const auto pg = data_->postgres_processes().size();
      const auto web = RoadData::frankenphp_processes(runtime_).size();
      if (pg > 0 && web > 0) both_seen = true;
      if (both_seen && web > 0 && pg == 0) web_without_database_ = true;
      if (error && postgres_at_error_ < 0) {
        postgres_at_error_ = static_cast<int>(pg);
        frankenphp_at_error_ = static_cast<int>(web);
      }
      std::this_thread::sleep_for(3ms);
    }
  }
  state::AppState* state_;
  const RoadData* data_;
  std::filesystem::path runtime_;
  std::atomic<bool> done_{false};
  std::atomic<int> postgres_at_error_{-1};
  std::atomic<int> frankenphp_at_error_{-1};
  std::atomic<bool> web_without_database_{false};
  std::thread thread_;
};

}  // namespace tillhost::test
