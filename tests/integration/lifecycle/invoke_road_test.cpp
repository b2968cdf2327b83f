// tillhost-invoke driven by a script along the whole road: retry_runtime starts the services as the
// window does, and the end of its input stops them as the window's close does, after a start that
// still runs. Its standard output carries one answer per call and nothing else, whatever the
// children it starts write or read.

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
  const auto placeholders = [] { return test::processes_mentioning("sleep 99999"); };
  const auto placeholders_before = placeholders();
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
    EXPECT_EQ(placeholders(), placeholders_before) << "a placeholder outlived the tool";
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
  const auto placeholders_before = test::processes_mentioning("sleep 99999");

  mark(runtime, "slow-migration", true);
  ScriptedTool tool(data.scratch() / "tool", runtime);
  tool.call(kRetry);
  ASSERT_EQ(tool.wait_for_phase({"migrating"}, 60s)["ok"]["phase"], "migrating");
  EXPECT_GT(test::processes_mentioning("sleep 99999").size(), placeholders_before.size()) << "the server was reused";
  end_input_and_expect_a_clean_end(tool, data, runtime);
  EXPECT_EQ(test::processes_mentioning("sleep 99999"), placeholders_before) << "the placeholder outlived the tool";
}

}  // namespace
}  // namespace tillhost::roadtest
