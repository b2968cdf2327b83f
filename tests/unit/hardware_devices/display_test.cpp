// The customer display: private keys removed, the log line with the screen's debug form and the
// line count, always answered ok.
#include <gtest/gtest.h>

#include "common/log.h"
#include "hardware/customer_display.h"
#include "hardware/hardware.h"
#include "support/hardware_support.h"

namespace tillhost::hardware {
namespace {

using hwtest::invoke_json;
using hwtest::LogCapture;
using hwtest::ScopedEnv;

// The single answer the display update gives in every case below, whatever the projection holds,
// so a mismatch here points at the answer itself and not at the logging.
constexpr std::string_view kOk = R"(ok:{"ok":true,"mode":"native"})";

TEST(CustomerDisplayTest, LogLineAndAnswer) {
  struct Case {
    const char* name;
    std::string projection;  // JSON text
    std::string logged;      // what follows "hardware.customer_display_update "
  };
  const std::vector<Case> cases = {
      {"number screen, three lines, a cost", R"({"screen":2,"lines":["a","b","c"],"cost":1.5})",
       "screen=Some(Number(2)) lines=3"},
      {"array", R"([1,2])", "screen=None lines=0"},
      {"null", "null", "screen=None lines=0"},
      {"text", R"("hello")", "screen=None lines=0"},
      {"number", "7", "screen=None lines=0"},
      {"object without screen", R"({"lines":[]})", "screen=None lines=0"},
      {"lines as text", R"({"screen":"total","lines":"a,b"})", R"(screen=Some(String("total")) lines=0)"},
      {"lines as object", R"({"lines":{"0":"a"}})", "screen=None lines=0"},
      {"screen null", R"({"screen":null})", "screen=Some(Null) lines=0"},
      {"screen boolean", R"({"screen":false})", "screen=Some(Bool(false)) lines=0"},
      {"screen negative", R"({"screen":-3})", "screen=Some(Number(-3)) lines=0"},
      {"screen float", R"({"screen":2.5})", "screen=Some(Number(2.5)) lines=0"},
      {"screen text with escapes", R"({"screen":"Total: \"5\"\n\ttab\\ \u0007"})",
       R"(screen=Some(String("Total: \"5\"\n\ttab\\ \u{7}")) lines=0)"},
      {"screen nested", R"({"screen":{"b":{},"a":[true,null,1.5,"x",[]],"k\"ey":0},"lines":[{"x":1}]})",
       R"(screen=Some(Object {"a": Array [Bool(true), Null, Number(1.5), String("x"), Array []], "b": Object {}, "k\"ey": Number(0)}) lines=1)"},
      {"private keys do not matter to the line",
       R"({"screen":"s","cost":1,"cost_price":2,"admin":true,"password":"p","token":"t","device_secret":"d","internal":{}})",
       R"(screen=Some(String("s")) lines=0)"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so the expected single line can only come from this case's
    // call.
    LogCapture log(common::log::kCustomerDisplay);
    // The projection text is pasted into the arguments object as it stands, so each case must be
    // one complete JSON value. For example, "null" becomes {"projection":null}.
    EXPECT_EQ(invoke_json("hardware_update_customer_display", R"({"projection":)" + c.projection + "}"), kOk) << c.name;
    EXPECT_EQ(log.lines(), std::vector<std::string>{"hardware.customer_display_update " + c.logged}) << c.name;
  }
}

TEST(CustomerDisplayTest, NeedsTheProjectionKeyAndLooksAtNoMode) {
  LogCapture log(common::log::kCustomerDisplay);
  // The key lookup is case-sensitive, so "Projection" does not satisfy the required "projection".
  // The refusal writes no log line.
  EXPECT_EQ(invoke_json("hardware_update_customer_display", R"({"Projection":{}})"),
            "err:invalid args `projection` for command `hardware_update_customer_display`: "
            "command hardware_update_customer_display missing required key projection");
  EXPECT_TRUE(log.lines().empty());

  // Both the environment mode and the stored bindings name failure modes, yet the update still
  // answers ok, so the display path reads neither.
  ScopedEnv mode("POS_HW_MODE", "fail_print");
  RuntimeBindings b;
  b.mode = "fail_scale";
  // Resetting before applying leaves only the bindings set here in the snapshot. The reset at the
  // end keeps "fail_scale" from reaching later tests.
  hwtest::reset_hardware_store();
  apply_runtime_bindings(b);
  const auto before = current_runtime_bindings();
  EXPECT_EQ(invoke_json("hardware_update_customer_display", R"({"projection":{"screen":1}})"), kOk);
  // Neither stored nor recorded anywhere.
  EXPECT_EQ(current_runtime_bindings(), before);
  hwtest::reset_hardware_store();
}

