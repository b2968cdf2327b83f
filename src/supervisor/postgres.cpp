#include "supervisor/postgres.h"

#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/extended_path.h"
#include "platform/liveness.h"
#include "platform/private_fs.h"
#include "supervisor/pg_probe.h"
#include "supervisor/ports.h"

namespace tillhost::supervisor {

namespace fs = std::filesystem;

const std::string_view kPgHbaConf =
    "# TYPE  DATABASE        USER            ADDRESS                 METHOD\n"
    "host    all             all             127.0.0.1/32            scram-sha-256\n"
    "host    all             all             ::1/128                 scram-sha-256\n";

namespace {

constexpr std::uint16_t kLowestPort = 15432;
constexpr std::uint16_t kHighestPort = 15599;
constexpr std::size_t kMaxListedBinEntries = 40;
constexpr std::string_view kIsolationAddition = "\n# Tillhost isolation\nlisten_addresses = '127.0.0.1'\n";
constexpr std::string_view kPlaceholderProgram = "sleep";
constexpr std::string_view kPlaceholderArgument = "99999";
constexpr std::string_view kNoClusterMade =
    "Failed to initialize local PostgreSQL cluster: initdb made no cluster (no PG_VERSION). Press Retry; if it "
    "happens again, contact support.";
constexpr std::string_view kLockWithoutPort =
    "A PostgreSQL server is still starting on this data folder: its postmaster.pid names no port yet. Press Retry in "
    "a moment.";


std::string io_text(const std::error_code& ec) { return platform::os_error_text(ec.value()); }

// "Exists" means that the entry's metadata can be read.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void remove_ignoring_failure(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// Digits only, optionally after one "+"; nothing when empty or beyond `max`.
template <class T>
std::optional<T> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<T>(value);
}

std::string bin_listing(const fs::path& bin_dir) {
  std::error_code ec;
  fs::directory_iterator it(bin_dir, ec);
  if (ec) return "(unable to list bin)";
  std::vector<std::string> names;
  while (it != fs::directory_iterator() && names.size() < kMaxListedBinEntries) {
    if (auto name = bin_entry_name(*it)) names.push_back(std::move(*name));
    it.increment(ec);
    if (ec) break;  // an entry that cannot be read ends the listing
  }
  return fmt::format("{}", fmt::join(names, ", "));
}

// Renames the complete staged cluster over the (empty) data folder and flushes the rename.
common::Result<void> place_cluster(const fs::path& staging, const fs::path& data_dir) {
  std::error_code ec;
  fs::rename(staging, data_dir, ec);
  if (ec) return common::fail(io_text(ec));
  return platform::sync_folder(data_dir.parent_path());
}

// The folder, with its missing parents, when it is not there.
common::Result<void> make_folder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::create_directories(dir, ec) && ec) return common::fail(io_text(ec));
  return {};
}

// The folder made afresh and empty.
common::Result<void> clear_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);  // it may not exist; what cannot be removed shows below
  return make_folder(dir);
}

// What the data folder holds, as the first step reads it. Only a folder that is absent or holds no
// entry is initialised: PG_VERSION gone from a folder with anything in it is damage to a cluster
// that may hold every unsynced sale, and a new cluster would bury it.
enum class DataFolder { empty, complete, incomplete };

common::Result<DataFolder> classify_data_folder(const fs::path& data_dir) {
  auto version = platform::examine_entry(data_dir / "PG_VERSION");
  if (!version) return common::fail(version.error());
  auto marker = platform::examine_entry(data_dir / ".pos_initialized");
  if (!marker) return common::fail(marker.error());
  if (*version != fs::file_type::not_found) {
    return *marker != fs::file_type::not_found ? DataFolder::complete : DataFolder::incomplete;
  }
  auto empty = platform::is_absent_or_empty_folder(data_dir);
  if (!empty) return common::fail(empty.error());
  return *empty ? DataFolder::empty : DataFolder::incomplete;
}

