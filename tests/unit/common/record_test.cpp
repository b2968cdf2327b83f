// The record reader's forms and messages, on a small record of every field kind.
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/record.h"

namespace tillhost {
namespace {

// A one-field record read through its own spec, so that Sample's list field can nest a record; the
// defaulted equality lets the test compare whole vectors of items at once.
struct Item {
  std::string name;
  bool operator==(const Item&) const = default;
};

// Holds one field of each kind the reader offers: required text, optional text, optional bool,
// optional u16, a list of records, and an optional text last. The order of the spec entries, not
// of these members, fixes each field's position in the array form.
struct Sample {
  std::string a;
  std::optional<std::string> b;
  std::optional<bool> c;
  std::optional<std::uint16_t> d;
  std::vector<Item> items;
  std::optional<std::string> tail;
};

// The spec is a function-local static, so it is built on the first call and reused after that. Its
// two strings are the expectation texts that the reader puts into type and length messages, as the
// "expected struct Item" case below shows.
common::Result<Item> read_item(const common::Json& v) {
  static const common::record::Spec<Item> spec{"struct Item", "struct Item with 1 elements", {common::record::text<Item>("name", &Item::name)}};
  return common::record::read(v, spec);
}

// Returns a reference to one static spec, so every read shares it. Its entries put a at index 0,
// then b, c, d and items, and tail at index 5.
const common::record::Spec<Sample>& sample_spec() {
  // Only tail is marked omittable. That is why a five-element array reads, while a four-element
  // one is refused with the length message.
  static const common::record::Spec<Sample> spec{
      "struct Sample",
      "struct Sample with 6 elements",
      {common::record::text<Sample>("a", &Sample::a), common::record::optional_text<Sample>("b", &Sample::b),
       common::record::optional_bool<Sample>("c", &Sample::c), common::record::optional_u16<Sample>("d", &Sample::d),
       common::record::list<Sample, Item>("items", &Sample::items, read_item),
       common::record::optional_text<Sample>("tail", &Sample::tail, /*omittable=*/true)}};
  return spec;
}

// Turns the result into a single string: the reader's message on failure, or the marker <ok>. A
// case that wrongly succeeds then shows as a plain mismatch against its expected message.
std::string error_of(const char* json_text) {
  auto r = common::record::read(common::Json::parse(json_text), sample_spec());
  return r ? std::string("<ok>") : r.error();
}

// The key "A" differs from "a" only in case, so it counts as an unknown key and a is still
// missing. 65536 is one past the u16 range, and 80.0 is refused as a floating point even though
// its value is whole.
TEST(RecordReader, MessagesForEveryFault) {
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {"null", "invalid type: null, expected struct Sample"},
      {"true", "invalid type: boolean `true`, expected struct Sample"},
      {"-3", "invalid type: integer `-3`, expected struct Sample"},
      {"\"x\\\"y\"", "invalid type: string \"x\\\"y\", expected struct Sample"},
      {"{}", "missing field `a`"},
      {R"({"a":"x"})", "missing field `items`"},
      {R"({"A":"x","items":[]})", "missing field `a`"},
      {R"({"a":null,"items":[]})", "invalid type: null, expected a string"},
      {R"({"a":"x","b":5,"items":[]})", "invalid type: integer `5`, expected a string"},
      {R"({"a":"x","c":0,"items":[]})", "invalid type: integer `0`, expected a boolean"},
      {R"({"a":"x","c":"true","items":[]})", "invalid type: string \"true\", expected a boolean"},
      {R"({"a":"x","d":65536,"items":[]})", "invalid value: integer `65536`, expected u16"},
      {R"({"a":"x","d":-1,"items":[]})", "invalid value: integer `-1`, expected u16"},
      {R"({"a":"x","d":18446744073709551615,"items":[]})", "invalid value: integer `18446744073709551615`, expected u16"},
      {R"({"a":"x","d":80.0,"items":[]})", "invalid type: floating point `80.0`, expected u16"},
      {R"({"a":"x","d":80.5,"items":[]})", "invalid type: floating point `80.5`, expected u16"},
      {R"({"a":"x","d":1e16,"items":[]})", "invalid type: floating point `1e16`, expected u16"},
      {R"({"a":"x","d":1.5e-7,"items":[]})", "invalid type: floating point `1.5e-7`, expected u16"},
      {R"({"a":"x","d":"80","items":[]})", "invalid type: string \"80\", expected u16"},
      {R"({"a":"x","d":true,"items":[]})", "invalid type: boolean `true`, expected u16"},
      {R"({"a":"x","items":null})", "invalid type: null, expected a sequence"},
      {R"({"a":"x","items":{}})", "invalid type: map, expected a sequence"},
      {R"({"a":"x","items":[{}]})", "missing field `name`"},
      {R"({"a":"x","items":["n"]})", "invalid type: string \"n\", expected struct Item"},
      {R"({"a":[],"b":{}})", "invalid type: sequence, expected a string"},  // "a" sorts before "b"
      // Faults are met in key order before any missing field is checked.
      {R"({"items":[{}]})", "missing field `name`"},
      {R"({"zzz":1,"d":"x"})", "invalid type: string \"x\", expected u16"},
      // Array form.
      {"[]", "invalid length 0, expected struct Sample with 6 elements"},
      {R"(["x",null,null,null])", "invalid length 4, expected struct Sample with 6 elements"},
      {R"(["x",null,null,null,[],null,1])", "invalid length 7, expected fewer elements in array"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {R"(["x",null,null,70000,[],null,1])", "invalid value: integer `70000`, expected u16"},
  };
  // In the array form, elements are read by position before the length is judged. So
  // ["x",null,null,70000,[],null,1] fails on slot 3's value, not on its seven elements, while the
  // same array with a valid slot 3 gives the "fewer elements" length message.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.message) << c.input;
}

// Shows that the object form accepts an empty string for a, accepts 65535 (the top u16 value), and
// skips an unknown key whatever it nests. Items may come as objects or as arrays, so {"name":"n"}
// and ["m"] both read as an Item.
TEST(RecordReader, ReadsBothForms) {
  auto obj = common::record::read(common::Json::parse(R"({"a":"","items":[{"name":"n"},["m"]],"d":65535,"unknown":{"deep":[1]}})"),
                                  sample_spec());
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(obj->a, "");
  EXPECT_EQ(obj->d, 65535);
  EXPECT_FALSE(obj->b.has_value());
  EXPECT_EQ(obj->items, (std::vector<Item>{{"n"}, {"m"}}));

  // An omittable field may be left off the end of the array form; null reads as none.
  auto arr = common::record::read(common::Json::parse(R"(["x",null,false,0,[]])"), sample_spec());
  // Five elements leave off only tail. c and d read as false and 0, which shows that false and
  // zero are stored as values and not as absence.
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->c, false);
  EXPECT_EQ(arr->d, 0);
  EXPECT_FALSE(arr->tail.has_value());
}

}  // namespace
}  // namespace tillhost

