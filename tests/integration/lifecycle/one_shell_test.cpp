// One shell per data folder, through tillhost-invoke as a shop runs it, with the real cluster,
// the stand-in web server and the test keyring: two tools started on one fresh data folder a
// moment apart, a second tool beside one that is ready, a data root whose lock cannot be taken.
// And what a start must judge by what it meets rather than by names: a server of the data folder
// started under another program name, a web server that exits at once, an initdb that made no
// cluster.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "common/json.h"
#include "platform/credential_store.h"
#include "road_fixture.h"
#include "supervisor/data_root_lock.h"
#include "supervisor/device_settings.h"
#include "supervisor/paths.h"
#include "support/scripted_tool.h"
#include "support/web_support.h"

namespace tillhost::roadtest {
namespace {

// The database password in the keyring; empty when there is none.
std::string keyring_password() {
  auto& store = platform::default_credential_store();
  auto entry = store.open(supervisor::kCurrentService, supervisor::kPgPasswordEntry);
  if (!entry) return "";
  auto value = store.read(*entry);
  return value ? *value : "";
}

void forget_keyring_password() {
  auto& store = platform::default_credential_store();
  for (auto service : {supervisor::kCurrentService, supervisor::kLegacyService}) {
    if (auto entry = store.open(service, supervisor::kPgPasswordEntry)) (void)store.remove(*entry);
  }
}

common::Json status_of(const common::Json& answer) { return answer.contains("ok") ? answer["ok"] : answer; }

class OneShell : public Road {
 protected:
  std::unique_ptr<test::ScriptedTool> tool(const fs::path& runtime) {
    return std::make_unique<test::ScriptedTool>(data.scratch() / fmt::format("tool-{:02}", ++tools_), runtime);
  }
  std::unique_ptr<test::ScriptedTool> tool() { return tool(test::standin_runtime()); }

  static void close(test::ScriptedTool& tool) {
    const auto ended = tool.end_input();
    EXPECT_TRUE(ended && ended->code == 0) << (ended ? ended->text() : "the tool could not be waited for") << "\n"
                                           << tool.stderr_text();
    tool.expect_only_answers();
  }

  static std::string password(const test::RoadData& road) {
    return env_value(road.data_root() / "config" / ".env", "DB_PASSWORD");
  }

  // Whether the database of a ready status answers with this password.
  static common::Result<std::vector<std::vector<std::string>>> query(const common::Json& ready, const std::string& password,
                                                                     const std::string& sql) {
    return test::pg_query(ready["postgres_port"].get<std::uint16_t>(), password, "pos_local", sql);
  }

