#pragma once
// The command dispatcher: one table names each of the sixteen commands with its decoder and
// body. A call is matched against the table's names; its decoder reads the arguments in order,
// then the body runs and answers.

#include <memory>
#include <optional>
#include <span>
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

// One call as a command's decoder sees it. `name` is the table's spelling of the command, the
// one its argument-error texts carry.
struct CommandCall {
  std::string_view name;
  const CommandArgs& args;
  InvokeContext& context;
};

// A command of the dispatcher: the name pages call it by, and what decodes the call's arguments
// and runs the body (a decoding failure is the call's rejection; the body is then not run).
struct Command {
  std::string_view name;
  Answer (*run)(const CommandCall& call);
};

// The table: every command once, in no meaningful order.
[[nodiscard]] std::span<const Command> command_table();

// The answer of a command of the table, or nothing for any other name (the caller then
// answers "Command {} not found"). Names are compared whole and byte for byte.
[[nodiscard]] std::optional<Answer> invoke_handler(std::string_view command, const CommandArgs& args,
                                                   InvokeContext& context);

}  // namespace tillhost::app
