// A terminal run through tillhost-invoke, as a shop runs it, meets what a power cut and a broken
// setting leave behind: a "postmaster.pid" whose id now belongs to another process, of the same
// user or of root, or to the server of another cluster, one cut short (empty, or its first line
// only), and a server that exits at once; and a repair session in single-user mode open on the
// data folder. Each start after the fault reaches "ready" by itself, or says at once why it
// cannot, and no sale that was stored is lost.

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <fmt/format.h>

#include "common/json.h"
#include "platform/fd.h"
#include "road_fixture.h"
#include "supervisor/ports.h"
#include "support/scripted_tool.h"
#include "support/web_support.h"

namespace tillhost::roadtest {
namespace {

// One run of the tool beside the stand-in runtime, as the shell runs beside its own: a start with
// retry_runtime, and the end of its input for the close of the window. A run neither closed nor
// cut ends as a power cut.
class TerminalRun {
 public:
  TerminalRun(const fs::path& folder, const fs::path& runtime) : tool_(folder, runtime) {}

  // The start of a fresh run: the status once it shows "ready" or "error".
  common::Json start() {
    const common::Json status = tool_.start_to_the_end();
    return status.contains("ok") ? status["ok"] : status;
  }

  // The window closed: the tool stops what it started and exits, after only answers.
  void close() {
    const auto ended = tool_.end_input();
    EXPECT_TRUE(ended && ended->code == 0) << (ended ? ended->text() : "the tool could not be waited for") << "\n"
                                           << tool_.stderr_text();
    tool_.expect_only_answers();
  }
  // The tool killed with the power, as SIGKILL ends it: nothing is stopped in order.
  void power_cut() {
    tool_.power_cut();
    tool_.expect_only_answers();
  }

 private:
  test::ScriptedTool tool_;
};

// The parent's id in /proc/PID/stat, 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  const std::string stat = test::read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  pid_t ppid = 0;
  char state = 0;
  return std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 ? ppid : 0;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (parent_of(pid) == parent) out.push_back(pid);
  }
  return out;
}

class StaleLock : public Road {
 protected:
  fs::path runtime() const { return test::standin_runtime(); }

  // A fresh run of the tool started to its end; the run stays open for what the test does next.
  std::unique_ptr<TerminalRun> run_to_the_end(common::Json& status) {
    auto run = std::make_unique<TerminalRun>(data.scratch() / fmt::format("run-{:02}", ++runs_), runtime());
    status = run->start();
    return run;
  }

  std::string password() const { return env_value(data.data_root() / "config" / ".env", "DB_PASSWORD"); }

  // A sale stored through the running server, kept for every later check.
  void store_sale(const common::Json& ready) {
    const long long sale = 4200 + static_cast<long long>(sales_.size());
    auto written = test::pg_query(ready["postgres_port"].get<std::uint16_t>(), password(), "pos_local",
                                  fmt::format("INSERT INTO sales (total_cents) VALUES ({})", sale));
    ASSERT_TRUE(written) << written.error();
    sales_.push_back(std::to_string(sale));
  }
  void expect_every_sale(const common::Json& ready) {
    auto rows = test::pg_query(ready["postgres_port"].get<std::uint16_t>(), password(), "pos_local",
                               "SELECT total_cents FROM sales ORDER BY id");
    ASSERT_TRUE(rows) << rows.error();
    std::vector<std::string> found;
    for (const auto& row : *rows) found.push_back(row.at(0));
    EXPECT_EQ(found, sales_);
  }

  // The server and the tool killed together, as a power cut ends them: "postmaster.pid" stays.
  void power_cut(TerminalRun& run) {
    const auto postmaster = test::postmaster_pid(data.pg_data());
    ASSERT_TRUE(postmaster.has_value());
    const auto server_children = children_of(static_cast<pid_t>(*postmaster));
    ASSERT_EQ(::kill(static_cast<pid_t>(*postmaster), SIGKILL), 0);
    run.power_cut();
    // The server's own processes end once they see it gone; only then is the cluster free.
    EXPECT_TRUE(test::eventually(
        [&] {
          return data.postgres_processes().empty() &&
                 std::none_of(server_children.begin(), server_children.end(), test::process_alive);
        },
        10s));
    EXPECT_TRUE(test::eventually([&] { return test::RoadData::frankenphp_processes(runtime()).empty(); }, 5s));
    ASSERT_TRUE(fs::exists(data.pg_data() / "postmaster.pid"));
  }

  // Line 1 of the lock file made to name another process, and line 4 another port when one is
  // given; the other lines as the server wrote them.
  void lock_names(std::uint32_t pid, std::optional<std::uint16_t> port = std::nullopt) {
    const fs::path lock = data.pg_data() / "postmaster.pid";
    std::vector<std::string> lines;
    std::istringstream text(test::read_file(lock));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 4u);
    lines[0] = std::to_string(pid);
    if (port) lines[3] = std::to_string(*port);
    test::write_file(lock, fmt::format("{}\n", fmt::join(lines, "\n")));
  }

  void add_sale(long long total) { sales_.push_back(std::to_string(total)); }

  std::vector<std::string> sales_;
  int runs_ = 0;
};

