/*
 * Runs hardware commands as the dispatcher would and captures log lines for tests. invoke_text
 * finds the command in the hardware table, wraps the arguments, runs it with a fresh Context and
 * flattens the answer to a tagged string; invoke_json parses text first. LogCapture adds a sink to
 * one named logger for its lifetime.
 */
#include "hardware_support.h"

#include <cstdlib>

#include <algorithm>

#include "common/command_args.h"
#include "common/log.h"
#include "hardware/commands.h"
#include "hardware/hardware.h"

namespace tillhost::hwtest {

std::string invoke_text(std::string_view command, const common::Json& args) {
  const auto* entry = common::find_command(hardware::commands::table(), command);
  // The bare "unhandled" differs from both the "ok:" and "err:" forms.
  if (entry == nullptr) return "unhandled";
  // A default Context per call, so nothing carries over between invocations through it.
  hardware::commands::Context context;
  const auto call_args = common::CommandArgs::object(args);
  auto answer = entry->run({entry->name, call_args, context});
  if (!answer) return "err:" + answer.error();
  return "ok:" + common::json_text::dump(*answer);
}

std::string invoke_json(std::string_view command, std::string_view args_json) {
  auto parsed = common::json_text::parse(args_json);
  if (!parsed) return "bad test JSON: " + parsed.error();
  return invoke_text(command, *parsed);
}

void reset_hardware_store() { *hardware::hardware_bindings().lock() = hardware::RuntimeBindings{}; }

LogCapture::LogCapture(std::string_view target)
    : target_(target), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
  // "%v" writes only the message, without time or level, so lines() can be compared as text.
  sink_->set_pattern("%v");
  auto& logger = common::log::get(target_);
  previous_level_ = logger.level();
  // Only a logger quieter than info is raised; a more verbose one keeps its level.
  if (previous_level_ > spdlog::level::info) logger.set_level(spdlog::level::info);
  logger.sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& logger = common::log::get(target_);
  auto& sinks = logger.sinks();
  // Removes only this capture's sink before the previous level is restored.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  logger.set_level(previous_level_);
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(stream_.str());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace tillhost::hwtest
