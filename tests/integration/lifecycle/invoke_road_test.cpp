// tillhost-invoke driven by a script along the whole road: retry_runtime starts the services as the
// window does, and the end of its input stops them as the window's close does, after a start that
// still runs; so does a signal that asks it to end, sent as a terminal or timeout(1) sends it. Its
// standard output carries one answer per call and nothing else, whatever the children it starts
// write or read.

#include <signal.h>

#include <fmt/format.h>

#include "common/json.h"
#include "road_fixture.h"
#include "support/scripted_tool.h"
#include "support/web_support.h"
#include "supervisor/ports.h"

namespace tillhost::roadtest {
namespace {

using test::kRetry;
using test::ScriptedTool;

// Texts that pg_ctl prints on its standard output while it stops a server.
const std::vector<std::string> kPgCtlTexts = {"waiting for server to shut down", "server stopped"};
// What the hostile pg_ctl below floods its output with.
const std::string kFlood(64, '#');

// A runtime copy whose programs misbehave on request:
// - pg_ctl writes four megabytes on its standard output and reads its standard input (what it
//   reads is kept in "pg_ctl-read") before it does its work;
// - FrankenPHP, while a mark file of that name is in "marks": "slow-migration" and "slow-web"
//   wait 2 s before the migration or the server, "fail-migration" fails the migration, and
//   "unhealthy" serves a health endpoint that always answers 503.
fs::path hostile_runtime(const fs::path& runtime) {
  test::copy_runtime(runtime);
  fs::create_directories(runtime / "marks");
  const fs::path pg_bin = runtime / "postgres" / "bin";
  fs::rename(pg_bin / "pg_ctl.exe", pg_bin / "pg_ctl-real");
  test::write_script(pg_bin / "pg_ctl.exe", R"SH(here=$(cd "$(dirname "$0")" && pwd)
head -c 4194304 /dev/zero | tr '\0' '#'
timeout 3 cat >> "$here/../../pg_ctl-read"
exec "$here/pg_ctl-real" "$@")SH");

  fs::create_directories(runtime / "unhealthy");
  test::write_file(runtime / "unhealthy" / "index.php",
                   "<?php\nhttp_response_code(503);\nheader('Content-Type: application/json');\n"
                   "echo '{\"ok\":false,\"status\":\"booting\"}';\n");
  fs::rename(runtime / "bin" / "frankenphp.exe", runtime / "bin" / "frankenphp-real");
  test::write_script(runtime / "bin" / "frankenphp.exe", R"SH(here=$(cd "$(dirname "$0")" && pwd)
marks="$here/../marks"
if [ "$1" = php-cli ]; then
  [ -e "$marks/slow-migration" ] && sleep 2
  if [ -e "$marks/fail-migration" ]; then
    echo 'SQLSTATE[42P07]: relation "sales" already exists' >&2
    exit 1
  fi
fi
if [ "$1" = php-server ]; then
  [ -e "$marks/slow-web" ] && sleep 2
  [ -e "$marks/unhealthy" ] && set -- "$1" "$2" "$3" "$4" "$here/../unhealthy"
fi
exec "$here/frankenphp-real" "$@")SH");
  return runtime;
}

void mark(const fs::path& runtime, const std::string& name, bool on) {
  if (on) {
    test::write_file(runtime / "marks" / name, "");
  } else {
    fs::remove(runtime / "marks" / name);
  }
}

// One answer per call, each a whole answer, nothing after the last; none of pg_ctl's text or of
// the flood in the log either, since a child's output that leaked would land there.
void expect_only_answers(const ScriptedTool& tool, const fs::path& runtime) {
  tool.expect_only_answers();
  const std::string log = tool.stderr_text();
  for (const auto& text : kPgCtlTexts) EXPECT_EQ(log.find(text), std::string::npos) << text;
  EXPECT_EQ(log.find(kFlood), std::string::npos) << "pg_ctl's output reached the tool's standard error";
  EXPECT_EQ(test::read_file(runtime / "pg_ctl-read"), "") << "pg_ctl read the tool's input";
}

// Ends the input: the tool exits with 0 after only answers, and leaves no server running.
void end_input_and_expect_a_clean_end(ScriptedTool& tool, const test::RoadData& data, const fs::path& runtime) {
  auto ended = tool.end_input();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << ended->text();
  expect_only_answers(tool, runtime);
  EXPECT_TRUE(data.postgres_processes().empty()) << "PostgreSQL outlived the tool";
  EXPECT_TRUE(test::eventually([&] { return test::RoadData::frankenphp_processes(runtime).empty(); }, 2s))
      << "FrankenPHP outlived the tool";
}

// The placeholders that starts on this data folder left: each runs with the data home of the
// tool that started it. (Other suites on the machine run placeholders of their own.)
std::vector<pid_t> placeholders_of(const test::RoadData& data) {
  std::vector<pid_t> out;
  const std::string home = std::string(1, '\0') + "XDG_DATA_HOME=" + data.home().string() + '\0';
  for (pid_t pid : test::processes_mentioning("sleep 99999")) {
    const std::string environment = std::string(1, '\0') + test::read_file(fmt::format("/proc/{}/environ", pid));
    if (environment.find(home) != std::string::npos) out.push_back(pid);
  }
  return out;
}

TEST_F(Road, InvokeToolAnswersOnlyAnswersAlongTheRoad) {
  const fs::path runtime = hostile_runtime(data.scratch() / "runtime");
  ScriptedTool tool(data.scratch() / "tool", runtime);

  // A first start, then a retry after "ready": the old servers are stopped with pg_ctl.
  common::Json status = tool.retry_to_the_end();
  ASSERT_EQ(status["ok"]["phase"], "ready") << status.dump();
  status = tool.retry_to_the_end();
  ASSERT_EQ(status["ok"]["phase"], "ready") << status.dump();

  // A failed migration: PostgreSQL is stopped again before the error.
  mark(runtime, "fail-migration", true);
  status = tool.retry_to_the_end();
  ASSERT_EQ(status["ok"]["phase"], "error") << status.dump();
  EXPECT_EQ(status["ok"]["detail"].get<std::string>().rfind("Database migration failed. ", 0), 0u) << status.dump();
  EXPECT_TRUE(data.postgres_processes().empty());
  mark(runtime, "fail-migration", false);

  // Mended, up again; the end of the input stops it all.
  status = tool.retry_to_the_end();
  EXPECT_EQ(status["ok"]["phase"], "ready") << status.dump();
  end_input_and_expect_a_clean_end(tool, data, runtime);
}

TEST_F(Road, SlowInvokeToolAnswersOnlyAnswersWhenTheHealthWaitRunsOut) {
  const fs::path runtime = hostile_runtime(data.scratch() / "runtime");
  mark(runtime, "unhealthy", true);
  ScriptedTool tool(data.scratch() / "tool", runtime);
  tool.call(kRetry);
  const common::Json status = tool.wait_for_phase({"error"}, 300s);
  EXPECT_EQ(status["ok"]["detail"], "Local services did not become ready (HTTP 503 Service Unavailable)") << status.dump();
  EXPECT_TRUE(data.postgres_processes().empty());
  EXPECT_TRUE(test::RoadData::frankenphp_processes(runtime).empty());
  end_input_and_expect_a_clean_end(tool, data, runtime);
}

TEST_F(Road, InputThatEndsDuringAFirstStartLeavesNothingRunning) {
  struct Moment {
    const char* name;
    const char* phase;  // the input ends once the status shows it (right after the retry when empty)
    const char* mark;   // the step that is slowed down so that the moment lasts
  };
  int round = 0;
  for (const Moment& moment : {Moment{"before PostgreSQL starts", "", ""},
                               Moment{"while PostgreSQL starts", "starting_postgres", ""},
                               Moment{"during the migration", "migrating", "slow-migration"},
                               Moment{"during the health wait", "waiting_health", "slow-web"}}) {
    SCOPED_TRACE(moment.name);
    test::RoadData first_start;  // a data folder of its own: every round is a first start
    const fs::path runtime = hostile_runtime(first_start.scratch() / "runtime");
    if (*moment.mark != '\0') mark(runtime, moment.mark, true);
    ScriptedTool tool(first_start.scratch() / ("tool-" + std::to_string(round++)), runtime);
    tool.call(kRetry);
    if (*moment.phase != '\0') {
      const common::Json status = tool.wait_for_phase({moment.phase}, 60s);
      ASSERT_EQ(status["ok"]["phase"], moment.phase) << status.dump();
    }
    end_input_and_expect_a_clean_end(tool, first_start, runtime);
    EXPECT_EQ(placeholders_of(first_start), std::vector<pid_t>{}) << "a placeholder outlived the tool";
    // The start ran to its end before the stop: the cluster is whole and the run was recorded.
    EXPECT_TRUE(fs::exists(first_start.pg_data() / ".pos_initialized"));
    EXPECT_TRUE(fs::exists(first_start.runtime_json())) << "the tool did not wait for the start";
  }
}

TEST_F(Road, InputThatEndsWhileAReusedServerStartsStopsItAndItsPlaceholder) {
  const fs::path runtime = hostile_runtime(data.scratch() / "runtime");
  // A server left running on the data folder by a shell that is gone.
  start(runtime);
  ASSERT_TRUE(phase_is(state::RuntimePhase::ready)) << get_runtime_status(*state).detail;
  {
    auto processes = state->processes.lock();
    supervisor::kill_and_wait(*processes->frankenphp);
    *processes = state::ServiceProcesses{};  // the server's handle let go, the server still runs
  }
  state->data_root_lock.lock()->reset();  // and the shell gone: the system releases its lock
  ASSERT_FALSE(data.postgres_processes().empty());

  mark(runtime, "slow-migration", true);
  ScriptedTool tool(data.scratch() / "tool", runtime);
  tool.call(kRetry);
  ASSERT_EQ(tool.wait_for_phase({"migrating"}, 60s)["ok"]["phase"], "migrating");
  EXPECT_FALSE(placeholders_of(data).empty()) << "the server was reused";
  end_input_and_expect_a_clean_end(tool, data, runtime);
  EXPECT_EQ(placeholders_of(data), std::vector<pid_t>{}) << "the placeholder outlived the tool";
}

// The three signals that ask a tool to end, as a terminal, timeout(1) or a user sends them.
struct EndSignal {
  int number;
  const char* name;
};
constexpr EndSignal kEndSignals[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}};

// Sales stored through the running servers, each checked for by every later start.
class Sales {
 public:
  explicit Sales(const test::RoadData& data) : data_(&data) {}

