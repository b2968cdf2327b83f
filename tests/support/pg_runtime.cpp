/*
 * Sets up the PostgreSQL fixtures for tests: it finds the server programs, builds a per-test
 * runtime folder whose postgres/bin links to them, and copies in a cluster that is prepared once
 * per process by running supervisor::ensure_postgres and then stopping it. Servers started with
 * pg_ctl_start do not run as children of the test, so stop_any_server (which ~PgRuntime also
 * calls) stops them with pg_ctl on the data folder rather than through a process handle. pg_query
 * and PgSession connect over loopback TCP through libpq. LoopbackListener holds a port and can
 * count connections on its own thread, and snapshot_tree records a folder's files so they can be
 * compared later.
 */
#include "pg_runtime.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/process.h"
#include "supervisor/postgres.h"

namespace tillhost::test {

namespace fs = std::filesystem;

bool running_as_root() { return ::geteuid() == 0; }

namespace {

// All three names must be present. The error_code form turns a failed check into false instead of
// an exception, so a folder that cannot be read counts as lacking the programs.
bool has_server_programs(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "initdb", ec) && fs::exists(dir / "pg_ctl", ec) && fs::exists(dir / "postgres", ec);
}

// pg_config's bindir is used when it holds all three programs. Otherwise the highest numeric
// version folder under /usr/lib/postgresql that has them is used. If neither holds them, the
// result is an empty path.
fs::path find_server_bindir() {
  // pg_config names the client's folder on some installations; the server programs then live
  // in the versioned folder of the PostgreSQL packages.
  if (auto out = platform::Command("pg_config").arg("--bindir").output(); out && out->status.success()) {
    fs::path dir = common::text::trim(out->stdout_text);
    if (has_server_programs(dir)) return dir;
  }
  // Versions are compared as integers so that, with folders "9" and "16", 16 wins; a string sort
  // would pick "9".
  std::vector<std::pair<int, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it("/usr/lib/postgresql", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string version = it->path().filename().string();
    // Only names made entirely of digits reach std::stoi, so a folder such as "common" is skipped
    // instead of making stoi throw.
    if (version.empty() || !std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (has_server_programs(it->path() / "bin")) found.emplace_back(std::stoi(version), it->path() / "bin");
  }
  if (found.empty()) return {};
  // Pairs sort by version first, so back() is the highest version that has the programs.
  std::sort(found.begin(), found.end());
  return found.back().second;
}

// Fails in the same way whether the program could not be run or exited unsuccessfully. The status
// message carries both output streams so a failing setup shows its cause.
void run_or_throw(const platform::Command& command, std::string_view what) {
  auto out = command.output();
  if (!out) throw std::runtime_error(fmt::format("{}: {}", what, out.error()));
  if (!out->status.success()) {
    throw std::runtime_error(fmt::format("{}: {}\n{}{}", what, out->status.text(), out->stdout_text, out->stderr_text));
  }
}

// A complete cluster made once per test process and copied into each test's data folder.
class PreparedCluster {
 public:
  // The function-local static is built on the first call only. If the constructor throws, the
  // static stays unbuilt and the next call tries again.
  static const PreparedCluster& get() {
    static PreparedCluster cluster;
    return cluster;
  }
  const fs::path& data_dir() const { return runtime_.data_dir(); }

 private:
  // Runs the supervisor's own startup on a fresh runtime so that the cluster is in the state the
  // supervisor leaves it. The server is then stopped so the data folder is quiet when it is
  // copied.
  PreparedCluster() {
    auto server = supervisor::ensure_postgres(runtime_.paths(), std::string(kPgTestPassword));
    if (!server) throw std::runtime_error("preparing a cluster failed: " + server.error());
    supervisor::pg_ctl_stop(server->child, runtime_.paths());
  }
  // Owns the temporary folder that holds the prepared cluster; it lives as long as the static
  // does.
  PgRuntime runtime_;
};

}  // namespace

// Computed once, so an empty result from a machine without the programs is also cached and
// returned to every caller.
const fs::path& pg_server_bindir() {
  static const fs::path dir = find_server_bindir();
  return dir;
}

// Mirrors the supervisor's layout inside dir_: a "data" side for the cluster, logs and config, and
// a "runtime" side for binaries.
PgRuntime::PgRuntime() {
  const fs::path data_root = dir_.path() / "data";
  const fs::path binaries_root = dir_.path() / "runtime";
  paths_.data_root = data_root;
  paths_.postgres_data_dir = data_root / "postgres" / "data";
  paths_.runtime_json = data_root / "runtime.json";
  paths_.logs_dir = data_root / "logs";
  paths_.env_file = data_root / "config" / ".env";
  paths_.laravel_storage_dir = data_root / "laravel-storage";
  paths_.binaries_root = binaries_root;
  paths_.laravel_root = data_root / "laravel-runtime";
  paths_.frankenphp_exe = binaries_root / "bin" / "frankenphp.exe";
  paths_.postgres_bin_dir = binaries_root / "postgres" / "bin";
  // Only these four folders are created. The laravel storage and runtime folders and the
  // frankenphp bin folder are only named, and are left for the test or the code under test to
  // make.
  for (const auto& dir : {paths_.postgres_data_dir, paths_.logs_dir, data_root / "config", paths_.postgres_bin_dir}) {
    fs::create_directories(dir);
  }
  for (auto name : {"initdb", "pg_ctl", "postgres"}) link_pg_program(paths_.postgres_bin_dir, name);
}

// The body runs before the TempDir member is destroyed, so the server is stopped before its folder
// is removed.
PgRuntime::~PgRuntime() { stop_any_server(paths_.postgres_data_dir); }

// The old data folder is removed first. Otherwise `cp -a` into an existing directory would nest
// the copy inside it instead of replacing it.
void PgRuntime::install_prepared_cluster() const {
  const fs::path& source = PreparedCluster::get().data_dir();
  std::error_code ec;
  fs::remove_all(paths_.postgres_data_dir, ec);
  run_or_throw(platform::Command("cp").args({"-a", source.string(), paths_.postgres_data_dir.string()}),
               "copying the prepared cluster");
}

// Any old link is removed first because create_symlink throws when the link already exists. An
// error from the removal is ignored, so a missing link is fine.
void link_pg_program(const fs::path& bin_dir, std::string_view name) {
  const fs::path link = bin_dir / fmt::format("{}.exe", name);
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_symlink(pg_server_bindir() / name, link);
}

// The file is removed first so that the new script replaces it. owner_all gives mode 0700, and the
// #!/bin/sh line lets it run directly.
void write_script(const fs::path& file, std::string_view body) {
  std::error_code ec;
  fs::remove(file, ec);
  write_file(file, fmt::format("#!/bin/sh\n{}\n", body));
  fs::permissions(file, fs::perms::owner_all);
}

void pg_ctl_start(const fs::path& data_dir, std::uint16_t port, const fs::path& log_file, std::string_view extra_options) {
  run_or_throw(platform::Command(pg_server_bindir() / "pg_ctl")
                   .args({"start", "-w", "-D", data_dir.string(), "-l", log_file.string(), "-o",
                          fmt::format("-p {} -h 127.0.0.1 -k '' -c logging_collector=off {}", port, extra_options)}),
               "pg_ctl start");
}

// With no postmaster.pid, pg_ctl is not run at all. A stop attempt that fails, for example on a
// pid file left behind by a crash, is ignored.
void stop_any_server(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::exists(data_dir / "postmaster.pid", ec)) return;
  (void)platform::Command(pg_server_bindir() / "pg_ctl")
      .args({"stop", "-D", data_dir.string(), "-m", "immediate", "-w"})
      .output();
}