TEST_F(StaleLock, LockOfAPowerCutNamingAnotherProcessIsStaleAndTheStartReachesReady) {
  common::Json status;
  auto run = run_to_the_end(status);
  ASSERT_EQ(status["phase"], "ready") << status.dump();
  store_sale(status);

  auto other = platform::Command("sleep").arg("300").spawn();  // a process of this user, not the server
  ASSERT_TRUE(other) << other.error();
  test::KillOnExit end_other(*other);
  struct Case {
    const char* name;
    std::uint32_t pid;
  };
  for (const Case& c : {Case{"a live process of this user that is not the server", static_cast<std::uint32_t>(other->id())},
                        Case{"init, a process of root's", 1}}) {
    SCOPED_TRACE(c.name);
    power_cut(*run);
    if (HasFatalFailure()) return;
    lock_names(c.pid);

    run = run_to_the_end(status);
    ASSERT_EQ(status["phase"], "ready") << status.dump();
    EXPECT_NE(test::postmaster_pid(data.pg_data()), c.pid) << "a new server took the data folder";
    EXPECT_TRUE(test::process_alive(other->id())) << "the process that had the id was signalled";
    expect_every_sale(status);
    store_sale(status);
  }
  run->close();
  EXPECT_TRUE(data.postgres_processes().empty());
}

// After a power cut the lock's id may belong to the server of another cluster of the user (the
// earlier installation's, say), which works in its own folder: the lock is stale, whatever that
// server's program is called, also when its line 4 names that server's port. The start is ready
// on a server of its own, and the other server runs on untouched, before and after the close.
TEST_F(StaleLock, LockWhoseIdIsTheServerOfAnotherFolderIsStaleAndThatServerRunsOn) {
  common::Json status;
  auto run = run_to_the_end(status);
  ASSERT_EQ(status["phase"], "ready") << status.dump();
  store_sale(status);

  test::PgRuntime other;  // stops its server when the test ends
  other.install_prepared_cluster();
  auto other_port = supervisor::find_free_port(23000, 23999);
  ASSERT_TRUE(other_port.has_value()) << other_port.error();
  test::pg_ctl_start(other.data_dir(), *other_port, other.root() / "server.log");
  const auto other_pid = test::postmaster_pid(other.data_dir());
  ASSERT_TRUE(other_pid.has_value());
  const std::string other_lock = test::read_file(other.data_dir() / "postmaster.pid");
  auto other_answers = [&] {
    return test::pg_query(*other_port, test::kPgTestPassword, "pos_local", "SELECT 1").has_value();
  };
  ASSERT_TRUE(other_answers());

  for (const bool port_of_other : {false, true}) {
    SCOPED_TRACE(port_of_other ? "line 4 names the other server's port" : "line 4 as this folder's server wrote it");
    power_cut(*run);
    if (HasFatalFailure()) return;
    lock_names(*other_pid, port_of_other ? std::optional<std::uint16_t>(*other_port) : std::nullopt);
    if (HasFatalFailure()) return;

    run = run_to_the_end(status);
    ASSERT_EQ(status["phase"], "ready") << status.dump() << "\n" << log_tails(data);
    EXPECT_NE(status["postgres_port"], *other_port) << "the other folder's server was taken for this one's";
    EXPECT_NE(test::postmaster_pid(data.pg_data()), *other_pid);
    expect_every_sale(status);
    store_sale(status);
    EXPECT_TRUE(test::process_alive(static_cast<pid_t>(*other_pid))) << "the other server was signalled";
    EXPECT_TRUE(other_answers());
    EXPECT_EQ(test::read_file(other.data_dir() / "postmaster.pid"), other_lock) << "the other folder's lock was touched";
  }
  run->close();
  EXPECT_TRUE(data.postgres_processes().empty());
  EXPECT_TRUE(other_answers()) << "closing the terminal stopped the other server";
}