  int tools_ = 0;
};

// Two tools started on one fresh data folder, the second 0 to 1 s after the first: one brings the
// terminal up, the other starts nothing and says why. The keyring then holds the one password
// the cluster has, the folder is complete, and a third start reaches "ready" on it.
TEST_F(OneShell, TwoToolsOnOneFreshDataFolderStartOneShell) {
  for (const auto offset : {0ms, 10ms, 300ms, 600ms, 1000ms}) {
    SCOPED_TRACE(fmt::format("second start {} ms after the first", offset.count()));
    forget_keyring_password();
    test::RoadData fresh;  // XDG_DATA_HOME for the tools started below
    auto first = tool();
    auto second = tool();
    ASSERT_EQ(first->call(test::kRetry), common::Json::parse(R"({"ok":null})"));
    std::this_thread::sleep_for(offset);
    ASSERT_EQ(second->call(test::kRetry), common::Json::parse(R"({"ok":null})"));
    const common::Json a = status_of(first->wait_for_phase({"ready", "error"}, 120s));
    const common::Json b = status_of(second->wait_for_phase({"ready", "error"}, 120s));
    ASSERT_TRUE(a.is_object() && b.is_object()) << a.dump() << " / " << b.dump();
    ASSERT_NE(a["phase"] == "ready", b["phase"] == "ready") << a.dump() << " / " << b.dump() << "\n" << log_tails(fresh);
    auto& winner = a["phase"] == "ready" ? first : second;
    auto& loser = a["phase"] == "ready" ? second : first;
    const common::Json& ready = a["phase"] == "ready" ? a : b;
    const common::Json& refused = a["phase"] == "ready" ? b : a;
    EXPECT_EQ(refused["phase"], "error");
    EXPECT_EQ(refused["detail"], supervisor::another_window_text(fresh.data_root()));
    EXPECT_TRUE(refused["laravel_base_url"].is_null());

    // The refused tool's end stops nothing of the other's.
    close(*loser);
    auto rows = query(ready, password(fresh), "SELECT 1");
    EXPECT_TRUE(rows) << "the database went with the refused tool: " << rows.error();
    EXPECT_TRUE(fs::exists(fresh.pg_data() / "PG_VERSION"));
    EXPECT_TRUE(fs::exists(fresh.pg_data() / ".pos_initialized"));
    EXPECT_EQ(keyring_password(), password(fresh)) << "the keyring holds a password the cluster was not made with";
    close(*winner);
    EXPECT_TRUE(fresh.postgres_processes().empty());

    auto third = tool();
    const common::Json again = status_of(third->start_to_the_end());
    ASSERT_EQ(again["phase"], "ready") << again.dump() << "\n" << log_tails(fresh);
    const std::string kept = keyring_password();
    ASSERT_FALSE(kept.empty());
    auto opened = query(again, kept, "SELECT count(*) FROM pg_database WHERE datname = 'pos_local'");
    ASSERT_TRUE(opened) << "the keyring's password does not open the cluster: " << opened.error();
    EXPECT_EQ(opened->at(0).at(0), "1");
    EXPECT_FALSE(fs::exists(fs::path(fresh.pg_data().string() + ".initialising"))) << "a staged cluster was left";
    close(*third);
  }
}

// A second tool while the first is "ready" (an autostart beside a hand start): it starts,
// stops and changes nothing, and the first one's database still answers after it has ended. Once
// the first has ended, the refused one's retry brings the terminal up.
TEST_F(OneShell, SecondToolBesideAReadyOneLeavesItRunning) {
  auto first = tool();
  const common::Json ready = status_of(first->start_to_the_end());
  ASSERT_EQ(ready["phase"], "ready") << ready.dump() << "\n" << log_tails(data);
  ASSERT_TRUE(query(ready, password(data), "CREATE TABLE till_marker (note text); INSERT INTO till_marker VALUES ('kept')"));
  const auto server = test::postmaster_pid(data.pg_data());
  ASSERT_TRUE(server);
  const auto config = test::snapshot_tree(data.data_root() / "config");
  const std::string record = test::read_file(data.runtime_json());
  auto first_still_serves = [&] {
    auto rows = query(ready, password(data), "SELECT note FROM till_marker");
    ASSERT_TRUE(rows) << "the first tool's database went: " << rows.error();
    EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{"kept"}}));
    EXPECT_EQ(test::postmaster_pid(data.pg_data()), server);
    EXPECT_EQ(data.postgres_processes().size(), 1u);
    EXPECT_TRUE(test::snapshot_tree(data.data_root() / "config") == config) << "the configuration was rewritten";
    EXPECT_EQ(test::read_file(data.runtime_json()), record);
    EXPECT_EQ(status_of(first->call(R"({"cmd":"get_runtime_status"})")), ready);
  };

  auto refused = tool();
  const common::Json second = status_of(refused->start_to_the_end());
  EXPECT_EQ(second["phase"], "error");
  EXPECT_EQ(second["detail"], supervisor::another_window_text(data.data_root()));
  first_still_serves();
  {
    SCOPED_TRACE("a second tool that only ends");
    auto quiet = tool();
    close(*quiet);
    first_still_serves();
  }

  close(*first);
  EXPECT_TRUE(data.postgres_processes().empty());
  const common::Json retried = status_of(refused->retry_to_the_end());
  ASSERT_EQ(retried["phase"], "ready") << retried.dump() << "\n" << log_tails(data);
  auto rows = query(retried, password(data), "SELECT note FROM till_marker");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{"kept"}}));
  close(*refused);
  EXPECT_TRUE(data.postgres_processes().empty());
}

