#pragma once
// The supervisor's page commands: their table (names, decoders and bodies) and the bodies, which
// the table's entries call once they have decoded the arguments. They live in their own namespace
// because the operations they wrap share their names.

#include <memory>
#include <span>
#include <string>

#include "common/answer.h"
#include "common/command_table.h"
#include "state/app_handle.h"
#include "state/app_state.h"

namespace tillhost::supervisor::commands {

// What the framework supplies to the commands besides the page's arguments.
struct Context {
  std::shared_ptr<state::AppState> state;
  state::AppHandle app;
};

// Every command of the start-up sequence, the device settings and the update check once.
[[nodiscard]] std::span<const common::CommandEntry<Context>> table();

// Starts a start-up sequence on a new thread and answers null at once.
[[nodiscard]] common::Answer retry_runtime(const state::AppHandle& app, std::shared_ptr<state::AppState> state);
[[nodiscard]] common::Answer check_update_safety(state::AppState& state);

[[nodiscard]] common::Answer store_central_url(const std::string& url);
// null, or the two-element array [device identifier, device credential].
[[nodiscard]] common::Answer load_device_credential();
[[nodiscard]] common::Answer store_device_credential(const std::string& device_id, const std::string& credential);
[[nodiscard]] common::Answer clear_device_credential();

}  // namespace tillhost::supervisor::commands