// std::stoul reads leading digits, so a line "1234abc" gives 1234. A first line with no leading
// number gives nullopt through the catch.
std::optional<std::uint32_t> postmaster_pid(const fs::path& data_dir) {
  std::ifstream in(data_dir / "postmaster.pid");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  try {
    return static_cast<std::uint32_t>(std::stoul(line));
  } catch (...) {
    return std::nullopt;
  }
}

// Waiting reaps the child, so its id no longer names even a zombie by the time it is returned.
std::uint32_t pid_of_ended_process() {
  auto child = platform::Command("true").spawn();
  if (!child) throw std::runtime_error("cannot start true: " + child.error());
  std::uint32_t pid = static_cast<std::uint32_t>(child->id());
  (void)child->wait();
  return pid;
}

namespace {

// The parameter arrays need no quoting of the password or database name. Passing expand_dbname 0
// keeps dbname a literal name rather than a connection string. The local strings only need to
// outlive this synchronous call.
PGconn* open_connection(std::uint16_t port, std::string_view password, std::string_view dbname) {
  const std::string port_text = std::to_string(port);
  const std::string pw(password);
  const std::string db(dbname);
  const char* const keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "gssencmode", nullptr};
  const char* const values[] = {"127.0.0.1", port_text.c_str(), "pos_local", pw.c_str(), db.c_str(), "disable", "disable", nullptr};
  return PQconnectdbParams(keys, values, 0);
}

