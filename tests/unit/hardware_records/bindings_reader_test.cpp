// Reading RuntimeBindings and DeviceBinding from the page's `bindings` argument, and writing them
// back. Every case goes through the dispatcher, so it checks the exact text a page would see.
#include <gtest/gtest.h>

#include "hardware/bindings.h"
#include "hardware/hardware.h"
#include "support/hardware_support.h"

namespace tillhost::hardware {
namespace {

using hwtest::invoke_json;
using hwtest::invoke_text;
using hwtest::ScopedEnv;

// Every rejection by the reader is reported as this prefix followed by the reader's own message;
// run() appends each case's expected text to it.
constexpr std::string_view kSetPrefix = "err:invalid args `bindings` for command `hardware_set_runtime_bindings`: ";

// A DeviceBinding in the array form with every position well typed.
constexpr std::string_view kDeviceArray =
    R"(["d1","Front","receipt_printer","tcp","10.0.0.9",58,"escpos","b1","POS-1","receipt_printer"])";
// The same device as kDeviceArray, with keys in field order; the writer produces exactly this
// text, so it also serves as the expected stored device.
constexpr std::string_view kDeviceObject =
    R"({"device_id":"d1","name":"Front","device_type":"receipt_printer","connection_type":"tcp",)"
    R"("connection_target":"10.0.0.9","paper_width_mm":58,"driver":"escpos","branch_id":"b1",)"
    R"("assigned_pos":"POS-1","role":"receipt_printer"})";
// The end of a stored record whose four last_print fields are all absent, closing brace included.
constexpr std::string_view kNullLastPrint =
    R"("last_print_at":null,"last_print_job_id":null,"last_print_ok":null,"last_print_message":null})";

// An expected value that starts with "ok:" sends run() down the success path; anything else is an
// error message.
struct Case {
  const char* name;
  std::string bindings;  // the value of the argument `bindings`, as JSON text
  std::string expected;  // the reader's message, or (prefixed "ok:") what hardware_get_runtime_bindings answers
};

// Wraps one device in a record that is otherwise valid, so any fault can only come from that
// device.
std::string with_device(std::string_view device) {
  return std::string(R"({"mode":"m","devices":[)") + std::string(device) + "]}";
}

// A device with just the three required fields plus paper_width_mm, so the width value alone
// decides whether the record is accepted.
std::string width(std::string_view value) {
  return with_device(std::string(R"({"device_type":"t","connection_type":"c","role":"r","paper_width_mm":)") +
                     std::string(value) + "}");
}

// The getter's answer after width(value) is accepted; value is JSON text, so "null" yields an
// absent width.
std::string stored_width(std::string_view value) {
  return std::string(R"(ok:{"mode":"m","pos_id":null,"branch_id":null,"organization_id":null,"devices":[)") +
         R"({"device_id":null,"name":null,"device_type":"t","connection_type":"c","connection_target":null,)" +
         R"("paper_width_mm":)" + std::string(value) +
         R"(,"driver":null,"branch_id":null,"assigned_pos":null,"role":"r"}],)" + std::string(kNullLastPrint);
}

// Joins the mode and id keys and the device texts into the getter's full answer, with every
// last_print field null.
std::string stored(std::string_view mode_and_ids, std::string_view devices) {
  return "ok:{" + std::string(mode_and_ids) + R"(,"devices":[)" + std::string(devices) + "]," +
         std::string(kNullLastPrint);
}

class BindingsReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { hwtest::reset_hardware_store(); }
  void TearDown() override { hwtest::reset_hardware_store(); }

  ScopedEnv mode_{"POS_HW_MODE", std::nullopt};

