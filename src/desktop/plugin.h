#pragma once
// A plug-in of the host: a script for every page and the commands it answers. Its commands are
// called as "plugin:<name>|<command>" and pass the same permission check as the application's own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/answer.h"
#include "common/command_args.h"

namespace tillhost::desktop {

inline constexpr std::string_view kPluginCommandPrefix = "plugin:";

// The name a page calls one of a plug-in's commands by: "plugin:<plugin>|<command>".
[[nodiscard]] inline std::string plugin_command_name(std::string_view plugin, std::string_view command) {
  std::string name(kPluginCommandPrefix);
  name.append(plugin).append("|").append(command);
  return name;
}

// Whether a value (for the opener, a URL) lies inside the scope the permission list granted with
// the command.
using ScopeCheck = std::function<bool(std::string_view value)>;

// The answer to one of the plug-in's commands, or nothing for a command it does not have.
using PluginCommands =
    std::function<std::optional<common::Answer>(std::string_view command, const common::CommandArgs& args, const ScopeCheck& in_scope)>;

struct Plugin {
  std::string name;
  std::string script;  // injected at document start into every frame; may be empty
  PluginCommands commands;
  std::vector<std::string> command_names;  // every command `commands` answers, without the prefix
};

}  // namespace tillhost::desktop
