// The bindings store: the effective mode, the summary, the last print, host and width resolution.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "common/time.h"
#include "hardware/hardware.h"
#include "support/hardware_support.h"

namespace tillhost::hardware {
namespace {

using hwtest::invoke_json;
using hwtest::invoke_text;
using hwtest::ScopedEnv;

// Every test starts with an empty store and with both variables unset, and leaves the store empty.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { hwtest::reset_hardware_store(); }
  void TearDown() override { hwtest::reset_hardware_store(); }

  ScopedEnv mode_{"POS_HW_MODE", std::nullopt};
  ScopedEnv host_{"POS_PRINTER_HOST", std::nullopt};
};

// Role and device_type are separate arguments so host and width cases can match a device by
// either; connection_type is always tcp.
DeviceBinding device(std::string role, std::string type, std::optional<std::string> target,
                     std::optional<std::uint16_t> width = std::nullopt) {
  DeviceBinding d;
  d.device_type = std::move(type);
  d.connection_type = "tcp";
  d.role = std::move(role);
  d.connection_target = std::move(target);
  d.paper_width_mm = width;
  return d;
}

// The mode is non-blank, so applying these records keeps it as given.
RuntimeBindings with_devices(std::vector<DeviceBinding> devices) {
  RuntimeBindings b;
  b.mode = "simulate";
  b.devices = std::move(devices);
  return b;
}

// The writer's text for a default record: fixed key order, every optional written as null, mode an
// empty string.
constexpr std::string_view kEmptyRecord =
    R"({"mode":"","pos_id":null,"branch_id":null,"organization_id":null,"devices":[],)"
    R"("last_print_at":null,"last_print_job_id":null,"last_print_ok":null,"last_print_message":null})";

// The empty record's mode is an empty string, yet the effective mode is simulate, the default with
// POS_HW_MODE unset.
TEST_F(StoreTest, EmptyStoreAnswersTheEmptyRecordAndTheDefaultMode) {
  EXPECT_EQ(invoke_text("hardware_get_runtime_bindings"), "ok:" + std::string(kEmptyRecord));
  EXPECT_EQ(serialize_runtime_bindings(init_hardware_bindings()), kEmptyRecord);
  EXPECT_EQ(current_hardware_mode(), "simulate");
}

// The default mode is the variable trimmed of white space, Unicode blanks included, and lowercased
// by Unicode rules; unset or invalid UTF-8 gives simulate, a blank value gives an empty mode, and
// unknown values are kept.
TEST_F(StoreTest, DefaultModeFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, "simulate"},
      {"empty", "", ""},
      {"blanks", " \t ", ""},
      {"capitals and blanks", "  ESCPOS_TCP \n", "escpos_tcp"},
      {"unicode white space", "\u00a0fail_print\u3000", "fail_print"},
      {"unicode lower-casing", "\u00c9CRAN", "\u00e9cran"},
      {"not utf-8", "escpos\xff", "simulate"},
      {"unknown kept", "Whatever", "whatever"},
  };
  for (const auto& c : cases) {
    // Scoped to one iteration, so each case sees only its own value.
    ScopedEnv env("POS_HW_MODE", c.value);
    EXPECT_EQ(default_hardware_mode(), c.expected) << c.name;
    // With nothing bound the effective mode is the default mode, blank included.
    EXPECT_EQ(current_hardware_mode(), c.expected) << c.name;
  }
}

// The effective mode and the summary use the bound mode trimmed and lowercased, and it wins over
// the variable; the record and get keep the raw text.
TEST_F(StoreTest, BoundModeWinsTrimmedAndLowerCasedButIsStoredUnchanged) {
  ScopedEnv env("POS_HW_MODE", "escpos_tcp");
  EXPECT_EQ(invoke_json("hardware_set_runtime_bindings", R"({"bindings":{"mode":"  Fail_Print ","devices":[]}})"),
            R"(ok:{"ok":true,"mode":"native","message":"bindings_applied:{\"device_count\": \"0\", \"mode\": \"fail_print\"}"})");
  EXPECT_EQ(current_hardware_mode(), "fail_print");
  EXPECT_EQ(current_runtime_bindings().mode, "  Fail_Print ");
  // The 27 characters are ok: (3), {"mode": (8), the quoted raw value with its blanks (15) and the
  // comma (1).
  EXPECT_EQ(invoke_text("hardware_get_runtime_bindings").substr(0, 27), R"(ok:{"mode":"  Fail_Print ",)");
}

