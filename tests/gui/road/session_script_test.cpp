// The run command's own road: the shell started by scripts/desktop-session.sh on a machine with a
// display but no session bus, so that the script provides the bus and the keyring, and the bus
// starts what the shell asks of it (the accessibility registry among them). The standard output
// given to the script is the shell's alone, and the shell writes nothing there: up to and after
// the window's close, nothing reaches it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/pg_runtime.h"
#include "support/road.h"
#include "support/shell_process.h"
#include "support/temp_dir.h"

namespace tillhost::test {
namespace {

namespace fs = std::filesystem;

TEST(SessionScript, NothingTheSessionStartsWritesOnTheStandardOutputItWasGiven) {
  if (running_as_root()) GTEST_SKIP() << "PostgreSQL refuses to run as root";
  ASSERT_FALSE(standin_runtime_error()) << *standin_runtime_error();
  RoadData data;
  const auto folder = data.scratch() / "session";
  const auto runtime = folder / "resources";
  // The keyring the script makes and its unlock secret stay in the test's own folders.
  auto shell = ShellProcess::start_through(
      fs::path(TILLHOST_SOURCE_DIR) / "scripts" / "desktop-session.sh", folder, standin_runtime(),
      {{"XDG_DATA_HOME", data.home().string()}, {"XDG_CONFIG_HOME", (data.scratch() / "config").string()}},
      {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "TILLHOST_TEST_KEYRING"});
  ASSERT_TRUE(shell) << shell.error();
  auto& process = **shell;
  ASSERT_TRUE(process.wait_for_log("runtime.phase phase=ready", 120s)) << process.log_text();
  // The script's own note, without a time stamp: the session is the script's, not the harness's.
  ASSERT_NE(process.log_text().find("desktop-session: no session bus: starting a private one"), std::string::npos)
      << process.log_text();
  ASSERT_TRUE(process.wait_for_log("window main loaded http://127.0.0.1:", 30s)) << process.log_text();

  ASSERT_TRUE(process.request_close());
  auto status = process.wait_exit(60s);
  ASSERT_TRUE(status) << "the session did not end after the window was closed";
  EXPECT_EQ(status->code, 0) << status->text() << "\n" << process.log_text();
  EXPECT_EQ(process.stdout_text(), "") << "written on the standard output given to the session";
  EXPECT_TRUE(data.postgres_processes().empty()) << "PostgreSQL outlived the shell";
  EXPECT_TRUE(eventually([&] { return RoadData::frankenphp_processes(runtime).empty(); }, 2s))
      << "FrankenPHP outlived the shell";
}

// A standard output given closed stays closed for the command, whichever of the script's restarts
// it goes through: the script runs the command all the same, and never hands it the error output
// that stands in for standard output while the script itself runs.
TEST(SessionScript, AStandardOutputGivenClosedIsTheCommandsClosed) {
  struct Session {
    const char* name;
    std::vector<std::string> removed;  // what the caller's session lacks
  };
  const std::vector<Session> sessions = {
      {"a whole session", {}},
      {"no session bus", {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}},
      {"no display and no bus", {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}},
  };
  TempDir dir("tillhost-session-closed-");
  int round = 0;
  for (const Session& session : sessions) {
    SCOPED_TRACE(session.name);
    const fs::path report = dir.path() / fmt::format("report-{}", round++);
    platform::Command command("bash");
    // The script started with descriptor 1 closed, as `desktop-session.sh ... >&-` starts it.
    command.args({"-c", R"(exec bash "$0" "$@" >&-)", (fs::path(TILLHOST_SOURCE_DIR) / "scripts" / "desktop-session.sh").string(),
                  "sh", "-c", R"(if { true 3>&1; } 2>/dev/null; then r=open; else r=closed; fi; echo "$r" > "$0")", report.string()});
    command.env("XDG_CONFIG_HOME", (dir.path() / "config").string())
        .env("XDG_DATA_HOME", (dir.path() / "data").string())
        .env_remove("TILLHOST_SESSION_STDOUT");
    for (const auto& name : session.removed) command.env_remove(name);
    auto ran = command.stdout_(platform::Stdio::piped()).stderr_(platform::Stdio::piped()).output();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status.code, 0) << ran->status.text() << "\n" << ran->stderr_text;
    EXPECT_EQ(read_file(report), "closed\n") << ran->stderr_text;
  }
}

}  // namespace
}  // namespace tillhost::test
