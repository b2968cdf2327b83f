#include "supervisor/lifecycle.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "common/time.h"
#include "supervisor/commands.h"
#include "supervisor/device_settings.h"
#include "platform/private_fs.h"
#include "supervisor/php_config.h"
#include "supervisor/ports.h"
#include "supervisor/postgres.h"
#include "supervisor/web_server.h"

namespace tillhost::supervisor {
namespace {

// One step's phase, published before the step runs.
void enter(state::AppState& state, state::RuntimePhase phase) {
  common::log::get(common::log::kLifecycle).info("runtime.phase phase={}", phase_text(phase));
  set_runtime_phase(state.status, phase, "");
}

void publish_error(state::AppState& state, std::string message) {
  common::log::get(common::log::kLifecycle).warn("runtime.phase phase=error");
  set_runtime_error(state.status, state::RuntimePhase::error, std::move(message));
}

// Steps 2 to 19, with the start lock held by the caller.
void run_sequence(const state::AppHandle& app, state::AppState& state) {
  enter(state, state::RuntimePhase::resolving_paths);
  auto binaries = find_runtime_binaries(app);
  if (!binaries) return publish_error(state, std::move(binaries.error()));
  auto resolved = resolve_runtime_paths(std::move(*binaries));
  if (!resolved) return publish_error(state, std::move(resolved.error()));
  const RuntimePaths paths = std::move(*resolved);

  stop_local_services(state, paths);

  auto password = get_or_create_pg_password();
  if (!password) return publish_error(state, std::move(password.error()));
  auto central_url = read_central_url();
  if (!central_url) return publish_error(state, std::move(central_url.error()));

  enter(state, state::RuntimePhase::starting_postgres);
  auto postgres = ensure_postgres(paths, *password);
  if (!postgres) return publish_error(state, std::move(postgres.error()));

  // From here on, a failure stops the PostgreSQL server before the error is published.
  auto stop_postgres_and_fail = [&](std::string message) {
    pg_ctl_stop(postgres->child, paths);
    publish_error(state, std::move(message));
  };

  enter(state, state::RuntimePhase::migrating);
  if (auto env = write_env_file(paths, postgres->port, *password, kProvisionalWebPort, *central_url); !env) {
    return stop_postgres_and_fail(std::move(env.error()));
  }
  if (auto migrated = run_migrations(paths, postgres->port, *password); !migrated) {
    return stop_postgres_and_fail(std::move(migrated.error()));
  }

  enter(state, state::RuntimePhase::starting_laravel);
  auto web = start_frankenphp(paths, postgres->port, *password, *central_url);
  if (!web) return stop_postgres_and_fail(std::move(web.error()));

  enter(state, state::RuntimePhase::waiting_health);
  if (auto healthy = wait_for_health(web->base_url); !healthy) {
    kill_and_wait(web->child);
    return stop_postgres_and_fail(std::move(healthy.error()));
  }

  // Nothing reads the record back; a start goes on without it.
  const std::string record =
      runtime_json_text(web->base_url, web->port, postgres->port, std::chrono::system_clock::now());
  (void)platform::write_file_whole(paths.runtime_json, record, platform::kOwnerOnly);

  {
    auto processes = state.processes.lock();
    if (!processes.poisoned()) {
      // Handles held before are let go without signalling: their processes were stopped at the
      // beginning of this sequence, and a handle left by a failed stop must not hit a reused id.
      processes->postgres = std::move(postgres->child);
      processes->frankenphp = std::move(web->child);
      processes->postgres_data_dir = paths.postgres_data_dir;
      processes->laravel_root = paths.laravel_root;
      processes->db_password = *password;
      processes->postgres_port = postgres->port;
      processes->laravel_port = web->port;
    }
    // On a poisoned lock both new handles are released here and the servers run untracked.
  }

  common::log::get(common::log::kLifecycle).info("runtime.phase phase=ready laravel_port={} postgres_port={}", web->port, postgres->port);
  set_runtime_ready(state.status, web->base_url, postgres->port, web->port);
}

}  // namespace

void start_local_runtime(state::AppHandle app, std::shared_ptr<state::AppState> state) {
  if (!state) return;
  auto held = state->start_lock.try_lock();
  if (!held) return;  // another sequence runs
  if (held->poisoned()) return;
  // An exception leaving a step unwinds through the guards it holds and poisons them (the start
  // lock among them); it ends this thread and never the process.
  try {
    run_sequence(app, *state);
  } catch (const std::exception& e) {
    common::log::get(common::log::kLifecycle).error("runtime.sequence_failed reason={}", e.what());
  } catch (...) {
    common::log::get(common::log::kLifecycle).error("runtime.sequence_failed reason=unknown");
  }
}

void spawn_local_runtime(const state::AppHandle& app, std::shared_ptr<state::AppState> state) {
  try {
    std::thread(start_local_runtime, app, std::move(state)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::_Exit(101);
  }
}

void stop_local_services(state::AppState& state, const std::optional<RuntimePaths>& paths) {
  auto processes = state.processes.lock();
  if (processes.poisoned()) return;
  if (processes->frankenphp) {
    kill_and_wait(*processes->frankenphp);
    processes->frankenphp.reset();
  }
  if (processes->postgres) {
    if (paths) {
      pg_ctl_stop(*processes->postgres, *paths);
    } else {
      kill_and_wait(*processes->postgres);
    }
    processes->postgres.reset();
  }
}

std::string runtime_json_text(const std::string& laravel_base_url, std::uint16_t laravel_port,
                              std::uint16_t postgres_port, std::chrono::system_clock::time_point started_at) {
  // Json keeps its keys in byte order, which is the order the record is written in.
  common::Json record = common::Json::object();
  record["laravel_base_url"] = laravel_base_url;
  record["laravel_port"] = laravel_port;
  record["postgres_port"] = postgres_port;
  record["started_at"] = common::rfc3339_utc(started_at);
  return common::json_text::dump(record);
}

namespace commands {

common::Answer retry_runtime(const state::AppHandle& app, std::shared_ptr<state::AppState> state) {
  spawn_local_runtime(app, std::move(state));
  return common::OrderedJson(nullptr);
}

}  // namespace commands
}  // namespace tillhost::supervisor