// PostgreSQL's repair mode, a backend in single-user mode ("postgres --single") that someone runs
// on the terminal's data folder, writes its lock with its id negated. It is a live holder of the
// folder: its lock stays as it is, byte for byte, no server is started beside it, and the start
// says what to do. Once the session has ended, the next start is ready with what was written in it.
TEST_F(StaleLock, SingleUserSessionOnTheDataFolderIsLeftAloneAndTheStartSaysToCloseIt) {
  common::Json status;
  auto run = run_to_the_end(status);
  ASSERT_EQ(status["phase"], "ready") << status.dump();
  store_sale(status);
  run->close();

  // The session's input is held open by the test; each line is one statement, and the backend
  // prompts again once it has carried out the one before.
  const fs::path output = data.scratch() / "single-user.log";
  auto session = platform::Command(test::pg_server_bindir() / "postgres")
                     .args({"--single", "-D", data.pg_data().string(), "pos_local"})
                     .stdin_(platform::Stdio::piped())
                     .stdout_(platform::Stdio::append_to(output))
                     .stderr_(platform::Stdio::append_to(output))
                     .spawn();
  ASSERT_TRUE(session.has_value()) << session.error();
  test::KillOnExit end_session(*session);
  ASSERT_TRUE(platform::write_all(session->stdin_fd(), "INSERT INTO sales (total_cents) VALUES (4300);\n"));
  add_sale(4300);
  const auto prompts = [&] {
    const std::string text = test::read_file(output);
    std::size_t count = 0;
    for (auto at = text.find("backend>"); at != std::string::npos; at = text.find("backend>", at + 1)) ++count;
    return count;
  };
  ASSERT_TRUE(test::eventually([&] { return prompts() >= 2; }, 30s)) << test::read_file(output);
  const fs::path lock = data.pg_data() / "postmaster.pid";
  const std::string held = test::read_file(lock);
  ASSERT_EQ(held.substr(0, held.find('\n')), fmt::format("-{}", session->id())) << held;

  for (int attempt = 0; attempt < 2; ++attempt) {  // the start, then its retry
    SCOPED_TRACE(attempt == 0 ? "the start" : "the retry");
    run = run_to_the_end(status);
    ASSERT_EQ(status["phase"], "error") << status.dump();
    EXPECT_EQ(status["detail"], fmt::format("A PostgreSQL session in single-user mode (process {}) is open on the "
                                            "data folder {}. Close it, then press Retry.",
                                            session->id(), data.pg_data().string()));
    EXPECT_EQ(test::read_file(lock), held) << "the session's lock was changed";
    EXPECT_EQ(data.postgres_processes(), std::vector<pid_t>{session->id()}) << "a server was started beside the session";
    EXPECT_TRUE(test::process_alive(session->id()));
    run->close();
  }

  session->close_stdin();  // the end of its input ends the session
  auto ended = session->wait();
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_TRUE(ended->success()) << ended->text() << "\n" << test::read_file(output);
  EXPECT_FALSE(fs::exists(lock)) << "the session removes its lock when it ends";

  run = run_to_the_end(status);
  ASSERT_EQ(status["phase"], "ready") << status.dump() << "\n" << log_tails(data);
  expect_every_sale(status);
  run->close();
  EXPECT_TRUE(data.postgres_processes().empty());
}

// A power cut while the server writes its lock file leaves it empty, or with its first line
// only. PostgreSQL refuses such a file for good ("is empty", "already exists"); no server of the
// folder holds it, so the start deletes it and reaches "ready" with every sale, and a process
// whose id the line names is left alone.
TEST_F(StaleLock, LockCutShortByAPowerCutIsDeletedAndTheStartReachesReady) {
  common::Json status;
  auto run = run_to_the_end(status);
  ASSERT_EQ(status["phase"], "ready") << status.dump();
  store_sale(status);

  auto other = platform::Command("sleep").arg("300").spawn();  // a process of this user, not the server
  ASSERT_TRUE(other) << other.error();
  test::KillOnExit end_other(*other);
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : {Case{"an empty file", ""},
                        Case{"one line naming a live process of this user", fmt::format("{}\n", other->id())}}) {
    SCOPED_TRACE(c.name);
    power_cut(*run);
    if (HasFatalFailure()) return;
    test::write_file(data.pg_data() / "postmaster.pid", c.text);

    run = run_to_the_end(status);
    ASSERT_EQ(status["phase"], "ready") << status.dump();
    EXPECT_NE(test::postmaster_pid(data.pg_data()), static_cast<std::uint32_t>(other->id()));
    EXPECT_TRUE(test::process_alive(other->id())) << "the process that had the id was signalled";
    expect_every_sale(status);
    store_sale(status);
  }
  run->close();
  EXPECT_TRUE(data.postgres_processes().empty());
}

TEST_F(StaleLock, ServerThatExitsAtOnceIsReportedWithItsLogAndTheMendedStartReachesReady) {
  common::Json status;
  auto run = run_to_the_end(status);
  ASSERT_EQ(status["phase"], "ready") << status.dump();
  store_sale(status);
  run->close();

  const fs::path conf = data.pg_data() / "postgresql.conf";
  const std::string mended = test::read_file(conf);
  test::write_file(conf, mended + "this line is no setting\n");
  const auto before = test::snapshot_tree(data.data_root() / "postgres");

  run = run_to_the_end(status);
  ASSERT_EQ(status["phase"], "error") << status.dump();
  const fs::path log = data.data_root() / "logs" / "postgres.log";
  EXPECT_EQ(status["detail"],
            fmt::format("PostgreSQL exited during start-up (exit status: 1). See {} for the reason, then press Retry.",
                        log.string()));
  EXPECT_NE(test::read_file(log).find("syntax error"), std::string::npos) << "the log says why";
  EXPECT_TRUE(test::snapshot_tree(data.data_root() / "postgres") == before) << "the data folder was changed";
  EXPECT_TRUE(data.postgres_processes().empty());
  run->close();

  test::write_file(conf, mended);
  run = run_to_the_end(status);
  ASSERT_EQ(status["phase"], "ready") << status.dump();
  expect_every_sale(status);
  run->close();
}

}  // namespace
}  // namespace tillhost::roadtest
