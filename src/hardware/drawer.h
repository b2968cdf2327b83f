#pragma once
// The cash-drawer kick: the drawer pulse alone, sent to the printer that the drawer hangs on,
// or simulated. A kick is never recorded as a print.

#include <string>

#include "hardware/hardware.h"

namespace tillhost::hardware {

inline constexpr std::string_view kCashDrawerRole = "cash_drawer";

// The drawer request: log line, mode switch, the kick, the answer.
HardwareResult open_cash_drawer(const std::string& reason);
HardwareResult drawer_open(const std::string& reason);

}  // namespace tillhost::hardware