// libpq's messages end with a newline; trimming it keeps error texts on one line.
std::string strip_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// The unique_ptr deleters free the connection and the result on every return path. Only
// PGRES_TUPLES_OK and PGRES_COMMAND_OK count as success, so an empty statement comes back as a
// failure. A command with no result rows answers an empty vector, and SQL NULLs come back as empty
// strings.
common::Result<std::vector<std::vector<std::string>>> pg_query(std::uint16_t port, std::string_view password,
                                                               std::string_view dbname, std::string_view sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(open_connection(port, password, dbname), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return common::fail(strip_line_end(PQerrorMessage(conn.get())));
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), std::string(sql).c_str()), &PQclear);
  const auto status = PQresultStatus(res.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return common::fail(strip_line_end(PQerrorMessage(conn.get())));
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < PQnfields(res.get()); ++c) row.emplace_back(PQgetvalue(res.get(), r, c));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The connection is kept even when it fails, so ok() and error() can report on it; the destructor
// calls PQfinish in either case. The void* member keeps libpq-fe.h out of the header.
PgSession::PgSession(std::uint16_t port, std::string_view password, std::string_view dbname)
    : conn_(open_connection(port, password, dbname)) {}

PgSession::~PgSession() { PQfinish(static_cast<PGconn*>(conn_)); }

bool PgSession::ok() const { return PQstatus(static_cast<PGconn*>(conn_)) == CONNECTION_OK; }

std::string PgSession::error() const { return strip_line_end(PQerrorMessage(static_cast<PGconn*>(conn_))); }

// A file that cannot be opened yields 0, the same as one with no match.
std::size_t count_lines_containing(const fs::path& file, std::string_view needle) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

// The thread and its counters live behind a unique_ptr, and the thread's lambda reaches them
// through `this`, so they stay put for as long as the listener lives.
struct LoopbackListener::Acceptor {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> count{0};
  std::thread thread;
};

// Any failure returns with fd_ still -1, so ok() is false and no thread is started.
LoopbackListener::LoopbackListener(std::uint16_t port, bool accept_and_close) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Binds as the servers and the port choice do: a connection of an earlier server on the port
  // that still lingers in TIME_WAIT must not keep the holder off it.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  // getsockname reads back the port the system chose when 0 was asked for.
  port_ = ntohs(addr.sin_port);
  if (!accept_and_close) return;
  acceptor_ = std::make_unique<Acceptor>();
  // A 50 ms poll instead of a blocking accept lets the loop notice `stop` soon after the
  // destructor sets it.
  acceptor_->thread = std::thread([this] {
    while (!acceptor_->stop) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++acceptor_->count;
      ::close(c);
    }
  });
}

// The thread is joined before the socket is closed, so it never polls a closed descriptor.
LoopbackListener::~LoopbackListener() {
  if (acceptor_) {
    acceptor_->stop = true;
    acceptor_->thread.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

std::size_t LoopbackListener::accepted() const { return acceptor_ ? acceptor_->count.load() : 0; }

// is_regular_file follows symbolic links, so a link to a file records that file's content.
// Anything else, links to folders included, records "<dir>". An iteration error ends the walk
// quietly with what was collected.
std::map<std::string, std::string> snapshot_tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    files[rel] = it->is_regular_file() ? read_file(it->path()) : std::string("<dir>");
  }
  return files;
}

}  // namespace tillhost::test
