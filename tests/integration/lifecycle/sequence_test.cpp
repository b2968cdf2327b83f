// The start-up sequence end to end on the real programs: phases, runtime.json, the supervised
// processes, the stop, a warm start on the same data folder, and retries.

#include <regex>

#include "common/json.h"
#include "road_fixture.h"
#include "supervisor/commands.h"
#include "supervisor/update_safety.h"
#include "supervisor/paths.h"

namespace tillhost::roadtest {
namespace {

// Asks for the size through the error_code overload, so a missing or unreadable file gives 0
// instead of throwing, and the check at the end of the first test fails as an ordinary
// expectation.
std::uintmax_t file_size_or_zero(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// Searches for "\nAPP_KEY=", which is 9 characters, so a key on the file's very first line is not
// found and yields an empty string. When the value has no newline after it, find gives npos, and
// substr then takes the rest of the text.
std::string app_key(const fs::path& env_file) {
  const std::string text = test::read_file(env_file);
  auto at = text.find("\nAPP_KEY=");
  if (at == std::string::npos) return {};
  at += 9;
  return text.substr(at, text.find('\n', at) - at);
}

TEST_F(Road, FirstStartStopAndWarmStart) {
  start();
  EXPECT_EQ(phases(), kWholeRoad);

  const state::RuntimeStatus status = get_runtime_status(*state);
  ASSERT_EQ(status.phase, state::RuntimePhase::ready) << status.detail;
  EXPECT_EQ(status.detail, "");
  ASSERT_TRUE(status.laravel_port && status.postgres_port);
  EXPECT_EQ(status.laravel_base_url, "http://127.0.0.1:" + std::to_string(*status.laravel_port));
  EXPECT_TRUE(status.local_runtime_healthy);

  // runtime.json: compact, exactly the four keys in byte order, the same values as the status.
  const std::string record = test::read_file(data.runtime_json());
  // No space and no newline anywhere in the file, not even a trailing one, is what "compact" means
  // here.
  EXPECT_EQ(record.find_first_of(" \n"), std::string::npos) << record;
  // The keys are collected in the order items() yields them, so the comparison below checks their
  // order in the file as well as which keys there are.
  auto parsed = common::OrderedJson::parse(record);
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"laravel_base_url", "laravel_port", "postgres_port", "started_at"}));
  EXPECT_EQ(parsed["laravel_base_url"], *status.laravel_base_url);
  EXPECT_EQ(parsed["laravel_port"], *status.laravel_port);
  EXPECT_EQ(parsed["postgres_port"], *status.postgres_port);
  // Only a UTC timestamp written with "+00:00" matches, with either no fraction or a fraction of
  // exactly 3, 6 or 9 digits.
  EXPECT_TRUE(std::regex_match(parsed["started_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << parsed["started_at"];

  std::string password;
  {
    // The braces end the lock guard before the close below works on the same state.
    auto processes = state->processes.lock();
    ASSERT_TRUE(processes->postgres && processes->frankenphp);
    EXPECT_EQ(processes->postgres_port, status.postgres_port);
    EXPECT_EQ(processes->laravel_port, status.laravel_port);
    EXPECT_EQ(processes->postgres_data_dir, data.pg_data());
    EXPECT_EQ(processes->laravel_root, data.data_root() / "laravel-runtime");
    ASSERT_TRUE(processes->db_password);
    // The password is copied out so it can be used for queries after the guard is gone and
    // compared after the stop.
    password = *processes->db_password;
  }
  EXPECT_FALSE(data.postgres_processes().empty());
  EXPECT_FALSE(test::RoadData::frankenphp_processes(test::standin_runtime()).empty());

  // What a shop did before the terminal was switched off.
  ASSERT_TRUE(test::pg_query(*status.postgres_port, password, "pos_local",
                             "CREATE TABLE till_marker (note text); INSERT INTO till_marker VALUES ('kept')"));
  // The key and the cluster's marker file are taken now, so the warm start can show that neither
  // was regenerated.
  const std::string key = app_key(data.data_root() / "config" / ".env");
  ASSERT_FALSE(key.empty());
  const std::string initialised = test::read_file(data.pg_data() / ".pos_initialized");

  // The close: FrankenPHP goes first, then PostgreSQL; the ports of the last start stay recorded.
  {
    // The watcher samples the processes while the close runs; the 30 ms pauses before and after
    // let it see a stretch on each side of the close.
    test::Watcher watcher(*state, data, test::standin_runtime());
    std::this_thread::sleep_for(30ms);
    app::stop_services_at_close(*state, state::AppHandle{test::standin_runtime()});
    std::this_thread::sleep_for(30ms);
    watcher.stop();
    EXPECT_TRUE(!watcher.saw_web_without_database()) << "PostgreSQL stopped while FrankenPHP still ran";
  }
  EXPECT_TRUE(data.postgres_processes().empty());
  EXPECT_TRUE(test::RoadData::frankenphp_processes(test::standin_runtime()).empty());
  {
    auto processes = state->processes.lock();
    EXPECT_FALSE(processes->postgres || processes->frankenphp);
    // After the stop, the port and password stay in the state, so the status can still name the
    // last start's address.
    EXPECT_EQ(processes->laravel_port, status.laravel_port);
    EXPECT_EQ(processes->db_password, password);
  }

  // A new process on the same data folder: the cluster is reused, not initialised again.
  state = std::make_shared<state::AppState>();
  // The old capture also holds the first start's phases; clearing it lets phases() below count the
  // second start only.
  clear_phases();
  start();
  EXPECT_EQ(phases(), kWholeRoad);
  const state::RuntimeStatus again = get_runtime_status(*state);
  ASSERT_EQ(again.phase, state::RuntimePhase::ready) << again.detail;
  // An identical marker file shows the cluster was not initialised again.
  EXPECT_EQ(test::read_file(data.pg_data() / ".pos_initialized"), initialised);
  EXPECT_EQ(app_key(data.data_root() / "config" / ".env"), key) << "the application key survives a restart";
  // The password from the first process still opens the database, and the row written before the
  // stop is still there.
  auto rows = test::pg_query(*again.postgres_port, password, "pos_local", "SELECT note FROM till_marker");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{"kept"}}));
  EXPECT_GT(file_size_or_zero(data.data_root() / "logs" / "postgres.log"), 0u);
}

