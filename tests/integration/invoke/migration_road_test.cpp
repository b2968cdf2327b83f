// The move from the earlier installation's data folder through tillhost-invoke, as a shop's
// terminal meets it, with the real cluster, the stand-in web server and the test keyring: the
// earlier installation's server started while the copy is taken, a second tool started while the
// copy moves into the data folder, a tool cut off at every step of the migration, and a refused
// start whose end must not migrate. One step of the tool's migration is held open for each
// (held_moment.h); everything else is the shell's own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/json.h"
#include "platform/process.h"
#include "supervisor/data_root_lock.h"
#include "supervisor/paths.h"
#include "supervisor/ports.h"
#include "support/held_moment.h"
#include "support/pg_runtime.h"
#include "support/road.h"
#include "support/scoped_env.h"
#include "support/scripted_tool.h"

namespace tillhost::invoketest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HeldMoment;
using test::ScriptedTool;

constexpr const char* kLegacyRunning = "The earlier installation's database server is still running on ";

common::Json status_of(const common::Json& answer) { return answer.contains("ok") ? answer["ok"] : answer; }

void stop_fast(const fs::path& data_dir) {
  (void)platform::Command(test::pg_server_bindir() / "pg_ctl")
      .args({"stop", "-D", data_dir.string(), "-m", "fast", "-w"})
      .output();
}

class MigrationRoad : public ::testing::Test {
 public:
  void SetUp() override {
    if (test::running_as_root()) GTEST_SKIP() << "PostgreSQL refuses to run as root";
    if (!test::in_test_keyring()) {
      GTEST_SKIP() << "the start keeps the database password in the credential store; run under the test command "
                      "(scripts/with-keyring.sh) so that only a throw-away keyring is touched";
    }
    ASSERT_FALSE(test::standin_runtime_error()) << *test::standin_runtime_error();
  }
  void TearDown() override {
    // The earlier installation's server, when a case left it running.
    if (road_) test::stop_any_server(legacy_data());
  }

  const test::RoadData& data() const { return *road_; }
  // A terminal of its own for the next case: a fresh data home.
  void new_terminal() {
    test::stop_any_server(legacy_data());
    road_.reset();
    road_ = std::make_unique<test::RoadData>();
    password_.clear();
  }

  fs::path legacy() const { return data().home() / "com.marlowind.pos"; }
  fs::path legacy_data() const { return legacy() / "postgres" / "data"; }
  fs::path work() const { return data().data_root() / ".migration-staging"; }
  fs::path next_folder(const char* what) { return data().scratch() / fmt::format("{}-{:02}", what, ++folders_); }

  std::unique_ptr<ScriptedTool> tool(const std::map<std::string, std::string>& env = {}) {
    return std::make_unique<ScriptedTool>(next_folder("tool"), test::standin_runtime(), env);
  }

  static void close(ScriptedTool& tool) {
    const auto ended = tool.end_input();
    EXPECT_TRUE(ended && ended->code == 0) << (ended ? ended->text() : "the tool could not be waited for") << "\n"
                                           << tool.stderr_text();
    tool.expect_only_answers();
  }

  std::string password() const {
    const std::string text = test::read_file(data().data_root() / "config" / ".env");
    const auto at = text.find("\nDB_PASSWORD=");
    if (at == std::string::npos) return {};
    const auto from = at + 13;
    return text.substr(from, text.find('\n', from) - from);
  }

  std::string log_tail(const char* name) const {
    const std::string text = test::read_file(data().data_root() / "logs" / name);
    return std::string(name) + ":\n" + text.substr(text.size() > 1500 ? text.size() - 1500 : 0);
  }

  // The shop's sales on the server of a ready status, or the client's text.
  std::string sales_on(const common::Json& ready) const {
    if (!ready.contains("postgres_port") || !ready["postgres_port"].is_number()) return "no server: " + ready.dump();
    return sales(ready["postgres_port"].get<std::uint16_t>());
  }
  std::string sales(std::uint16_t port) const {
    auto rows = test::pg_query(port, password_, "pos_local", "SELECT note FROM till_sales ORDER BY note");
    if (!rows) return rows.error();
    std::string out;
    for (const auto& row : *rows) out += row.at(0) + ";";
    return out;
  }
  void sell(std::uint16_t port, const std::string& note) const {
    auto sold = test::pg_query(port, password_, "pos_local", "INSERT INTO till_sales VALUES ('" + note + "')");
    ASSERT_TRUE(sold) << sold.error();
  }

