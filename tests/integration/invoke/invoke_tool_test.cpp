// tillhost-invoke: one answer line per call line, through the same call path as the window.
#include <gtest/gtest.h>

#include "support/invoke_tool.h"

namespace tillhost::testing {
namespace {

constexpr const char* kIdle =
    R"({"ok":{"phase":"idle","detail":"","laravel_base_url":null,"postgres_port":null,"laravel_port":null,"local_runtime_healthy":false}})";

TEST(InvokeTool, AnswersEveryLineInOrder) {
  auto run = run_invoke({
      R"({"cmd":"get_runtime_status"})",
      "this is not json",
      R"([1,2])",
      R"({"cmd":"hardware_list_printers"})",
      R"({"cmd":"get_runtime_status","origin":"https://127.0.0.1:8080"})",
      R"({"cmd":"get_runtime_status","args":{"ignored":true},"origin":"http://localhost:18080/pos"})",
      R"({"cmd":"store_central_url","args":{"url":null}})",
      R"({"cmd":"hardware_test_print","args":{"paperWidthMm":70000},"direct":true})",
      R"({"cmd":"no_such_command","direct":true})",
  });
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_EQ(run.lines.size(), 9u) << run.stderr_text;
  EXPECT_EQ(run.lines[0], kIdle);
  EXPECT_EQ(run.lines[1].rfind(R"({"err":"[json.exception.parse_error.101] parse error)", 0), 0u) << run.lines[1];
  EXPECT_EQ(run.lines[2].rfind(R"({"err":"a call is a JSON object)", 0), 0u) << run.lines[2];
  EXPECT_EQ(run.lines[3], R"({"err":"Command hardware_list_printers not allowed by ACL"})");
  EXPECT_EQ(run.lines[4], R"({"err":"Command get_runtime_status not allowed by ACL"})");
  EXPECT_EQ(run.lines[5], kIdle);
  EXPECT_EQ(run.lines[6],
            R"({"err":"invalid args `url` for command `store_central_url`: invalid type: null, expected a string"})");
  EXPECT_EQ(run.lines[7],
            R"({"err":"invalid args `paperWidthMm` for command `hardware_test_print`: invalid value: integer `70000`, expected u16"})");
  EXPECT_EQ(run.lines[8], R"({"err":"Command no_such_command not found"})");
}

TEST(InvokeTool, DefaultOriginAndWindowFlags) {
  auto remote = run_invoke({R"({"cmd":"get_runtime_status"})"}, {"--origin", "http://evil.example"});
  ASSERT_EQ(remote.lines.size(), 1u) << remote.stderr_text;
  EXPECT_EQ(remote.lines[0], R"({"err":"Command get_runtime_status not allowed by ACL"})");
  auto window = run_invoke({R"({"cmd":"get_runtime_status"})"}, {"--window", "other"});
  ASSERT_EQ(window.lines.size(), 1u) << window.stderr_text;
  EXPECT_EQ(window.lines[0], R"({"err":"Command get_runtime_status not allowed by ACL"})");
  auto bad_flag = run_invoke({}, {"--bogus"});
  EXPECT_EQ(bad_flag.exit_code, 2);
}

}  // namespace
}  // namespace tillhost::testing