  void store(const common::Json& ready) {
    const long long sale = 4200 + static_cast<long long>(stored_.size());
    auto written = test::pg_query(ready["postgres_port"].get<std::uint16_t>(), password(), "pos_local",
                                  fmt::format("INSERT INTO sales (total_cents) VALUES ({})", sale));
    ASSERT_TRUE(written) << written.error();
    stored_.push_back(std::to_string(sale));
  }
  void expect_all(const common::Json& ready) const {
    auto rows = test::pg_query(ready["postgres_port"].get<std::uint16_t>(), password(), "pos_local",
                               "SELECT total_cents FROM sales ORDER BY id");
    ASSERT_TRUE(rows) << rows.error();
    std::vector<std::string> found;
    for (const auto& row : *rows) found.push_back(row.at(0));
    EXPECT_EQ(found, stored_);
  }

 private:
  std::string password() const { return env_value(data_->data_root() / "config" / ".env", "DB_PASSWORD"); }
  const test::RoadData* data_;
  std::vector<std::string> stored_;
};

// The status at the end of a first start of the tool; a JSON string that says what went wrong.
common::Json ready_status(test::ScriptedTool& tool) {
  const common::Json status = tool.start_to_the_end();
  return status.is_object() && status.contains("ok") ? status["ok"] : status;
}
bool is_ready(const common::Json& status) { return status.is_object() && status.value("phase", "") == "ready"; }

// Nothing of what a start brings up runs any more, and the server was stopped in order: a server
// that is stopped by pg_ctl removes its lock file, one that is killed leaves it.
void expect_nothing_running(const test::RoadData& data, const fs::path& runtime) {
  EXPECT_TRUE(data.postgres_processes().empty()) << "PostgreSQL outlived the tool";
  EXPECT_FALSE(fs::exists(data.pg_data() / "postmaster.pid")) << "PostgreSQL was not stopped in order";
  EXPECT_TRUE(test::eventually([&] { return test::RoadData::frankenphp_processes(runtime).empty(); }, 2s))
      << "the web server or one of its workers outlived the tool";
  EXPECT_TRUE(test::eventually([&] { return placeholders_of(data).empty(); }, 2s)) << "a placeholder outlived the tool";
}

// The signal sent to the tool's group, as a terminal sends it to the job it runs; the tool's end.
std::optional<platform::ExitStatus> stop_with(test::ScriptedTool& tool, const EndSignal& signal) {
  if (!tool.signal_group(signal.number)) return std::nullopt;
  return tool.wait_for_end();
}

TEST_F(Road, ToolStoppedByASignalOnceReadyStopsEverythingAndTheNextStartKeepsTheSales) {
  const fs::path runtime = test::standin_runtime();
  Sales sales(data);
  int round = 0;
  for (const EndSignal& signal : kEndSignals) {
    SCOPED_TRACE(signal.name);
    ScriptedTool tool(data.scratch() / fmt::format("tool-{}", round++), runtime);
    const common::Json ready = ready_status(tool);
    ASSERT_TRUE(is_ready(ready)) << ready.dump() << "\n" << log_tails(data);
    sales.expect_all(ready);
    sales.store(ready);

    const auto ended = stop_with(tool, signal);
    ASSERT_TRUE(ended) << "the tool did not end\n" << tool.stderr_text();
    EXPECT_EQ(ended->code, 128 + signal.number) << ended->text() << "\n" << tool.stderr_text();
    tool.expect_only_answers();
    EXPECT_NE(tool.stderr_text().find(std::string(signal.name) + ": no further call is read"), std::string::npos)
        << tool.stderr_text();
    expect_nothing_running(data, runtime);
  }
  ScriptedTool last(data.scratch() / "tool-last", runtime);
  const common::Json ready = ready_status(last);
  ASSERT_TRUE(is_ready(ready)) << ready.dump();
  sales.expect_all(ready);
  end_input_and_expect_a_clean_end(last, data, runtime);
}

TEST_F(Road, ToolStoppedByASignalDuringAStartStopsWhatTheStartBroughtUpOnceItHasEnded) {
  const fs::path runtime = hostile_runtime(data.scratch() / "runtime");
  Sales sales(data);
  {
    ScriptedTool first(data.scratch() / "tool-first", runtime);
    const common::Json ready = ready_status(first);
    ASSERT_TRUE(is_ready(ready)) << ready.dump() << "\n" << log_tails(data);
    sales.store(ready);
    end_input_and_expect_a_clean_end(first, data, runtime);
  }

  mark(runtime, "slow-migration", true);
  int round = 0;
  for (const EndSignal& signal : kEndSignals) {
    SCOPED_TRACE(signal.name);
    fs::remove(data.runtime_json());
    ScriptedTool tool(data.scratch() / fmt::format("tool-{}", round++), runtime);
    ASSERT_EQ(tool.call(kRetry), common::Json::parse(R"({"ok":null})"));
    ASSERT_EQ(tool.wait_for_phase({"migrating"}, 60s)["ok"]["phase"], "migrating");
    ASSERT_TRUE(tool.signal_group(signal.number));
    // A second one of the same kind, once the first has been taken, while the tool waits for the
    // start: it must not cut the stop short.
    ASSERT_TRUE(test::eventually(
        [&] { return tool.stderr_text().find(std::string(signal.name) + ": no further call") != std::string::npos; }, 10s))
        << tool.stderr_text();
    const auto ended = stop_with(tool, signal);
    ASSERT_TRUE(ended) << "the tool did not end\n" << tool.stderr_text();
    EXPECT_EQ(ended->code, 128 + signal.number) << ended->text() << "\n" << tool.stderr_text();
    expect_only_answers(tool, runtime);
    // The start ran to its end ("ready" writes the run record), and what it started was stopped.
    EXPECT_TRUE(fs::exists(data.runtime_json())) << "the start was cut short\n" << tool.stderr_text();
    expect_nothing_running(data, runtime);
  }
  mark(runtime, "slow-migration", false);
  ScriptedTool last(data.scratch() / "tool-last", runtime);
  const common::Json ready = ready_status(last);
  ASSERT_TRUE(is_ready(ready)) << ready.dump();
  sales.expect_all(ready);
  end_input_and_expect_a_clean_end(last, data, runtime);
}

TEST_F(Road, ToolKilledWhileItsStartReusesAServerLeavesNoPlaceholder) {
  const fs::path runtime = hostile_runtime(data.scratch() / "runtime");
  Sales sales(data);
  {
    // A tool killed once ready: its PostgreSQL server runs on, for the next start to reuse.
    ScriptedTool killed(data.scratch() / "tool-killed-ready", runtime);
    const common::Json ready = ready_status(killed);
    ASSERT_TRUE(is_ready(ready)) << ready.dump() << "\n" << log_tails(data);
    sales.store(ready);
    killed.power_cut();
    ASSERT_FALSE(data.postgres_processes().empty());
  }

  mark(runtime, "slow-migration", true);
  {
    ScriptedTool killed(data.scratch() / "tool-killed-reusing", runtime);
    killed.call(kRetry);
    ASSERT_EQ(killed.wait_for_phase({"migrating"}, 60s)["ok"]["phase"], "migrating");
    ASSERT_FALSE(placeholders_of(data).empty()) << "the server was not reused";
    killed.power_cut();
    EXPECT_TRUE(test::eventually([&] { return placeholders_of(data).empty(); }, 5s))
        << "the placeholder outlived the killed tool";
    EXPECT_FALSE(data.postgres_processes().empty()) << "the reused server is not the placeholder's to end";
  }
  {
    // Reused once more, and stopped by a signal this time: the server and the placeholder go.
    ScriptedTool stopped(data.scratch() / "tool-stopped-reusing", runtime);
    stopped.call(kRetry);
    ASSERT_EQ(stopped.wait_for_phase({"migrating"}, 60s)["ok"]["phase"], "migrating");
    ASSERT_FALSE(placeholders_of(data).empty()) << "the server was not reused";
    const auto ended = stop_with(stopped, kEndSignals[0]);
    ASSERT_TRUE(ended) << "the tool did not end\n" << stopped.stderr_text();
    EXPECT_EQ(ended->code, 128 + SIGTERM) << ended->text();
    expect_only_answers(stopped, runtime);
    expect_nothing_running(data, runtime);
  }
  mark(runtime, "slow-migration", false);
  ScriptedTool last(data.scratch() / "tool-last", runtime);
  const common::Json ready = ready_status(last);
  ASSERT_TRUE(is_ready(ready)) << ready.dump();
  sales.expect_all(ready);
  end_input_and_expect_a_clean_end(last, data, runtime);
}

}  // namespace
}  // namespace tillhost::roadtest