// On apply, a mode that is blank after trimming, here with an em space, is replaced by the default
// mode, so the stored mode becomes escpos_tcp.
TEST_F(StoreTest, BlankBoundModeIsReplacedByTheDefaultWhenApplied) {
  {
    ScopedEnv env("POS_HW_MODE", " ESCPOS_TCP ");
    apply_runtime_bindings(with_devices({}));
    RuntimeBindings blank;
    blank.mode = " \u2003 ";
    apply_runtime_bindings(blank);
  }
  // The replacement is stored: later changes of the variable do not reach it.
  EXPECT_EQ(current_runtime_bindings().mode, "escpos_tcp");
  EXPECT_EQ(current_hardware_mode(), "escpos_tcp");

  // Outside that scope POS_HW_MODE is unset again, so the replacement is simulate.
  RuntimeBindings blank;
  apply_runtime_bindings(blank);
  EXPECT_EQ(current_runtime_bindings().mode, "simulate");

  // A blank variable gives an empty default, so the blank bound mode is stored as empty and the
  // effective mode is empty too.
  ScopedEnv env("POS_HW_MODE", "   ");
  apply_runtime_bindings(blank);
  EXPECT_EQ(current_runtime_bindings().mode, "");
  EXPECT_EQ(current_hardware_mode(), "");
}

// Apply takes the page's record whole, so the job-1 print is gone and the page's last-print values
// stand; a later record_last_print changes only the four last-print fields.
TEST_F(StoreTest, ApplyReplacesTheWholeRecordLastPrintFieldsIncluded) {
  record_last_print("job-1", true, "simulate");
  RuntimeBindings page;
  page.mode = "simulate";
  page.organization_id = "org";
  page.last_print_job_id = "from-page";
  page.last_print_ok = false;
  apply_runtime_bindings(page);
  EXPECT_EQ(current_runtime_bindings(), page);

  record_last_print("job-2", false, "Simulated printer failure.");
  auto after = current_runtime_bindings();
  EXPECT_EQ(after.organization_id, "org");
  EXPECT_EQ(after.last_print_job_id, "job-2");
  EXPECT_EQ(after.last_print_ok, false);
  EXPECT_EQ(after.last_print_message, "Simulated printer failure.");
}

// The stamp must be UTC with a +00:00 offset and either no fraction or 3, 6 or 9 fraction digits.
TEST_F(StoreTest, RecordLastPrintStampsUtcAndOverwrites) {
  apply_runtime_bindings(with_devices({device("receipt_printer", "receipt_printer", "10.0.0.1")}));
  const std::string before = common::rfc3339_now();
  record_last_print("first", true, "simulate");
  const std::string after = common::rfc3339_now();
  auto first = current_runtime_bindings();
  ASSERT_TRUE(first.last_print_at);
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  EXPECT_TRUE(std::regex_match(*first.last_print_at, rfc3339)) << *first.last_print_at;
  // The stamps compare as texts: '+' sorts below the digits and the full stop.
  EXPECT_LE(before, *first.last_print_at);
  EXPECT_LE(*first.last_print_at, after);
  EXPECT_EQ(first.last_print_job_id, "first");
  EXPECT_EQ(first.last_print_ok, true);
  EXPECT_EQ(first.last_print_message, "simulate");
  EXPECT_EQ(first.devices.size(), 1U);

  // A second print overwrites all four last-print fields and leaves devices and mode alone.
  record_last_print("second", false, "Connection refused (os error 111)");
  auto second = current_runtime_bindings();
  EXPECT_EQ(second.last_print_job_id, "second");
  EXPECT_EQ(second.last_print_ok, false);
  EXPECT_EQ(second.last_print_message, "Connection refused (os error 111)");
  EXPECT_EQ(second.devices, first.devices);
  EXPECT_EQ(second.mode, first.mode);
}

// current_runtime_bindings hands back a copy whose devices can be changed without reaching the
// store.
TEST_F(StoreTest, CopiesAreDeep) {
  apply_runtime_bindings(with_devices({device("receipt_printer", "receipt_printer", "10.0.0.1")}));
  auto copy = current_runtime_bindings();
  copy.devices[0].connection_target = "changed";
  copy.devices.push_back(device("x", "y", std::nullopt));
  EXPECT_EQ(current_runtime_bindings().devices.size(), 1U);
  EXPECT_EQ(current_runtime_bindings().devices[0].connection_target, "10.0.0.1");
}

