#include "common/json.h"

#include <cmath>

#include <fmt/format.h>

#include "common/text.h"

namespace tillhost::common {
namespace json_text {

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", text::shortest_float(value.get<double>()));
    case Json::value_t::string:
      return "string " + text::debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unit value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(std::string_view what, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", what, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

namespace {

// Compact JSON text. Floating-point numbers take the shortest form that reads back as the same
// double, plain from 1e-5 up to below 1e16 with a fractional zero kept (1.0), else with a power
// of ten (1e16, 1.5e-7); a number that is not finite has no JSON form and is written as null.
template <class J>
struct CompactWriter {
  std::string& out;

  static std::string quoted(const J& value) { return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

  void scalar(const J& value) {
    if (value.is_number_float()) {
      const double d = value.template get<double>();
      out += std::isfinite(d) ? text::shortest_float(d) : "null";
    } else {
      out += quoted(value);
    }
  }
  void open(const J& value) { out += value.is_object() ? '{' : '['; }
  void close(const J& value) { out += value.is_object() ? '}' : ']'; }
  void key(const std::string& name) {
    out += quoted(J(name));
    out += ':';
  }
  void separator() { out += ','; }
};

// Stops the parse at the first array or object nested one level too deep.
class NestingLimitedParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  NestingLimitedParser(Json& target, std::size_t max_nesting) : json_sax_dom_parser(target), max_nesting_(max_nesting) {}

  bool start_object(std::size_t length) { return enter() && json_sax_dom_parser::start_object(length); }
  bool start_array(std::size_t length) { return enter() && json_sax_dom_parser::start_array(length); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool enter() {
    if (++depth_ <= max_nesting_) return true;
    too_deep_ = true;
    return false;
  }

  std::size_t max_nesting_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

std::string dump(const OrderedJson& value) {
  std::string out;
  walk(value, CompactWriter<OrderedJson>{out});
  return out;
}

std::string dump(const Json& value) {
  std::string out;
  walk(value, CompactWriter<Json>{out});
  return out;
}

std::expected<Json, ParseError> parse_nested(std::string_view text, std::size_t max_nesting) {
  Json root;
  NestingLimitedParser parser(root, max_nesting);
  try {
    if (Json::sax_parse(text.begin(), text.end(), &parser)) return root;
  } catch (const Json::exception& e) {
    return std::unexpected(ParseError{e.what(), false});
  }
  if (parser.too_deep()) {
    return std::unexpected(ParseError{fmt::format("arrays and objects nest deeper than {} levels", max_nesting), true});
  }
  return std::unexpected(ParseError{"the JSON text could not be read", false});
}

Result<Json> parse(std::string_view text) {
  auto parsed = parse_nested(text);
  if (!parsed) return fail(std::move(parsed.error().message));
  return std::move(*parsed);
}

}  // namespace json_text

namespace json_read {

Result<std::string> text(const Json& value) {
  if (!value.is_string()) return fail(json_text::invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<std::optional<std::string>> optional_text(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail(json_text::invalid_type(value, "a string"));
  return std::optional<std::string>(value.get<std::string>());
}

Result<std::optional<bool>> optional_bool(const Json& value) {
  if (value.is_null()) return std::optional<bool>();
  if (!value.is_boolean()) return fail(json_text::invalid_type(value, "a boolean"));
  return std::optional<bool>(value.get<bool>());
}

Result<std::optional<std::uint16_t>> optional_u16(const Json& value) {
  if (value.is_null()) return std::optional<std::uint16_t>();
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > 65535) return fail(json_text::invalid_value(fmt::format("integer `{}`", n), kU16Name));
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(n));
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < 0 || n > 65535) return fail(json_text::invalid_value(fmt::format("integer `{}`", n), kU16Name));
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(n));
  }
  return fail(json_text::invalid_type(value, kU16Name));
}

}  // namespace json_read
}  // namespace tillhost::common
