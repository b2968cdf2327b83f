#pragma once
// JSON types and the reader's messages.
//
// Page arguments are parsed into `Json` (object keys held in ascending byte order); answers and
// records are written with `OrderedJson` (keys in the order they were set).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tillhost {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The short name of the 16-bit unsigned type in the reader's expected texts.
inline constexpr std::string_view kU16Name = "u16";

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

// Parses text; the error is the parser's message.
Result<Json> parse(std::string_view text);

}  // namespace json_text

// Readers of single values by the field rules (text, optional text, optional boolean, optional
// 16-bit unsigned). Each answers the value or the reader's message.
namespace json_read {

Result<std::string> text(const Json& value);
Result<std::optional<std::string>> optional_text(const Json& value);
Result<std::optional<bool>> optional_bool(const Json& value);
Result<std::optional<std::uint16_t>> optional_u16(const Json& value);

}  // namespace json_read

}  // namespace tillhost
