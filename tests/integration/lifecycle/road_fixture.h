#pragma once
// A start-up sequence on the real programs: the stand-in runtime, a data folder of the test's
// own, the phases the sequence published (from its log), and what was running at the moment the
// status first showed "error".

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/setup.h"
#include "common/log.h"
#include "supervisor/lifecycle.h"
#include "support/hardware_support.h"
#include "support/pg_runtime.h"
#include "support/road.h"

namespace tillhost::roadtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool test_keyring() {
  const char* marker = std::getenv("TILLHOST_TEST_KEYRING");
  return marker != nullptr && std::string(marker) == "1";
}

// Samples the status and the servers every few milliseconds on a thread of its own.
class Watcher {
 public:
  Watcher(AppState& state, const test::RoadData& data, fs::path runtime)
      : state_(&state), data_(&data), runtime_(std::move(runtime)), thread_([this] { loop(); }) {}
  ~Watcher() { stop(); }
  // Once the status shows "error", waits (briefly) for a sample of that moment first.
  void stop() {
    if (get_runtime_status(*state_).phase == RuntimePhase::error) {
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
      const bool error = get_runtime_status(*state_).phase == RuntimePhase::error;
      const auto pg = data_->postgres_processes().size();
      const auto web = test::RoadData::frankenphp_processes(runtime_).size();
      if (pg > 0 && web > 0) both_seen = true;
      if (both_seen && web > 0 && pg == 0) web_without_database_ = true;
      if (error && postgres_at_error_ < 0) {
        postgres_at_error_ = static_cast<int>(pg);
        frankenphp_at_error_ = static_cast<int>(web);
      }
      std::this_thread::sleep_for(3ms);
    }
  }
  AppState* state_;
  const test::RoadData* data_;
  fs::path runtime_;
  std::atomic<bool> done_{false};
  std::atomic<int> postgres_at_error_{-1};
  std::atomic<int> frankenphp_at_error_{-1};
  std::atomic<bool> web_without_database_{false};
  std::thread thread_;
};

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::running_as_root()) GTEST_SKIP() << "PostgreSQL refuses to run as root";
    if (!test_keyring()) {
      GTEST_SKIP() << "the start-up sequence keeps the database password in the credential store; run under "
                      "the test command (scripts/with-keyring.sh) so that only a throw-away keyring is touched";
    }
    ASSERT_FALSE(test::standin_runtime_error()) << *test::standin_runtime_error();
    log_ = std::make_unique<hwtest::LogCapture>(log::kLifecycle);
  }
  void TearDown() override {
    if (state) app::stop_services_at_close(*state, AppHandle{test::standin_runtime()});
  }

  void start(const fs::path& runtime) { supervisor::start_local_runtime(AppHandle{runtime}, state); }
  void start() { start(test::standin_runtime()); }
  bool phase_is(RuntimePhase phase) { return get_runtime_status(*state).phase == phase; }

  // The phases the sequence published since the capture began (or was last cleared).
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    const std::string prefix = "runtime.phase phase=";
    for (const auto& line : log_->lines()) {
      if (line.rfind(prefix, 0) != 0) continue;
      auto phase = line.substr(prefix.size());
      out.push_back(phase.substr(0, phase.find(' ')));
    }
    return out;
  }
  void clear_phases() { log_ = std::make_unique<hwtest::LogCapture>(log::kLifecycle); }

  // A runtime copy of the test's own, to break.
  fs::path runtime_copy() {
    const fs::path dest = data.scratch() / "runtime";
    test::copy_runtime(dest);
    return dest;
  }

  test::RoadData data;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

 private:
  std::unique_ptr<hwtest::LogCapture> log_;
};

inline const std::vector<std::string> kWholeRoad = {"resolving_paths",  "starting_postgres", "migrating",
                                                   "starting_laravel", "waiting_health",    "ready"};

}  // namespace tillhost::roadtest
