// tillhost-invoke runs the road too: retry_runtime starts the services as the window does, and the
// end of its input stops them as the window's close does.

#include "common/json.h"
#include "road_fixture.h"
#include "support/invoke_tool.h"

#ifndef TILLHOST_INVOKE_EXE
#error "the tool's path comes from the build"
#endif

namespace tillhost::roadtest {
namespace {

using testing::call_running_tool;

TEST_F(Road, InvokeToolStartsTheRoadAndStopsItWhenItsInputEnds) {
  // The tool looks for the runtime beside itself, as the shell does.
  const fs::path folder = data.scratch() / "tool";
  fs::create_directories(folder);
  fs::create_hard_link(TILLHOST_INVOKE_EXE, folder / "tillhost-invoke");
  fs::create_directory_symlink(test::standin_runtime(), folder / "resources");
  const fs::path runtime = folder / "resources";

  auto tool = platform::Command(folder / "tillhost-invoke")
                  .stdin_(platform::Stdio::piped())
                  .stdout_(platform::Stdio::piped())
                  .stderr_(platform::Stdio::inherit())
                  .spawn();
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_EQ(call_running_tool(*tool, R"({"cmd":"retry_runtime"})"), common::Json::parse(R"({"ok":null})"));
  common::Json status;
  ASSERT_TRUE(test::eventually(
      [&] {
        status = call_running_tool(*tool, R"({"cmd":"get_runtime_status"})");
        return status["ok"]["phase"] == "ready" || status["ok"]["phase"] == "error";
      },
      120s));
  ASSERT_EQ(status["ok"]["phase"], "ready") << status.dump();
  EXPECT_FALSE(data.postgres_processes().empty());
  EXPECT_FALSE(test::RoadData::frankenphp_processes(runtime).empty());

  tool->close_stdin();
  auto ended = tool->wait();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->code, 0);
  EXPECT_TRUE(data.postgres_processes().empty()) << "PostgreSQL outlived the tool";
  EXPECT_TRUE(test::eventually([&] { return test::RoadData::frankenphp_processes(runtime).empty(); }, 2s))
      << "FrankenPHP outlived the tool";
}

}  // namespace
}  // namespace tillhost::roadtest
