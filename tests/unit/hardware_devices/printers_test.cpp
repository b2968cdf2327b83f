// The printer list and the printer-manager status, with a stand-in for the system's printer
// query (`lpstat`) on PATH: one that lists names, one that fails, and none at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hardware/hardware.h"
#include "hardware/printers.h"
#include "platform/system_printers.h"
#include "support/hardware_support.h"

namespace tillhost::hardware {
namespace {

namespace fs = std::filesystem;
using hwtest::invoke_json;
using hwtest::invoke_text;
using hwtest::ScopedEnv;

// Each test gets its own temporary folder and an empty hardware store. The mode and host variables
// stay cleared for as long as the fixture lives, and PATH is replaced only once a test calls query
// or no_query.
class PrintersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tillhost-printers-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Clears the bindings and print results that an earlier test may have stored.
    hwtest::reset_hardware_store();
  }
  void TearDown() override {
    hwtest::reset_hardware_store();
    fs::remove_all(dir_);
  }

  // PATH holds only the temporary folder: with no script there the query cannot be started.
  void no_query() {
    // std::filesystem::remove returns false instead of failing when the script is already gone, so
    // no_query can be called repeatedly.
    fs::remove(dir_ / "lpstat");
    set_path();
  }
  // optional::emplace first destroys the earlier ScopedEnv, which restores the old PATH, and only
  // then sets PATH again, so the original value is still restored at teardown.
  void set_path() { path_.emplace("PATH", dir_.string()); }

  // An `lpstat` stand-in that answers only to "-e" with `names` (written byte for byte) and
  // ends with `exit_code`.
  void query(std::string_view names, int exit_code = 0) {
    // The names are kept in their own file and printed with cat, so any bytes, such as CR, invalid
    // UTF-8 or blanks, reach the output unchanged.
    const fs::path data = dir_ / "names.out";
    std::ofstream(data, std::ios::binary) << names;
    const fs::path script = dir_ / "lpstat";
    // Any arguments other than exactly "-e" end with status 64. The script also reads standard
    // input and writes to standard error, which shows that neither of them gets in the way of
    // reading the names.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "[ \"$#\" = 1 ] && [ \"$1\" = -e ] || exit 64\n"
                          << "read line || true\n"  // standard input is empty: nothing blocks
                          << "echo 'diagnostics on standard error' >&2\n"
                          << "/bin/cat '" << data.string() << "'\n"
                          << "exit " << exit_code << "\n";
    // owner_all gives the owner read, write and execute, and the execute bit is what lets the PATH
    // lookup start the script.
    fs::permissions(script, fs::perms::owner_all);
    set_path();
  }

  // Replaces all the runtime bindings, so any field not set here goes back to its default.
  static void bind(std::vector<DeviceBinding> devices, std::string mode = "simulate") {
    RuntimeBindings b;
    b.mode = std::move(mode);
    b.devices = std::move(devices);
    apply_runtime_bindings(std::move(b));
  }

  fs::path dir_;
  std::optional<ScopedEnv> path_;
  ScopedEnv mode_{"POS_HW_MODE", std::nullopt};
  ScopedEnv host_{"POS_PRINTER_HOST", std::nullopt};
};

// The connection type is always "tcp". The id, the name and the target may be absent.
DeviceBinding device(std::optional<std::string> id, std::optional<std::string> name, std::string type,
                     std::string role, std::optional<std::string> target = std::nullopt) {
  DeviceBinding d;
  d.device_id = std::move(id);
  d.name = std::move(name);
  d.device_type = std::move(type);
  d.connection_type = "tcp";
  d.role = std::move(role);
  d.connection_target = std::move(target);
  return d;
}

// Builds the expected JSON of one system printer. The id is "os:" followed by the name, both
// strings are escaped through dump, and the keys come in the serializer's order.
std::string os_entry(std::string_view name, bool is_default) {
  return std::string(R"({"id":)") + common::json_text::dump(common::Json("os:" + std::string(name))) +
         R"(,"name":)" + common::json_text::dump(common::Json(std::string(name))) + R"(,"kind":"system_printer","connection":null,)" +
         R"("is_default":)" + (is_default ? "true" : "false") + R"(,"role":null,"source":"os_spooler"})";
}

