#include "common/log.h"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace tillhost::common::log {
namespace {

std::once_flag g_init;
std::mutex g_loggers_mutex;
std::shared_ptr<spdlog::sinks::sink> g_sink;

}  // namespace

void init() {
  std::call_once(g_init, [] {
    g_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    spdlog::set_level(spdlog::level::info);
    // Loggers made later take the levels found here.
    spdlog::cfg::load_env_levels();
  });
}

spdlog::logger& get(std::string_view target) {
  init();
  std::lock_guard lock(g_loggers_mutex);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return *existing;
  auto logger = std::make_shared<spdlog::logger>(name, g_sink);
  // Takes the level found in SPDLOG_LEVEL for this name and registers the logger.
  spdlog::initialize_logger(logger);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
  return *logger;
}

}  // namespace tillhost::common::log
