// The shell executable asked to end by a signal, as a session manager at logout or a service
// manager (SIGTERM), Ctrl-C in its terminal (SIGINT) or a terminal that went away (SIGHUP) asks
// it: the signal closes the window as the window manager's close does, so the servers are stopped
// in order and the data kept, and the shell exits with 128 and the signal's number. A second
// signal while that close runs does not cut it short.

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "support/pg_runtime.h"
#include "support/road.h"
#include "support/shell_process.h"
#include "support/web_support.h"

namespace tillhost::test {
namespace {

namespace fs = std::filesystem;

struct EndSignal {
  int number;
  const char* name;
};

// The placeholders that starts on this data folder left: each runs with the data home of the
// shell that started it. (Other suites on the machine run placeholders of their own.)
std::vector<pid_t> placeholders_of(const RoadData& data) {
  std::vector<pid_t> out;
  const std::string home = std::string(1, '\0') + "XDG_DATA_HOME=" + data.home().string() + '\0';
  for (pid_t pid : processes_mentioning("sleep 99999")) {
    const std::string environment = std::string(1, '\0') + read_file(fmt::format("/proc/{}/environ", pid));
    if (environment.find(home) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// The value of a "NAME=" line of the generated .env.
std::string env_value(const fs::path& env_file, const std::string& name) {
  const std::string text = read_file(env_file);
  const auto at = text.find("\n" + name + "=");
  if (at == std::string::npos) return "";
  const auto begin = at + name.size() + 2;
  return text.substr(begin, text.find('\n', begin) - begin);
}

// Sales stored through the running servers, each looked for by every later start.
class Sales {
 public:
  explicit Sales(const RoadData& data) : data_(&data) {}

  void store() {
    const long long sale = 4200 + static_cast<long long>(stored_.size());
    auto written = pg_query(port(), password(), "pos_local", fmt::format("INSERT INTO sales (total_cents) VALUES ({})", sale));
    ASSERT_TRUE(written) << written.error();
    stored_.push_back(std::to_string(sale));
  }
  void expect_all() const {
    auto rows = pg_query(port(), password(), "pos_local", "SELECT total_cents FROM sales ORDER BY id");
    ASSERT_TRUE(rows) << rows.error();
    std::vector<std::string> found;
    for (const auto& row : *rows) found.push_back(row.at(0));
    EXPECT_EQ(found, stored_);
  }

 private:
  // The port of the running start, from the run record it wrote once ready.
  std::uint16_t port() const {
    auto record = common::Json::parse(read_file(data_->runtime_json()), nullptr, false);
    return record.is_object() && record.contains("postgres_port") ? record["postgres_port"].get<std::uint16_t>() : 0;
  }
  std::string password() const { return env_value(data_->data_root() / "config" / ".env", "DB_PASSWORD"); }
  const RoadData* data_;
  std::vector<std::string> stored_;
};

class SignalledShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (running_as_root()) GTEST_SKIP() << "PostgreSQL refuses to run as root";
    if (!in_test_keyring()) GTEST_SKIP() << "needs the test command's throw-away keyring";
    ASSERT_FALSE(standin_runtime_error()) << *standin_runtime_error();
  }

  // A shell in a folder of its own, on the test's data folder, once its window shows the
  // application; null (with the test failed) when it does not get there.
  std::unique_ptr<ShellProcess> ready_shell(const std::string& name, const fs::path& runtime) {
    auto shell = ShellProcess::start(data.scratch() / name, runtime, {{"XDG_DATA_HOME", data.home().string()}});
    if (!shell) {
      ADD_FAILURE() << shell.error();
      return nullptr;
    }
    if (!(*shell)->wait_for_log("runtime.phase phase=ready", 120s) ||
        !(*shell)->wait_for_log("window main loaded http://127.0.0.1:", 30s)) {
      ADD_FAILURE() << "the shell did not get ready\n" << (*shell)->log_text() << "--- postgres.log:\n"
                    << read_file(data.data_root() / "logs" / "postgres.log");
      return nullptr;
    }
    return std::move(*shell);
  }

  // Nothing of what a start brings up runs any more, and the server was stopped in order: one that
  // pg_ctl stops removes its lock file, one that is killed leaves it.
  void expect_nothing_running(const fs::path& runtime) {
    EXPECT_TRUE(data.postgres_processes().empty()) << "PostgreSQL outlived the shell";
    EXPECT_FALSE(fs::exists(data.pg_data() / "postmaster.pid")) << "PostgreSQL was not stopped in order";
    EXPECT_TRUE(eventually([&] { return RoadData::frankenphp_processes(runtime).empty(); }, 2s))
        << "the web server or one of its workers outlived the shell";
    EXPECT_TRUE(eventually([&] { return placeholders_of(data).empty(); }, 2s)) << "a placeholder outlived the shell";
  }

  RoadData data;
};

// The signal goes to the shell's process group, as a terminal sends it to the job it runs.
bool send_to_group(ShellProcess& shell, int signal_number) { return ::kill(-shell.pid(), signal_number) == 0; }

TEST_F(SignalledShell, EachEndSignalClosesTheWindowStopsEverythingAndTheNextStartKeepsTheSales) {
  struct Case {
    EndSignal signal;
    bool reuses;  // the start reuses a server that a shell killed outright left running
  };
  Sales sales(data);
  int round = 0;
  for (const Case& c : {Case{{SIGTERM, "SIGTERM"}, false}, Case{{SIGINT, "SIGINT"}, false}, Case{{SIGHUP, "SIGHUP"}, true}}) {
    SCOPED_TRACE(c.signal.name);
    const std::string name = fmt::format("shell-{}", round++);
    const fs::path runtime = data.scratch() / name / "resources";  // how the shell sees the runtime
    if (c.reuses) {
      auto killed = ready_shell(name + "-killed", standin_runtime());
      ASSERT_TRUE(killed);
      sales.store();
      ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
      ASSERT_TRUE(killed->wait_exit(10s));
      ASSERT_FALSE(data.postgres_processes().empty());
    }
    auto shell = ready_shell(name, standin_runtime());
    ASSERT_TRUE(shell);
    if (c.reuses) {
      EXPECT_FALSE(placeholders_of(data).empty()) << "the server was not reused";
    }
    sales.expect_all();
    sales.store();

    ASSERT_TRUE(send_to_group(*shell, c.signal.number));
    auto status = shell->wait_exit(60s);
    ASSERT_TRUE(status) << "the shell did not end\n" << shell->log_text();
    EXPECT_EQ(status->code, 128 + c.signal.number) << status->text() << "\n" << shell->log_text();
    EXPECT_NE(shell->log_text().find(fmt::format("{}: closing the windows as the window manager's close does", c.signal.name)),
              std::string::npos)
        << shell->log_text();
    EXPECT_EQ(shell->stdout_text(), "");
    expect_nothing_running(runtime);
  }

  auto last = ready_shell("shell-last", standin_runtime());
  ASSERT_TRUE(last);
  sales.expect_all();
  ASSERT_TRUE(last->request_close());
  auto closed = last->wait_exit(60s);
  ASSERT_TRUE(closed) << "the shell did not end after its window was closed";
  EXPECT_EQ(closed->code, 0) << closed->text() << "\n" << last->log_text();
  expect_nothing_running(data.scratch() / "shell-last" / "resources");
}

TEST_F(SignalledShell, FurtherSignalsWhileTheCloseStopsTheServersDoNotCutItShort) {
  // pg_ctl takes its time over the stop, so that the close is still stopping the servers when
  // the further signals come.
  const fs::path runtime = data.scratch() / "runtime";
  copy_runtime(runtime);
  const fs::path pg_bin = runtime / "postgres" / "bin";
  fs::rename(pg_bin / "pg_ctl.exe", pg_bin / "pg_ctl-real");
  write_script(pg_bin / "pg_ctl.exe", R"SH(here=$(cd "$(dirname "$0")" && pwd)
if [ "$1" = stop ]; then echo "pg_ctl stop begins" >&2; sleep 3; fi
exec "$here/pg_ctl-real" "$@")SH");

  Sales sales(data);
  auto shell = ready_shell("shell", runtime);
  ASSERT_TRUE(shell);
  sales.store();

  ASSERT_TRUE(send_to_group(*shell, SIGTERM));
  // pg_ctl's note carries no time stamp of the log's.
  ASSERT_TRUE(eventually([&] { return shell->log_text().find("pg_ctl stop begins") != std::string::npos; }, 30s))
      << shell->log_text();
  for (int further : {SIGTERM, SIGINT, SIGHUP}) ASSERT_TRUE(send_to_group(*shell, further));
  auto status = shell->wait_exit(60s);
  ASSERT_TRUE(status) << "the shell did not end\n" << shell->log_text();
  EXPECT_EQ(status->code, 128 + SIGTERM) << status->text() << "\n" << shell->log_text();
  expect_nothing_running(data.scratch() / "shell" / "resources");

  auto next = ready_shell("next", runtime);
  ASSERT_TRUE(next);
  sales.expect_all();
  ASSERT_TRUE(send_to_group(*next, SIGINT));
  auto ended = next->wait_exit(60s);
  ASSERT_TRUE(ended) << "the shell did not end\n" << next->log_text();
  EXPECT_EQ(ended->code, 128 + SIGINT) << ended->text();
  expect_nothing_running(data.scratch() / "next" / "resources");
}

TEST_F(SignalledShell, ASignalTheCallerIgnoresStaysIgnored) {
  // Started as nohup(1) starts a program: with SIGHUP ignored.
  const fs::path launcher = data.scratch() / "nohup.sh";
  write_script(launcher, "trap '' HUP\nexec \"$@\"");
  auto started = ShellProcess::start_through(launcher, data.scratch() / "shell", standin_runtime(),
                                             {{"XDG_DATA_HOME", data.home().string()}}, {});
  ASSERT_TRUE(started) << started.error();
  auto& shell = **started;
  ASSERT_TRUE(shell.wait_for_log("runtime.phase phase=ready", 120s)) << shell.log_text();

  // An ignored signal is dropped as it is sent; the SIGTERM after it is the one that closes.
  ASSERT_TRUE(send_to_group(shell, SIGHUP));
  ASSERT_TRUE(send_to_group(shell, SIGTERM));
  auto status = shell.wait_exit(60s);
  ASSERT_TRUE(status) << "the shell did not end\n" << shell.log_text();
  EXPECT_EQ(status->code, 128 + SIGTERM) << status->text() << "\n" << shell.log_text();
  EXPECT_EQ(shell.log_text().find("SIGHUP"), std::string::npos) << shell.log_text();
  expect_nothing_running(data.scratch() / "shell" / "resources");
}

}  // namespace
}  // namespace tillhost::test
