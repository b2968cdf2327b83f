// The scale, the display and the printer commands through tillhost-invoke: the first two as the
// embedded page calls them, the printer commands only with "direct" (no page is granted them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/hardware_support.h"
#include "support/invoke_tool.h"

namespace tillhost::hardware {
namespace {

namespace fs = std::filesystem;

// Five requests go through one run of the tool, and each answer comes back as one line, in the
// order the requests were sent.
TEST(DevicesThroughInvokeTool, ScaleDisplayAndPrinterCommands) {
  // mkdtemp fills in the XXXXXX in place, so after the call `pattern` holds the path of the folder
  // it made.
  std::string pattern = (fs::temp_directory_path() / "tillhost-invoke-devices-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path empty_dir = pattern;
  // The mode variable is cleared for the length of this test, so the status below reports the
  // default "simulate".
  hwtest::ScopedEnv mode("POS_HW_MODE", std::nullopt);

  auto run = testing::run_invoke(
      {
          R"({"cmd":"hardware_read_scale_weight"})",
          R"({"cmd":"hardware_update_customer_display","args":{"projection":{"screen":"total","cost":3}}})",
          R"({"cmd":"hardware_list_printers"})",
          R"({"cmd":"hardware_list_printers","direct":true})",
          R"({"cmd":"hardware_printer_manager_status","direct":true})",
      },
      {},
      {{"POS_SCALE_WEIGHT", " 2.5 "},
       {"POS_SCALE_UNIT", "lb"},
       {"POS_PRINTER_HOST", "127.0.0.1:9100"},
       {"PATH", empty_dir.string()}});  // no system printer query to be found
  // The folder is removed before any ASSERT, so an early return from the test cannot leave it
  // behind.
  fs::remove_all(empty_dir);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_EQ(run.lines.size(), 5U) << run.stderr_text;
  // The scale weight " 2.5 " is trimmed and answered as the number 2.5.
  EXPECT_EQ(run.lines[0], R"({"ok":{"ok":true,"mode":"native","weight":2.5,"unit":"lb"}})");
  EXPECT_EQ(run.lines[1], R"({"ok":{"ok":true,"mode":"native"}})");
  // The display's log line goes to standard error, and the "cost" key never appears in it.
  EXPECT_NE(run.stderr_text.find(R"(hardware.customer_display_update screen=Some(String("total")) lines=0)"),
            std::string::npos)
      << run.stderr_text;
  // Without "direct", the page's access list refuses to list printers.
  EXPECT_EQ(run.lines[2], R"({"err":"Command hardware_list_printers not allowed by ACL"})");
  const std::string env_entry =
      R"({"id":"env:POS_PRINTER_HOST","name":"ESC/POS 127.0.0.1:9100","kind":"receipt_printer",)"
      R"("connection":"127.0.0.1:9100","is_default":true,"role":"receipt_printer","source":"env"})";
  // With no lpstat on PATH and nothing bound, the list falls back to a single entry made from
  // POS_PRINTER_HOST.
  EXPECT_EQ(run.lines[3], R"({"ok":[)" + env_entry + "]}");
  EXPECT_EQ(run.lines[4],
            R"({"ok":{"mode":"simulate","printers":[)" + env_entry +
                R"(],"bindings":{"mode":"","pos_id":null,"branch_id":null,"organization_id":null,"devices":[],)"
                R"("last_print_at":null,"last_print_job_id":null,"last_print_ok":null,"last_print_message":null},)"
                R"("driver":"escpos_tcp_or_simulate","connection":null,"last_print_at":null,"last_print_job_id":null,)"
                R"("last_print_ok":null,"last_print_message":null,"assigned_branch":null,"assigned_pos":null,)"
                R"("real_device_tested":false}})");
}

}  // namespace
}  // namespace tillhost::hardware
