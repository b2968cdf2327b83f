#include "hardware_support.h"

#include <cstdlib>

#include <algorithm>

#include "app/invoke_handler.h"
#include "common/command_args.h"
#include "common/log.h"
#include "hardware/hardware.h"

namespace tillhost::hwtest {

std::string invoke_text(std::string_view command, const Json& args) {
  app::InvokeContext context{std::make_shared<AppState>(), AppHandle{}};
  auto answer = app::invoke_handler(command, CommandArgs::object(args), context);
  if (!answer) return "unhandled";
  if (!*answer) return "err:" + answer->error();
  return "ok:" + json_text::dump(**answer);
}

std::string invoke_json(std::string_view command, std::string_view args_json) {
  auto parsed = json_text::parse(args_json);
  if (!parsed) return "bad test JSON: " + parsed.error();
  return invoke_text(command, *parsed);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void reset_hardware_store() { *hardware::hardware_bindings().lock() = hardware::RuntimeBindings{}; }

LogCapture::LogCapture(std::string_view target)
    : target_(target), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
  sink_->set_pattern("%v");
  log::get(target_).sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& sinks = log::get(target_).sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(stream_.str());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace tillhost::hwtest
