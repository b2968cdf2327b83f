// The bindings commands through tillhost-invoke, as one process shares one store across calls.
#include <gtest/gtest.h>

#include "hardware/bindings.h"
#include "support/hardware_support.h"
#include "support/invoke_tool.h"

namespace tillhost::hardware {
namespace {

// One child process answers all five requests, so what each set leaves in the store is what later
// lines see; the record is first read and written here to get the text the fourth request must
// return.
TEST(BindingsThroughInvokeTool, SetThenGetAnswersTheWriterTextByteForByte) {
  const std::string record =
      R"({"mode":"Escpos_TCP","pos_id":"POS-7","branch_id":"BR-2","organization_id":null,"devices":[)"
      R"({"device_id":"dev-1","name":"Caf\u00e9 printer","device_type":"receipt_printer","connection_type":"tcp",)"
      R"("connection_target":"127.0.0.1:9100","paper_width_mm":58,"driver":null,"branch_id":"BR-2",)"
      R"("assigned_pos":"POS-7","role":"receipt_printer"}],"last_print_at":null,"last_print_job_id":null,)"
      R"("last_print_ok":null,"last_print_message":null})";
  auto parsed = common::json_text::parse(record);
  ASSERT_TRUE(parsed);
  auto read = read_runtime_bindings(*parsed);
  ASSERT_TRUE(read) << read.error();
  const std::string written = serialize_runtime_bindings(*read);

  // The child inherits this process's environment.
  hwtest::ScopedEnv mode("POS_HW_MODE", std::nullopt);
  // Each request gives one reply line, in order; only the first four carry direct.
  auto run = testing::run_invoke(
      {
          R"({"cmd":"hardware_get_runtime_bindings","direct":true})",
          R"({"cmd":"hardware_set_runtime_bindings","args":{"bindings":{"mode":"","devices":[]}},"direct":true})",
          R"({"cmd":"hardware_set_runtime_bindings","args":{"bindings":)" + record + R"(},"direct":true})",
          R"({"cmd":"hardware_get_runtime_bindings","direct":true})",
          R"({"cmd":"hardware_get_runtime_bindings"})",
      });
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  const auto& lines = run.lines;
  ASSERT_EQ(lines.size(), 5U) << run.stderr_text;
  // The store starts empty, so the first get answers the empty record.
  EXPECT_EQ(lines[0],
            R"({"ok":{"mode":"","pos_id":null,"branch_id":null,"organization_id":null,"devices":[],)"
            R"("last_print_at":null,"last_print_job_id":null,"last_print_ok":null,"last_print_message":null}})");
  // A blank bound mode is replaced by the default, which is simulate with POS_HW_MODE unset.
  EXPECT_EQ(lines[1],
            R"({"ok":{"ok":true,"mode":"native","message":"bindings_applied:{\"device_count\": \"0\", \"mode\": \"simulate\"}"}})");
  // The summary lowercases the mode and lists pos_id and branch_id, but not organization_id.
  EXPECT_EQ(lines[2],
            R"({"ok":{"ok":true,"mode":"native","message":"bindings_applied:{\"branch_id\": \"BR-2\", )"
            R"(\"device_count\": \"1\", \"mode\": \"escpos_tcp\", \"pos_id\": \"POS-7\"}"}})");
  EXPECT_EQ(lines[3], R"({"ok":)" + written + "}");
  EXPECT_NE(written.find("Café printer"), std::string::npos);
  // Without "direct" the permission list refuses the command from every page.
  EXPECT_EQ(lines[4], R"({"err":"Command hardware_get_runtime_bindings not allowed by ACL"})");
}

}  // namespace
}  // namespace tillhost::hardware
