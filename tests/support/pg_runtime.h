#pragma once
// Test helpers for the PostgreSQL cluster: temporary folders, a runtime folder whose
// postgres/bin holds initdb.exe, pg_ctl.exe and postgres.exe as links to Debian's server
// programs, a prepared cluster to copy from, small stand-in programs, and a libpq client for
// checking what a server holds.

#include "support/temp_dir.h"
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "supervisor/paths.h"

namespace tillhost::test {

// The password every prepared cluster is initialised with (32 letters and digits).
inline constexpr std::string_view kPgTestPassword = "Tq7xWm2pLz9vKc4rNb8dHs3fJg6yQe5a";

bool running_as_root();

// The folder that holds Debian's initdb, pg_ctl and postgres; empty when none is installed.
const std::filesystem::path& pg_server_bindir();

// A data directory (postgres/data, logs, config) and a packaged runtime (postgres/bin with the
// three links) inside one temporary folder, with the RuntimePaths that name them.
class PgRuntime {
 public:
  PgRuntime();
  ~PgRuntime();  // stops any server still running on the data folder
  PgRuntime(const PgRuntime&) = delete;
  PgRuntime& operator=(const PgRuntime&) = delete;

  const supervisor::RuntimePaths& paths() const { return paths_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  const std::filesystem::path& data_dir() const { return paths_.postgres_data_dir; }
  const std::filesystem::path& bin_dir() const { return paths_.postgres_bin_dir; }
  const std::filesystem::path& logs_dir() const { return paths_.logs_dir; }

  // Replaces the data folder with a copy of a complete, stopped cluster (password
  // kPgTestPassword, database pos_local present).
  void install_prepared_cluster() const;

 private:
  TempDir dir_;
  supervisor::RuntimePaths paths_;
};

// Links <bin>/<name>.exe to Debian's program of that name.
void link_pg_program(const std::filesystem::path& bin_dir, std::string_view name);

// Writes an executable shell script.
void write_script(const std::filesystem::path& file, std::string_view body);

// Starts a server on the data folder with Debian's pg_ctl (start -w), listening on loopback TCP
// only, with `extra_options` added to the server's own options. The server is not a child of
// the calling process.
void pg_ctl_start(const std::filesystem::path& data_dir, std::uint16_t port, const std::filesystem::path& log_file,
                  std::string_view extra_options = "");

// Stops whatever server runs on the data folder (immediate mode); no-op when none does.
void stop_any_server(const std::filesystem::path& data_dir);

// The process id in line 1 of the data folder's postmaster.pid, if the file is there.
std::optional<std::uint32_t> postmaster_pid(const std::filesystem::path& data_dir);

// An id that no process has: that of a child that has been started and reaped.
std::uint32_t pid_of_ended_process();

// Runs one statement over libpq as pos_local on 127.0.0.1 and answers the rows (text values)
// or the client's error text.
common::Result<std::vector<std::vector<std::string>>> pg_query(std::uint16_t port, std::string_view password,
                                                               std::string_view dbname, std::string_view sql);

// An open libpq connection for as long as the object lives (for holding a database in use).
class PgSession {
 public:
  PgSession(std::uint16_t port, std::string_view password, std::string_view dbname);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;
  bool ok() const;
  std::string error() const;

 private:
  void* conn_ = nullptr;
};

// Every line of the file that contains `needle`.
std::size_t count_lines_containing(const std::filesystem::path& file, std::string_view needle);

}  // namespace tillhost::test

namespace tillhost::test {

// A TCP listener on 127.0.0.1 (port 0: one the system picks). With `accept_and_close` a thread
// accepts every connection and closes it at once, counting them.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::uint16_t port, bool accept_and_close = false);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::size_t accepted() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  struct Acceptor;
  std::unique_ptr<Acceptor> acceptor_;
};

// The files under a folder (relative path -> content), for showing that nothing was touched.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& dir);

}  // namespace tillhost::test