// The data folder kept on another disk and reached through a link in the base folder, while a
// second tool is started with the data home set to the folder that holds it (a session that
// sets XDG_DATA_HOME otherwise): both reach the one data folder, so only one may run on it. The
// first reaches "ready", the second is refused and its end stops nothing of the first's.
TEST_F(OneShell, TwoToolsReachingOneDataFolderByDifferentPathsStartOneShell) {
  const fs::path disk = data.scratch() / "other-disk";
  fs::create_directories(disk / "com.brennock.pos");
  fs::create_directory_symlink(disk / "com.brennock.pos", data.data_root());

  auto first = tool();
  const common::Json ready = status_of(first->start_to_the_end());
  ASSERT_EQ(ready["phase"], "ready") << ready.dump() << "\n" << log_tails(data);
  EXPECT_TRUE(fs::is_symlink(data.data_root())) << "the link to the data folder was replaced";

  auto second = std::make_unique<test::ScriptedTool>(data.scratch() / "tool-other-home", test::standin_runtime(),
                                                     std::map<std::string, std::string>{{"XDG_DATA_HOME", disk.string()}});
  const common::Json refused = status_of(second->start_to_the_end());
  EXPECT_EQ(refused["phase"], "error") << refused.dump();
  EXPECT_EQ(refused["detail"], supervisor::another_window_text(disk / "com.brennock.pos"));
  close(*second);
  auto rows = query(ready, password(data), "SELECT 1");
  EXPECT_TRUE(rows) << "the database went with the refused tool: " << (rows ? "" : rows.error());
  EXPECT_EQ(data.postgres_processes().size(), 1u);
  close(*first);
  EXPECT_TRUE(data.postgres_processes().empty());
}

