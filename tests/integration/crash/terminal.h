#pragma once
// One terminal under test: a data folder of its own, the packaged runtime its shells see, the
// database password in the (throw-away) keyring, the real shell started on them again and again,
// and what a complete start must leave for the next one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "support/road.h"
#include "support/shell_process.h"
#include "support/temp_dir.h"

namespace tillhost::crashtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Why the real shell cannot run here: as root (PostgreSQL refuses), or without the test command's
// throw-away keyring (TILLHOST_TEST_KEYRING=1).
std::optional<std::string> cannot_run_reason();

// A copy of the stand-in runtime whose web application is as big as a real one is in files, so
// that refreshing the working copy takes a while and can be interrupted.
class PackagedRuntime {
 public:
  PackagedRuntime();
  const fs::path& path() const { return path_; }
  fs::path bundle() const { return path_ / "laravel"; }
  // A new front-end build: the fingerprint changes, and the next start refreshes its working copy.
  void change_bundle();
  std::string fingerprint() const;

 private:
  test::TempDir dir_{"tillhost-crash-runtime-"};
  fs::path path_;
  int builds_ = 0;
};

// The database password in the keyring, nothing when there is none.
std::optional<std::string> keyring_password();
// Removes the password entries of the current and the legacy service.
void forget_keyring_password();

// The trimmed value of the first "NAME=" line with a value, as the shell takes APP_KEY over.
std::optional<std::string> env_value(const fs::path& env_file, const std::string& name);

// The phase of the last "runtime.phase" line of a shell log, nothing before the first one.
std::optional<std::string> last_phase(const std::string& log);

struct ReadyPorts {
  std::uint16_t laravel = 0;
  std::uint16_t postgres = 0;
};
std::optional<ReadyPorts> ready_ports(const std::string& log);

// What the last complete start left: every later start must keep it.
struct Kept {
  std::string password;
  std::string app_key;
  std::vector<long long> rows;  // sales written after each complete start
};

class Terminal {
 public:
  explicit Terminal(const PackagedRuntime& runtime);
  ~Terminal();

  test::RoadData& data() { return *data_; }
  const fs::path& data_root() const { return data_root_; }
  fs::path pg_data() const { return data_root_ / "postgres" / "data"; }

  // The real shell, in a folder of its own, on this data folder.
  common::Result<std::unique_ptr<test::ShellProcess>> start_shell();
  // Waits until the shell's start reached "ready" or "error": the phase, or nothing on time-out.
  static std::optional<std::string> wait_outcome(test::ShellProcess& shell, std::chrono::milliseconds timeout);

  // The detail of the error a start on this data folder ends with, by a second start through
  // tillhost-invoke (the shell's own log does not carry it): "ready" when that start succeeds.
  std::string error_detail();

  // The checks of a start that reached "ready": the keyring's password opens the running cluster
  // and is the one in .env, the APP_KEY and the password are those of the last complete start,
  // every sale written since is there, the working copy is complete; then one more sale is written.
  // Answers what was wrong.
  std::vector<std::string> check_complete_start(const std::string& log);

  // What the data folder holds now: the cluster's state, what lies beside it, the working copy.
  std::string disk_state() const;
  // Whether the working copy's marker names the packaged application as it is now.
  bool working_copy_current() const;
  // Whether a first run's cluster is staged beside the data folder, not yet in its place.
  bool staged_cluster_present() const;

  const std::optional<Kept>& kept() const { return kept_; }

 private:
  const PackagedRuntime* runtime_;
  std::unique_ptr<test::RoadData> data_;
  fs::path data_root_;
  int starts_ = 0;
  std::optional<Kept> kept_;
};

}  // namespace tillhost::crashtest
