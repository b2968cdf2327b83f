// The nesting limit of the JSON reader, and writers that hold out whatever the depth.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"

namespace tillhost {
namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// {"k":{"k":...{}...}}, `depth` objects.
std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 1; i < depth; ++i) text += R"({"k":)";
  return text + "{}" + std::string(depth - 1, '}');
}

TEST(JsonNesting, TextsUpToTheLimitReadAndDeeperOnesStopWithTheirOwnText) {
  struct Case {
    const char* name;
    std::string text;
    bool too_deep;
  };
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
      EXPECT_EQ(parsed.error().message, "arrays and objects nest deeper than 128 levels") << c.name;
      EXPECT_FALSE(common::json_text::parse(c.text).has_value()) << c.name;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().message;
      EXPECT_EQ(common::json_text::dump(*parsed), c.text) << c.name;
    }
  }
}

TEST(JsonNesting, OtherFaultsKeepTheParserMessageAndAnOwnLimitHolds) {
  auto broken = common::json_text::parse_nested("[[1,]]");
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().too_deep);
  EXPECT_EQ(broken.error().message.rfind("[json.exception.parse_error.101] parse error", 0), 0u) << broken.error().message;
  auto trailing = common::json_text::parse_nested("{} x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_FALSE(trailing.error().too_deep);

  EXPECT_TRUE(common::json_text::parse_nested(arrays(3), 3).has_value());
  auto over = common::json_text::parse_nested(arrays(4), 3);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "arrays and objects nest deeper than 3 levels");
}

TEST(JsonWriter, ValuesNestedFarBeyondTheLimitAreWrittenWithoutRecursion) {
  // Built in code, past any reader's limit: a writer that recursed per level would exhaust the
  // stack here long before the end.
  constexpr std::size_t kDepth = 300000;
  common::Json deep_array = common::Json::array();
  common::OrderedJson deep_object = common::OrderedJson::object();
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
  common::json_text::walk(common::Json::parse(R"({"b":[1,{},[]],"a":null})"), trace);
  EXPECT_EQ(trace.out, "<oa=null;b=<a1;<oo>;<aa>a>o>");
}

}  // namespace
}  // namespace tillhost