// Shells of the two earlier builds still running on the data folder (the package was upgraded
// under them). Builds before the last one hold ".tillhost.lock" inside the data folder, the file
// this build locks; the last one holds ".com.brennock.pos.lock" beside it. A start of this build
// beside either is refused with the another-window text and starts nothing; once that shell has
// ended, the Retry reaches "ready" and holds both files, so that a shell of either build started
// beside this one is refused in turn. Where the last build left no file beside the data folder,
// none is made.
TEST_F(OneShell, AShellOfAnEarlierBuildOnTheDataFolderKeepsThisOneAway) {
  struct Case {
    const char* name;
    bool beside;  // the last build's file beside the data folder, else the file inside it
  };
  for (const Case c : {Case{"a build before the last", false}, Case{"the last build", true}}) {
    SCOPED_TRACE(c.name);
    test::RoadData fresh;
    fs::create_directories(fresh.data_root());
    const fs::path inside = fresh.data_root() / ".tillhost.lock";
    const fs::path beside = fresh.home() / ".com.brennock.pos.lock";
    const fs::path earlier = c.beside ? beside : inside;
    const int held = ::open(earlier.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    auto shell = tool();
    const common::Json refused = status_of(shell->start_to_the_end());
    EXPECT_EQ(refused["phase"], "error") << refused.dump();
    EXPECT_EQ(refused["detail"], supervisor::another_window_text(fresh.data_root()));
    EXPECT_TRUE(fresh.postgres_processes().empty()) << "a server was started beside the earlier build's shell";
    EXPECT_FALSE(fs::exists(fresh.pg_data())) << "the data folder was initialised beside the earlier build's shell";
    ::close(held);

    const common::Json ready = status_of(shell->retry_to_the_end());
    ASSERT_EQ(ready["phase"], "ready") << ready.dump() << "\n" << log_tails(fresh);
    for (const fs::path& file : {inside, beside}) {
      if (!c.beside && file == beside) {
        EXPECT_FALSE(fs::exists(beside)) << "a lock file was made beside the data folder";
        continue;
      }
      const int later = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(later, 0) << file << " is not there";
      EXPECT_EQ(::flock(later, LOCK_EX | LOCK_NB), -1) << "a shell of an earlier build could start beside this one: "
                                                      << file;
      ::close(later);
    }
    close(*shell);
    EXPECT_TRUE(fresh.postgres_processes().empty());
  }
}

// A data folder that cannot be written (the lock file inside it cannot be made): the start fails
// with a text that names the file and gives the system's text, deletes nothing, and the start
// after the mend reaches "ready" with the lock file inside the data folder.
TEST_F(OneShell, ALockFileThatCannotBeMadeFailsWithTheSystemTextAndDeletesNothing) {
  fs::create_directories(data.data_root());
  test::write_file(data.runtime_json(), "kept");
  fs::permissions(data.data_root(), fs::perms::owner_read | fs::perms::owner_exec);
  start();
  fs::permissions(data.data_root(), fs::perms::owner_all);
  const state::RuntimeStatus status = get_runtime_status(*state);
  EXPECT_EQ(status.phase, state::RuntimePhase::error);
  EXPECT_EQ(status.detail, "The lock file " + (data.data_root() / ".tillhost.lock").string() +
                               " cannot be made or opened: Permission denied (os error 13)");
  EXPECT_EQ(phases(), (std::vector<std::string>{"resolving_paths", "error"}));
  EXPECT_EQ(test::read_file(data.runtime_json()), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(data.data_root()), fs::directory_iterator()), 1);

  // The close of a shell that never held the lock prepares nothing either.
  app::stop_services_at_close(*state, state::AppHandle{test::standin_runtime()});
  EXPECT_EQ(std::distance(fs::directory_iterator(data.data_root()), fs::directory_iterator()), 1);

  start();
  EXPECT_TRUE(phase_is(state::RuntimePhase::ready)) << get_runtime_status(*state).detail << "\n" << log_tails(data);
  EXPECT_TRUE(fs::is_regular_file(data.data_root() / ".tillhost.lock"));
  EXPECT_FALSE(fs::exists(data.home() / ".com.brennock.pos.lock"));
}