TEST(CustomerDisplayTest, DeepScreensAreLoggedWithoutRecursion) {
  // The deepest screen a page can send: the arguments object and the projection take two of the
  // reader's levels.
  const std::size_t page_depth = common::kMaxNesting - 2;
  std::string nested = std::string(page_depth, '[') + std::string(page_depth, ']');
  LogCapture log(common::log::kCustomerDisplay);
  EXPECT_EQ(invoke_json("hardware_update_customer_display", R"({"projection":{"screen":)" + nested + "}}"), kOk);
  std::string form;
  // Each array opens with "Array [" and closes with "]". The innermost empty array therefore
  // prints as "Array []" once the opening and the closing brackets meet.
  for (std::size_t i = 0; i < page_depth; ++i) form += "Array [";
  form += std::string(page_depth, ']');
  EXPECT_EQ(log.lines(), std::vector<std::string>{"hardware.customer_display_update screen=Some(" + form + ") lines=0"});

  // Far deeper than any page can send, built in code: the form is made without recursing.
  common::Json deep = common::Json::object();
  // Each step moves the chain built so far into a new outer array, so building it neither recurses
  // nor copies the whole chain at every level.
  for (int i = 0; i < 200000; ++i) {
    common::Json outer = common::Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  std::string expected;
  for (int i = 0; i < 200000; ++i) expected += "Array [";
  expected += "Object {}" + std::string(200000, ']');
  // This compares with == inside EXPECT_TRUE. A failure then reports only false instead of
  // printing two strings of more than a megabyte each.
  EXPECT_TRUE(display_debug_form(deep) == expected);
}

TEST(CustomerDisplayTest, CleanedMembersLeaveOutOnlyTopLevelPrivateKeysAndAreReadInPlace) {
  auto parsed = common::json_text::parse(
      R"({"cost":1,"cost_price":2,"admin":3,"password":4,"token":5,"device_secret":6,"internal":7,)"
      R"("Cost":8,"costs":9,"screen":{"cost":10},"lines":[{"token":11}]})");
  ASSERT_TRUE(parsed);
  // The seven private names and a key that is absent all give nullptr.
  for (const char* key : {"cost", "cost_price", "admin", "password", "token", "device_secret", "internal", "missing"}) {
    EXPECT_EQ(cleaned_member(*parsed, key), nullptr) << key;
  }
  // Only exact top-level names are left out. "Cost" and "costs" are kept, and so are the "cost"
  // and "token" keys nested inside screen and lines.
  const std::pair<const char*, const char*> kept[] = {
      {"Cost", "8"}, {"costs", "9"}, {"screen", R"({"cost":10})"}, {"lines", R"([{"token":11}])"}};
  for (const auto& [key, text] : kept) {
    const common::Json* member = cleaned_member(*parsed, key);
    ASSERT_NE(member, nullptr) << key;
    EXPECT_EQ(common::json_text::dump(*member), text) << key;
    // Pointer equality shows that the member points into the parsed document itself.
    EXPECT_EQ(member, &parsed->at(key)) << key << ": the page's own value, not a copy";
  }
  // An array or a string has no members, so both give nullptr.
  auto array = common::json_text::parse(R"([{"screen":1}])");
  EXPECT_EQ(cleaned_member(*array, "screen"), nullptr);
  EXPECT_EQ(cleaned_member(common::Json("screen"), "screen"), nullptr);
}

}  // namespace
}  // namespace tillhost::hardware
