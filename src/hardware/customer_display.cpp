#include "hardware/customer_display.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "hardware/commands.h"
#include "hardware/hardware.h"

namespace tillhost::hardware {
namespace {

// Keys that must never reach a screen the customer can see.
constexpr std::array<std::string_view, 7> kPrivateKeys = {"cost",  "cost_price",    "admin",   "password",
                                                          "token", "device_secret", "internal"};

}  // namespace

Json clean_projection(Json projection) {
  if (!projection.is_object()) return projection;
  for (std::string_view key : kPrivateKeys) projection.erase(std::string(key));
  return projection;
}

std::string display_debug_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "Null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "Bool(true)" : "Bool(false)";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "Number(" + json_text::dump(value) + ")";
    case Json::value_t::string:
      return "String(" + text::debug_quoted(value.get_ref<const std::string&>()) + ")";
    case Json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        out += display_debug_form(element);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += text::debug_quoted(it.key());
        out += ": ";
        out += display_debug_form(it.value());
      }
      return out + "}";
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return "Null";
}

Answer hardware_update_customer_display(const Json& projection) {
  const Json cleaned = clean_projection(projection);
  std::string screen = "None";
  std::size_t lines = 0;
  if (cleaned.is_object()) {
    if (auto it = cleaned.find("screen"); it != cleaned.end()) screen = "Some(" + display_debug_form(*it) + ")";
    if (auto it = cleaned.find("lines"); it != cleaned.end() && it->is_array()) lines = it->size();
  }
  log::get(log::kCustomerDisplay).info("hardware.customer_display_update screen={} lines={}", screen, lines);
  return hardware_result_json(hardware_success());
}

}  // namespace tillhost::hardware
