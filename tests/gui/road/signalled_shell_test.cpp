// The shell executable asked to end by a signal, as a session manager at logout or a service
// manager (SIGTERM), Ctrl-C in its terminal (SIGINT) or a terminal that went away (SIGHUP) asks
// it: the signal closes the window as the window manager's close does, so the servers are stopped
// in order and the data kept, and the shell exits with 128 and the signal's number. A second
// signal while that close runs does not cut it short.

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "platform/process.h"
#include "support/child_role.h"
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

TEST_F(SignalledShell, EndSignalsThatTheCallerOnlyBlockedStillCloseTheWindow) {
  // Started as a launcher that takes its signals with sigwait or a signalfd starts its programs
  // when it forgets to unblock them: the block survives exec.
  const fs::path launcher = data.scratch() / "blocking.sh";
  write_script(launcher, R"SH(exec /usr/bin/perl -MPOSIX -e 'sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM, SIGINT, SIGHUP)) or die $!; exec { $ARGV[0] } @ARGV or die $!' "$@")SH");
  Sales sales(data);
  auto started = ShellProcess::start_through(launcher, data.scratch() / "shell", standin_runtime(),
                                             {{"XDG_DATA_HOME", data.home().string()}}, {});
  ASSERT_TRUE(started) << started.error();
  auto& shell = **started;
  ASSERT_TRUE(shell.wait_for_log("runtime.phase phase=ready", 120s)) << shell.log_text();
  sales.store();
  // The launcher's own process became the shell; its main thread lets the three through.
  const std::string status_text = read_file(fmt::format("/proc/{}/status", shell.pid()));
  const auto at = status_text.find("\nSigBlk:\t");
  ASSERT_NE(at, std::string::npos) << status_text;
  const unsigned long long blocked = std::stoull(status_text.substr(at + 9, 16), nullptr, 16);
  const unsigned long long end_signals = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGHUP - 1));
  EXPECT_EQ(blocked & end_signals, 0u) << status_text;

  ASSERT_TRUE(send_to_group(shell, SIGTERM));
  auto status = shell.wait_exit(60s);
  ASSERT_TRUE(status) << "the signal never reached the shell\n" << shell.log_text();
  EXPECT_EQ(status->code, 128 + SIGTERM) << status->text() << "\n" << shell.log_text();
  expect_nothing_running(data.scratch() / "shell" / "resources");

  auto next = ready_shell("next", standin_runtime());
  ASSERT_TRUE(next);
  sales.expect_all();
  ASSERT_TRUE(next->request_close());
  ASSERT_TRUE(next->wait_exit(60s));
  expect_nothing_running(data.scratch() / "next" / "resources");
}

TEST_F(SignalledShell, ASignalThatEndsTheDisplayTooStillClosesTheWindowFirst) {
  // A display in the shell's process group gets the group's signal as well, and may be gone
  // before the shell has closed its window.
  const fs::path display_file = data.scratch() / "display";
  auto server = platform::Command("bash")
                    .args({"-c", R"(exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$0")", display_file.string()})
                    .stderr_(platform::Stdio::null())
                    .spawn();
  ASSERT_TRUE(server) << server.error();
  KillOnExit end_server(*server);
  ASSERT_TRUE(eventually([&] { return read_file(display_file).ends_with("\n"); }, 20s)) << "Xvfb did not start";
  const std::string display = ":" + read_file(display_file).substr(0, read_file(display_file).size() - 1);

  Sales sales(data);
  auto started = ShellProcess::start(data.scratch() / "shell", standin_runtime(),
                                     {{"XDG_DATA_HOME", data.home().string()}, {"DISPLAY", display}});
  ASSERT_TRUE(started) << started.error();
  auto& shell = **started;
  ASSERT_TRUE(shell.wait_for_log("runtime.phase phase=ready", 120s)) << shell.log_text();
  ASSERT_TRUE(shell.wait_for_log("window main loaded http://127.0.0.1:", 30s)) << shell.log_text();
  sales.store();

  ASSERT_EQ(::kill(shell.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(server->id(), SIGTERM), 0);
  auto status = shell.wait_exit(60s);
  ASSERT_TRUE(status) << "the shell did not end\n" << shell.log_text();
  EXPECT_EQ(status->code, 128 + SIGTERM) << status->text() << "\n" << shell.log_text();
  expect_nothing_running(data.scratch() / "shell" / "resources");

  auto next = ready_shell("next", standin_runtime());
  ASSERT_TRUE(next);
  sales.expect_all();
  ASSERT_TRUE(next->request_close());
  ASSERT_TRUE(next->wait_exit(60s));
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

// --- the run command's session: its own display, bus and keyring ---------------------------------

// The processes that the session script started directly and that run `program` ("Xvfb",
// "dbus-daemon"): its own children.
std::vector<pid_t> session_children(pid_t script, const std::string& program) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    pid_t parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != script) continue;
    if (stat.substr(open + 1, close - open - 1) == program) out.push_back(std::stoi(name));
  }
  return out;
}

