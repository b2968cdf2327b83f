// The run command's own road: the shell started by scripts/desktop-session.sh on a machine with a
// display but no session bus, so that the script provides the bus and the keyring, and the bus
// starts what the shell asks of it (the accessibility registry among them). The standard output
// given to the script is the shell's alone, and the shell writes nothing there: up to and after
// the window's close, nothing reaches it.

#include <gtest/gtest.h>

#include "support/pg_runtime.h"
#include "support/road.h"
#include "support/shell_process.h"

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

}  // namespace
}  // namespace tillhost::test