// The first run on an empty data folder: version test, a fresh folder, initdb with a one-time
// password file, the isolation settings, and the marker that says all of it finished.
common::Result<void> initialise_cluster(const RuntimePaths& paths, const fs::path& data_dir, const std::string& password) {
  const fs::path initdb = initdb_path(paths.postgres_bin_dir);
  if (!entry_exists(initdb)) {
    return common::fail(fmt::format("initdb missing at {}. Rebuild Windows sidecars (npm run desktop:sidecars:windows).",
                                    initdb.string()));
  }

  const fs::path server = simplify_pg_path(paths.postgres_bin_dir / "postgres.exe");
  if (!entry_exists(server)) {
    return common::fail(fmt::format("postgres.exe missing beside initdb at {}. Bin contents: [{}]",
                                    paths.postgres_bin_dir.string(), bin_listing(paths.postgres_bin_dir)));
  }

  auto version = pg_tool_command(paths, "postgres", false).arg("-V").output();
  if (!version) {
    return common::fail(fmt::format(
        "Failed to execute postgres -V ({}): {}. If this is a clean Windows install, the Visual C++ "
        "Redistributable may be missing.",
        server.string(), version.error()));
  }
  if (!version->status.success()) {
    return common::fail(fmt::format(
        "postgres.exe -V failed at {}: {}. Ensure VCRUNTIME140.dll is present in the same folder (bundled with "
        "the installer).",
        server.string(), program_output_text(*version, "(no output)")));
  }

  // The cluster is made whole beside the data folder and only then takes its name, so that a
  // start cut off at any moment leaves a complete cluster or none: a data folder holding
  // anything is never our own interrupted first run. What an interrupted run left in the staging
  // folder is cleared and made again; the data folder itself, which the caller found absent or
  // empty, is only made when missing, never cleared.
  const fs::path staging = cluster_staging_dir(data_dir);
  if (auto made = make_folder(data_dir); !made) return common::fail(made.error());
  if (auto cleared = clear_folder(staging); !cleared) return common::fail(cleared.error());

  // Readable by the user alone, whatever the mode of a file that was there before. A write that
  // fails may still have left the file, with the password in clear, in place: the flush of the
  // rename comes last.
  const fs::path password_file = simplify_pg_path(paths.data_root / "config" / ".pgpass_init");
  if (auto written = platform::write_file_whole(password_file, password + "\n", platform::kOwnerOnly); !written) {
    remove_ignoring_failure(password_file);
    return common::fail(written.error());
  }

  // initdb ends with the shell: one left running after a crash would go on filling the data
  // folder while the next start clears it.
  auto ran = pg_tool_command(paths, "initdb", false)
                 .end_with_parent()
                 .args({"-D", staging.string(), "-U", "pos_local", "--pwfile", password_file.string(),
                        "--auth=scram-sha-256", "--encoding=UTF8", "--no-locale"})
                 .output();
  remove_ignoring_failure(password_file);
  if (!ran) return common::fail(fmt::format("initdb failed to start ({}): {}", initdb.string(), ran.error()));
  if (!ran->status.success()) {
    const std::string text = program_output_text(*ran, "(no initdb output)");
    (void)platform::write_file_whole(paths.logs_dir / "initdb-failure.log",
                                     fmt::format("status={}\n{}\n", ran->status.text(), text), platform::kOwnerOnly);
    return common::fail(fmt::format("Failed to initialize local PostgreSQL cluster: {}", text));
  }

  // Appended to the bytes initdb wrote, whatever their encoding; a file that cannot be read
  // counts as empty. Each file is replaced whole, so a power cut leaves initdb's version or ours.
  const fs::path conf = staging / "postgresql.conf";
  std::string conf_text = platform::read_file_bytes(conf).value_or("");
  conf_text += kIsolationAddition;
  if (auto written = platform::write_file_whole(conf, conf_text, platform::kOwnerOnly); !written) {
    return common::fail(written.error());
  }
  if (auto written = platform::write_file_whole(staging / "pg_hba.conf", kPgHbaConf, platform::kOwnerOnly); !written) {
    return common::fail(written.error());
  }
  // The marker vouches for the whole cluster: everything initdb and the two writes above left in
  // the data folder is on the disk before it is written. A marker that survived a power cut
  // without the files it vouches for would make every later start use a broken cluster.
  if (auto synced = platform::sync_tree(staging); !synced) return common::fail(synced.error());
  // Only over a cluster: an initdb that answered success without making one (its folder cleared
  // under it, a broken program) must leave no marker that vouches for nothing.
  auto made = platform::examine_entry(staging / "PG_VERSION");
  if (!made) return common::fail(made.error());
  if (*made != fs::file_type::regular) return common::fail(std::string(kNoClusterMade));
  if (auto written = platform::write_file_whole(staging / ".pos_initialized", "1", platform::kOwnerOnly); !written) {
    return common::fail(written.error());
  }
  return place_cluster(staging, data_dir);
}


