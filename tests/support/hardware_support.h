#pragma once
// Helpers for the hardware suites: calling commands through the hardware's command table, as the
// dispatcher does, setting environment variables for one test, resetting the bindings store and
// capturing log lines.

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "support/scoped_env.h"
#include "common/json.h"

namespace tillhost::hwtest {

// Calls a hardware command through its table entry with `args` as the page's arguments object; answers
// "ok:" and the compact JSON value, or "err:" and the rejection text.
std::string invoke_text(std::string_view command, const common::Json& args = common::Json::object());
// The same with the arguments given as JSON text.
std::string invoke_json(std::string_view command, std::string_view args_json);

using ::tillhost::test::ScopedEnv;

// Puts the empty record back into the store (the lock must not be poisoned).
void reset_hardware_store();

// Collects the messages logged under one target while it lives. The target logs at least at
// info level meanwhile, whatever SPDLOG_LEVEL says, and gets its own level back afterwards.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;

 private:
  std::string target_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace tillhost::hwtest
