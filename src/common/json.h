#pragma once
// JSON types and the reader's messages.
//
// Page arguments are parsed into `Json` (object keys held in ascending byte order); answers and
// records are written with `OrderedJson` (keys in the order they were set).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tillhost::common {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The short name of the 16-bit unsigned type in the reader's expected texts.
inline constexpr std::string_view kU16Name = "u16";

// How deep arrays and objects may nest in text this program parses (the common limit of JSON
// readers): a page decides the depth of what it sends, and nothing should depend on the stack
// holding out.
inline constexpr std::size_t kMaxNesting = 128;

// How many values (every scalar, array and object) text this program parses may hold: far above
// any real call (a receipt with a full-width logo is a few dozen values, a customer display with
// thousands of lines some tens of thousands). A value costs up to some 180 bytes once parsed (an
// object under a key of its own), and a call's text costs about three times itself while it is
// parsed (the text, the reader's copy of a long string, the string), so that a call of 16 MiB of
// text with this many of the costliest values stays under 64 MiB however its bytes are spent.
inline constexpr std::size_t kMaxValues = 100'000;

// A present value as itself, an absent one as null.
template <class T>
OrderedJson value_or_null(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

namespace json_text {

// The value met, as the reader's messages show it: "null", "boolean `true`", "integer `-1`",
// "floating point `80.0`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);

std::string invalid_type(const Json& value, std::string_view expected);   // "invalid type: {}, expected {}"
std::string invalid_value(std::string_view what, std::string_view expected);  // "invalid value: {}, expected {}"
std::string invalid_length(std::size_t length, std::string_view expected);  // "invalid length {}, expected {}"
std::string missing_field(std::string_view key);                           // "missing field `{}`"

// Compact text of a value, invalid UTF-8 in strings replaced; never throws.
std::string dump(const OrderedJson& value);
std::string dump(const Json& value);

struct ParseError {
  std::string message;
  bool too_deep = false;         // the text is well on its way but nests deeper than allowed
  bool too_many_values = false;  // the text is well on its way but holds more values than allowed
};

// Parses text whose arrays and objects nest at most `max_nesting` levels (the outermost value is
// level 1) and that holds at most `max_values` values (scalars, arrays and objects; an object's
// keys are not values of their own). The error is the parser's message, or "arrays and objects
// nest deeper than {} levels" with `too_deep` set, or "the text holds more than {} values" with
// `too_many_values` set; reading stops at the first level or value too many, before it is built.
std::expected<Json, ParseError> parse_nested(std::string_view text, std::size_t max_nesting = kMaxNesting,
                                             std::size_t max_values = kMaxValues);

// The values `value` holds, itself included, as parse_nested counts them.
std::size_t count_values(const Json& value);

// Parses text within both limits, kMaxNesting and kMaxValues; the error is the message.
[[nodiscard]] Result<Json> parse(std::string_view text);

// Walks a value depth-first with a stack of its own, so that no depth of nesting reaches the
// call stack. `visitor` sees scalar(value) for every value that is not an array or object,
// open(value) and close(value) around each array and object, key(name) before every member of
// an object, and separator() between two elements or members.
template <class J, class Visitor>
void walk(const J& root, Visitor&& visitor) {
  struct Frame {
    const J* container;
    typename J::const_iterator next;
    bool first;
  };
  std::vector<Frame> stack;
  auto visit = [&](const J& value) {
    if (value.is_array() || value.is_object()) {
      visitor.open(value);
      stack.push_back(Frame{&value, value.cbegin(), true});
    } else {
      visitor.scalar(value);
    }
  };
  visit(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      visitor.close(*top.container);
      stack.pop_back();
      continue;
    }
    if (!top.first) visitor.separator();
    top.first = false;
    auto element = top.next++;
    if (top.container->is_object()) visitor.key(element.key());
    visit(*element);  // may grow the stack: `top` is not used after this
  }
}

}  // namespace json_text

// Readers of single values by the field rules (text, optional text, optional boolean, optional
// 16-bit unsigned). Each answers the value or the reader's message.
namespace json_read {

[[nodiscard]] Result<std::string> text(const Json& value);
[[nodiscard]] Result<std::optional<std::string>> optional_text(const Json& value);
[[nodiscard]] Result<std::optional<bool>> optional_bool(const Json& value);
[[nodiscard]] Result<std::optional<std::uint16_t>> optional_u16(const Json& value);

}  // namespace json_read

}  // namespace tillhost::common