namespace tillhost {
namespace {

// OrderedJson keeps insertion order, as the expected text shows. Floats keep a fraction or an
// exponent, so 1.0 is not written as 1. NaN has no JSON form and is written null. The invalid byte
// in "bad" is replaced rather than making dump throw.
TEST(JsonText, NumbersTakeTheShortestFormAndStringsAreReplacedNotThrown) {
  common::OrderedJson j = common::OrderedJson::object();
  j["whole"] = 1.0;
  j["half"] = 2.5;
  j["big"] = 1e16;
  j["small"] = 1.5e-7;
  j["edge"] = 1e-5;
  j["int"] = -3;
  j["nan"] = std::nan("");
  j["list"] = common::OrderedJson::array({0.1, nullptr, true});
  j["bad"] = std::string("a\xff");
  EXPECT_EQ(common::json_text::dump(j),
            R"({"whole":1.0,"half":2.5,"big":1e16,"small":1.5e-7,"edge":0.00001,"int":-3,"nan":null,)"
            R"("list":[0.1,null,true],"bad":"a�"})");
  // Keys in byte order for the reading type, escapes as JSON requires.
  EXPECT_EQ(common::json_text::dump(common::Json::parse(R"({"b":"\"\n","a":[]})")), R"({"a":[],"b":"\"\n"})");
}

}  // namespace
}  // namespace tillhost
