// ensure_postgres and pg_ctl_stop against Debian's real PostgreSQL programs: the first run,
// restart, reuse of a running server, the lock-file cases, a server that exits during its start
// and the wrong password.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "pg_fixture.h"
#include "platform/liveness.h"
#include "supervisor/postgres.h"
#include "supervisor/ports.h"
#include "support/child_role.h"

namespace tillhost::test {
namespace {

namespace fs = std::filesystem;
using supervisor::ensure_postgres;
using supervisor::pg_ctl_stop;

constexpr std::string_view kHba =
    "# TYPE  DATABASE        USER            ADDRESS                 METHOD\n"
    "host    all             all             127.0.0.1/32            scram-sha-256\n"
    "host    all             all             ::1/128                 scram-sha-256\n";
constexpr std::string_view kIsolation = "\n# Tillhost isolation\nlisten_addresses = '127.0.0.1'\n";

// The arguments of a process; read again while a fresh child is still inside exec.
std::string proc_cmdline(pid_t pid) {
  std::string text;
  for (int i = 0; i < 40 && text.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    text = read_file(fmt::format("/proc/{}/cmdline", pid));
  }
  return text;
}

bool wait_until_gone(std::uint32_t pid) {
  for (int i = 0; i < 100 && platform::process_is_live(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !platform::process_is_live(pid);
}

// Whether the password shows in clear in any file under the folder.
bool password_in_any_file(const fs::path& dir, const std::string& password) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && read_file(entry.path()).find(password) != std::string::npos) return true;
  }
  return false;
}

TEST_F(PgClusterTest, FirstStartInitialisesConfiguresAndServes) {
  ASSERT_TRUE(fs::is_empty(data()));
  const bool first_port_free = supervisor::find_free_port(15432, 15432) == std::uint16_t{15432};

  auto server = ensure_postgres(paths(), password_);
  ASSERT_TRUE(server.has_value()) << server.error();

  // The folder with the cluster, its configuration and the marker; no password file.
  EXPECT_TRUE(fs::is_regular_file(data() / "PG_VERSION"));
  EXPECT_FALSE(fs::exists(password_file()));
  EXPECT_EQ(read_file(data() / ".pos_initialized"), "1");
  EXPECT_EQ(read_file(data() / "pg_hba.conf"), kHba);
  const std::string conf = read_file(data() / "postgresql.conf");
  ASSERT_GT(conf.size(), kIsolation.size());
  EXPECT_TRUE(conf.ends_with(kIsolation));
  EXPECT_NE(conf.find("max_connections"), std::string::npos) << "initdb's own settings are kept";

  // The record, the server on the first free port of the range.
  if (first_port_free) {
    EXPECT_EQ(server->port, 15432);
  }
  EXPECT_GE(server->port, 15432);
  EXPECT_LE(server->port, 15599);
  EXPECT_EQ(server->password, password_);
  EXPECT_EQ(server->data_dir, paths().postgres_data_dir);
  EXPECT_EQ(postmaster_pid(data()), static_cast<std::uint32_t>(server->child.id()));

  // The database pos_local, owned by pos_local; SCRAM-SHA-256 logins over loopback TCP only.
  auto owner = pg_query(server->port, password_, "postgres",
                        "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'pos_local'");
  ASSERT_TRUE(owner.has_value()) << owner.error();
  EXPECT_EQ(*owner, (std::vector<std::vector<std::string>>{{"pos_local"}}));
  auto settings = pg_query(server->port, password_, "pos_local",
                           "SELECT (SELECT rolpassword LIKE 'SCRAM-SHA-256$%' FROM pg_authid WHERE rolname = 'pos_local'),"
                           " current_setting('listen_addresses'), current_setting('unix_socket_directories'),"
                           " (SELECT string_agg(DISTINCT auth_method, ',') FROM pg_hba_file_rules)");
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(*settings, (std::vector<std::vector<std::string>>{{"t", "127.0.0.1", "", "scram-sha-256"}}));
  auto wrong = pg_query(server->port, "not-the-password", "postgres", "SELECT 1");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().find("password authentication failed for user \"pos_local\""), std::string::npos) << wrong.error();
  auto none = pg_query(server->port, "", "postgres", "SELECT 1");
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().find("no password supplied"), std::string::npos) << none.error();

  // Both output streams of the server go to postgres.log; the password is nowhere in clear.
  EXPECT_GE(count_lines_containing(paths().logs_dir / "postgres.log", "database system is ready to accept connections"), 1u);
  EXPECT_FALSE(password_in_any_file(paths().data_root, password_));

  pg_ctl_stop(server->child, paths());
  EXPECT_FALSE(fs::exists(data() / "postmaster.pid"));
  auto ended = server->child.wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, 0) << "the server ends through pg_ctl, before the kill: " << ended->text();
}