// A server that a lock file shows running on this data folder, reused when it passes the probe.
// Nothing when there is none to reuse; the caller then starts one. A stale lock file is deleted
// first: the server refuses to start beside any lock file, an empty one included. That is safe
// only because this shell holds the data root's lock, so no other shell can be starting a server
// on the folder that has not yet written its file whole.
std::optional<common::Result<PostgresServer>> reuse_running_server(const RuntimePaths& paths, const fs::path& data_dir,
                                                                   const std::string& password) {
  const fs::path server_program = simplify_pg_path(paths.postgres_bin_dir / "postgres.exe");
  const PostmasterLock lock = judge_postmaster_lock(data_dir, server_program);
  switch (lock.kind) {
    case PostmasterLock::Kind::absent:
      return std::nullopt;
    case PostmasterLock::Kind::stale:
      remove_ignoring_failure(data_dir / "postmaster.pid");
      return std::nullopt;
    case PostmasterLock::Kind::live:
      break;
  }
  // Never deleted, and no second server beside it: that would corrupt the cluster.
  if (!lock.unreadable.empty()) return common::Result<PostgresServer>(common::fail(lock.unreadable));
  // Someone repairs the cluster by hand; it serves nobody until that session ends.
  if (lock.single_user) {
    return common::Result<PostgresServer>(common::fail(fmt::format(
        "A PostgreSQL session in single-user mode (process {}) is open on the data folder {}. Close it, then press "
        "Retry.",
        *lock.single_user, data_dir.string())));
  }
  if (!lock.port) return common::Result<PostgresServer>(common::fail(std::string(kLockWithoutPort)));

  if (auto probed = probe_existing_postgres(*lock.port, password); !probed) {
    return common::Result<PostgresServer>(common::fail(probed.error()));
  }
  // The placeholder stands for the reused server only as long as this shell holds it: it ends
  // with the shell, however the shell ends, and never piles up beside the server it stood for.
  // The server itself is not its child and keeps running.
  auto placeholder = platform::Command(std::string(kPlaceholderProgram))
                         .arg(std::string(kPlaceholderArgument))
                         .stdin_(platform::Stdio::null())
                         .stdout_(platform::Stdio::null())
                         .stderr_(platform::Stdio::null())
                         .no_console()
                         .end_with_parent()
                         .spawn();
  if (!placeholder) return common::Result<PostgresServer>(common::fail(placeholder.error()));
  return common::Result<PostgresServer>(PostgresServer{std::move(*placeholder), password, paths.postgres_data_dir, *lock.port});
}

// Whether the data-folder line of a lock names `data_dir`; the OS text when that cannot be told.
common::Result<bool> names_folder(const std::string& line, const fs::path& data_dir) {
  const fs::path named(line);
  if (named.lexically_normal() == data_dir.lexically_normal()) return true;
  std::error_code ec;
  const bool same = fs::equivalent(named, data_dir, ec);
  if (!ec) return same;
  // A folder that is gone is not this one; one that cannot be examined may be.
  auto kind = platform::examine_entry(named);
  if (kind && *kind == fs::file_type::not_found) return false;
  return common::fail(kind ? io_text(ec) : kind.error());
}