// A lock file that is no regular file is never followed: a link to a file elsewhere, a folder, or
// a named pipe (whose open must not wait for a writer either).
// The start fails with a text that names it, makes and starts nothing, and the link's target is
// untouched.
TEST_F(OneShell, ALockFileThatIsALinkOrAFolderIsNeverFollowed) {
  const fs::path lock_file = data.data_root() / ".tillhost.lock";
  const fs::path elsewhere = data.scratch() / "elsewhere.lock";
  struct Case {
    const char* name;
    const char* kind;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link to a file", "a symbolic link",
       [&] {
         test::write_file(elsewhere, "");
         fs::create_symlink(elsewhere, lock_file);
       }},
      {"a dangling link", "a symbolic link", [&] { fs::create_symlink(data.scratch() / "nowhere.lock", lock_file); }},
      {"a folder", "a folder", [&] { fs::create_directory(lock_file); }},
      {"a named pipe", "a named pipe", [&] { ASSERT_EQ(::mkfifo(lock_file.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data.data_root());
    fs::remove_all(elsewhere);
    fs::create_directories(data.data_root());
    c.make();
    clear_phases();
    start();
    const state::RuntimeStatus status = get_runtime_status(*state);
    EXPECT_EQ(status.phase, state::RuntimePhase::error);
    EXPECT_EQ(status.detail, fmt::format("The lock file {} is {}, not a file, so it cannot keep other windows away from "
                                         "the data folder. Remove it, then press Retry.",
                                         lock_file.string(), c.kind));
    EXPECT_EQ(phases(), (std::vector<std::string>{"resolving_paths", "error"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(data.data_root()), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(data.scratch() / "nowhere.lock")) << "the link was followed";
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(test::read_file(elsewhere), "");
      const int other = ::open(elsewhere.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(other, 0);
      EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "the link's target was locked";
      ::close(other);
    }
    EXPECT_TRUE(data.postgres_processes().empty());
  }
}

// A lock file removed or replaced while the shell runs (by hand, or by a cleaner) keeps nobody
// away any more. The shell's next Retry confirms that it holds the file at the lock's path: it
// takes the lock again when that is free, and when another process holds the new file it starts
// nothing and says that another window runs, and its close then resolves no paths.
TEST_F(OneShell, ARetryTakesTheLockAgainWhenItsFileWasReplaced) {
  const fs::path lock_file = data.data_root() / ".tillhost.lock";
  start();
  ASSERT_TRUE(phase_is(state::RuntimePhase::ready)) << get_runtime_status(*state).detail << "\n" << log_tails(data);
  ASSERT_TRUE(supervisor::holds_data_root_lock(*state));

  fs::remove(lock_file);
  EXPECT_FALSE(supervisor::holds_data_root_lock(*state));
  start();
  ASSERT_TRUE(phase_is(state::RuntimePhase::ready)) << get_runtime_status(*state).detail << "\n" << log_tails(data);
  EXPECT_TRUE(supervisor::holds_data_root_lock(*state));
  EXPECT_EQ(data.postgres_processes().size(), 1u);
  {
    // Another process's lock on a file now at the path, as an open file description of its own.
    const int other = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1) << "the lock taken again is not held";
    ::close(other);
  }

  fs::rename(lock_file, data.scratch() / "moved.lock");
  test::write_file(lock_file, "");
  const int other = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  clear_phases();
  start();
  const state::RuntimeStatus refused = get_runtime_status(*state);
  EXPECT_EQ(refused.phase, state::RuntimePhase::error);
  EXPECT_EQ(refused.detail, supervisor::another_window_text(data.data_root()));
  EXPECT_EQ(phases(), (std::vector<std::string>{"resolving_paths", "error"}));
  EXPECT_FALSE(supervisor::holds_data_root_lock(*state));
  ::close(other);

  start();
  EXPECT_TRUE(phase_is(state::RuntimePhase::ready)) << get_runtime_status(*state).detail << "\n" << log_tails(data);
  EXPECT_TRUE(supervisor::holds_data_root_lock(*state));
  EXPECT_EQ(data.postgres_processes().size(), 1u);
}

// A runtime whose postgres.exe is a script that starts the real server program under another
// name, as some packagings do. Its server runs in the data folder, and that alone makes it the
// folder's server.
void install_renamed_server(const fs::path& runtime, const fs::path& tree) {
  // The server finds its shared files beside its own program, so the renamed copy gets the same
  // layout around it.
  const fs::path bin = tree / "lib" / "postgresql" / "15" / "bin";
  fs::create_directories(bin);
  fs::create_directories(tree / "share" / "postgresql");
  fs::copy_file(test::pg_server_bindir() / "postgres", bin / "pg-server-15");
  fs::create_directory_symlink(test::pg_server_bindir().parent_path() / "lib", tree / "lib" / "postgresql" / "15" / "lib");
  fs::create_directory_symlink("/usr/share/postgresql/15", tree / "share" / "postgresql" / "15");
  test::write_script(runtime / "postgres" / "bin" / "postgres.exe",
                     fmt::format("exec '{}' \"$@\"", (bin / "pg-server-15").string()));
}

TEST_F(OneShell, ServerStartedUnderAnotherProgramNameIsReusedAndItsLockKept) {
  const fs::path runtime = runtime_copy();
  install_renamed_server(runtime, data.scratch() / "pg-tree");

  auto first = tool(runtime);
  const common::Json ready = status_of(first->start_to_the_end());
  ASSERT_EQ(ready["phase"], "ready") << ready.dump() << "\n" << log_tails(data);
  ASSERT_TRUE(query(ready, password(data), "INSERT INTO sales (total_cents) VALUES (4711)"));
  // The shell goes (a crash, a power cut of the shell alone); its server runs on.
  first->power_cut();
  ASSERT_TRUE(test::eventually([&] { return test::RoadData::frankenphp_processes(runtime).empty(); }, 5s));
  const auto server = data.postgres_processes();
  ASSERT_EQ(server.size(), 1u);
  ASSERT_FALSE(fs::read_symlink(fmt::format("/proc/{}/exe", server[0])).filename().string().starts_with("postgres"));
  const fs::path lock = data.pg_data() / "postmaster.pid";
  const std::string lock_text = test::read_file(lock);
  struct stat before {};
  ASSERT_EQ(::stat(lock.c_str(), &before), 0);

  auto second = tool(runtime);
  const common::Json again = status_of(second->start_to_the_end());
  ASSERT_EQ(again["phase"], "ready") << again.dump() << "\n" << log_tails(data);
  EXPECT_EQ(again["postgres_port"], ready["postgres_port"]) << "not the running server";
  EXPECT_EQ(data.postgres_processes(), server) << "a second server was started";
  struct stat after {};
  ASSERT_EQ(::stat(lock.c_str(), &after), 0) << "the live server's lock file was deleted";
  EXPECT_EQ(after.st_ino, before.st_ino) << "the live server's lock file was replaced";
  EXPECT_EQ(test::read_file(lock), lock_text);
  auto rows = query(again, password(data), "SELECT total_cents FROM sales");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{"4711"}}));
  close(*second);
  EXPECT_TRUE(data.postgres_processes().empty()) << "the reused server outlived the close";
}

