#pragma once
// The one shared record of the running shell: what the pages see of the local services, the
// child processes the supervisor started, the lock that keeps start-up sequences apart, and the
// lock on the data root that keeps other processes away from the data folder.
// Lock order: start_lock before processes, start_lock before status, start_lock before
// data_root_lock; status, processes and data_root_lock are never held together.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/mutex.h"
#include "platform/file_lock.h"
#include "platform/process.h"

namespace tillhost::state {

enum class RuntimePhase : std::uint8_t {
  idle = 0,
  resolving_paths = 1,
  starting_postgres = 2,
  migrating = 3,
  starting_laravel = 4,
  waiting_health = 5,
  ready = 6,
  error = 7,
};

std::string_view phase_text(RuntimePhase phase);

struct RuntimeStatus {
  RuntimePhase phase = RuntimePhase::idle;
  std::string detail;
  std::optional<std::string> laravel_base_url;
  std::optional<std::uint16_t> postgres_port;
  std::optional<std::uint16_t> laravel_port;
  bool local_runtime_healthy = false;

  bool operator==(const RuntimeStatus&) const = default;
};

// All six keys, in order, null for absent values.
common::OrderedJson to_json(const RuntimeStatus& status);

struct ServiceProcesses {
  std::optional<platform::Child> postgres;
  std::optional<platform::Child> frankenphp;
  std::optional<std::filesystem::path> postgres_data_dir;
  std::optional<std::filesystem::path> laravel_root;
  std::optional<std::string> db_password;
  std::optional<std::uint16_t> postgres_port;
  std::optional<std::uint16_t> laravel_port;
};

// The lock on a data root that this process holds, and the data root it is for.
struct DataRootLock {
  std::filesystem::path data_root;
  // On the lock file inside the folder the data root leads to.
  platform::ExclusiveFileLock lock;
  // The lock file that the build before kept beside that folder, held too where that build left
  // it, so that a shell of that build and this one never run on one data folder.
  std::optional<platform::ExclusiveFileLock> beside;
};

struct AppState {
  common::Mutex<RuntimeStatus> status;
  common::Mutex<ServiceProcesses> processes;
  common::Mutex<void> start_lock;
  // Taken by the first start-up sequence and held until the process ends (taken again by a later
  // one when its file was removed or replaced meanwhile): only the process that holds it starts,
  // stops or changes anything in the data folder.
  common::Mutex<std::optional<DataRootLock>> data_root_lock;
};

// A copy of the status; the default record when the lock is poisoned.
RuntimeStatus get_runtime_status(AppState& state);

// Sets the phase and a copy of the detail; URL and ports stay. Skipped on a poisoned lock.
void set_runtime_phase(common::Mutex<RuntimeStatus>& status, RuntimePhase phase, const std::string& detail);

// The same, taking the message over.
void set_runtime_error(common::Mutex<RuntimeStatus>& status, RuntimePhase phase, std::string message);

// The final write of a successful start: phase ready with the base URL and both ports.
void set_runtime_ready(common::Mutex<RuntimeStatus>& status, std::string laravel_base_url, std::uint16_t postgres_port,
                       std::uint16_t laravel_port);

}  // namespace tillhost::state