TEST_F(PgClusterTest, FirstRunCutOffAfterInitdbIsMadeAgainBesideTheDataFolder) {
  // What a first start killed after initdb but before the marker leaves: a staged cluster without
  // the marker. The data folder never saw it, so the next start initialises again.
  const fs::path staging = supervisor::cluster_staging_dir(data());
  fs::create_directories(staging);
  write_file(staging / "PG_VERSION", "15\n");
  write_file(staging / "half-written", "x");

  auto server = ensure_postgres(paths(), password_);
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(data() / "half-written"));
  EXPECT_EQ(read_file(data() / ".pos_initialized"), "1");
  EXPECT_TRUE(pg_query(server->port, password_, "pos_local", "SELECT 1"));
  supervisor::pg_ctl_stop(server->child, paths());
}

TEST_F(PgClusterTest, AbsentDataFolderIsMadeAndInitialised) {
  fs::remove(data());
  auto server = ensure_postgres(paths(), password_);
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_EQ(read_file(data() / ".pos_initialized"), "1");
  EXPECT_TRUE(pg_query(server->port, password_, "pos_local", "SELECT 1"));
  pg_ctl_stop(server->child, paths());
}

TEST_F(PgClusterTest, TakenFirstPortGivesTheNextFreeOne) {
  rt().install_prepared_cluster();
  LoopbackListener holder(15432);
  auto expected = supervisor::find_free_port(15433, 15599);
  ASSERT_TRUE(expected.has_value());

  auto server = ensure_postgres(paths(), password_);
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_NE(server->port, 15432);
  EXPECT_EQ(server->port, *expected);
  EXPECT_TRUE(pg_query(server->port, password_, "pos_local", "SELECT 1").has_value());
  pg_ctl_stop(server->child, paths());
}

TEST_F(PgClusterTest, RestartAfterStopStartsANewServerWithoutInitialising) {
  rt().install_prepared_cluster();
  const auto before = snapshot_tree(data());
  auto first = ensure_postgres(paths(), password_);
  ASSERT_TRUE(first.has_value()) << first.error();
  const pid_t first_pid = first->child.id();
  pg_ctl_stop(first->child, paths());

  write_file(data() / "kept.txt", "a folder that is not initialised again keeps this");
  auto second = ensure_postgres(paths(), password_);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(second->child.id(), first_pid);
  EXPECT_EQ(postmaster_pid(data()), static_cast<std::uint32_t>(second->child.id()));
  EXPECT_TRUE(fs::exists(data() / "kept.txt"));
  EXPECT_FALSE(fs::exists(password_file()));
  for (auto name : {"postgresql.conf", "pg_hba.conf", ".pos_initialized", "PG_VERSION"}) {
    EXPECT_EQ(read_file(data() / name), before.at(name)) << name;
  }
  pg_ctl_stop(second->child, paths());
}