// A web server that exits at once (here it cannot bind): the health wait ends with its exit and
// its log at the first try, never with the 90 tries' HTTP text, and PostgreSQL is stopped.
TEST_F(OneShell, WebServerThatExitsAtOnceEndsTheStartWithItsLog) {
  const fs::path runtime = runtime_copy();
  const fs::path program = runtime / "bin" / "frankenphp.exe";
  fs::rename(program, runtime / "bin" / "frankenphp-real.exe");
  test::write_script(program, fmt::format("if [ \"$1\" = php-server ]; then echo 'Failed to listen: Address already in "
                                          "use' >&2; exit 1; fi\nexec '{}' \"$@\"",
                                          (runtime / "bin" / "frankenphp-real.exe").string()));

  auto only = tool(runtime);
  const common::Json failed = status_of(only->start_to_the_end());
  ASSERT_EQ(failed["phase"], "error") << failed.dump();
  const fs::path log = data.data_root() / "logs" / "frankenphp.log";
  EXPECT_EQ(failed["detail"],
            fmt::format("FrankenPHP exited during start-up (exit status: 1). See {} for the reason, then press Retry.",
                        log.string()));
  EXPECT_NE(test::read_file(log).find("Address already in use"), std::string::npos) << "the log says why";
  EXPECT_TRUE(data.postgres_processes().empty()) << "PostgreSQL was left running";
  close(*only);
}

// An initdb that answers success without making a cluster leaves no marker behind: the folder
// stays empty rather than turning "incomplete", and the next start initialises it.
TEST_F(OneShell, InitdbThatMadeNoClusterLeavesNoMarker) {
  const fs::path runtime = runtime_copy();
  test::write_script(runtime / "postgres" / "bin" / "initdb.exe", "exit 0");
  start(runtime);
  const state::RuntimeStatus failed = get_runtime_status(*state);
  EXPECT_EQ(failed.phase, state::RuntimePhase::error);
  EXPECT_EQ(failed.detail,
            "Failed to initialize local PostgreSQL cluster: initdb made no cluster (no PG_VERSION). Press Retry; if it "
            "happens again, contact support.");
  EXPECT_FALSE(fs::exists(data.pg_data() / ".pos_initialized"));
  EXPECT_FALSE(fs::exists(fs::path(data.pg_data().string() + ".initialising") / ".pos_initialized"));
  EXPECT_TRUE(fs::is_empty(data.pg_data()));

  start();
  EXPECT_TRUE(phase_is(state::RuntimePhase::ready)) << get_runtime_status(*state).detail << "\n" << log_tails(data);
}

}  // namespace
}  // namespace tillhost::roadtest