  // An earlier installation's data: a terminal brought up once, a sale made, the terminal
  // switched off and its data folder put where the earlier installation keeps it. The current
  // data folder then holds only a configuration of its own, as one that never made a cluster.
  void make_legacy_installation() {
    auto first = tool();
    const common::Json ready = status_of(first->start_to_the_end());
    ASSERT_EQ(ready["phase"], "ready") << ready.dump() << "\n" << log_tail("postgres.log") << log_tail("frankenphp.log");
    password_ = password();
    ASSERT_TRUE(test::pg_query(ready["postgres_port"].get<std::uint16_t>(), password_, "pos_local",
                               "CREATE TABLE till_sales (note text); INSERT INTO till_sales VALUES ('1 before')"));
    close(*first);
    ASSERT_TRUE(data().postgres_processes().empty());
    ASSERT_FALSE(fs::exists(data().pg_data() / "postmaster.pid"));
    fs::rename(data().data_root(), legacy());
    fs::create_directories(data().data_root() / "config");
    test::write_file(data().data_root() / "config" / ".env", "APP_KEY=base64:formerkey\n");
  }

  // The data folder's files, its lock file left out: a start makes that first, before it looks.
  std::map<std::string, std::string> data_folder_files() const {
    auto files = test::snapshot_tree(data().data_root());
    files.erase(".tillhost.lock");
    return files;
  }

  // The earlier installation's server, started on its own data folder.
  std::uint16_t start_legacy_server() {
    auto port = supervisor::find_free_port(15700, 15799);
    if (!port) {
      ADD_FAILURE() << port.error();
      return 0;
    }
    test::pg_ctl_start(legacy_data(), *port, data().scratch() / "legacy-server.log");
    return *port;
  }

  std::unique_ptr<test::RoadData> road_ = std::make_unique<test::RoadData>();
  std::string password_;
  int folders_ = 0;
};