  // Resetting before each case means an earlier success cannot satisfy the "store unchanged" check
  // of a later rejection. On success only the answer's prefix is compared, because its message
  // depends on the record; the full record is then checked through the getter.
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      hwtest::reset_hardware_store();
      // The case's text is spliced raw into the argument object, so `bindings` can be any JSON
      // value: null, a number, or an array.
      const std::string answer = invoke_json("hardware_set_runtime_bindings", R"({"bindings":)" + c.bindings + "}");
      if (c.expected.starts_with("ok:")) {
        EXPECT_TRUE(answer.starts_with(R"(ok:{"ok":true,"mode":"native","message":"bindings_applied:{)"))
            << c.name << ": " << answer;
        EXPECT_EQ(invoke_text("hardware_get_runtime_bindings"), c.expected) << c.name;
      } else {
        EXPECT_EQ(answer, std::string(kSetPrefix) + c.expected) << c.name;
        // A rejected call leaves the store as it was.
        EXPECT_EQ(current_runtime_bindings(), RuntimeBindings{}) << c.name;
      }
    }
  }
};

// Keys match exactly: "Mode" and "MODE" do not count as mode, and unknown keys are skipped however
// deeply nested their values are. An optional text given as null is absent, while "" is present. A
// required field that is null is a type error, not a missing one. Texts are stored byte for byte
// and written back with non-ASCII characters unescaped.
TEST_F(BindingsReaderTest, ObjectForm) {
  run({
      {"mode and empty devices", R"({"mode":"m","devices":[]})",
       stored(R"("mode":"m","pos_id":null,"branch_id":null,"organization_id":null)", "")},
      {"every field", std::string(R"({"mode":"m","pos_id":"p","branch_id":"b","organization_id":"o","devices":[)") +
                          std::string(kDeviceObject) +
                          R"(],"last_print_at":"t","last_print_job_id":"j","last_print_ok":false,"last_print_message":"x"})",
       std::string(R"(ok:{"mode":"m","pos_id":"p","branch_id":"b","organization_id":"o","devices":[)") +
           std::string(kDeviceObject) +
           R"(],"last_print_at":"t","last_print_job_id":"j","last_print_ok":false,"last_print_message":"x"})"},
      {"empty object", "{}", "missing field `mode`"},
      {"mode alone", R"({"mode":"m"})", "missing field `devices`"},
      {"mode in another case names no field", R"({"Mode":"m","devices":[]})", "missing field `mode`"},
      {"upper-case key ignored", R"({"MODE":"m","devices":[]})", "missing field `mode`"},
      {"camel-case key ignored", R"({"mode":"m","devices":[],"posId":5})",
       stored(R"("mode":"m","pos_id":null,"branch_id":null,"organization_id":null)", "")},
      {"unknown keys skipped whatever their value",
       R"({"mode":"m","devices":[],"aaa":{"x":[1,null]},"zzz":-1.5})",
       stored(R"("mode":"m","pos_id":null,"branch_id":null,"organization_id":null)", "")},
      {"mode null", R"({"mode":null,"devices":[]})", "invalid type: null, expected a string"},
      {"mode a number", R"({"mode":7,"devices":[]})", "invalid type: integer `7`, expected a string"},
      {"devices null", R"({"mode":"m","devices":null})", "invalid type: null, expected a sequence"},
      {"devices a map", R"({"mode":"m","devices":{}})", "invalid type: map, expected a sequence"},
      {"optional text null is none", R"({"mode":"m","pos_id":null,"branch_id":null,"devices":[]})",
       stored(R"("mode":"m","pos_id":null,"branch_id":null,"organization_id":null)", "")},
      {"optional text empty is present", R"({"mode":"m","pos_id":"","devices":[]})",
       stored(R"("mode":"m","pos_id":"","branch_id":null,"organization_id":null)", "")},
      {"optional text a number", R"({"mode":"m","organization_id":12,"devices":[]})",
       "invalid type: integer `12`, expected a string"},
      {"boolean as text", R"({"mode":"m","devices":[],"last_print_ok":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"boolean as number", R"({"mode":"m","devices":[],"last_print_ok":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"boolean null", R"({"mode":"m","devices":[],"last_print_ok":null})",
       stored(R"("mode":"m","pos_id":null,"branch_id":null,"organization_id":null)", "")},
      {"texts kept exactly", R"({"mode":" Caf\u00e9 \u2615 ","pos_id":"a\"b\\c\n","devices":[]})",
       stored(R"("mode":" Café ☕ ","pos_id":"a\"b\\c\n","branch_id":null,"organization_id":null)", "")},
  });
}

// The message names the kind of value found and the struct expected; numbers and booleans appear
// in backticks, and strings keep their JSON escapes as written.
TEST_F(BindingsReaderTest, WrongKindOfValue) {
  run({
      {"null", "null", "invalid type: null, expected struct RuntimeBindings"},
      {"integer", "5", "invalid type: integer `5`, expected struct RuntimeBindings"},
      {"negative integer", "-5", "invalid type: integer `-5`, expected struct RuntimeBindings"},
      {"float", "1.5", "invalid type: floating point `1.5`, expected struct RuntimeBindings"},
      {"boolean", "false", "invalid type: boolean `false`, expected struct RuntimeBindings"},
      {"string", R"("x\"y")", R"(invalid type: string "x\"y", expected struct RuntimeBindings)"},
      {"device as string", with_device(R"("front")"), R"(invalid type: string "front", expected struct DeviceBinding)"},
      {"device as string with escapes", with_device(R"("a\"b\\\n\t")"),
       R"(invalid type: string "a\"b\\\n\t", expected struct DeviceBinding)"},
      {"device as null", with_device("null"), "invalid type: null, expected struct DeviceBinding"},
      {"device as number", with_device("3"), "invalid type: integer `3`, expected struct DeviceBinding"},
  });
  // With no `bindings` key at all, the dispatcher's own message follows the same prefix.
  EXPECT_EQ(invoke_text("hardware_set_runtime_bindings"),
            std::string(kSetPrefix) + "command hardware_set_runtime_bindings missing required key bindings");
}

// A device requires device_type, connection_type and role, and missing ones are reported in that
// order. Empty strings satisfy them. A fault in the second device gives the same message as it
// would alone, with no position.
TEST_F(BindingsReaderTest, DeviceFields) {
  const std::string required = R"("device_type":"t","connection_type":"c","role":"r")";
  run({
      {"required fields only", with_device("{" + required + "}"), stored_width("null")},
      {"empty required texts accepted", with_device(R"({"device_type":"","connection_type":"","role":""})"),
       stored(R"("mode":"m","pos_id":null,"branch_id":null,"organization_id":null)",
              R"({"device_id":null,"name":null,"device_type":"","connection_type":"","connection_target":null,)"
              R"("paper_width_mm":null,"driver":null,"branch_id":null,"assigned_pos":null,"role":""})")},
      {"no required field: device_type first", with_device(R"({"name":"n"})"), "missing field `device_type`"},
      {"connection_type second", with_device(R"({"device_type":"t","role":"r"})"), "missing field `connection_type`"},
      {"role last", with_device(R"({"device_type":"t","connection_type":"c"})"), "missing field `role`"},
      {"role null", with_device(R"({"device_type":"t","connection_type":"c","role":null})"),
       "invalid type: null, expected a string"},
      {"device text of the wrong kind", with_device("{" + required + R"(,"driver":["x"]})"),
       "invalid type: sequence, expected a string"},
      {"second device fails with its own message", with_device(std::string(kDeviceObject) + R"(,{"role":"r"})"),
       "missing field `device_type`"},
  });
}

// Only integers from 0 to 65535 are accepted. An out-of-range integer is an "invalid value" that
// quotes the integer. Any number written with a fraction or an exponent is read as floating point
// and is an "invalid type", even 80.0. "8e1" is reported as 80.0, and an integer too large for 64
// bits is read as floating point and shown as 1e20.
TEST_F(BindingsReaderTest, PaperWidth) {
  run({
      {"0", width("0"), stored_width("0")},
      {"65535", width("65535"), stored_width("65535")},
      {"null", width("null"), stored_width("null")},
      {"65536", width("65536"), "invalid value: integer `65536`, expected u16"},
      {"-1", width("-1"), "invalid value: integer `-1`, expected u16"},
      {"largest unsigned", width("18446744073709551615"), "invalid value: integer `18446744073709551615`, expected u16"},
      {"smallest signed", width("-9223372036854775808"), "invalid value: integer `-9223372036854775808`, expected u16"},
      {"80.5", width("80.5"), "invalid type: floating point `80.5`, expected u16"},
      {"80.0", width("80.0"), "invalid type: floating point `80.0`, expected u16"},
      {"exponent", width("8e1"), "invalid type: floating point `80.0`, expected u16"},
      {"negative fraction", width("-0.5"), "invalid type: floating point `-0.5`, expected u16"},
      {"beyond 64 bits", width("100000000000000000000"), "invalid type: floating point `1e20`, expected u16"},
      {"string 80", width(R"("80")"), R"(invalid type: string "80", expected u16)"},
      {"boolean", width("true"), "invalid type: boolean `true`, expected u16"},
      {"map", width("{}"), "invalid type: map, expected u16"},
  });
}

// Only one fault is reported. Present keys are checked in byte order of their names, not in the
// order written: "devices" sorts before "mode", and "branch_id" before "devices". Missing fields
// are reported only after every present key passes, so a fault inside devices, or a wrong pos_id,
// wins over a missing mode. Within a device, device_type sorts before role, so its type error is
// the one shown.
TEST_F(BindingsReaderTest, SeveralFaultsAtOnce) {
  run({
      {"element fault before missing mode", R"({"devices":[{"device_type":"t","connection_type":"c"}]})",
       "missing field `role`"},
      {"devices sorts before mode", R"({"mode":5,"devices":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {"branch_id sorts before devices", R"({"mode":"m","devices":"x","branch_id":1})",
       "invalid type: integer `1`, expected a string"},
      {"device keys in byte order", with_device(R"({"role":1,"device_type":2,"connection_type":"c"})"),
       "invalid type: integer `2`, expected a string"},
      {"device lacking all required keys", with_device("{}"), "missing field `device_type`"},
      {"a wrong type wins over a missing field", R"({"pos_id":false})", "invalid type: boolean `false`, expected a string"},
  });
}

// A record can also be an array of its fields in declaration order: 9 positions for
// RuntimeBindings and 10 for DeviceBinding, with optional positions still present as null.
// Positions are read left to right, so a type fault is reported before a short length or a
// surplus, and a surplus gives "expected fewer elements". The two forms mix freely at either
// level.
TEST_F(BindingsReaderTest, ArrayForm) {
  // The four last_print positions, all null, followed by the array's closing bracket.
  const std::string last_print_positions = R"(null,null,null,null])";
  run({
      {"empty array", "[]", "invalid length 0, expected struct RuntimeBindings with 9 elements"},
      {"eight elements", R"(["m",null,null,null,[],null,null,null])",
       "invalid length 8, expected struct RuntimeBindings with 9 elements"},
      {"nine elements", R"(["m","p",null,"o",[],null,"j",true,null])",
       R"(ok:{"mode":"m","pos_id":"p","branch_id":null,"organization_id":"o","devices":[],)"
       R"("last_print_at":null,"last_print_job_id":"j","last_print_ok":true,"last_print_message":null})"},
      {"ten elements", R"(["m",null,null,null,[],null,null,null,null,{}])",
       "invalid length 10, expected fewer elements in array"},
      {"position error before the length", R"([5])", "invalid type: integer `5`, expected a string"},
      {"position error before surplus", R"(["m",null,null,null,[],null,null,"yes",null,1])",
       R"(invalid type: string "yes", expected a boolean)"},
      {"optional positions must be present", R"(["m",null,null,null,[]])",
       "invalid length 5, expected struct RuntimeBindings with 9 elements"},
      {"devices as arrays inside an object", with_device(kDeviceArray),
       stored(R"("mode":"m","pos_id":null,"branch_id":null,"organization_id":null)", kDeviceObject)},
      {"device objects inside an array", R"(["m",null,null,null,[)" + std::string(kDeviceObject) + "]," +
                                             last_print_positions,
       stored(R"("mode":"m","pos_id":null,"branch_id":null,"organization_id":null)", kDeviceObject)},
      {"device with nine elements", with_device(R"(["d",null,"t","c",null,null,null,null,null])"),
       "invalid length 9, expected struct DeviceBinding with 10 elements"},
      {"device with eleven elements", with_device(R"(["d",null,"t","c",null,null,null,null,null,"r",0])"),
       "invalid length 11, expected fewer elements in array"},
      {"empty device array", with_device("[]"), "invalid length 0, expected struct DeviceBinding with 10 elements"},
      {"device required position null", with_device(R"([null,null,null,"c",null,null,null,null,null,"r"])"),
       "invalid type: null, expected a string"},
      {"device width position", with_device(R"([null,null,"t","c",null,80.0,null,null,null,"r"])"),
       "invalid type: floating point `80.0`, expected u16"},
  });
}

// The writer always emits every key in a fixed order, with absent optionals as null and unset
// required texts as "".
TEST(BindingsWriterTest, EmptyRecord) {
  EXPECT_EQ(serialize_runtime_bindings(RuntimeBindings{}),
            R"({"mode":"","pos_id":null,"branch_id":null,"organization_id":null,"devices":[],)" +
                std::string(kNullLastPrint));
  EXPECT_EQ(serialize_device_binding(DeviceBinding{}),
            R"({"device_id":null,"name":null,"device_type":"","connection_type":"","connection_target":null,)"
            R"("paper_width_mm":null,"driver":null,"branch_id":null,"assigned_pos":null,"role":""})");
}

// Each record is written, parsed, read back and compared, so the writer and reader agree on every
// field. Width 0 and 65535 cover both ends of the range, and empty texts stay "" rather than
// becoming null.
TEST(BindingsWriterTest, WrittenRecordsReadBackTheSame) {
  // The positions follow the field order of the array form: device_id, name, device_type,
  // connection_type, connection_target, paper_width_mm, driver, branch_id, assigned_pos, role. The
  // values cover a quote, non-ASCII characters, blanks, a backslash and control characters.
  DeviceBinding full{"d\"1", "Caf\u00e9 \u2615", "receipt_printer", "tcp", " 10.0.0.9:9100 ", 0, "", "b\\1",
                     "pos\n\t\x01", "receipt_printer"};
  DeviceBinding sparse;
  sparse.device_type = "cash_drawer";
  sparse.connection_type = "printer";
  sparse.role = "cash_drawer";
  sparse.paper_width_mm = 65535;
  // The positions are mode, pos_id, branch_id, organization_id, devices, and then the four
  // last_print fields.
  RuntimeBindings two{" Mode ", "", std::nullopt, "org", {full, sparse}, "2026-01-02T03:04:05.123+00:00",
                      "job", false, "Simulated printer failure."};
  // The empty record is included so that all-absent optionals survive the round trip too.
  for (const auto& record : {RuntimeBindings{}, two}) {
    const std::string text = serialize_runtime_bindings(record);
    auto parsed = common::json_text::parse(text);
    ASSERT_TRUE(parsed) << text;
    auto back = read_runtime_bindings(*parsed);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, record) << text;
  }
  // Both devices in list order, every key, compact, standard JSON escapes.
  EXPECT_EQ(serialize_runtime_bindings(two),
            R"({"mode":" Mode ","pos_id":"","branch_id":null,"organization_id":"org","devices":[)"
            R"({"device_id":"d\"1","name":"Café ☕","device_type":"receipt_printer","connection_type":"tcp",)"
            R"("connection_target":" 10.0.0.9:9100 ","paper_width_mm":0,"driver":"","branch_id":"b\\1",)"
            R"("assigned_pos":"pos\n\t\u0001","role":"receipt_printer"},)"
            R"({"device_id":null,"name":null,"device_type":"cash_drawer","connection_type":"printer",)"
            R"("connection_target":null,"paper_width_mm":65535,"driver":null,"branch_id":null,"assigned_pos":null,)"
            R"("role":"cash_drawer"}],"last_print_at":"2026-01-02T03:04:05.123+00:00","last_print_job_id":"job",)"
            R"("last_print_ok":false,"last_print_message":"Simulated printer failure."})");
  // A single device round-trips through its own writer and reader as well.
  auto device_back = read_device_binding(*common::json_text::parse(serialize_device_binding(full)));
  ASSERT_TRUE(device_back);
  EXPECT_EQ(*device_back, full);
}

}  // namespace
}  // namespace tillhost::hardware