// The summary always holds the effective mode and device_count, and pos_id and branch_id only when
// set, an empty pos_id included; organization_id and the last-print fields are left out.
TEST_F(StoreTest, SummaryEntriesAndTextForm) {
  EXPECT_EQ(bindings_summary(), (std::map<std::string, std::string>{{"mode", "simulate"}, {"device_count", "0"}}));
  // The text form sorts keys, separates with colon-space and comma-space and quotes every value.
  EXPECT_EQ(bindings_summary_text(bindings_summary()), R"({"device_count": "0", "mode": "simulate"})");

  RuntimeBindings b = with_devices({device("a", "b", std::nullopt), device("c", "d", std::nullopt)});
  b.mode = "ESCPOS_TCP";
  b.pos_id = "";
  b.branch_id = "br\"1\\\t\n\r";
  // The NUL is appended separately because constructing from the char pointer would stop at it.
  b.branch_id->push_back('\0');
  b.branch_id->append("\x01\u200b");
  b.organization_id = "not in the summary";
  b.last_print_message = "nor this";
  apply_runtime_bindings(b);
  auto summary = bindings_summary();
  EXPECT_EQ(summary, (std::map<std::string, std::string>{{"mode", "escpos_tcp"},
                                                         {"device_count", "2"},
                                                         {"pos_id", ""},
                                                         {"branch_id", *b.branch_id}}));
  EXPECT_EQ(bindings_summary_text(summary),
            R"({"branch_id": "br\"1\\\t\n\r\0\u{1}\u{200b}", "device_count": "2", "mode": "escpos_tcp", "pos_id": ""})");
}

// Set answers the summary, which drops organization_id, while get answers the record text exactly
// as sent, since the writer's key order and null output match it.
TEST_F(StoreTest, SetBindingsAnswersTheSummaryAndGetAnswersTheWriterText) {
  const std::string bindings =
      R"({"mode":"simulate","pos_id":"POS-1","branch_id":null,"organization_id":"org","devices":[)"
      R"({"device_id":"d1","name":"Front","device_type":"receipt_printer","connection_type":"tcp",)"
      R"("connection_target":"10.0.0.9:9100","paper_width_mm":58,"driver":"escpos","branch_id":"b",)"
      R"("assigned_pos":"POS-1","role":"receipt_printer"},)"
      R"({"device_id":null,"name":null,"device_type":"cash_drawer","connection_type":"printer",)"
      R"("connection_target":null,"paper_width_mm":null,"driver":null,"branch_id":null,)"
      R"("assigned_pos":null,"role":"cash_drawer"}],)"
      R"("last_print_at":"2026-01-02T03:04:05+00:00","last_print_job_id":"j","last_print_ok":true,)"
      R"("last_print_message":"simulate"})";
  EXPECT_EQ(invoke_json("hardware_set_runtime_bindings", R"({"bindings":)" + bindings + "}"),
            R"(ok:{"ok":true,"mode":"native","message":"bindings_applied:{\"device_count\": \"2\", \"mode\": \"simulate\", \"pos_id\": \"POS-1\"}"})");
  EXPECT_EQ(invoke_text("hardware_get_runtime_bindings"), "ok:" + bindings);
  EXPECT_EQ(serialize_runtime_bindings(current_runtime_bindings()), bindings);
}

// A missing mode refuses the whole bindings argument before anything is stored.
TEST_F(StoreTest, RejectedBindingsLeaveTheStoreAsItWas) {
  apply_runtime_bindings(with_devices({device("receipt_printer", "receipt_printer", "10.0.0.1")}));
  auto before = current_runtime_bindings();
  EXPECT_EQ(invoke_json("hardware_set_runtime_bindings", R"({"bindings":{"devices":[]}})"),
            "err:invalid args `bindings` for command `hardware_set_runtime_bindings`: missing field `mode`");
  EXPECT_EQ(current_runtime_bindings(), before);
}

// env is the POS_PRINTER_HOST value, nullopt meaning unset; expected nullopt means no host.
struct HostCase {
  const char* name;
  std::vector<DeviceBinding> devices;
  std::string role;
  std::optional<std::string> env;
  std::optional<std::string> expected;
};

