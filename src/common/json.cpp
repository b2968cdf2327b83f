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

// Builds the value as the library's own DOM parser does, and stops the parse at the first array
// or object nested one level too deep, or at the first value past the count. A page decides both
// the shape and the number of the values it sends, and a parsed value costs many times its text
// (an empty object two bytes of text, some eighty of memory), so the count is what bounds the
// memory of a call; the text's size alone does not.
class LimitedDomParser {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  LimitedDomParser(Json& root, std::size_t max_nesting, std::size_t max_values)
      : root_(root), max_nesting_(max_nesting), max_values_(max_values) {}

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(number_integer_t value) { return add(value); }
  bool number_unsigned(number_unsigned_t value) { return add(value); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return add(value); }
  // The lexer's buffer is taken over rather than copied: a long text is then held once in the
  // value and not a second time beside it.
  bool string(string_t& value) { return add(std::move(value)); }
  bool binary(binary_t& value) { return add(std::move(value)); }

  bool start_object(std::size_t /*length*/) { return open(Json::value_t::object); }
  bool start_array(std::size_t /*length*/) { return open(Json::value_t::array); }
  bool key(string_t& name) {
    member_ = &(*stack_.back())[std::move(name)];
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    throw error;
  }

  bool too_deep() const { return too_deep_; }
  bool too_many_values() const { return too_many_values_; }

 private:
  template <class Value>
  Json* place(Value&& value) {
    if (stack_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return &root_;
    }
    Json& container = *stack_.back();
    if (container.is_array()) {
      container.emplace_back(std::forward<Value>(value));
      return &container.back();
    }
    *member_ = Json(std::forward<Value>(value));
    return member_;
  }

  bool count() {
    if (++values_ <= max_values_) return true;
    too_many_values_ = true;
    return false;
  }

  template <class Value>
  bool add(Value&& value) {
    if (!count()) return false;
    place(std::forward<Value>(value));
    return true;
  }

  bool open(Json::value_t kind) {
    if (stack_.size() >= max_nesting_) {
      too_deep_ = true;
      return false;
    }
    if (!count()) return false;
    stack_.push_back(place(kind));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::size_t max_nesting_;
  std::size_t max_values_;
  std::vector<Json*> stack_;  // the open arrays and objects, innermost last
  Json* member_ = nullptr;    // where the value after an object's key goes
  std::size_t values_ = 0;
  bool too_deep_ = false;
  bool too_many_values_ = false;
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

std::expected<Json, ParseError> parse_nested(std::string_view text, std::size_t max_nesting, std::size_t max_values) {
  Json root;
  LimitedDomParser parser(root, max_nesting, max_values);
  try {
    if (Json::sax_parse(text.begin(), text.end(), &parser)) return root;
  } catch (const Json::exception& e) {
    return std::unexpected(ParseError{e.what(), false});
  }
  if (parser.too_deep()) {
    return std::unexpected(ParseError{fmt::format("arrays and objects nest deeper than {} levels", max_nesting), true});
  }
  if (parser.too_many_values()) {
    return std::unexpected(ParseError{fmt::format("the text holds more than {} values", max_values), false, true});
  }
  return std::unexpected(ParseError{"the JSON text could not be read", false});
}

std::size_t count_values(const Json& value) {
  struct Counter {
    std::size_t& n;
    void scalar(const Json&) { ++n; }
    void open(const Json&) { ++n; }
    void close(const Json&) {}
    void key(const std::string&) {}
    void separator() {}
  };
  std::size_t n = 0;
  walk(value, Counter{n});
  return n;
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