TEST_F(Road, MissingBinariesLeaveTheEarlierStartRunning) {
  start();
  const state::RuntimeStatus first = get_runtime_status(*state);
  ASSERT_EQ(first.phase, state::RuntimePhase::ready) << first.detail;
  const auto web_before = test::RoadData::frankenphp_processes(test::standin_runtime());

  clear_phases();
  // An existing but empty folder given as the runtime makes path resolution fail before anything
  // is started.
  const fs::path empty = data.scratch() / "no-runtime";
  fs::create_directories(empty);
  start(empty);
  EXPECT_EQ(phases(), (std::vector<std::string>{"resolving_paths", "error"}));
  const state::RuntimeStatus status = get_runtime_status(*state);
  EXPECT_EQ(status.phase, state::RuntimePhase::error);
  // An rfind at position 0 that returns 0 is a prefix test: the detail must begin with this text,
  // and the list of tried paths follows it.
  EXPECT_EQ(status.detail.rfind("Desktop runtime binaries not found (looked for frankenphp.exe / pg_ctl.exe). Tried: ", 0), 0u)
      << status.detail;
  // A failed retry keeps the earlier address and port but marks the runtime as not healthy.
  EXPECT_EQ(status.laravel_base_url, first.laravel_base_url) << "the earlier start's address stays";
  EXPECT_EQ(status.postgres_port, first.postgres_port);
  EXPECT_FALSE(status.local_runtime_healthy);
  EXPECT_EQ(test::RoadData::frankenphp_processes(test::standin_runtime()), web_before) << "nothing was stopped";
  EXPECT_FALSE(data.postgres_processes().empty());
}