TEST_F(PgClusterTest, ReusesALiveServerWithThePlaceholderAndStopsBoth) {
  rt().install_prepared_cluster();
  // The first server stands for one that an earlier shell left running.
  auto earlier = ensure_postgres(paths(), password_);
  ASSERT_TRUE(earlier.has_value()) << earlier.error();

  auto reused = ensure_postgres(paths(), password_);
  ASSERT_TRUE(reused.has_value()) << reused.error();
  EXPECT_EQ(reused->port, earlier->port);
  EXPECT_NE(reused->child.id(), earlier->child.id());
  EXPECT_EQ(proc_cmdline(reused->child.id()), std::string("sleep\0" "99999\0", 12));
  EXPECT_EQ(postmaster_pid(data()), static_cast<std::uint32_t>(earlier->child.id()));

  pg_ctl_stop(reused->child, paths());
  auto server_end = earlier->child.wait();
  ASSERT_TRUE(server_end.has_value());
  EXPECT_EQ(server_end->code, 0) << "pg_ctl stopped the server: " << server_end->text();
  auto placeholder_end = reused->child.wait();
  ASSERT_TRUE(placeholder_end.has_value());
  EXPECT_EQ(placeholder_end->signal, 9) << placeholder_end->text();
  EXPECT_FALSE(fs::exists(data() / "postmaster.pid"));
}

TEST_F(PgClusterTest, ReusesAServerOnAPortOutsideTheRange) {
  rt().install_prepared_cluster();
  auto port = supervisor::find_free_port(20000, 20999);
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(*port < 15432 || *port > 15599);
  pg_ctl_start(data(), *port, rt().root() / "outside.log");
  const auto server_pid = postmaster_pid(data());
  ASSERT_TRUE(server_pid.has_value());

  auto reused = ensure_postgres(paths(), password_);
  ASSERT_TRUE(reused.has_value()) << reused.error();
  EXPECT_EQ(reused->port, *port);

  pg_ctl_stop(reused->child, paths());
  EXPECT_TRUE(wait_until_gone(*server_pid));
  auto placeholder_end = reused->child.wait();
  ASSERT_TRUE(placeholder_end.has_value());
  EXPECT_EQ(placeholder_end->signal, 9);
}

TEST_F(PgClusterTest, StaleLockFileIsDeletedBeforeANewServerStarts) {
  rt().install_prepared_cluster();
  write_file(data() / "postmaster.pid", fmt::format("{}\n{}\n1700000000\n15432\n", pid_of_ended_process(), data().string()));
  const auto record = rt().root() / "lock-at-start";
  record_lock_file_at_start(rt(), record);

  auto server = ensure_postgres(paths(), password_);
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_EQ(read_file(record), "absent");
  EXPECT_EQ(postmaster_pid(data()), static_cast<std::uint32_t>(server->child.id()));
  pg_ctl_stop(server->child, paths());
}

// What a power cut leaves while a server writes its lock file: an empty file, a line cut short, a
// file of fewer than four lines. Without a readable id the file is stale; with one, it is judged
// by that id as a whole file is. Either way no server of the folder holds it, so it is deleted and
// a new server starts (PostgreSQL itself refuses an empty lock file, and one whose id is live).
TEST_F(PgClusterTest, LockFilesCutShortAreJudgedByWhatTheyHoldAndDeletedWhenStale) {
  rt().install_prepared_cluster();
  const auto record = rt().root() / "lock-at-start";
  record_lock_file_at_start(rt(), record);
  const std::uint32_t dead = pid_of_ended_process();
  auto other = platform::Command("sleep").arg("300").spawn();  // a live process of this user, not the server
  ASSERT_TRUE(other.has_value()) << other.error();
  KillOnExit end_other(*other);
  const std::string cases[] = {
      "",                                                            // empty
      "\n",                                                          // one empty line
      "42x",                                                         // one line, not a number
      fmt::format("{}\n", dead),                                     // one line, an ended process
      fmt::format("{}\n", other->id()),                              // one line, a live process of this user
      fmt::format("{}", other->id()),                                // the same without its line feed
      fmt::format("{}\n{}\n1\n", other->id(), data().string()),      // three lines
      fmt::format("{}x\n{}\n1\n15432\n", dead, data().string()),     // line 1 not a number
      fmt::format("{}\n{}\n1\nport\n", dead, data().string()),       // line 4 not a number
      "\xff\xfe\x00garbage",                                         // not text at all
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    write_file(data() / "postmaster.pid", content);
    auto server = ensure_postgres(paths(), password_);
    ASSERT_TRUE(server.has_value()) << server.error();
    EXPECT_EQ(read_file(record), "absent") << "the stale file reached the server";
    EXPECT_EQ(postmaster_pid(data()), static_cast<std::uint32_t>(server->child.id()));
    pg_ctl_stop(server->child, paths());
  }
  EXPECT_TRUE(process_alive(other->id())) << "the process that had the id was signalled";
}

