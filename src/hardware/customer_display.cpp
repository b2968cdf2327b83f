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

const common::Json* cleaned_member(const common::Json& projection, std::string_view key) {
  if (!projection.is_object()) return nullptr;
  for (std::string_view private_key : kPrivateKeys) {
    if (key == private_key) return nullptr;
  }
  auto it = projection.find(key);
  return it != projection.end() ? &*it : nullptr;
}

namespace {

struct DebugFormWriter {
  std::string& out;

  void scalar(const common::Json& value) {
    switch (value.type()) {
      case common::Json::value_t::boolean:
        out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
        return;
      case common::Json::value_t::number_integer:
      case common::Json::value_t::number_unsigned:
      case common::Json::value_t::number_float:
        out += "Number(" + common::json_text::dump(value) + ")";
        return;
      case common::Json::value_t::string:
        out += "String(";
        common::text::append_debug_quoted(out, value.get_ref<const std::string&>());
        out += ')';
        return;
      default:
        out += "Null";
        return;
    }
  }
  void open(const common::Json& value) { out += value.is_object() ? "Object {" : "Array ["; }
  void close(const common::Json& value) { out += value.is_object() ? '}' : ']'; }
  void key(const std::string& name) {
    out += common::text::debug_quoted(name);
    out += ": ";
  }
  void separator() { out += ", "; }
};

}  // namespace

std::string display_debug_form(const common::Json& value) {
  std::string out;
  common::json_text::walk(value, DebugFormWriter{out});
  return out;
}

common::Answer commands::update_customer_display(const common::Json& projection) {
  // Read where the page's arguments hold it: a cleaned copy would cost as much as the whole
  // projection, for the two members the line shows. The screen's form, which can be as long as
  // the call, is written once, into the line itself, and the line is logged as it stands.
  std::string line = "hardware.customer_display_update screen=";
  if (const common::Json* value = cleaned_member(projection, "screen")) {
    line += "Some(";
    common::json_text::walk(*value, DebugFormWriter{line});
    line += ')';
  } else {
    line += "None";
  }
  std::size_t lines = 0;
  if (const common::Json* value = cleaned_member(projection, "lines"); value && value->is_array()) lines = value->size();
  line += fmt::format(" lines={}", lines);
  common::log::get(common::log::kCustomerDisplay).info(std::string_view(line));
  return hardware_result_json(hardware_success());
}

}  // namespace tillhost::hardware