TEST_F(Road, FailedMigrationStopsPostgresBeforeTheError) {
  const fs::path runtime = runtime_copy();
  std::string long_text(600, 'x');
  // The script fails the migration with a message of more than 600 characters, so the detail's
  // 400-character cut is always reached.
  test::write_file(runtime / "laravel" / "artisan",
                   "<?php\nfwrite(STDERR, 'relation \"sales\" already exists " + long_text + "');\nexit(1);\n");
  test::Watcher watcher(*state, data, runtime);
  start(runtime);
  watcher.stop();
  EXPECT_EQ(phases(), (std::vector<std::string>{"resolving_paths", "starting_postgres", "migrating", "error"}));
  const state::RuntimeStatus status = get_runtime_status(*state);
  EXPECT_EQ(status.phase, state::RuntimePhase::error);
  EXPECT_EQ(status.detail.rfind("Database migration failed. ", 0), 0u) << status.detail;
  EXPECT_EQ(status.detail.size(), 400u) << "the message is cut at 400 characters";
  // A count of 0 means no PostgreSQL process was running when the status first showed "error", so
  // the server is stopped before the error is published.
  EXPECT_EQ(watcher.postgres_at_error(), 0) << "PostgreSQL was still running when the error was published";
  EXPECT_TRUE(data.postgres_processes().empty());
  auto processes = state->processes.lock();
  EXPECT_FALSE(processes->postgres || processes->frankenphp);
}

// The error appears after "migrating", so the .env is written during that phase, once PostgreSQL
// is already up.
TEST_F(Road, EnvFileThatCannotBeReplacedStopsPostgres) {
  // A folder where .env belongs, with something in it: the rename over it fails.
  fs::create_directories(data.data_root() / "config" / ".env" / "held");
  test::Watcher watcher(*state, data, test::standin_runtime());
  start();
  watcher.stop();
  EXPECT_EQ(phases(), (std::vector<std::string>{"resolving_paths", "starting_postgres", "migrating", "error"}));
  const state::RuntimeStatus status = get_runtime_status(*state);
  EXPECT_EQ(status.phase, state::RuntimePhase::error);
  EXPECT_NE(status.detail.find("(os error "), std::string::npos) << status.detail;
  EXPECT_EQ(watcher.postgres_at_error(), 0);
  EXPECT_TRUE(data.postgres_processes().empty());
}

TEST_F(Road, DataFolderThatCannotBeWrittenStartsNothing) {
  // The home folder becomes readable but not writable. It is restored straight after the start so
  // that tear-down and the temporary folder's cleanup can still write and delete in it.
  fs::permissions(data.home(), fs::perms::owner_read | fs::perms::owner_exec);
  start();
  fs::permissions(data.home(), fs::perms::owner_all);
  EXPECT_EQ(phases(), (std::vector<std::string>{"resolving_paths", "error"}));
  const state::RuntimeStatus status = get_runtime_status(*state);
  EXPECT_EQ(status.phase, state::RuntimePhase::error);
  // os error 13 is the POSIX EACCES code.
  EXPECT_NE(status.detail.find("Permission denied (os error 13)"), std::string::npos) << status.detail;
  EXPECT_TRUE(data.postgres_processes().empty());
  EXPECT_TRUE(test::RoadData::frankenphp_processes(test::standin_runtime()).empty());
}

TEST_F(Road, OverlappingRetriesRunOneSequence) {
  // Both retries are accepted with a null answer; the second one starts no sequence of its own.
  auto first = supervisor::commands::retry_runtime(state::AppHandle{test::standin_runtime()}, state);
  auto second = supervisor::commands::retry_runtime(state::AppHandle{test::standin_runtime()}, state);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->is_null());
  EXPECT_TRUE(second->is_null());
  ASSERT_TRUE(test::eventually([&] { return phase_is(state::RuntimePhase::ready) || phase_is(state::RuntimePhase::error); }, 120s));
  EXPECT_EQ(test::phase_now(*state), "ready") << get_runtime_status(*state).detail;
  // The pause gives a stray second sequence time to publish phases, which would make the list
  // below longer than one whole road.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(phases(), kWholeRoad) << "one sequence, and the other ended without a change";
}

