/*
 * Finds a command by name in the supervisor's table, then in the hardware's, and runs the first
 * match.
 */
#include "app/invoke_handler.h"

#include "hardware/commands.h"

namespace tillhost::app {

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& entry : supervisor::commands::table()) names.push_back(entry.name);
  for (const auto& entry : hardware::commands::table()) names.push_back(entry.name);
  return names;
}

std::optional<common::Answer> invoke_handler(std::string_view command, const common::CommandArgs& args, InvokeContext& context) {
  if (const auto* entry = common::find_command(supervisor::commands::table(), command)) {
    return entry->run({entry->name, args, context});
  }
  if (const auto* entry = common::find_command(hardware::commands::table(), command)) {
    // Hardware commands get a fresh default context rather than the shared one; a name present in
    // both tables runs the supervisor's.
    hardware::commands::Context none;
    return entry->run({entry->name, args, none});
  }
  return std::nullopt;
}

}  // namespace tillhost::app