// Exit status 0 gives the output verbatim. A nonzero status gives nullopt even though names were
// printed, and a missing script also gives nullopt.
TEST_F(PrintersTest, SystemQueryOutcomes) {
  query("Front desk\nBack office\n");
  EXPECT_EQ(platform::query_system_printers(), "Front desk\nBack office\n");
  query("Ghost\n", 1);
  EXPECT_EQ(platform::query_system_printers(), std::nullopt);
  // PATH still points at the folder, so removing the script alone leaves nothing to start.
  fs::remove(dir_ / "lpstat");
  EXPECT_EQ(platform::query_system_printers(), std::nullopt);
}

// The first system printer is the default one.
TEST_F(PrintersTest, SystemPrintersOnly) {
  query("Front desk\nBack office\n");
  EXPECT_EQ(invoke_text("hardware_list_printers"),
            "ok:[" + os_entry("Front desk", true) + "," + os_entry("Back office", false) + "]");
}

// Lines are split on LF or CRLF, and blank lines are dropped. Names are trimmed of Unicode blanks
// such as NBSP and U+3000, while blanks inside a name are kept. Each stray invalid byte becomes
// one U+FFFD, but the cut-off sequence "\xe2\x82" becomes a single one. Only entry 0 is marked
// default.
TEST_F(PrintersTest, SystemQueryLines) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"nothing", "", {}},
      {"no final line end", "A", {"A"}},
      {"CRLF line ends", "A\r\nB\r\n", {"A", "B"}},
      {"blank lines and blanks around names", "\n  A  \n\t\n \u00a0B\u3000\n\n", {"A", "B"}},
      {"blank inside a name kept", "Back  office\n", {"Back  office"}},
      {"invalid UTF-8 replaced", "Caf\xe9\nOK\xff\xfe\n", {"Caf\uFFFD", "OK\uFFFD\uFFFD"}},
      {"truncated sequence replaced once", "A\xe2\x82\n", {"A\uFFFD"}},
  };
  for (const auto& c : cases) {
    auto entries = system_printer_entries(c.output);
    ASSERT_EQ(entries.size(), c.names.size()) << c.name;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i], (PrinterEntry{"os:" + c.names[i], c.names[i], "system_printer", std::nullopt, i == 0,
                                          std::nullopt, "os_spooler"}))
          << c.name;
    }
  }
}

// The environment entry appears only when neither bindings nor the system give any printer. Its
// value is used exactly as given, spaces included. A blank value, including the em space U+2003,
// or one that is not UTF-8 gives an empty list.
TEST_F(PrintersTest, EnvironmentEntryOnlyForAnEmptyList) {
  const std::string env_entry =
      R"({"id":"env:POS_PRINTER_HOST","name":"ESC/POS 10.0.0.5","kind":"receipt_printer","connection":"10.0.0.5",)"
      R"("is_default":true,"role":"receipt_printer","source":"env"})";
  {
    no_query();
    ScopedEnv host("POS_PRINTER_HOST", "10.0.0.5");
    EXPECT_EQ(invoke_text("hardware_list_printers"), "ok:[" + env_entry + "]") << "query missing";
  }
  {
    query("Ghost\n", 2);
    ScopedEnv host("POS_PRINTER_HOST", "10.0.0.5");
    EXPECT_EQ(invoke_text("hardware_list_printers"), "ok:[" + env_entry + "]") << "query failing";
  }
  {
    no_query();
    ScopedEnv host("POS_PRINTER_HOST", " 10.0.0.5:9100 ");
    EXPECT_EQ(invoke_text("hardware_list_printers"),
              R"(ok:[{"id":"env:POS_PRINTER_HOST","name":"ESC/POS  10.0.0.5:9100 ","kind":"receipt_printer",)"
              R"("connection":" 10.0.0.5:9100 ","is_default":true,"role":"receipt_printer","source":"env"}])")
        << "value as given";
  }
  for (const char* blank : {"", "  ", "\u2003"}) {
    no_query();
    ScopedEnv host("POS_PRINTER_HOST", blank);
    EXPECT_EQ(invoke_text("hardware_list_printers"), "ok:[]") << "blank";
  }
  {
    no_query();
    ScopedEnv host("POS_PRINTER_HOST", "10.0.0.5\xff");
    EXPECT_EQ(invoke_text("hardware_list_printers"), "ok:[]") << "not utf-8";
  }
  {
    query("Front desk\n");
    ScopedEnv host("POS_PRINTER_HOST", "10.0.0.5");
    EXPECT_EQ(invoke_text("hardware_list_printers"), "ok:[" + os_entry("Front desk", true) + "]") << "system list";
  }
  {
    no_query();
    // A bound printer pushes out the environment entry, even when the system query cannot run.
    bind({device("d", "n", "label_printer", "label_printer")});
    ScopedEnv host("POS_PRINTER_HOST", "10.0.0.5");
    auto listed = list_printers();
    ASSERT_EQ(listed.size(), 1U) << "bound list";
    EXPECT_EQ(listed[0].source, "runtime_binding");
  }
}

