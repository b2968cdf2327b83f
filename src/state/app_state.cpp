/*
 * Turns a runtime phase into its text and the status into ordered JSON, and reads and writes the
 * shared status under its mutex. Each writer takes the lock, changes nothing when the lock is
 * poisoned, and leaves local_runtime_healthy true only when the phase it writes is ready.
 */
#include "state/app_state.h"

namespace tillhost::state {

std::string_view phase_text(RuntimePhase phase) {
  switch (phase) {
    case RuntimePhase::idle: return "idle";
    case RuntimePhase::resolving_paths: return "resolving_paths";
    case RuntimePhase::starting_postgres: return "starting_postgres";
    case RuntimePhase::migrating: return "migrating";
    case RuntimePhase::starting_laravel: return "starting_laravel";
    case RuntimePhase::waiting_health: return "waiting_health";
    case RuntimePhase::ready: return "ready";
    case RuntimePhase::error: return "error";
  }
  // Reached only for a value outside the enumerators, such as a RuntimePhase cast from a stray
  // byte; such a value reads as idle.
  return "idle";
}

common::OrderedJson to_json(const RuntimeStatus& status) {
  common::OrderedJson j = common::OrderedJson::object();
  j["phase"] = phase_text(status.phase);
  j["detail"] = status.detail;
  // An absent URL or port becomes JSON null, so every answer carries the same six keys.
  j["laravel_base_url"] = common::value_or_null(status.laravel_base_url);
  j["postgres_port"] = common::value_or_null(status.postgres_port);
  j["laravel_port"] = common::value_or_null(status.laravel_port);
  j["local_runtime_healthy"] = status.local_runtime_healthy;
  return j;
}

RuntimeStatus get_runtime_status(AppState& state) {
  auto guard = state.status.lock();
  if (guard.poisoned()) return RuntimeStatus{};
  return *guard;
}

void set_runtime_phase(common::Mutex<RuntimeStatus>& status, RuntimePhase phase, const std::string& detail) {
  auto guard = status.lock();
  if (guard.poisoned()) return;
  guard->phase = phase;
  guard->detail = detail;
  // A phase set to ready here reports healthy while the URL and ports stay as they were.
  guard->local_runtime_healthy = phase == RuntimePhase::ready;
}

void set_runtime_error(common::Mutex<RuntimeStatus>& status, RuntimePhase phase, std::string message) {
  auto guard = status.lock();
  if (guard.poisoned()) return;
  guard->phase = phase;
  guard->detail = std::move(message);
  guard->local_runtime_healthy = phase == RuntimePhase::ready;
}

void set_runtime_ready(common::Mutex<RuntimeStatus>& status, std::string laravel_base_url, std::uint16_t postgres_port,
                       std::uint16_t laravel_port) {
  auto guard = status.lock();
  if (guard.poisoned()) return;
  *guard = RuntimeStatus{RuntimePhase::ready, "", std::move(laravel_base_url), postgres_port, laravel_port, true};
}

}  // namespace tillhost::state
