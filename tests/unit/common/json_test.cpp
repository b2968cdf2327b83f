// The nesting limit of the JSON reader, and writers that hold out whatever the depth.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"

namespace tillhost {
namespace {

// arrays(2) is "[[]]": `depth` levels of empty arrays.
std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// {"k":{"k":...{}...}}, `depth` objects.
std::string objects(std::size_t depth) {
  std::string text;
  // Adds depth-1 wrappers around an innermost "{}", so objects(1) is "{}" and objects(2) is
  // {"k":{}}.
  for (std::size_t i = 1; i < depth; ++i) text += R"({"k":)";
  return text + "{}" + std::string(depth - 1, '}');
}

TEST(JsonNesting, TextsUpToTheLimitReadAndDeeperOnesStopWithTheirOwnText) {
  struct Case {
    const char* name;
    std::string text;
    bool too_deep;
  };
  // In the mixed cases, one object around arrays(limit-1) is exactly the limit, while an object,
  // an array and objects(limit-1) is one level over. Siblings test that depth is the deepest
  // branch, not a sum.
  const Case cases[] = {
      {"one level", "[]", false},
      {"arrays at the limit", arrays(common::kMaxNesting), false},
      {"objects at the limit", objects(common::kMaxNesting), false},
      {"mixed at the limit", R"({"a":)" + arrays(common::kMaxNesting - 1) + "}", false},
      {"arrays one too deep", arrays(common::kMaxNesting + 1), true},
      {"objects one too deep", objects(common::kMaxNesting + 1), true},
      {"mixed one too deep", R"({"a":[)" + objects(common::kMaxNesting - 1) + "]}", true},
      {"fifty thousand levels", arrays(50000), true},
      {"deep and never closed", std::string(50000, '['), true},
      {"brackets inside a string count for nothing", "[\"" + std::string(1000, '[') + "\"]", false},
      {"siblings do not add up", "[" + arrays(common::kMaxNesting - 1) + "," + arrays(common::kMaxNesting - 1) + "]", false},
  };
  for (const auto& c : cases) {
    auto parsed = common::json_text::parse_nested(c.text);
    if (c.too_deep) {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_TRUE(parsed.error().too_deep) << c.name;
      // The limit-3 case below shows that the message carries the limit, so this literal ties
      // common::kMaxNesting to 128.
      EXPECT_EQ(parsed.error().message, "arrays and objects nest deeper than 128 levels") << c.name;
      EXPECT_FALSE(common::json_text::parse(c.text).has_value()) << c.name;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().message;
      // A byte-for-byte round trip, so these texts are written compactly, without spaces.
      EXPECT_EQ(common::json_text::dump(*parsed), c.text) << c.name;
    }
  }
}

TEST(JsonNesting, OtherFaultsKeepTheParserMessageAndAnOwnLimitHolds) {
  auto broken = common::json_text::parse_nested("[[1,]]");
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().too_deep);
  // rfind with position 0 is a starts-with check on the underlying library's parse error.
  EXPECT_EQ(broken.error().message.rfind("[json.exception.parse_error.101] parse error", 0), 0u) << broken.error().message;
  auto trailing = common::json_text::parse_nested("{} x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_FALSE(trailing.error().too_deep);

  // A custom limit counts the same way: exactly 3 levels read, 4 fail.
  EXPECT_TRUE(common::json_text::parse_nested(arrays(3), 3).has_value());
  auto over = common::json_text::parse_nested(arrays(4), 3);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "arrays and objects nest deeper than 3 levels");
}

// "[0,0,...]" holding `values` values, the array included.
std::string zeros(std::size_t values) {
  std::string text = "[";
  // Writes values-1 zeros, the first without a comma: zeros(3) is "[0,0]", two zeros plus the
  // array.
  for (std::size_t i = 1; i < values; ++i) text += i == 1 ? "0" : ",0";
  return text + "]";
}

TEST(JsonValues, TextsUpToTheCountReadAndLargerOnesStopWithTheirOwnText) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_values;
    bool too_many;
  };
  // Each array and object counts once and keys count for nothing: {"a":1,"b":2} is 3 values. In
  // "never closed", the seventh value passes the limit of 3 before the missing end is reached.
  const Case cases[] = {
      {"zeros at the limit", zeros(common::kMaxValues), common::kMaxValues, false},
      {"zeros one over", zeros(common::kMaxValues + 1), common::kMaxValues, true},
      {"scalars of each kind and the array", R"([null,true,1,-1,1.5,"s"])", 7, false},
      {"one scalar over", R"([null,true,1,-1,1.5,"s"])", 6, true},
      {"keys are not values", R"({"a":1,"b":2})", 3, false},
      {"arrays and objects are values", R"([[],{}])", 3, false},
      {"an empty object one over", R"([[],{},{}])", 3, true},
      {"a lone scalar", "7", 1, false},
      {"far over", zeros(50000), 10, true},
      {"never closed", "[0,0,0,0,0,0", 3, true},
  };
  for (const auto& c : cases) {
    auto parsed = common::json_text::parse_nested(c.text, common::kMaxNesting, c.max_values);
    if (c.too_many) {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_TRUE(parsed.error().too_many_values) << c.name;
      EXPECT_FALSE(parsed.error().too_deep) << c.name;
      EXPECT_EQ(parsed.error().message, "the text holds more than " + std::to_string(c.max_values) + " values") << c.name;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().message;
      EXPECT_EQ(common::json_text::dump(*parsed), c.text) << c.name;
      // Each accepted case sits exactly at its limit, so its count equals max_values.
      EXPECT_EQ(common::json_text::count_values(*parsed), c.max_values) << c.name;
    }
  }
  // The default limit is the common one.
  EXPECT_TRUE(common::json_text::parse(zeros(common::kMaxValues)).has_value());
  auto over = common::json_text::parse(zeros(common::kMaxValues + 1));
  ASSERT_FALSE(over.has_value());
  // parse reports its error as a plain string, unlike parse_nested's structured error.
  EXPECT_EQ(over.error(), "the text holds more than " + std::to_string(common::kMaxValues) + " values");
}