// A lock is the folder's whose name its second line holds: one copied from another cluster, or
// naming a folder that is gone, is never taken for this folder's server, even while the server it
// names runs; that server is left alone.
TEST_F(PgClusterTest, LockNamingAnotherDataFolderIsNeverReused) {
  rt().install_prepared_cluster();
  PgRuntime other;
  other.install_prepared_cluster();
  auto other_port = supervisor::find_free_port(23000, 23999);
  ASSERT_TRUE(other_port.has_value());
  pg_ctl_start(other.data_dir(), *other_port, other.root() / "server.log");
  const auto other_pid = postmaster_pid(other.data_dir());
  ASSERT_TRUE(other_pid.has_value());
  const auto record = rt().root() / "lock-at-start";
  record_lock_file_at_start(rt(), record);

  const std::string copied = read_file(other.data_dir() / "postmaster.pid");
  for (const std::string& content :
       {copied, fmt::format("{}\n{}\n1700000000\n{}\n", *other_pid, (rt().root() / "gone").string(), *other_port)}) {
    SCOPED_TRACE(content);
    write_file(data() / "postmaster.pid", content);
    EXPECT_FALSE(supervisor::lock_names_live_server(data(), bin() / "postgres.exe"));
    auto server = ensure_postgres(paths(), password_);
    ASSERT_TRUE(server.has_value()) << server.error();
    EXPECT_NE(server->port, *other_port) << "the other folder's server was reused";
    EXPECT_EQ(read_file(record), "absent");
    EXPECT_EQ(postmaster_pid(data()), static_cast<std::uint32_t>(server->child.id()));
    pg_ctl_stop(server->child, paths());
  }
  EXPECT_TRUE(process_alive(static_cast<pid_t>(*other_pid)));
  EXPECT_EQ(read_file(other.data_dir() / "postmaster.pid"), copied) << "the other folder's lock was touched";
  EXPECT_TRUE(supervisor::lock_names_live_server(other.data_dir(), bin() / "postgres.exe"));
  stop_any_server(other.data_dir());
}

// A live server of this folder whose lock file names no port yet (cut short, or still being
// written) is neither deleted nor joined by a second server; the start says to try again.
TEST_F(PgClusterTest, LiveServerWhoseLockNamesNoPortIsLeftAlone) {
  rt().install_prepared_cluster();
  auto own = ensure_postgres(paths(), password_);
  ASSERT_TRUE(own.has_value()) << own.error();
  const auto pid = static_cast<std::uint32_t>(own->child.id());
  const std::string cut = fmt::format("{}\n{}\n", pid, data().string());
  write_file(data() / "postmaster.pid", cut);
  EXPECT_TRUE(supervisor::lock_names_live_server(data(), bin() / "postgres.exe"));
  auto again = ensure_postgres(paths(), password_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(),
            "A PostgreSQL server is still starting on this data folder: its postmaster.pid names no port yet. Press "
            "Retry in a moment.");
  EXPECT_EQ(read_file(data() / "postmaster.pid"), cut);
  EXPECT_TRUE(process_alive(static_cast<pid_t>(pid)));
  (void)own->child.kill();
  (void)own->child.wait();
}

