#pragma once
// A layer's page commands as a table: each command's name, spelled once, with what decodes the
// call's arguments and runs its body. The dispatcher looks a call up in the tables of the layers;
// the argument-error texts carry the table's spelling of the name.

#include <span>
#include <string_view>

#include "common/answer.h"
#include "common/command_args.h"

namespace tillhost::common {

// One call as a command's decoder sees it. `Context` is what the layer's bodies need of the
// running application.
template <class Context>
struct CommandCall {
  std::string_view name;
  const CommandArgs& args;
  Context& context;
};

// A decoding failure is the call's rejection, and the body is then not run.
template <class Context>
struct CommandEntry {
  std::string_view name;
  Answer (*run)(const CommandCall<Context>& call);
};

// The entry of that name (compared whole and byte for byte), or null.
template <class Context>
const CommandEntry<Context>* find_command(std::span<const CommandEntry<Context>> table, std::string_view name) {
  for (const auto& entry : table) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace tillhost::common
