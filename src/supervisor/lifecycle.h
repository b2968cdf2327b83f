#pragma once
// The start-up sequence of the local services and their stop.
//
// start_local_runtime brings the services up one step after another on the calling thread and
// reports only through the runtime status: it stops what an earlier successful start left
// running, prepares the data directory, starts the PostgreSQL cluster, configures and migrates
// the web back end, starts FrankenPHP, waits until the application reports healthy, writes
// runtime.json and keeps both children in the supervised processes. At most one sequence runs at
// a time; a sequence that finds another one running changes nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "state/app_handle.h"
#include "state/app_state.h"
#include "supervisor/paths.h"

namespace tillhost::supervisor {

// The provisional web port written into .env before the migration; the final one is chosen when
// FrankenPHP starts.
inline constexpr std::uint16_t kProvisionalWebPort = 18080;

// Runs the whole sequence on the calling thread. Holds the start lock from beginning to end; a
// held or poisoned start lock ends it at once with nothing changed. An exception that escapes a
// step ends the sequence as a failing step does: the servers it started are stopped and the
// status shows "error" with a text that names the failure.
void start_local_runtime(state::AppHandle app, std::shared_ptr<state::AppState> state);

// Runs start_local_runtime on a new detached thread. A thread that cannot be created ends the
// process with "failed to spawn thread".
void spawn_local_runtime(const state::AppHandle& app, std::shared_ptr<state::AppState> state);

// Waits until every sequence that spawn_local_runtime started in this process has ended, those
// that found another one running included. tillhost-invoke waits here when its input ends, so that
// what a start brings up is stopped after it; the window's close never waits.
void wait_for_start_sequences();

// Stops the supervised servers under the processes lock: FrankenPHP is killed and waited for,
// then PostgreSQL is stopped with pg_ctl when the paths are known, else its child is killed. A
// poisoned lock stops nothing. The other members of the supervised processes stay as they are.
void stop_local_services(state::AppState& state, const std::optional<RuntimePaths>& paths);

namespace test_hooks {
// Called on the start-up thread with each phase, once it is published and before its step runs.
// Tests make a step fail through it in ways no input of the real steps can, an exception that
// escapes the step among them. Nothing is set in the shell.
using PhaseHook = std::function<void(state::RuntimePhase)>;
void set_phase_hook(PhaseHook hook);
}  // namespace test_hooks

// The compact runtime.json record: the four keys in byte order.
std::string runtime_json_text(const std::string& laravel_base_url, std::uint16_t laravel_port,
                              std::uint16_t postgres_port, std::chrono::system_clock::time_point started_at);

}  // namespace tillhost::supervisor