// The first device matching the role decides, and if its target is missing or blank the answer is
// POS_PRINTER_HOST, not a later device. A bound target is trimmed; the variable is used untrimmed
// but ignored if blank or not UTF-8. Role matches before device_type, case-sensitively; an empty
// or unknown role looks for the receipt printer, kitchen and label printers only for their own
// role, and a cash drawer tries its role, its type, then the receipt printer by role and by type.
TEST_F(StoreTest, ResolveDeviceHost) {
  const auto receipt = [](std::optional<std::string> target) {
    return device("receipt_printer", "receipt_printer", std::move(target));
  };
  const std::vector<HostCase> cases = {
      {"nothing anywhere", {}, "receipt_printer", std::nullopt, std::nullopt},
      {"environment untrimmed", {}, "receipt_printer", " 10.0.0.5 ", " 10.0.0.5 "},
      {"blank environment", {}, "receipt_printer", " \t", std::nullopt},
      {"environment not utf-8", {}, "receipt_printer", "10.0.0.5\xfe", std::nullopt},
      {"bound target trimmed", {receipt("  192.168.1.9:9100 ")}, "receipt_printer", "10.0.0.5", "192.168.1.9:9100"},
      {"bound target wins over environment", {receipt("a")}, "receipt_printer", "b", "a"},
      {"first receipt printer without target stops the search",
       {receipt(std::nullopt), receipt("second")}, "receipt_printer", "env-host", "env-host"},
      {"first receipt printer without target, no environment",
       {receipt(std::nullopt), receipt("second")}, "receipt_printer", std::nullopt, std::nullopt},
      {"blank target counts as none", {receipt(" \u00a0 "), receipt("second")}, "receipt_printer", "e", "e"},
      {"receipt printer by role before one by type",
       {device("other", "receipt_printer", "by-type"), device("receipt_printer", "x", "by-role")}, "receipt_printer",
       std::nullopt, "by-role"},
      {"receipt printer by type", {device("other", "receipt_printer", "by-type")}, "receipt_printer", std::nullopt,
       "by-type"},
      {"roles compare case-sensitively", {device("Receipt_Printer", "Receipt_Printer", "x")}, "receipt_printer",
       std::nullopt, std::nullopt},
      {"default role not given: receipt printer", {receipt("r")}, "", std::nullopt, "r"},
      {"own role first", {receipt("r"), device("front", "printer", "f")}, "front", std::nullopt, "f"},
      {"unknown role falls back to the receipt printer", {receipt("r")}, "front", std::nullopt, "r"},
      {"kitchen printer only from its own binding", {receipt("r")}, "kitchen_printer", "env", "env"},
      {"kitchen printer, nothing", {receipt("r")}, "kitchen_printer", std::nullopt, std::nullopt},
      {"kitchen printer bound", {receipt("r"), device("kitchen_printer", "printer", " k ")}, "kitchen_printer",
       std::nullopt, "k"},
      {"label printer only from its own binding", {receipt("r"), device("kitchen_printer", "p", "k")},
       "label_printer", std::nullopt, std::nullopt},
      {"label printer bound", {device("label_printer", "p", "l")}, "label_printer", std::nullopt, "l"},
      {"drawer by role before by type",
       {device("x", "cash_drawer", "by-type"), device("cash_drawer", "y", "by-role")}, "cash_drawer", std::nullopt,
       "by-role"},
      {"drawer by type before the receipt printer", {receipt("r"), device("x", "cash_drawer", "by-type")},
       "cash_drawer", std::nullopt, "by-type"},
      {"drawer falls back to the receipt printer by role",
       {device("x", "receipt_printer", "by-type"), device("receipt_printer", "y", "by-role")}, "cash_drawer",
       std::nullopt, "by-role"},
      {"drawer falls back to the receipt printer by type", {device("x", "receipt_printer", "by-type")},
       "cash_drawer", std::nullopt, "by-type"},
      {"drawer without target stops the search", {device("cash_drawer", "cash_drawer", std::nullopt), receipt("r")},
       "cash_drawer", " e ", " e "},
  };
  for (const auto& c : cases) {
    // Each apply replaces the device list, so cases do not carry devices over.
    apply_runtime_bindings(with_devices(c.devices));
    ScopedEnv env("POS_PRINTER_HOST", c.env);
    EXPECT_EQ(resolve_device_host(c.role), c.expected) << c.name;
  }
}