TEST_F(PrintersTest, BoundPrinters) {
  query("Front desk\n");
  bind({
      device("d1", "Counter", "receipt_printer", "receipt_printer", " 10.0.0.9:9100 "),
      device(std::nullopt, std::nullopt, "cash_drawer", "cash_drawer", "10.0.0.9"),
      device(std::nullopt, std::nullopt, "Printer", "front"),
      device(std::nullopt, std::nullopt, "network", "kitchen_printer"),
      device("d4", std::nullopt, "receipt_printer", "front"),
      device(std::nullopt, "Plain", "usb", "printer", ""),
      device("d6", "Labels", "label_printer", "Label"),
  });
  const std::vector<PrinterEntry> expected = {
      {"d1", "Counter", "receipt_printer", " 10.0.0.9:9100 ", true, "receipt_printer", "runtime_binding"},
      {"bound:kitchen_printer", "kitchen_printer", "network", std::nullopt, false, "kitchen_printer",
       "runtime_binding"},
      {"d4", "front", "receipt_printer", std::nullopt, true, "front", "runtime_binding"},
      {"bound:printer", "Plain", "usb", "", false, "printer", "runtime_binding"},
      {"d6", "Labels", "label_printer", std::nullopt, false, "Label", "runtime_binding"},
      // A bound printer that the system also knows is listed again.
      {"os:Front desk", "Front desk", "system_printer", std::nullopt, true, std::nullopt, "os_spooler"},
  };
  EXPECT_EQ(list_printers(), expected);
  // The command answers with the same entries, serialized in the same order.
  common::OrderedJson answer = common::OrderedJson::array();
  for (const auto& e : expected) answer.push_back(printer_entry_json(e));
  EXPECT_EQ(invoke_text("hardware_list_printers"), "ok:" + common::json_text::dump(answer));
}

TEST_F(PrintersTest, StatusWithNothingBound) {
  no_query();
  // The top-level mode reports "simulate" while the stored bindings keep their own empty mode.
  EXPECT_EQ(invoke_text("hardware_printer_manager_status"),
            R"(ok:{"mode":"simulate","printers":[],"bindings":{"mode":"","pos_id":null,"branch_id":null,)"
            R"("organization_id":null,"devices":[],"last_print_at":null,"last_print_job_id":null,)"
            R"("last_print_ok":null,"last_print_message":null},"driver":"escpos_tcp_or_simulate","connection":null,)"
            R"("last_print_at":null,"last_print_job_id":null,"last_print_ok":null,"last_print_message":null,)"
            R"("assigned_branch":null,"assigned_pos":null,"real_device_tested":false})");
  // A mode variable that holds only blanks is read as "" instead of falling back to "simulate".
  ScopedEnv blank("POS_HW_MODE", "  ");
  EXPECT_EQ(printer_manager_status().mode, "");
}

