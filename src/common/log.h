#pragma once
// One logging facade: a logger per log target, all writing to standard error, filtered by
// SPDLOG_LEVEL (spdlog's own syntax, for example "debug" or "info,tillhost_lib::hardware=debug"),
// default level "info".

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tillhost::common::log {

inline constexpr std::string_view kPaths = "tillhost_lib::paths";
inline constexpr std::string_view kLifecycle = "tillhost_lib::lifecycle";
inline constexpr std::string_view kPostgres = "tillhost_lib::postgres";
inline constexpr std::string_view kWeb = "tillhost_lib::web";
inline constexpr std::string_view kDeviceSettings = "tillhost_lib::device_settings";
inline constexpr std::string_view kShell = "tillhost_lib";
inline constexpr std::string_view kHardware = "tillhost_lib::hardware";
inline constexpr std::string_view kPrinter = "tillhost_lib::hardware::printer";
inline constexpr std::string_view kDrawer = "tillhost_lib::hardware::drawer";
inline constexpr std::string_view kScale = "tillhost_lib::hardware::scale";
inline constexpr std::string_view kCustomerDisplay = "tillhost_lib::hardware::customer_display";
inline constexpr std::string_view kDesktop = "tillhost::desktop";

// Sets up the sink and the level filter from the environment. A second call changes nothing.
void init();

// The logger of one target, made on first use (init() runs first if nobody called it). It lives
// until the process ends, through the end of the process included.
spdlog::logger& get(std::string_view target);

// Writes out what every logger and the sink hold.
void flush();

}  // namespace tillhost::common::log