TEST_F(Road, RetryWhileWaitingForHealthChangesNothing) {
  ASSERT_TRUE(supervisor::commands::retry_runtime(state::AppHandle{test::standin_runtime()}, state));
  ASSERT_TRUE(test::eventually([&] { return phase_is(state::RuntimePhase::waiting_health); }, 120s)) << test::phase_now(*state);
  // A retry during waiting_health also answers null, and after 50 ms the phase has not gone back
  // to resolving_paths.
  auto retry = supervisor::commands::retry_runtime(state::AppHandle{test::standin_runtime()}, state);
  ASSERT_TRUE(retry);
  EXPECT_TRUE(retry->is_null());
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(test::phase_now(*state), "resolving_paths");
  ASSERT_TRUE(test::eventually([&] { return phase_is(state::RuntimePhase::ready) || phase_is(state::RuntimePhase::error); }, 60s));
  EXPECT_EQ(test::phase_now(*state), "ready") << get_runtime_status(*state).detail;
  EXPECT_EQ(phases(), kWholeRoad);
}

TEST_F(Road, RetryAfterReadyReplacesTheServers) {
  start();
  const state::RuntimeStatus first = get_runtime_status(*state);
  ASSERT_EQ(first.phase, state::RuntimePhase::ready) << first.detail;
  const auto old_web = test::RoadData::frankenphp_processes(test::standin_runtime());
  const auto old_pg = data.postgres_processes();
  ASSERT_FALSE(old_web.empty());
  ASSERT_FALSE(old_pg.empty());

  clear_phases();
  ASSERT_TRUE(supervisor::commands::retry_runtime(state::AppHandle{test::standin_runtime()}, state));
  // While the new sequence runs, the old address is still shown, but not as healthy.
  ASSERT_TRUE(test::eventually([&] { return !phase_is(state::RuntimePhase::ready); }, 5s));
  const state::RuntimeStatus during = get_runtime_status(*state);
  EXPECT_EQ(during.laravel_base_url, first.laravel_base_url);
  EXPECT_FALSE(during.local_runtime_healthy);
  ASSERT_TRUE(test::eventually([&] { return phase_is(state::RuntimePhase::ready) || phase_is(state::RuntimePhase::error); }, 120s));
  const state::RuntimeStatus second = get_runtime_status(*state);
  ASSERT_EQ(second.phase, state::RuntimePhase::ready) << second.detail;
  EXPECT_EQ(phases(), kWholeRoad);
  // The old PostgreSQL servers are checked without waiting, because they must already be gone once
  // the new sequence shows "ready".
  for (pid_t pid : old_pg) EXPECT_FALSE(test::process_alive(pid)) << "old PostgreSQL server " << pid << " still runs";
  // PHP's workers follow their killed master within a moment.
  for (pid_t pid : old_web) {
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pid); }, 2s)) << "old web server " << pid << " still runs";
  }
  EXPECT_FALSE(data.postgres_processes().empty());
}

TEST_F(Road, UpdateSafetyFollowsTheOutboxOfTheRunningApplication) {
  start();
  const state::RuntimeStatus status = get_runtime_status(*state);
  ASSERT_EQ(status.phase, state::RuntimePhase::ready) << status.detail;
  // The guard from lock() lives only for this expression; the password is copied out of it.
  std::string password = *state->processes.lock()->db_password;
  auto check = [&] { return supervisor::commands::check_update_safety(*state); };

  ASSERT_TRUE(check()) << check().error();
  ASSERT_TRUE(test::pg_query(*status.postgres_port, password, "pos_local",
                             "INSERT INTO sync_outbox (event_type) VALUES ('sale.created')"));
  auto blocked = check();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Update blocked: unsynced local transactions must sync or be resolved first.");
  ASSERT_TRUE(test::pg_query(*status.postgres_port, password, "pos_local", "UPDATE sync_outbox SET sent_at = now()"));
  EXPECT_TRUE(check()) << check().error();

  // Stopped, the status still names the old address; nobody answers there.
  app::stop_services_at_close(*state, state::AppHandle{test::standin_runtime()});
  // After the stop, the status still names the old address, but nothing answers there, so the
  // check fails with a different message from the blocked case.
  auto stale = check();
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Unable to verify pending sync before update.");
}

}  // namespace
}  // namespace tillhost::roadtest