class SessionRun : public SignalledShell {
 protected:
  void SetUp() override {
    // The script brings its own bus and keyring, and keeps the keyring in the test's folders.
    if (running_as_root()) GTEST_SKIP() << "PostgreSQL refuses to run as root";
    ASSERT_FALSE(standin_runtime_error()) << *standin_runtime_error();
    fs::create_directories(temp());
  }

  fs::path temp() const { return data.scratch() / "tmp"; }

  // The shell through scripts/desktop-session.sh, started with neither a display nor a bus, once
  // its window shows the application; null (with the test failed) when it does not get there.
  std::unique_ptr<ShellProcess> ready_session(const std::string& name, const fs::path& runtime) {
    auto shell = ShellProcess::start_through(
        fs::path(TILLHOST_SOURCE_DIR) / "scripts" / "desktop-session.sh", data.scratch() / name, runtime,
        {{"XDG_DATA_HOME", data.home().string()}, {"XDG_CONFIG_HOME", (data.scratch() / "config").string()},
         {"TMPDIR", temp().string()}},
        {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "TILLHOST_TEST_KEYRING"});
    if (!shell) {
      ADD_FAILURE() << shell.error();
      return nullptr;
    }
    if (!(*shell)->wait_for_log("runtime.phase phase=ready", 120s) ||
        !(*shell)->wait_for_log("window main loaded http://127.0.0.1:", 30s)) {
      ADD_FAILURE() << "the shell did not get ready\n" << (*shell)->log_text();
      return nullptr;
    }
    return std::move(*shell);
  }

  // What the script started for the session, while it runs.
  struct Session {
    std::vector<pid_t> display, bus;
  };
  Session session_of(const ShellProcess& script) {
    return {session_children(script.pid(), "Xvfb"), session_children(script.pid(), "dbus-daemon")};
  }

  // A run's window is on the script's own display, out of the test's reach: the run is ended as a
  // service manager ends it.
  void end_session_run(ShellProcess& script, const std::string& name) {
    ASSERT_TRUE(send_to_group(script, SIGTERM));
    auto status = script.wait_exit(60s);
    ASSERT_TRUE(status) << "the run did not end\n" << script.log_text();
    EXPECT_EQ(status->code, 128 + SIGTERM) << status->text() << "\n" << script.log_text();
    expect_nothing_running(data.scratch() / name / "resources");
  }

  // The display, the bus and the runtime folder have gone with the script.
  void expect_session_ended(const Session& session) {
    for (pid_t pid : session.display) EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 5s)) << "Xvfb outlived the session";
    for (pid_t pid : session.bus) EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 5s)) << "the bus outlived the session";
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp())) {
      if (entry.path().filename().string().starts_with("tillhost-runtime.")) left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << "the session's runtime folder is left: " << (left.empty() ? "" : left.front());
  }
};