TEST(JsonValues, TheLimitedReaderBuildsWhatTheLibraryBuilds) {
  // Strings and keys are taken over from the lexer, not copied; what is built must not change.
  const char* texts[] = {
      R"({"b":[1,{"x":"y"},[]],"a":null,"c":{"d":{"e":[true,false]}}})",
      R"(["a long text that does not fit in a short string's own buffer","",  "\u00e9\n\"q\"", "second"])",
      R"({"dup":1,"dup":[2],"other":"x","dup":"last"})",
      R"([-0,0.5,1e300,-9223372036854775808,18446744073709551615,1.0])",
      R"({"":{"":{"":""}}})",
      R"("lone")",
  };
  for (const char* text : texts) {
    auto parsed = common::json_text::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    // Equality with the library's own parse covers duplicate keys, extreme numbers, escapes, and
    // strings too long for the short-string buffer.
    EXPECT_EQ(*parsed, common::Json::parse(text)) << text;
  }
}

TEST(JsonWriter, ValuesNestedFarBeyondTheLimitAreWrittenWithoutRecursion) {
  // Built in code, past any reader's limit: a writer that recursed per level would exhaust the
  // stack here long before the end.
  constexpr std::size_t kDepth = 300000;
  common::Json deep_array = common::Json::array();
  common::OrderedJson deep_object = common::OrderedJson::object();
  // Counting from 1 adds kDepth-1 wrappers around the initial empty value, which gives kDepth
  // levels in all; the moves avoid copying the growing chain.
  for (std::size_t i = 1; i < kDepth; ++i) {
    common::Json outer = common::Json::array();
    outer.push_back(std::move(deep_array));
    deep_array = std::move(outer);
    common::OrderedJson wrapper = common::OrderedJson::object();
    wrapper["k"] = std::move(deep_object);
    deep_object = std::move(wrapper);
  }
  EXPECT_EQ(common::json_text::dump(deep_array), arrays(kDepth));
  EXPECT_EQ(common::json_text::dump(deep_object), objects(kDepth));
}

TEST(JsonWriter, WalkVisitsInDocumentOrder) {
  struct Trace {
    std::string out;
    void scalar(const common::Json& v) { out += v.dump(); }
    void open(const common::Json& v) { out += v.is_object() ? "<o" : "<a"; }
    void close(const common::Json& v) { out += v.is_object() ? "o>" : "a>"; }
    void key(const std::string& k) { out += k + "="; }
    void separator() { out += ";"; }
  };
  Trace trace;
  // The trace shows "a" before "b" even though the text has "b" first: walk follows the value's
  // stored key order. A separator comes only between siblings, and an empty container closes right
  // after it opens.
  common::json_text::walk(common::Json::parse(R"({"b":[1,{},[]],"a":null})"), trace);
  EXPECT_EQ(trace.out, "<oa=null;b=<a1;<oo>;<aa>a>o>");
}

}  // namespace
}  // namespace tillhost
