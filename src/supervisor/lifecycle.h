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
// held or poisoned start lock ends it at once with nothing changed.
void start_local_runtime(state::AppHandle app, std::shared_ptr<state::AppState> state);

// Runs start_local_runtime on a new detached thread. A thread that cannot be created ends the
// process with "failed to spawn thread".
void spawn_local_runtime(const state::AppHandle& app, std::shared_ptr<state::AppState> state);

// Stops the supervised servers under the processes lock: FrankenPHP is killed and waited for,
// then PostgreSQL is stopped with pg_ctl when the paths are known, else its child is killed. A
// poisoned lock stops nothing. The other members of the supervised processes stay as they are.
void stop_local_services(state::AppState& state, const std::optional<RuntimePaths>& paths);

// The compact runtime.json record: the four keys in byte order.
std::string runtime_json_text(const std::string& laravel_base_url, std::uint16_t laravel_port,
                              std::uint16_t postgres_port, std::chrono::system_clock::time_point started_at);

}  // namespace tillhost::supervisor