// The width is 80 when nothing matches or the chosen binding has no width, and 0 is kept as given.
// Unlike host resolution, kitchen, label and cash drawer widths fall back to the receipt printer,
// found by role before device type.
TEST_F(StoreTest, ResolvePaperWidth) {
  struct Case {
    const char* name;
    std::vector<DeviceBinding> devices;
    std::string role;
    std::uint16_t expected;
  };
  const std::vector<Case> cases = {
      {"nothing bound", {}, "receipt_printer", 80},
      {"width 0 is kept", {device("receipt_printer", "receipt_printer", std::nullopt, 0)}, "receipt_printer", 0},
      {"receipt printer without width", {device("receipt_printer", "receipt_printer", "h")}, "receipt_printer", 80},
      {"own role first",
       {device("receipt_printer", "receipt_printer", "h", 80), device("kitchen_printer", "p", "k", 58)},
       "kitchen_printer", 58},
      {"kitchen printer takes the receipt printer's width", {device("receipt_printer", "x", "h", 58)},
       "kitchen_printer", 58},
      {"cash drawer takes the receipt printer's width", {device("x", "receipt_printer", "h", 72)}, "cash_drawer", 72},
      {"chosen binding without width gives 80", {device("front", "p", "f"), device("receipt_printer", "r", "h", 58)},
       "front", 80},
      {"first receipt printer decides", {device("receipt_printer", "r", "h", 58), device("receipt_printer", "r", "h", 72)},
       "receipt_printer", 58},
      {"role before device type", {device("x", "receipt_printer", "h", 58), device("receipt_printer", "y", "h", 72)},
       "label_printer", 72},
      {"largest width", {device("receipt_printer", "r", "h", 65535)}, "receipt_printer", 65535},
  };
  for (const auto& c : cases) {
    apply_runtime_bindings(with_devices(c.devices));
    EXPECT_EQ(resolve_paper_width(c.role), c.expected) << c.name;
  }
}

// The result text keeps the key order ok, mode, message, weight, unit and leaves out unset
// members; weight uses the shortest digits, a whole number gains .0, negative zero keeps its sign,
// and NaN or an infinity becomes null while unit stays.
TEST(HardwareResultTest, JsonForm) {
  struct Case {
    const char* name;
    HardwareResult result;
    std::string expected;
  };
  auto weighed = [](double w, std::optional<std::string> unit, std::optional<std::string> message) {
    auto r = hardware_success();
    r.weight = w;
    r.unit = std::move(unit);
    r.message = std::move(message);
    return r;
  };
  const std::vector<Case> cases = {
      {"success", hardware_success(), R"({"ok":true,"mode":"native"})"},
      {"failure", hardware_failure("Simulated printer failure."),
       R"({"ok":false,"mode":"native","message":"Simulated printer failure."})"},
      {"failure from str", hardware_failure_from_str("a \"quoted\"\ntext"),
       R"({"ok":false,"mode":"native","message":"a \"quoted\"\ntext"})"},
      {"weight 1", weighed(1, "kg", std::nullopt), R"({"ok":true,"mode":"native","weight":1.0,"unit":"kg"})"},
      {"weight 2.5 without unit", weighed(2.5, std::nullopt, std::nullopt),
       R"({"ok":true,"mode":"native","weight":2.5})"},
      {"weight with message", weighed(1.0, "kg", "Simulated scale reading."),
       R"({"ok":true,"mode":"native","message":"Simulated scale reading.","weight":1.0,"unit":"kg"})"},
      {"negative zero", weighed(-0.0, "", std::nullopt), R"({"ok":true,"mode":"native","weight":-0.0,"unit":""})"},
      {"shortest digits", weighed(0.1, "lb", std::nullopt), R"({"ok":true,"mode":"native","weight":0.1,"unit":"lb"})"},
      {"NaN is null", weighed(std::nan(""), "kg", std::nullopt),
       R"({"ok":true,"mode":"native","weight":null,"unit":"kg"})"},
      {"infinity is null", weighed(HUGE_VAL, std::nullopt, std::nullopt),
       R"({"ok":true,"mode":"native","weight":null})"},
      {"minus infinity is null", weighed(-HUGE_VAL, "kg", "m"),
       R"({"ok":true,"mode":"native","message":"m","weight":null,"unit":"kg"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_hardware_result(c.result), c.expected) << c.name;
  }
  // A failure's mode is native with weight unset, and a success leaves unit unset.
  EXPECT_EQ(hardware_failure("x").mode, "native");
  EXPECT_FALSE(hardware_failure("x").weight);
  EXPECT_FALSE(hardware_success().unit);
}

}  // namespace
}  // namespace tillhost::hardware