TEST_F(SessionRun, ASignalToTheWholeRunClosesTheWindowThenEndsTheSession) {
  // timeout(1), a service manager's stop or a logout signals the run's whole process group; the
  // display and the bus are in groups of their own and wait for the window's close.
  Sales sales(data);
  int round = 0;
  for (const EndSignal signal : {EndSignal{SIGTERM, "SIGTERM"}, EndSignal{SIGINT, "SIGINT"}, EndSignal{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(signal.name);
    const std::string name = fmt::format("session-{}", round++);
    auto script = ready_session(name, standin_runtime());
    ASSERT_TRUE(script);
    const Session session = session_of(*script);
    ASSERT_EQ(session.display.size(), 1u) << script->log_text();
    ASSERT_EQ(session.bus.size(), 1u) << script->log_text();
    sales.expect_all();
    sales.store();

    ASSERT_TRUE(send_to_group(*script, signal.number));
    auto status = script->wait_exit(60s);
    ASSERT_TRUE(status) << "the run did not end\n" << script->log_text();
    EXPECT_EQ(status->code, 128 + signal.number) << status->text() << "\n" << script->log_text();
    EXPECT_NE(script->log_text().find(fmt::format("{}: closing the windows as the window manager's close does", signal.name)),
              std::string::npos)
        << script->log_text();
    EXPECT_EQ(script->log_text().find("the display was lost"), std::string::npos) << script->log_text();
    expect_nothing_running(data.scratch() / name / "resources");
    expect_session_ended(session);
  }
  auto last = ready_session("last", standin_runtime());
  ASSERT_TRUE(last);
  sales.expect_all();
  end_session_run(*last, "last");
}

TEST_F(SessionRun, ADisplayThatGoesAwayUnderAReadyShellStillStopsTheServersAndSignalsDoNotCutThatShort) {
  // pg_ctl takes its time over the stop, so that the close still stops the servers when the
  // signals come.
  const fs::path runtime = data.scratch() / "runtime";
  copy_runtime(runtime);
  const fs::path pg_bin = runtime / "postgres" / "bin";
  fs::rename(pg_bin / "pg_ctl.exe", pg_bin / "pg_ctl-real");
  write_script(pg_bin / "pg_ctl.exe", R"SH(here=$(cd "$(dirname "$0")" && pwd)
if [ "$1" = stop ]; then echo "pg_ctl stop begins" >&2; sleep 3; fi
exec "$here/pg_ctl-real" "$@")SH");

  Sales sales(data);
  struct Case {
    const char* name;
    bool signals_during_the_close;
  };
  int round = 0;
  for (const Case& c : {Case{"display killed", false}, Case{"display killed, then signals", true}}) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("session-{}", round++);
    auto script = ready_session(name, runtime);
    ASSERT_TRUE(script);
    const Session session = session_of(*script);
    ASSERT_EQ(session.display.size(), 1u) << script->log_text();
    sales.expect_all();
    sales.store();

    ASSERT_EQ(::kill(session.display.front(), SIGKILL), 0);
    if (c.signals_during_the_close) {
      ASSERT_TRUE(eventually([&] { return script->log_text().find("pg_ctl stop begins") != std::string::npos; }, 30s))
          << script->log_text();
      for (int further : {SIGTERM, SIGINT, SIGHUP}) ASSERT_TRUE(send_to_group(*script, further));
    }
    auto status = script->wait_exit(60s);
    ASSERT_TRUE(status) << "the run did not end\n" << script->log_text();
    EXPECT_EQ(status->code, 1) << status->text() << "\n" << script->log_text();
    EXPECT_NE(script->log_text().find("the display was lost"), std::string::npos) << script->log_text();
    expect_nothing_running(data.scratch() / name / "resources");
    expect_session_ended(session);
  }
  auto last = ready_session("last", runtime);
  ASSERT_TRUE(last);
  sales.expect_all();
  end_session_run(*last, "last");
}

TEST_F(SessionRun, ADisplayThatGoesAwayDuringAStartEndsTheShellAsACloseDuringAStartDoes) {
  const fs::path runtime = data.scratch() / "runtime";
  copy_runtime(runtime);
  fs::rename(runtime / "laravel" / "artisan", runtime / "laravel" / "artisan-real");
  write_file(runtime / "laravel" / "artisan", R"(<?php
if (getenv('ROAD_MIGRATION_SLOW') === '1') sleep(5);
require __DIR__ . '/artisan-real';
)");
  Sales sales(data);
  {
    auto first = ready_session("first", runtime);
    ASSERT_TRUE(first);
    sales.store();
    end_session_run(*first, "first");
  }

  auto script = ShellProcess::start_through(
      fs::path(TILLHOST_SOURCE_DIR) / "scripts" / "desktop-session.sh", data.scratch() / "starting", runtime,
      {{"XDG_DATA_HOME", data.home().string()}, {"XDG_CONFIG_HOME", (data.scratch() / "config").string()},
       {"TMPDIR", temp().string()}, {"ROAD_MIGRATION_SLOW", "1"}},
      {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "TILLHOST_TEST_KEYRING"});
  ASSERT_TRUE(script) << script.error();
  ASSERT_TRUE((*script)->wait_for_log("runtime.phase phase=migrating", 120s)) << (*script)->log_text();
  const Session session = session_of(**script);
  ASSERT_EQ(session.display.size(), 1u) << (*script)->log_text();
  ASSERT_EQ(::kill(session.display.front(), SIGKILL), 0);
  auto status = (*script)->wait_exit(60s);
  ASSERT_TRUE(status) << "the run did not end\n" << (*script)->log_text();
  EXPECT_EQ(status->code, 1) << status->text() << "\n" << (*script)->log_text();
  EXPECT_NE((*script)->log_text().find("the display was lost"), std::string::npos) << (*script)->log_text();
  // The migration and the web server end with the shell; the database server that the start
  // brought up is left for the next start, which reuses it.
  EXPECT_TRUE(eventually([&] { return RoadData::frankenphp_processes(data.scratch() / "starting" / "resources").empty(); }, 5s));
  expect_session_ended(session);

  auto next = ready_session("next", runtime);
  ASSERT_TRUE(next);
  sales.expect_all();
  end_session_run(*next, "next");
}

}  // namespace
}  // namespace tillhost::test