// A power cut leaves the lock file behind, and after the boot its id may belong to any process.
// Whatever runs under it that is not this user's server makes the file stale: it is deleted, a new
// server starts, and the process that has the id is left alone.
TEST_F(PgClusterTest, LockNamingAProcessThatIsNotTheServerIsStale) {
  rt().install_prepared_cluster();
  const auto record = rt().root() / "lock-at-start";
  record_lock_file_at_start(rt(), record);
  auto port = supervisor::find_free_port(22000, 22999);  // nothing listens there
  ASSERT_TRUE(port.has_value());

  auto other = platform::Command("sleep").arg("300").spawn();
  ASSERT_TRUE(other.has_value()) << other.error();
  KillOnExit end_other(*other);
  auto zombie = platform::Command("true").spawn();  // ended, and not reaped until the end
  ASSERT_TRUE(zombie.has_value()) << zombie.error();
  ASSERT_TRUE(eventually([&] { return !process_alive(zombie->id()) && fs::exists(fmt::format("/proc/{}", zombie->id())); },
                         std::chrono::seconds(5)));

  struct Case {
    const char* name;
    std::uint32_t pid;
  };
  const std::vector<Case> cases = {
      {"a live process of this user running another program", static_cast<std::uint32_t>(other->id())},
      {"init, another user's process", 1},
      {"a zombie", static_cast<std::uint32_t>(zombie->id())},
  };
  for (const auto& c : cases) {
    // A backend in single-user mode writes its id negated; that lock is judged by the same rule.
    for (const char* sign : {"", "-"}) {
      SCOPED_TRACE(std::string(c.name) + (*sign ? ", its id negated" : ""));
      write_file(data() / "postmaster.pid",
                 fmt::format("{}{}\n{}\n1700000000\n{}\n", sign, c.pid, data().string(), *port));
      auto server = ensure_postgres(paths(), password_);
      ASSERT_TRUE(server.has_value()) << server.error();
      EXPECT_EQ(read_file(record), "absent") << "the stale file reached the server";
      EXPECT_EQ(postmaster_pid(data()), static_cast<std::uint32_t>(server->child.id()));
      EXPECT_NE(server->child.id(), static_cast<pid_t>(c.pid));
      pg_ctl_stop(server->child, paths());
    }
  }
  EXPECT_TRUE(process_alive(other->id())) << "the process that had the id was signalled";
  (void)zombie->wait();
}