// The earlier installation's server starts once the copy has begun, and takes sales: the start
// never installs that copy, whether the server still runs when the copy ends, has stopped again
// by then, or its control file cannot be read after the copy. Nothing of the current data folder
// changes, no server runs on it, and once the earlier server has stopped, the next start
// migrates and serves every sale, those taken during the copy included.
TEST_F(MigrationRoad, ACopyTakenWhileTheEarlierServerRanIsNeverServed) {
  struct Case {
    const char* name;
    HeldMoment::Step step;
    const char* suffix;
    // Done while the step is held, on the earlier server's port (0 when none is started).
    std::function<void(MigrationRoad&, std::uint16_t& port)> meanwhile;
    // Done after the refused start, before the next one: the earlier installation is closed.
    std::function<void(MigrationRoad&, std::uint16_t port)> then;
    // The sales the next start serves.
    const char* sales;
  };
  const char* copy_begins = "com.marlowind.pos/postgres/data/PG_VERSION";
  const char* copy_ends = "com.brennock.pos/.migration-staging/copy/.migrated_from_com.marlowind.pos";
  const Case cases[] = {
      {"started during the copy and still running", HeldMoment::Step::open, copy_begins,
       [](MigrationRoad& t, std::uint16_t& port) {
         port = t.start_legacy_server();
         t.sell(port, "2 during the copy");
       },
       [](MigrationRoad& t, std::uint16_t port) {
         EXPECT_EQ(t.sales(port), "1 before;2 during the copy;");
         t.sell(port, "3 after the refusal");
         stop_fast(t.legacy_data());
       },
       "1 before;2 during the copy;3 after the refusal;"},
      {"started and stopped again during the copy", HeldMoment::Step::open, copy_begins,
       [](MigrationRoad& t, std::uint16_t& port) {
         port = t.start_legacy_server();
         t.sell(port, "2 during the copy");
         stop_fast(t.legacy_data());
       },
       [](MigrationRoad&, std::uint16_t) {}, "1 before;2 during the copy;"},
      {"control file unreadable after the copy", HeldMoment::Step::rename, copy_ends,
       [](MigrationRoad& t, std::uint16_t&) {
         fs::permissions(t.legacy_data() / "global" / "pg_control", fs::perms::none);
       },
       [](MigrationRoad& t, std::uint16_t) {
         fs::permissions(t.legacy_data() / "global" / "pg_control", fs::perms::owner_read | fs::perms::owner_write);
       },
       "1 before;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_terminal();
    make_legacy_installation();
    if (HasFatalFailure()) return;
    const auto data_before = data_folder_files();

    HeldMoment moment(next_folder("hold"), c.step, c.suffix);
    auto shell = tool(moment.env());
    ASSERT_EQ(shell->call(test::kRetry), common::Json::parse(R"({"ok":null})"));
    ASSERT_TRUE(moment.reached(60s)) << shell->stderr_text();
    std::uint16_t port = 0;
    c.meanwhile(*this, port);
    if (HasFatalFailure()) return;
    moment.release();

    const common::Json refused = status_of(shell->wait_for_phase({"ready", "error"}, 120s));
    EXPECT_EQ(refused["phase"], "error") << refused.dump();
    EXPECT_EQ(refused["detail"].get<std::string>().rfind(kLegacyRunning + legacy_data().string(), 0), 0u)
        << refused.dump();
    EXPECT_TRUE(data().postgres_processes().empty()) << "a server runs on the current data folder";
    EXPECT_TRUE(data_folder_files() == data_before) << "the current data folder was changed";
    EXPECT_FALSE(fs::exists(work())) << "the discarded copy was left";
    c.then(*this, port);
    ASSERT_FALSE(fs::exists(legacy_data() / "postmaster.pid")) << "the earlier server still runs";

    // The shop presses Retry once the earlier installation is closed.
    const common::Json migrated = status_of(shell->retry_to_the_end());
    ASSERT_EQ(migrated["phase"], "ready") << migrated.dump() << "\n" << shell->stderr_text();
    EXPECT_EQ(sales_on(migrated), c.sales);
    EXPECT_TRUE(fs::exists(data().data_root() / ".migrated_from_com.marlowind.pos"));
    EXPECT_EQ(data().postgres_processes().size(), 1u);
    close(*shell);
    EXPECT_TRUE(data().postgres_processes().empty());
  }
}

// A second tool started while the first moves its copy into the data folder: the data folder is
// where it always was, with the first one's lock in it, so the second is refused with the
// another-window text and touches nothing; the first reaches "ready" with the earlier sales, on
// one server, and its Retry finds its lock still its own.
TEST_F(MigrationRoad, ASecondToolDuringTheMoveIsRefused) {
  make_legacy_installation();
  if (HasFatalFailure()) return;
  HeldMoment move(next_folder("hold"), HeldMoment::Step::rename, "com.brennock.pos/.migrated_from_com.marlowind.pos");
  auto first = tool(move.env());
  ASSERT_EQ(first->call(test::kRetry), common::Json::parse(R"({"ok":null})"));
  ASSERT_TRUE(move.reached(60s)) << first->stderr_text();
  const auto staged = test::snapshot_tree(work());
  const auto moving = data_folder_files();

  auto second = tool();
  const common::Json refused = status_of(second->start_to_the_end());
  EXPECT_EQ(refused["phase"], "error") << refused.dump();
  EXPECT_EQ(refused["detail"], supervisor::another_window_text(data().data_root()));
  EXPECT_TRUE(test::snapshot_tree(work()) == staged) << "the staged copy was touched";
  EXPECT_TRUE(data_folder_files() == moving) << "the second tool changed the data folder";
  EXPECT_FALSE(fs::exists(data().pg_data() / "PG_VERSION")) << "the cluster arrived before the rest";
  close(*second);
  EXPECT_TRUE(data_folder_files() == moving) << "the second tool's end changed the data folder";
  move.release();

  const common::Json ready = status_of(first->wait_for_phase({"ready", "error"}, 120s));
  ASSERT_EQ(ready["phase"], "ready") << ready.dump() << "\n" << first->stderr_text();
  EXPECT_EQ(sales_on(ready), "1 before;");
  EXPECT_EQ(data().postgres_processes().size(), 1u);
  EXPECT_FALSE(fs::exists(work()));

  const common::Json again = status_of(first->retry_to_the_end());
  ASSERT_EQ(again["phase"], "ready") << again.dump();
  EXPECT_EQ(sales_on(again), "1 before;");
  EXPECT_EQ(data().postgres_processes().size(), 1u);
  close(*first);
  EXPECT_TRUE(data().postgres_processes().empty());
}

// A tool killed (SIGKILL, as a power cut ends it) at every step of the migration: during the copy,
// once the copy is staged, once a former entry has gone aside, once an entry of the copy has moved
// in, once the cluster has arrived. The data folder then holds no cluster, or the whole copied one;
// never part of one. The next start migrates again where there is none, removes what the
// migration staged, and serves the earlier sales, with the earlier installation's settings.
TEST_F(MigrationRoad, AMigrationCutAtEveryStepLeavesNoClusterOrTheWholeOne) {
  struct Case {
    const char* name;
    HeldMoment::Step step;
    const char* suffix;
    bool cluster;  // whether the cut leaves the cluster in place
  };
  const Case cases[] = {
      {"during the copy", HeldMoment::Step::open, "com.marlowind.pos/postgres/data/PG_VERSION", false},
      {"once the copy is staged", HeldMoment::Step::rename,
       "com.brennock.pos/.migration-staging/copy/.migrated_from_com.marlowind.pos", false},
      {"once a former entry has gone aside", HeldMoment::Step::rename, "com.brennock.pos/.migration-staging/replaced/config",
       false},
      {"once an entry of the copy has moved in", HeldMoment::Step::rename, "com.brennock.pos/config", false},
      {"once the cluster has arrived", HeldMoment::Step::rename, "com.brennock.pos/postgres/data", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_terminal();
    make_legacy_installation();
    if (HasFatalFailure()) return;
    auto legacy_cluster = test::snapshot_tree(legacy_data());
    {
      HeldMoment moment(next_folder("hold"), c.step, c.suffix);
      auto cut = tool(moment.env());
      ASSERT_EQ(cut->call(test::kRetry), common::Json::parse(R"({"ok":null})"));
      ASSERT_TRUE(moment.reached(60s)) << cut->stderr_text();
      cut->power_cut();
    }
    EXPECT_EQ(fs::exists(data().pg_data() / "PG_VERSION"), c.cluster);
    if (fs::exists(data().pg_data() / "PG_VERSION")) {
      EXPECT_TRUE(test::snapshot_tree(data().pg_data()) == legacy_cluster) << "part of a cluster arrived";
    } else if (fs::exists(data().pg_data())) {
      EXPECT_TRUE(fs::is_empty(data().pg_data())) << "part of a cluster arrived";
    }
    EXPECT_TRUE(fs::is_regular_file(data().data_root() / ".tillhost.lock"));

    auto next = tool();
    const common::Json ready = status_of(next->start_to_the_end());
    ASSERT_EQ(ready["phase"], "ready") << ready.dump() << "\n" << next->stderr_text();
    EXPECT_EQ(sales_on(ready), "1 before;");
    EXPECT_FALSE(fs::exists(work())) << "what the migration staged is still there";
    EXPECT_EQ(test::read_file(data().data_root() / "config" / ".env").find("formerkey"), std::string::npos);
    EXPECT_TRUE(fs::exists(data().data_root() / ".migrated_from_com.marlowind.pos"));
    EXPECT_EQ(data().postgres_processes().size(), 1u);
    close(*next);
    EXPECT_TRUE(data().postgres_processes().empty());
  }
}

// A start refused because the earlier installation's server runs; that server then stops, and the
// tool's input ends (the window's close takes the same path). The end only stops: nothing of the
// earlier installation is copied into the data folder, which is as the refused start left it, and
// nothing is staged. The next start migrates and serves the earlier sales.
TEST_F(MigrationRoad, TheEndOfARefusedStartCopiesNothing) {
  make_legacy_installation();
  if (HasFatalFailure()) return;
  const std::uint16_t port = start_legacy_server();
  auto refused_tool = tool();
  const common::Json refused = status_of(refused_tool->start_to_the_end());
  EXPECT_EQ(refused["phase"], "error") << refused.dump();
  EXPECT_EQ(refused["detail"].get<std::string>().rfind(kLegacyRunning + legacy_data().string(), 0), 0u) << refused.dump();
  sell(port, "2 after the refusal");
  stop_fast(legacy_data());
  ASSERT_FALSE(fs::exists(legacy_data() / "postmaster.pid"));
  const auto data_before = data_folder_files();

  close(*refused_tool);
  EXPECT_TRUE(data_folder_files() == data_before) << "the end changed the data folder";
  EXPECT_FALSE(fs::exists(data().pg_data() / "PG_VERSION")) << "the end migrated";
  EXPECT_FALSE(fs::exists(work())) << "the end staged a copy";
  EXPECT_EQ(refused_tool->stderr_text().find("Migrating desktop support data"), std::string::npos)
      << refused_tool->stderr_text();

  auto next = tool();
  const common::Json ready = status_of(next->start_to_the_end());
  ASSERT_EQ(ready["phase"], "ready") << ready.dump() << "\n" << next->stderr_text();
  EXPECT_EQ(sales_on(ready), "1 before;2 after the refusal;");
  close(*next);
}

}  // namespace
}  // namespace tillhost::invoketest
