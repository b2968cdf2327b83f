#include "common/log.h"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace tillhost::common::log {
namespace {

// The sink and every logger made here. Never destroyed: a start-up thread that nobody waits for
// may still write a record while the process ends, so what it writes through must outlive every
// static object (spdlog's own registry among them, which drops its loggers at exit).
struct Loggers {
  std::once_flag init;
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> by_target;
};

Loggers& loggers() {
  static auto* all = new Loggers();
  return *all;
}

}  // namespace

void init() {
  auto& all = loggers();
  std::call_once(all.init, [&all] {
    all.sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    spdlog::set_level(spdlog::level::info);
    // Loggers made later take the levels found here.
    spdlog::cfg::load_env_levels();
  });
}

spdlog::logger& get(std::string_view target) {
  init();
  auto& all = loggers();
  std::lock_guard lock(all.mutex);
  if (auto found = all.by_target.find(target); found != all.by_target.end()) return *found->second;
  std::string name(target);
  auto logger = std::make_shared<spdlog::logger>(name, all.sink);
  // Takes the level found in SPDLOG_LEVEL for this name and registers the logger.
  spdlog::initialize_logger(logger);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
  all.by_target.emplace(std::move(name), logger);
  return *logger;
}

void flush() {
  auto& all = loggers();
  std::lock_guard lock(all.mutex);
  for (const auto& [target, logger] : all.by_target) logger->flush();
  if (all.sink) all.sink->flush();
}

}  // namespace tillhost::common::log
