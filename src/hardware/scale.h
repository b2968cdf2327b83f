#pragma once
// The scale: a weight taken from the environment, else a simulated reading. No device I/O.

#include <optional>
#include <string_view>

#include "hardware/hardware.h"

namespace tillhost::hardware {

// A weight text read as a 64-bit float: an optional sign, digits with an optional decimal point
// and fraction (at least one digit in all), an optional exponent; or inf, infinity, nan in any
// case, with an optional sign. Nothing else: no comma, no separators, no unit, no blanks.
std::optional<double> parse_scale_weight(std::string_view text);

// The reading: POS_SCALE_WEIGHT (trimmed) with POS_SCALE_UNIT (as given, else "kg"), or the
// simulated 1.0 kg when the weight is absent or does not read as a number.
HardwareResult scale_read();

}  // namespace tillhost::hardware