common::Result<PostgresServer> start_server(const RuntimePaths& paths, const fs::path& data_dir, const std::string& password) {
  auto port = find_free_port(kLowestPort, kHighestPort);
  if (!port) return common::fail(port.error());

  const fs::path log_file = paths.logs_dir / "postgres.log";
  // Opened here first so that a log that cannot be opened is told apart from a server that
  // cannot start; the child gets its own two descriptors, both appending.
  if (auto opens = platform::check_appendable(log_file); !opens) return common::fail(opens.error());
  auto server = pg_tool_command(paths, "postgres", true)
                    .args({"-D", data_dir.string(), "-p", std::to_string(*port), "-h", "127.0.0.1", "-c",
                           "logging_collector=off",
                           // No Unix-domain socket: the server listens on loopback TCP alone and needs
                           // no writable socket folder.
                           "-k", ""})
                    .stdin_(platform::Stdio::null())
                    .stdout_(platform::Stdio::append_to(log_file))
                    .stderr_(platform::Stdio::append_to(log_file))
                    .spawn();
  if (!server) return common::fail(fmt::format("Failed to start PostgreSQL: {}", server.error()));

  // A server that does not become ready keeps running; its lock file leads the next start to it.
  // It is still reaped when it ends, so that no zombie of it holds its id.
  if (auto ready = wait_postgres_ready(*port, password, *server, log_file); !ready) {
    platform::reap_when_ended(std::move(*server));
    return common::fail(ready.error());
  }
  return PostgresServer{std::move(*server), password, paths.postgres_data_dir, *port};
}

}  // namespace

fs::path simplify_pg_path(const fs::path& path) {
  // The server programs take their paths as text, so a prefixed path goes through its text form.
  auto stripped = platform::without_extended_prefix(common::text::lossy_utf8(path.native()));
  return stripped ? fs::path(std::move(*stripped)) : path;
}

fs::path cluster_staging_dir(const fs::path& data_dir) {
  return data_dir.parent_path() / (data_dir.filename().string() + ".initialising");
}

fs::path initdb_path(const fs::path& bin_dir) { return simplify_pg_path(bin_dir / fmt::format("{}.exe", "initdb")); }

std::optional<std::string> bin_entry_name(const common::Result<fs::directory_entry>& entry) {
  if (!entry) return std::nullopt;
  return common::text::lossy_utf8(entry->path().filename().native());
}

platform::Command pg_tool_command(const RuntimePaths& paths, std::string_view tool, bool no_console) {
  const fs::path bin = simplify_pg_path(paths.postgres_bin_dir);
  platform::Command command(simplify_pg_path(paths.postgres_bin_dir / fmt::format("{}.exe", tool)));
  command.current_dir(bin);
  if (no_console) command.no_console();

  const char* shell_path = std::getenv("PATH");
  command.env("PATH", fmt::format("{}:{}", bin.string(), shell_path != nullptr ? shell_path : ""));

  auto system_root = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || !common::text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
  auto root = system_root("SystemRoot");
  if (!root) root = system_root("SYSTEMROOT");
  if (root) {
    const fs::path cmd = fmt::format("{}\\System32\\cmd.exe", *root);
    if (entry_exists(cmd)) command.env("COMSPEC", cmd.string());
  }
  return command;
}

namespace {

// The first `count` lines of a lock file. Lines end at line feeds (a carriage return before one
// is dropped); a last line without a line feed counts, an empty piece after the last line feed
// does not.
std::vector<std::string_view> lock_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < count) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// Line 1: the process id, negated by a backend in single-user mode.
struct LockPid {
  std::uint32_t pid = 0;
  bool single_user = false;
};
std::optional<LockPid> lock_pid(std::string_view line) {
  const std::string trimmed = common::text::trim(line);
  std::string_view digits = trimmed;
  const bool negated = digits.starts_with('-');
  if (negated) {
    digits.remove_prefix(1);
    if (digits.starts_with('+')) return std::nullopt;
  }
  auto pid = parse_unsigned<std::uint32_t>(digits, 0xFFFFFFFFull);
  if (!pid) return std::nullopt;
  return LockPid{*pid, negated};
}
std::optional<std::uint16_t> lock_port(std::string_view line) {
  return parse_unsigned<std::uint16_t>(common::text::trim(line), 0xFFFFull);
}

}  // namespace

std::optional<PostmasterPid> parse_postmaster_pid(std::string_view text) {
  const auto lines = lock_lines(text, 4);
  if (lines.size() < 4) return std::nullopt;
  auto pid = lock_pid(lines[0]);
  auto port = lock_port(lines[3]);
  if (!pid || !port) return std::nullopt;
  return PostmasterPid{pid->pid, *port, pid->single_user};
}