// After a power cut the id of this folder's stale lock may belong to the server of another
// cluster of the user, which works in its own folder: the lock is stale, whatever that server's
// program is called, even when its line 4 names the port of that server and the password opens
// it. A new server of this folder starts, and the other one runs on untouched.
TEST_F(PgClusterTest, LockWhoseIdIsTheServerOfAnotherFolderIsStale) {
  rt().install_prepared_cluster();
  PgRuntime other;
  other.install_prepared_cluster();
  auto other_port = supervisor::find_free_port(23000, 23999);
  ASSERT_TRUE(other_port.has_value());
  pg_ctl_start(other.data_dir(), *other_port, other.root() / "server.log");
  const auto other_pid = postmaster_pid(other.data_dir());
  ASSERT_TRUE(other_pid.has_value());
  const std::string other_lock = read_file(other.data_dir() / "postmaster.pid");
  auto made = pg_query(*other_port, password_, "pos_local", "CREATE TABLE kept (n int); INSERT INTO kept VALUES (7)");
  ASSERT_TRUE(made.has_value()) << made.error();
  const auto record = rt().root() / "lock-at-start";
  record_lock_file_at_start(rt(), record);
  auto nobody = supervisor::find_free_port(22000, 22999);  // nothing listens there
  ASSERT_TRUE(nobody.has_value());

  for (const std::uint16_t line_4 : {*nobody, *other_port}) {
    SCOPED_TRACE(fmt::format("line 4 names port {}", line_4));
    write_file(data() / "postmaster.pid", fmt::format("{}\n{}\n1700000000\n{}\n", *other_pid, data().string(), line_4));
    EXPECT_EQ(platform::judge_lock_holder(*other_pid, bin() / "postgres.exe", data()), platform::LockHolder::other_program);
    EXPECT_FALSE(supervisor::lock_names_live_server(data(), bin() / "postgres.exe"));
    auto server = ensure_postgres(paths(), password_);
    ASSERT_TRUE(server.has_value()) << server.error();
    EXPECT_NE(server->port, *other_port) << "the other folder's server was taken for this one's";
    EXPECT_EQ(read_file(record), "absent") << "the stale file reached the server";
    EXPECT_EQ(postmaster_pid(data()), static_cast<std::uint32_t>(server->child.id()));
    auto tables = pg_query(server->port, password_, "pos_local", "SELECT count(*) FROM pg_tables WHERE tablename = 'kept'");
    ASSERT_TRUE(tables.has_value()) << tables.error();
    EXPECT_EQ(*tables, (std::vector<std::vector<std::string>>{{"0"}})) << "the server answering is this folder's";
    pg_ctl_stop(server->child, paths());
  }
  EXPECT_TRUE(process_alive(static_cast<pid_t>(*other_pid)));
  EXPECT_EQ(read_file(other.data_dir() / "postmaster.pid"), other_lock) << "the other folder's lock was touched";
  auto kept = pg_query(*other_port, password_, "pos_local", "SELECT n FROM kept");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(*kept, (std::vector<std::vector<std::string>>{{"7"}}));
  stop_any_server(other.data_dir());
}

// The servers of this user's clusters are judged the server, however they were started: through
// the runtime's link (the shell's own) and by Debian's pg_ctl (an earlier shell's, or support's).
TEST_F(PgClusterTest, RunningServersAreJudgedTheServer) {
  rt().install_prepared_cluster();
  const fs::path server_program = bin() / "postgres.exe";
  auto own = ensure_postgres(paths(), password_);
  ASSERT_TRUE(own.has_value()) << own.error();
  const auto own_pid = static_cast<std::uint32_t>(own->child.id());
  EXPECT_EQ(platform::judge_lock_holder(own_pid, server_program, data()), platform::LockHolder::server);
  EXPECT_TRUE(platform::server_is_live(own_pid, server_program, data()));
  EXPECT_TRUE(supervisor::lock_names_live_server(data(), server_program));
  // Judged again by the next start, it is reused.
  auto reused = ensure_postgres(paths(), password_);
  ASSERT_TRUE(reused.has_value()) << reused.error();
  EXPECT_EQ(reused->port, own->port);
  pg_ctl_stop(reused->child, paths());
  (void)own->child.wait();

  PgRuntime other;
  other.install_prepared_cluster();
  auto port = supervisor::find_free_port(23000, 23999);
  ASSERT_TRUE(port.has_value());
  pg_ctl_start(other.data_dir(), *port, other.root() / "server.log");
  const auto started = postmaster_pid(other.data_dir());
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(platform::judge_lock_holder(*started, server_program, other.data_dir()), platform::LockHolder::server);
  EXPECT_TRUE(supervisor::lock_names_live_server(other.data_dir(), server_program));
  stop_any_server(other.data_dir());
}

// A server that exits at once (here a setting it cannot read) ends the readiness wait with its
// exit status and the log that says why, and the data folder is left as it was.
TEST_F(PgClusterTest, ServerThatExitsDuringStartUpIsReportedWithItsStatusAndLog) {
  rt().install_prepared_cluster();
  const std::string conf = read_file(data() / "postgresql.conf");
  write_file(data() / "postgresql.conf", conf + "this line is no setting\n");
  const auto before = snapshot_tree(data());

  auto failed = ensure_postgres(paths(), password_);
  ASSERT_FALSE(failed.has_value());
  const fs::path log = paths().logs_dir / "postgres.log";
  ASSERT_TRUE(log.is_absolute());
  EXPECT_EQ(failed.error(),
            fmt::format("PostgreSQL exited during start-up (exit status: 1). See {} for the reason, then press Retry.",
                        log.string()));
  EXPECT_NE(read_file(log).find("syntax error"), std::string::npos) << read_file(log);
  EXPECT_TRUE(snapshot_tree(data()) == before) << "the data folder was changed";

  // Mended, the next start serves the same cluster.
  write_file(data() / "postgresql.conf", conf);
  auto server = ensure_postgres(paths(), password_);
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_TRUE(pg_query(server->port, password_, "pos_local", "SELECT 1").has_value());
  pg_ctl_stop(server->child, paths());
}

