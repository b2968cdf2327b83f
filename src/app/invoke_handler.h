#pragma once
// The command dispatcher: matches a command name against the sixteen commands, decodes their
// arguments in order, runs the body and answers.

#include <memory>
#include <optional>
#include <string_view>

#include "common/answer.h"
#include "common/command_args.h"
#include "state/app_handle.h"
#include "state/app_state.h"

namespace tillhost::app {

// What the framework supplies to the commands besides the page's arguments.
struct InvokeContext {
  std::shared_ptr<AppState> state;
  AppHandle app;
};

// The answer of a command of the table, or nothing for any other name (the caller then
// answers "Command {} not found"). Names are compared whole and byte for byte.
std::optional<Answer> invoke_handler(std::string_view command, const CommandArgs& args, InvokeContext& context);

}  // namespace tillhost::app
