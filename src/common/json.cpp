#include "common/json.h"

#include <cmath>

#include <fmt/format.h>

#include "common/text.h"

namespace tillhost {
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
void write_json(const J& value, std::string& out) {
  switch (value.type()) {
    case J::value_t::number_float: {
      const double d = value.template get<double>();
      out += std::isfinite(d) ? text::shortest_float(d) : "null";
      return;
    }
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_json(element, out);
      }
      out += ']';
      return;
    }
    case J::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += J(it.key()).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
        out += ':';
        write_json(it.value(), out);
      }
      out += '}';
      return;
    }
    default:
      out += value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string dump(const OrderedJson& value) {
  std::string out;
  write_json(value, out);
  return out;
}

std::string dump(const Json& value) {
  std::string out;
  write_json(value, out);
  return out;
}

Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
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
}  // namespace tillhost