TEST_F(PgClusterTest, WrongPasswordFailsOnTheStartPathAndThenOnTheReusePath) {
  rt().install_prepared_cluster();
  const std::string wrong = "Zz0WrongPasswordWrongPassword123";

  const auto started = std::chrono::steady_clock::now();
  auto on_start = ensure_postgres(paths(), wrong);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(on_start.has_value());
  EXPECT_TRUE(on_start.error().starts_with("PostgreSQL did not become ready: ")) << on_start.error();
  EXPECT_NE(on_start.error().find("password authentication failed for user \"pos_local\""), std::string::npos)
      << on_start.error();
  EXPECT_GE(waited, std::chrono::seconds(15)) << "all 60 attempts are made";
  EXPECT_EQ(on_start.error().find(wrong), std::string::npos);

  // The server was left running; the next start finds it and its single probe fails.
  const auto left_running = postmaster_pid(data());
  ASSERT_TRUE(left_running.has_value());
  EXPECT_TRUE(platform::process_is_live(*left_running));
  auto on_reuse = ensure_postgres(paths(), wrong);
  ASSERT_FALSE(on_reuse.has_value());
  EXPECT_TRUE(on_reuse.error().starts_with("Existing PostgreSQL is not reachable: ")) << on_reuse.error();
  EXPECT_NE(on_reuse.error().find("password authentication failed for user \"pos_local\""), std::string::npos)
      << on_reuse.error();
  EXPECT_EQ(on_reuse.error().find(wrong), std::string::npos);
  EXPECT_FALSE(on_reuse.error().ends_with("\n"));

  // With the right password the same server is taken over.
  auto reused = ensure_postgres(paths(), password_);
  ASSERT_TRUE(reused.has_value()) << reused.error();
  EXPECT_EQ(postmaster_pid(data()), left_running);
  pg_ctl_stop(reused->child, paths());
  EXPECT_FALSE(fs::exists(data() / "postmaster.pid"));
  EXPECT_FALSE(password_in_any_file(paths().logs_dir, wrong));
  // The server that was let go untracked is a child of this process: once stopped it was reaped,
  // and no zombie holds its id.
  EXPECT_TRUE(eventually([&] { return !fs::exists(fmt::format("/proc/{}", *left_running)); }, std::chrono::seconds(5)))
      << "the server that did not become ready was left a zombie";
}

TEST_F(PgClusterTest, PgCtlMissingAtStopStillEndsTheChild) {
  rt().install_prepared_cluster();
  auto port = supervisor::find_free_port(21000, 21999);
  ASSERT_TRUE(port.has_value());
  pg_ctl_start(data(), *port, rt().root() / "server.log");
  auto reused = ensure_postgres(paths(), password_);
  ASSERT_TRUE(reused.has_value()) << reused.error();

  fs::remove(bin() / "pg_ctl.exe");
  pg_ctl_stop(reused->child, paths());
  auto placeholder_end = reused->child.wait();
  ASSERT_TRUE(placeholder_end.has_value());
  EXPECT_EQ(placeholder_end->signal, 9);
  // Nothing stopped the reused server.
  EXPECT_TRUE(pg_query(*port, password_, "pos_local", "SELECT 1").has_value());
}

}  // namespace
}  // namespace tillhost::test
