#pragma once
// The private PostgreSQL cluster in the data directory: first-run initialisation and
// configuration, reuse of a server still running on the data folder, the start of a new one on
// a free loopback port, and the orderly stop. Nothing here logs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/process.h"
#include "supervisor/paths.h"

namespace tillhost::supervisor {

struct PostgresServer {
  // The server started here, or, when a running server is reused, a placeholder process that
  // stands in for it so that the caller always has a child to hold and to stop.
  platform::Child child;
  std::string password;
  std::filesystem::path data_dir;  // postgres_data_dir as the RuntimePaths hold it
  std::uint16_t port = 0;
};

// Brings the cluster up: refuses a folder that holds anything but a complete cluster (its set-up
// never finished, or a file of it is gone), initialises one that is absent or empty, and answers
// the OS text, touching nothing, when the folder cannot be examined; then reuses a live server
// that passes the existence probe (a live backend in single-user mode, which serves nobody and
// allows no server beside it, ends the call with a text that says to close it), else starts a
// new server on the first free port from 15432 to 15599 and waits until it is ready, or until it
// exits. A server that was started but did not become ready is left running, untracked, for the
// next call to find; it is reaped when it ends.
[[nodiscard]] common::Result<PostgresServer> ensure_postgres(const RuntimePaths& paths, const std::string& password);

// Where a first run initialises the cluster before it takes the data folder's name: beside it,
// "data.initialising" for ".../postgres/data".
std::filesystem::path cluster_staging_dir(const std::filesystem::path& data_dir);

// Stops the server of the data folder with pg_ctl (fast mode, waiting), then kills and reaps the
// child. Every failure is ignored.
void pg_ctl_stop(platform::Child& child, const RuntimePaths& paths);

// The command for one server program of the bin folder (tool name without ".exe"), without
// arguments: the bin folder as working folder and first on PATH, COMSPEC from SystemRoot (else
// SYSTEMROOT) when that cmd.exe exists, and the no-console flag when asked.
platform::Command pg_tool_command(const RuntimePaths& paths, std::string_view tool, bool no_console);

// The path without an extended-length prefix ("\\?\UNC\" becomes "\\", "\\?\" is dropped).
// Any other path comes back unchanged.
std::filesystem::path simplify_pg_path(const std::filesystem::path& path);

// The initdb program of a bin folder.
std::filesystem::path initdb_path(const std::filesystem::path& bin_dir);

// The file name of one entry of a bin-folder listing, with bytes that are not UTF-8 replaced by
// U+FFFD; nothing for an entry that could not be read.
std::optional<std::string> bin_entry_name(const common::Result<std::filesystem::directory_entry>& entry);

// Lines 1 (process id, 32 bits) and 4 (port, 16 bits) of a server's "postmaster.pid": each
// trimmed, digits only with an optional leading "+". Line 1 may instead begin with one "-": a
// backend in single-user mode ("postgres --single") writes its own id negated there, so "-N"
// names process N as surely as "N" does. Nothing when the text has fewer than four lines or
// either number does not parse.
struct PostmasterPid {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  bool single_user = false;  // line 1 was "-N"
};
std::optional<PostmasterPid> parse_postmaster_pid(std::string_view text);

// What the lines of a "postmaster.pid" hold, each only where it reads: line 1 the process id and
// line 4 the port, under the rules of parse_postmaster_pid, and line 2 the data folder the server
// runs on, as written (without a carriage return before its line feed; nothing when empty).
// A file cut short by a power cut simply lacks the later lines.
struct PostmasterLines {
  std::optional<std::uint32_t> pid;
  bool single_user = false;  // line 1 names its process negated
  std::optional<std::string> data_dir;
  std::optional<std::uint16_t> port;
};
PostmasterLines parse_postmaster_lines(std::string_view text);

// What a data folder's "postmaster.pid" says of the server that wrote it.
struct PostmasterLock {
  enum class Kind {
    absent,  // there is no lock file
    stale,   // no server of this folder holds it: no readable process id (an empty or cut-short
             // file), another data folder named, or a process that is not this folder's server
    live,    // a server of this folder holds it, or that cannot be ruled out
  };
  Kind kind = Kind::absent;
  std::optional<std::uint16_t> port;  // line 4 of a live lock, when it reads
  std::string unreadable;             // the OS text of a lock file that is there but cannot be read
  // The process of a live lock written by a backend in single-user mode. Such a backend listens
  // on no port (line 4 holds the configured one all the same), and no server may start beside it.
  std::optional<std::uint32_t> single_user;
};
PostmasterLock judge_postmaster_lock(const std::filesystem::path& data_dir, const std::filesystem::path& server_program);

// Whether data_dir's "postmaster.pid" names a running server of data_dir; a lock that cannot
// be read or judged counts as live. False when there is no lock file.
bool lock_names_live_server(const std::filesystem::path& data_dir,
                            const std::filesystem::path& server_program);

// The text that explains a failed program: its standard error, else its standard output (each
// decoded as UTF-8 with invalid bytes replaced and trimmed), else `last_choice`.
std::string program_output_text(const platform::Output& output, std::string_view last_choice);

// The whole "pg_hba.conf" the cluster is given: SCRAM-SHA-256 over loopback TCP only.
extern const std::string_view kPgHbaConf;

}  // namespace tillhost::supervisor