PostmasterLines parse_postmaster_lines(std::string_view text) {
  const auto lines = lock_lines(text, 4);
  PostmasterLines out;
  if (!lines.empty()) {
    if (auto pid = lock_pid(lines[0])) {
      out.pid = pid->pid;
      out.single_user = pid->single_user;
    }
  }
  if (lines.size() > 1 && !lines[1].empty()) out.data_dir = std::string(lines[1]);
  if (lines.size() > 3) out.port = lock_port(lines[3]);
  return out;
}

PostmasterLock judge_postmaster_lock(const fs::path& data_dir, const fs::path& server_program) {
  using Kind = PostmasterLock::Kind;
  auto bytes = platform::read_file_if_present(data_dir / "postmaster.pid");
  if (!bytes) return PostmasterLock{Kind::live, std::nullopt, bytes.error(), std::nullopt};
  if (!*bytes) return PostmasterLock{Kind::absent, std::nullopt, {}, std::nullopt};
  const PostmasterLines lines = parse_postmaster_lines(**bytes);
  // A server writes its id before anything else, so a file without one was cut short before the
  // server ran; with the data root's lock held, nobody is writing it now.
  if (!lines.pid) return PostmasterLock{Kind::stale, std::nullopt, {}, std::nullopt};
  // A lock copied from another folder, or written by a server on it, is that folder's.
  if (lines.data_dir) {
    auto here = names_folder(*lines.data_dir, data_dir);
    if (!here) return PostmasterLock{Kind::live, lines.port, here.error(), std::nullopt};
    if (!*here) return PostmasterLock{Kind::stale, std::nullopt, {}, std::nullopt};
  }
  if (!platform::server_is_live(*lines.pid, server_program, data_dir)) {
    return PostmasterLock{Kind::stale, std::nullopt, {}, std::nullopt};
  }
  if (lines.single_user) return PostmasterLock{Kind::live, std::nullopt, {}, *lines.pid};
  return PostmasterLock{Kind::live, lines.port, {}, std::nullopt};
}

bool lock_names_live_server(const fs::path& data_dir, const fs::path& server_program) {
  return judge_postmaster_lock(data_dir, server_program).kind == PostmasterLock::Kind::live;
}

std::string program_output_text(const platform::Output& output, std::string_view last_choice) {
  std::string err = common::text::trim(common::text::lossy_utf8(output.stderr_text));
  if (!err.empty()) return err;
  std::string out = common::text::trim(common::text::lossy_utf8(output.stdout_text));
  if (!out.empty()) return out;
  return std::string(last_choice);
}

common::Result<PostgresServer> ensure_postgres(const RuntimePaths& paths, const std::string& password) {
  const fs::path data_dir = simplify_pg_path(paths.postgres_data_dir);
  auto state = classify_data_folder(data_dir);
  if (!state) return common::fail(state.error());
  if (*state == DataFolder::incomplete) {
    return common::fail("Local PostgreSQL data directory is incomplete. Contact support before deleting data.");
  }
  if (*state == DataFolder::empty) {
    if (auto made = initialise_cluster(paths, data_dir, password); !made) return common::fail(made.error());
  }
  if (auto reused = reuse_running_server(paths, data_dir, password)) return std::move(*reused);
  return start_server(paths, data_dir, password);
}

void pg_ctl_stop(platform::Child& child, const RuntimePaths& paths) {
  const fs::path data_dir = simplify_pg_path(paths.postgres_data_dir);
  // pg_ctl reports its progress on standard output, which goes to the null device as every
  // child's does; what it complains of reaches the log on standard error.
  (void)pg_tool_command(paths, "pg_ctl", true)
      .args({"stop", "-D", data_dir.string(), "-m", "fast", "-w"})
      .stdin_(platform::Stdio::null())
      .stdout_(platform::Stdio::null())
      .stderr_(platform::Stdio::shell_stderr())
      .status();
  kill_and_wait(child);
}

}  // namespace tillhost::supervisor
