#include "supervisor/lifecycle.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/json.h"
#include "common/log.h"
#include "common/time.h"
#include "supervisor/commands.h"
#include "supervisor/data_root_lock.h"
#include "supervisor/device_settings.h"
#include "platform/private_fs.h"
#include "supervisor/php_config.h"
#include "supervisor/ports.h"
#include "supervisor/postgres.h"
#include "supervisor/web_server.h"

namespace tillhost::supervisor {

namespace test_hooks {
namespace {
std::mutex g_phase_hook_mutex;
PhaseHook g_phase_hook;
}  // namespace

void set_phase_hook(PhaseHook hook) {
  std::lock_guard lock(g_phase_hook_mutex);
  g_phase_hook = std::move(hook);
}
}  // namespace test_hooks

namespace {

// The start-up sequences that spawn_local_runtime started and that have not ended yet, the
// threads that are only about to try the start lock among them.
class SequencesInFlight {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    ended_.notify_all();
  }
  void wait_until_none() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int count_ = 0;
};

SequencesInFlight& in_flight() {
  // Never destroyed: a detached sequence may still end while static objects are torn down.
  static auto* sequences = new SequencesInFlight();
  return *sequences;
}

// What a running sequence has brought up and not yet handed to the supervised processes, so that
// whatever way it fails, it can stop what it started before it says so.
struct Started {
  state::RuntimePhase phase = state::RuntimePhase::idle;
  std::optional<RuntimePaths> paths;
  std::optional<PostgresServer> postgres;
  std::optional<FrankenphpServer> web;
};

// One step's phase, published before the step runs.
void enter(state::AppState& state, Started& started, state::RuntimePhase phase) {
  started.phase = phase;
  common::log::get(common::log::kLifecycle).info("runtime.phase phase={}", phase_text(phase));
  set_runtime_phase(state.status, phase, "");
  test_hooks::PhaseHook hook;
  {
    std::lock_guard lock(test_hooks::g_phase_hook_mutex);
    hook = test_hooks::g_phase_hook;
  }
  if (hook) hook(phase);
}

// FrankenPHP first, then PostgreSQL, so that the web server never runs without its database.
void stop_started(Started& started) {
  if (started.web) {
    kill_and_wait(started.web->child);
    started.web.reset();
  }
  if (started.postgres) {
    if (started.paths) {
      pg_ctl_stop(started.postgres->child, *started.paths);
    } else {
      kill_and_wait(started.postgres->child);
    }
    started.postgres.reset();
  }
}

void publish_error(state::AppState& state, std::string message) {
  common::log::get(common::log::kLifecycle).warn("runtime.phase phase=error");
  set_runtime_error(state.status, state::RuntimePhase::error, std::move(message));
}

// A failing step: what the sequence started is stopped, then the error is published.
void fail(state::AppState& state, Started& started, std::string message) {
  stop_started(started);
  publish_error(state, std::move(message));
}

// Steps 2 to 19, with the start lock held by the caller.
void run_sequence(const state::AppHandle& app, state::AppState& state, Started& started) {
  enter(state, started, state::RuntimePhase::resolving_paths);
  // A Retry after the data root was retargeted (a link changed, a disk mounted under its path):
  // what an earlier start runs is on the folder it led to before, whose lock is still held. It is
  // stopped now, while that lock keeps other shells off that folder; taking the lock of the folder
  // the path leads to now lets the earlier one go.
  if (!holds_data_root_lock(state)) stop_local_services(state, std::nullopt);
  // Before anything of the data folder is looked at: a second shell on it must not migrate,
  // initialise, stop or start anything while the first one runs.
  if (auto held = hold_data_root_lock(state); !held) return fail(state, started, std::move(held.error()));
  auto binaries = find_runtime_binaries(app);
  if (!binaries) return fail(state, started, std::move(binaries.error()));
  auto resolved = resolve_runtime_paths(std::move(*binaries));
  if (!resolved) return fail(state, started, std::move(resolved.error()));
  // Once more now that the paths are resolved, which takes long (a migration, a refresh of the
  // working copy): the servers run on whatever folder the data root leads to now, and a link
  // retargeted meanwhile (or a disk mounted under its path) leads to a folder whose lock this start
  // has not taken. That lock is taken now, or the start ends with the another-window text.
  if (auto held = hold_data_root_lock(state); !held) return fail(state, started, std::move(held.error()));
  const RuntimePaths& paths = started.paths.emplace(std::move(*resolved));

  stop_local_services(state, paths);

  auto password = get_or_create_pg_password();
  if (!password) return fail(state, started, std::move(password.error()));
  auto central_url = read_central_url();
  if (!central_url) return fail(state, started, std::move(central_url.error()));
  if (auto identity = copy_legacy_device_identity(); !identity) return fail(state, started, std::move(identity.error()));

  // A failure of this step stops nothing: a server that it started and that did not become ready
  // is left running, and the next start reuses it.
  enter(state, started, state::RuntimePhase::starting_postgres);
  auto postgres = ensure_postgres(paths, *password);
  if (!postgres) return fail(state, started, std::move(postgres.error()));
  const PostgresServer& database = started.postgres.emplace(std::move(*postgres));

  enter(state, started, state::RuntimePhase::migrating);
  if (auto env = write_env_file(paths, database.port, *password, kProvisionalWebPort, *central_url); !env) {
    return fail(state, started, std::move(env.error()));
  }
  if (auto migrated = run_migrations(paths, database.port, *password); !migrated) {
    return fail(state, started, std::move(migrated.error()));
  }

  enter(state, started, state::RuntimePhase::starting_laravel);
  auto web = start_frankenphp(paths, database.port, *password, *central_url);
  if (!web) return fail(state, started, std::move(web.error()));
  const FrankenphpServer& server = started.web.emplace(std::move(*web));

  enter(state, started, state::RuntimePhase::waiting_health);
  if (auto healthy = wait_for_health(server.base_url, started.web->child, paths.logs_dir / "frankenphp.log"); !healthy) {
    return fail(state, started, std::move(healthy.error()));
  }

  // Nothing reads the record back; a start goes on without it.
  const std::string record =
      runtime_json_text(server.base_url, server.port, database.port, std::chrono::system_clock::now());
  (void)platform::write_file_whole(paths.runtime_json, record, platform::kOwnerOnly);

  const std::string base_url = server.base_url;
  const std::uint16_t postgres_port = database.port;
  const std::uint16_t laravel_port = server.port;
  {
    auto processes = state.processes.lock();
    if (!processes.poisoned()) {
      processes->postgres_data_dir = paths.postgres_data_dir;
      processes->laravel_root = paths.laravel_root;
      processes->db_password = *password;
      processes->postgres_port = postgres_port;
      processes->laravel_port = laravel_port;
      // Last, and without a step that can fail between them and the resets below, so that the
      // children are never both the sequence's and the supervised processes'. Handles held before
      // are let go without signalling: their processes were stopped at the beginning of this
      // sequence, and a handle left by a failed stop must not hit a reused id.
      processes->postgres = std::move(started.postgres->child);
      processes->frankenphp = std::move(started.web->child);
    }
    // The servers are the supervised processes' now. On a poisoned lock they run untracked, and
    // their handles go to a reaper, so that an ended server leaves no zombie that a later lock
    // file could be taken for.
    if (processes.poisoned()) {
      platform::reap_when_ended(std::move(started.postgres->child));
      platform::reap_when_ended(std::move(started.web->child));
    }
    started.postgres.reset();
    started.web.reset();
  }

  common::log::get(common::log::kLifecycle)
      .info("runtime.phase phase=ready laravel_port={} postgres_port={}", laravel_port, postgres_port);
  set_runtime_ready(state.status, base_url, postgres_port, laravel_port);
}

// An exception that escaped a step: the servers the sequence started are stopped and the status
// says what failed, so that the page shows the error and offers its retry.
void fail_unexpectedly(state::AppState& state, Started& started, std::string_view reason) {
  common::log::get(common::log::kLifecycle)
      .error("runtime.sequence_failed phase={} reason={}", phase_text(started.phase), reason);
  std::string message = fmt::format("Unexpected failure while {}: {}. Press Retry; if it happens again, contact support.",
                                    phase_text(started.phase), reason);
  try {
    stop_started(started);
  } catch (const std::exception& e) {
    common::log::get(common::log::kLifecycle).error("runtime.clean_up_failed reason={}", e.what());
  } catch (...) {
    common::log::get(common::log::kLifecycle).error("runtime.clean_up_failed reason=unknown");
  }
  publish_error(state, std::move(message));
}

}  // namespace

void start_local_runtime(state::AppHandle app, std::shared_ptr<state::AppState> state) {
  if (!state) return;
  auto held = state->start_lock.try_lock();
  if (!held) return;  // another sequence runs
  if (held->poisoned()) return;
  // An exception is caught here, inside the start lock's scope, so the start lock is released
  // cleanly and a later retry runs. Locks that the exception unwound through inside the step (the
  // status or the supervised processes) carry the poisoned mark from then on.
  Started started;
  try {
    run_sequence(app, *state, started);
  } catch (const std::exception& e) {
    try {
      fail_unexpectedly(*state, started, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      fail_unexpectedly(*state, started, "unknown error");
    } catch (...) {
    }
  }
}

void spawn_local_runtime(const state::AppHandle& app, std::shared_ptr<state::AppState> state) {
  auto sequence = [app, state = std::move(state)]() mutable {
    start_local_runtime(std::move(app), std::move(state));
    in_flight().end();
  };
  in_flight().begin();
  try {
    std::thread(std::move(sequence)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::_Exit(101);
  } catch (...) {
    in_flight().end();
    throw;
  }
}

void wait_for_start_sequences() { in_flight().wait_until_none(); }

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
