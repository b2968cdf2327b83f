#pragma once
// The whole start-up road on the development stand-ins: a runtime folder assembled once, copies
// of it that a test may break, a data folder of the test's own (XDG_DATA_HOME), and looks at the
// servers a start left running.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tillhost::test {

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

// Whether the process runs (a zombie, which only waits for its parent to read it, does not).
bool process_alive(pid_t pid);

// Polls `done` every 20 ms until it holds or the time is up; answers `done()`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The phase of the status right now, as its text.
std::string phase_now(AppState& state);

// Ends a held child of the supervised processes and empties the record (for test clean-up).
void forget_processes(AppState& state);

}  // namespace tillhost::test
