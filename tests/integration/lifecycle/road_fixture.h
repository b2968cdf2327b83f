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

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/setup.h"
#include "common/log.h"
#include "supervisor/lifecycle.h"
#include "support/hardware_support.h"
#include "support/pg_runtime.h"
#include "support/road.h"
#include "support/temp_dir.h"

namespace tillhost::roadtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The ends of the servers' logs, for the message of a start that failed.
inline std::string log_tails(const test::RoadData& road) {
  std::string out;
  for (const char* name : {"postgres.log", "frankenphp.log"}) {
    const std::string text = test::read_file(road.data_root() / "logs" / name);
    out += fmt::format("--- {}:\n{}\n", name, text.substr(text.size() > 1500 ? text.size() - 1500 : 0));
  }
  return out;
}

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::running_as_root()) GTEST_SKIP() << "PostgreSQL refuses to run as root";
    if (!test::in_test_keyring()) {
      GTEST_SKIP() << "the start-up sequence keeps the database password in the credential store; run under "
                      "the test command (scripts/with-keyring.sh) so that only a throw-away keyring is touched";
    }
    ASSERT_FALSE(test::standin_runtime_error()) << *test::standin_runtime_error();
    log_ = std::make_unique<hwtest::LogCapture>(common::log::kLifecycle);
  }
  void TearDown() override {
    if (state) app::stop_services_at_close(*state, state::AppHandle{test::standin_runtime()});
  }

  void start(const fs::path& runtime) { supervisor::start_local_runtime(state::AppHandle{runtime}, state); }
  void start() { start(test::standin_runtime()); }
  bool phase_is(state::RuntimePhase phase) { return get_runtime_status(*state).phase == phase; }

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
  void clear_phases() { log_ = std::make_unique<hwtest::LogCapture>(common::log::kLifecycle); }

  // A runtime copy of the test's own, to break.
  fs::path runtime_copy() {
    const fs::path dest = data.scratch() / "runtime";
    test::copy_runtime(dest);
    return dest;
  }

  test::RoadData data;
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>();

 private:
  std::unique_ptr<hwtest::LogCapture> log_;
};

// The value of a "NAME=" line of the generated .env.
inline std::string env_value(const fs::path& env_file, const std::string& name) {
  const std::string text = test::read_file(env_file);
  const auto at = text.find("\n" + name + "=");
  if (at == std::string::npos) return "";
  const auto begin = at + name.size() + 2;
  return text.substr(begin, text.find('\n', begin) - begin);
}

inline const std::vector<std::string> kWholeRoad = {"resolving_paths",  "starting_postgres", "migrating",
                                                   "starting_laravel", "waiting_health",    "ready"};

}  // namespace tillhost::roadtest