TEST_F(PrintersTest, StatusAfterASimulatedPrint) {
  query("Front desk\n");
  RuntimeBindings b;
  // The stored "Simulate" is reported in lowercase. A simulated print records the job id, ok true,
  // the message "simulate" and a timestamp.
  b.mode = "Simulate";
  b.pos_id = "POS-1";
  b.branch_id = "BR-1";
  b.devices = {device("d1", "Counter", "receipt_printer", "receipt_printer", " 10.0.0.9 ")};
  apply_runtime_bindings(b);
  ASSERT_EQ(invoke_json("hardware_print_receipt",
                        R"({"job":{"id":"job-42","document_type":"receipt","title":"T","body_text":"x"}})"),
            R"(ok:{"ok":true,"mode":"native"})");
  // This is read after the print so that the stored last-print fields are filled in.
  const auto stored = current_runtime_bindings();

  const auto status = printer_manager_status();
  EXPECT_EQ(status.mode, "simulate");
  EXPECT_EQ(status.printers, list_printers());
  // One bound printer plus the one system printer.
  EXPECT_EQ(status.printers.size(), 2U);
  EXPECT_EQ(status.bindings, stored);
  EXPECT_EQ(status.driver, "escpos_tcp_or_simulate");
  EXPECT_EQ(status.connection, " 10.0.0.9 ");
  EXPECT_EQ(status.last_print_at, stored.last_print_at);
  EXPECT_TRUE(status.last_print_at);
  EXPECT_EQ(status.last_print_job_id, "job-42");
  EXPECT_EQ(status.last_print_ok, true);
  EXPECT_EQ(status.last_print_message, "simulate");
  EXPECT_EQ(status.assigned_branch, "BR-1");
  EXPECT_EQ(status.assigned_pos, "POS-1");
  EXPECT_FALSE(status.real_device_tested);

  common::OrderedJson printers = common::OrderedJson::array();
  for (const auto& e : status.printers) printers.push_back(printer_entry_json(e));
  // The timestamp is taken from the stored bindings because its value cannot be known in advance.
  EXPECT_EQ(invoke_text("hardware_printer_manager_status"),
            R"(ok:{"mode":"simulate","printers":)" + common::json_text::dump(printers) + R"(,"bindings":)" +
                serialize_runtime_bindings(stored) +
                R"(,"driver":"escpos_tcp_or_simulate","connection":" 10.0.0.9 ","last_print_at":")" +
                *stored.last_print_at +
                R"(","last_print_job_id":"job-42","last_print_ok":true,"last_print_message":"simulate",)"
                R"("assigned_branch":"BR-1","assigned_pos":"POS-1","real_device_tested":false})");
}

// Only the first device whose role is receipt_printer decides the connection, even when it has no
// target. A device whose type is receipt_printer is used only when no role matches. The blank
// target "  " is returned unchanged.
TEST_F(PrintersTest, StatusConnection) {
  no_query();
  struct Case {
    const char* name;
    std::vector<DeviceBinding> devices;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"none bound", {}, std::nullopt},
      {"first by role without target stops the search",
       {device("a", "A", "receipt_printer", "receipt_printer"), device("b", "B", "receipt_printer", "receipt_printer", "h")},
       std::nullopt},
      {"role before device type",
       {device("a", "A", "receipt_printer", "front", "by-type"), device("b", "B", "x", "receipt_printer", "by-role")},
       "by-role"},
      {"device type when no role matches", {device("a", "A", "receipt_printer", "front", "by-type")}, "by-type"},
      {"blank target stays blank", {device("a", "A", "x", "receipt_printer", "  ")}, "  "},
      {"no receipt printer", {device("a", "A", "kitchen_printer", "kitchen_printer", "k")}, std::nullopt},
  };
  // Set only to show that the status connection never comes from this variable.
  ScopedEnv host("POS_PRINTER_HOST", "10.0.0.5");  // never a fall-back here
  for (const auto& c : cases) {
    // Each bind replaces the device list, so cases do not add up.
    bind(c.devices);
    EXPECT_EQ(printer_manager_status().connection, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tillhost::hardware
