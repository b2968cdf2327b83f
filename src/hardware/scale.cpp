#include "hardware/scale.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/log.h"
#include "common/text.h"
#include "hardware/commands.h"

namespace tillhost::hardware {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The special words compare letter by letter, ignoring the case of ASCII letters only.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char c = a[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[k]) return false;
  }
  return true;
}

// strtod under the "C" locale, so that the process locale (which the toolkit sets from the
// environment) never changes what the decimal point is.
double c_locale_strtod(const std::string& text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<double> parse_scale_weight(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  const std::string_view word = s.substr(i);
  if (equals_ascii_ci(word, "inf") || equals_ascii_ci(word, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ascii_ci(word, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The text is now known to be a plain decimal number; out-of-range magnitudes become an
  // infinity or a zero of the right sign, as a correctly rounded reading gives them.
  return c_locale_strtod(std::string(s));
}

HardwareResult scale_read() {
  if (auto raw = env_text("POS_SCALE_WEIGHT")) {
    if (auto weight = parse_scale_weight(common::text::trim(*raw))) {
      auto result = hardware_success();
      result.weight = *weight;
      result.unit = env_text("POS_SCALE_UNIT").value_or("kg");
      return result;
    }
  }
  common::log::get(common::log::kScale).info("hardware.scale_simulate weight=1.000 kg");
  auto result = hardware_success();
  result.message = "Simulated scale reading.";
  result.weight = 1.0;
  result.unit = "kg";
  return result;
}

common::Answer commands::read_scale_weight() {
  // POS_HW_MODE set to fail_scale fails the scale whatever mode the bindings carry.
  if (current_hardware_mode() == "fail_scale" || default_hardware_mode() == "fail_scale") {
    return hardware_result_json(hardware_failure_from_str("Simulated scale failure."));
  }
  return hardware_result_json(scale_read());
}

}  // namespace tillhost::hardware
