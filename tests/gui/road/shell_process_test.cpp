// The shell executable itself, started beside the stand-in runtime as a terminal starts it: it
// brings the services up, its window moves to the application, and a close request from the
// window system ends the process with both servers stopped, printing nothing on its standard
// output.

#include <gtest/gtest.h>

#include "support/pg_runtime.h"
#include "support/road.h"
#include "support/shell_process.h"

namespace tillhost::test {
namespace {

TEST(ShellExecutable, RunsTheRoadAndStopsBothServersOnClose) {
  if (running_as_root()) GTEST_SKIP() << "PostgreSQL refuses to run as root";
  if (!in_test_keyring()) GTEST_SKIP() << "needs the test command's throw-away keyring";
  ASSERT_FALSE(standin_runtime_error()) << *standin_runtime_error();
  RoadData data;

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "second start on the same data folder");
    const auto folder = data.scratch() / ("shell-" + std::to_string(run));
    const auto runtime = folder / "resources";  // how the shell sees the runtime
    auto shell = ShellProcess::start(folder, standin_runtime(),
                                     {{"XDG_DATA_HOME", data.home().string()}});
    ASSERT_TRUE(shell) << shell.error();
    auto& process = **shell;
    ASSERT_TRUE(process.wait_for_log("runtime.phase phase=ready", 120s)) << process.log_text();
    ASSERT_TRUE(process.wait_for_log("window main loaded http://127.0.0.1:", 30s)) << process.log_text();
    EXPECT_FALSE(data.postgres_processes().empty());
    EXPECT_FALSE(RoadData::frankenphp_processes(runtime).empty());

    ASSERT_TRUE(process.request_close());
    auto status = process.wait_exit(60s);
    ASSERT_TRUE(status) << "the shell did not end after its window was closed";
    EXPECT_EQ(status->code, 0) << status->text();
    EXPECT_TRUE(data.postgres_processes().empty()) << "PostgreSQL outlived the shell";
    EXPECT_TRUE(eventually([&] { return RoadData::frankenphp_processes(runtime).empty(); }, 2s))
        << "FrankenPHP outlived the shell";
    // pg_ctl stopped the server at the close; what it prints went nowhere.
    for (const char* printed : {"waiting for server to shut down", "server stopped"}) {
      EXPECT_EQ(process.stdout_text().find(printed), std::string::npos) << printed;
      EXPECT_EQ(process.log_text().find(printed), std::string::npos) << printed;
    }
  }
}

}  // namespace
}  // namespace tillhost::test
