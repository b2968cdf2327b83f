#pragma once
// The command dispatcher: a call is looked up by name in the command tables of the layers that
// own the bodies (the supervisor's and the hardware's); the entry decodes the arguments in order,
// then the body runs and answers.

#include <optional>
#include <string_view>
#include <vector>

#include "common/answer.h"
#include "common/command_args.h"
#include "supervisor/commands.h"

namespace tillhost::app {

// What the framework supplies to the commands besides the page's arguments.
using InvokeContext = supervisor::commands::Context;

// The names of every command of the tables, each once.
[[nodiscard]] std::vector<std::string_view> command_names();

// The answer of a command of the tables, or nothing for any other name (the caller then
// answers "Command {} not found"). Names are compared whole and byte for byte.
[[nodiscard]] std::optional<common::Answer> invoke_handler(std::string_view command, const common::CommandArgs& args,
                                                           InvokeContext& context);

}  // namespace tillhost::app
