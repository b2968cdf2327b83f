// The shell executable killed outright once its services run, as by a crash or the task
// manager: its web server ends with it, while PostgreSQL stays running and the next start of the
// shell reuses it.

#include <signal.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/pg_runtime.h"
#include "support/road.h"
#include "support/shell_process.h"

namespace tillhost::test {
namespace {

TEST(ShellExecutable, AKilledShellLeavesNoWebServerAndTheNextStartReusesItsPostgres) {
  // Both skips come before any process is started, so a skipped run leaves nothing behind.
  if (running_as_root()) GTEST_SKIP() << "PostgreSQL refuses to run as root";
  if (!in_test_keyring()) GTEST_SKIP() << "needs the test command's throw-away keyring";
  ASSERT_FALSE(standin_runtime_error()) << *standin_runtime_error();
  RoadData data;

  const auto first_folder = data.scratch() / "killed";
  // FrankenPHP processes are looked up by this runtime path, so only the first shell's web server
  // is counted.
  const auto first_runtime = first_folder / "resources";  // how the shell sees the runtime
  auto first = ShellProcess::start(first_folder, standin_runtime(), {{"XDG_DATA_HOME", data.home().string()}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE((*first)->wait_for_log("runtime.phase phase=ready", 120s)) << (*first)->log_text();
  // The PostgreSQL process ids are taken once the shell is ready, so that later checks can tell
  // whether these same processes survived and were reused.
  const auto postgres = data.postgres_processes();
  ASSERT_FALSE(postgres.empty());
  ASSERT_FALSE(RoadData::frankenphp_processes(first_runtime).empty());

  // SIGKILL cannot be caught or handled, so the shell's close path never runs. Whatever ends after
  // this ends without it.
  ASSERT_EQ(::kill((*first)->pid(), SIGKILL), 0);
  auto killed = (*first)->wait_exit(10s);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return RoadData::frankenphp_processes(first_runtime).empty(); }, 5s))
      << "FrankenPHP outlived the killed shell";
  for (pid_t pid : postgres) EXPECT_TRUE(process_alive(pid)) << "PostgreSQL server process " << pid << " ended";

  // The second shell uses another folder but the same XDG_DATA_HOME, so it shares the data folder
  // and the cluster of the first.
  const auto second_folder = data.scratch() / "next";
  auto second = ShellProcess::start(second_folder, standin_runtime(), {{"XDG_DATA_HOME", data.home().string()}});
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE((*second)->wait_for_log("runtime.phase phase=ready", 120s)) << (*second)->log_text();
  auto now = data.postgres_processes();
  // The list is sorted so that binary_search can be used. Each id from the first start must still
  // be among the running ones.
  std::sort(now.begin(), now.end());
  for (pid_t pid : postgres) {
    EXPECT_TRUE(std::binary_search(now.begin(), now.end(), pid))
        << "the next start did not reuse server process " << pid;
  }

  ASSERT_TRUE((*second)->request_close());
  auto closed = (*second)->wait_exit(60s);
  ASSERT_TRUE(closed) << "the shell did not end after its window was closed";
  EXPECT_EQ(closed->code, 0) << closed->text();
  // After a normal close the reused server is stopped as well, even though this shell did not
  // start it.
  EXPECT_TRUE(data.postgres_processes().empty()) << "the reused PostgreSQL was not stopped at close";
}

}  // namespace
}  // namespace tillhost::test
