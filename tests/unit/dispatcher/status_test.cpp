// The runtime status record: its setters, its invariants and a poisoned lock.
#include <gtest/gtest.h>

#include <stdexcept>

#include "state/app_state.h"

namespace tillhost {
namespace {

void poison_status(state::AppState& state) {
  try {
    auto guard = state.status.lock();
    guard->detail = "half-written";
    throw std::runtime_error("start-up thread failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(RuntimeStatus, PhaseChangesKeepTheLastSuccessfulStart) {
  state::AppState state;
  set_runtime_phase(state.status, state::RuntimePhase::resolving_paths, "");
  EXPECT_FALSE(get_runtime_status(state).laravel_base_url.has_value());
  set_runtime_ready(state.status, "http://127.0.0.1:18081", 15433, 18081);
  EXPECT_TRUE(get_runtime_status(state).local_runtime_healthy);

  // A retry: the old URL and ports stay, health goes.
  set_runtime_phase(state.status, state::RuntimePhase::resolving_paths, "");
  auto retrying = get_runtime_status(state);
  EXPECT_EQ(retrying.laravel_base_url, "http://127.0.0.1:18081");
  EXPECT_EQ(retrying.postgres_port, 15433);
  EXPECT_FALSE(retrying.local_runtime_healthy);

  set_runtime_error(state.status, state::RuntimePhase::error, "Failed to start PostgreSQL: boom");
  auto failed = get_runtime_status(state);
  EXPECT_EQ(failed.phase, state::RuntimePhase::error);
  EXPECT_EQ(failed.detail, "Failed to start PostgreSQL: boom");
  EXPECT_EQ(failed.laravel_port, 18081);
  EXPECT_FALSE(failed.local_runtime_healthy);

  // The next phase clears the detail.
  set_runtime_phase(state.status, state::RuntimePhase::resolving_paths, "");
  EXPECT_EQ(get_runtime_status(state).detail, "");
}

TEST(RuntimeStatus, PoisonedLockAnswersTheDefaultAndSkipsWrites) {
  state::AppState state;
  set_runtime_ready(state.status, "http://127.0.0.1:18080", 15432, 18080);
  poison_status(state);
  EXPECT_EQ(get_runtime_status(state), state::RuntimeStatus{});
  EXPECT_EQ(common::json_text::dump(to_json(get_runtime_status(state))),
            R"({"phase":"idle","detail":"","laravel_base_url":null,"postgres_port":null,"laravel_port":null,)"
            R"("local_runtime_healthy":false})");
  set_runtime_phase(state.status, state::RuntimePhase::migrating, "");
  set_runtime_error(state.status, state::RuntimePhase::error, "x");
  set_runtime_ready(state.status, "http://127.0.0.1:1", 1, 1);
  auto guard = state.status.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(guard->phase, state::RuntimePhase::ready);  // untouched by the skipped writes
  EXPECT_EQ(guard->detail, "half-written");
}

TEST(RuntimeStatus, PhaseTexts) {
  const std::pair<state::RuntimePhase, const char*> phases[] = {
      {state::RuntimePhase::idle, "idle"},
      {state::RuntimePhase::resolving_paths, "resolving_paths"},
      {state::RuntimePhase::starting_postgres, "starting_postgres"},
      {state::RuntimePhase::migrating, "migrating"},
      {state::RuntimePhase::starting_laravel, "starting_laravel"},
      {state::RuntimePhase::waiting_health, "waiting_health"},
      {state::RuntimePhase::ready, "ready"},
      {state::RuntimePhase::error, "error"},
  };
  for (std::size_t i = 0; i < std::size(phases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(phases[i].first), i);
    EXPECT_EQ(phase_text(phases[i].first), phases[i].second);
  }
}

}  // namespace
}  // namespace tillhost
