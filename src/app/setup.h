#pragma once
// The application's set-up: the builder steps that make the shell (the link opener, the shared
// state, the command handler, the set-up hook and the window-event hook) and the two hooks.

#include <memory>

#include "common/result.h"
#include "desktop/host.h"
#include "desktop/opener.h"
#include "state/app_handle.h"
#include "state/app_state.h"

namespace tillhost::app {

// The set-up hook: runs once while the application starts, holding its own reference to the
// shared state. It starts the start-up sequence on a thread of its own and answers success.
[[nodiscard]] common::Result<void> setup_app(desktop::App& app, std::shared_ptr<state::AppState> state);

// What the window's close does to the local services: the runtime is looked up and the data
// paths located (nothing is made, copied, migrated or refreshed), then both supervised servers
// are stopped (with the paths when both lookups succeeded, without them otherwise).
// tillhost-invoke does the same when its input ends. A process that does not hold the lock of the
// folder the data root leads to now (a second window on the data folder) locates nothing: the data
// folder is the other window's, and it started no server there to stop.
void stop_services_at_close(state::AppState& state, const state::AppHandle& app);

// The window-event hook: every event of every window, on the event-loop thread. Only the close
// request matters to the shell; the close goes on after the hook returns.
void handle_window_event(desktop::Window& window, const desktop::WindowEvent& event);

// The command handler: every page call goes through the one call path (the permission check,
// then the dispatcher or the plug-in), with the shared state taken from the managed state.
[[nodiscard]] desktop::CommandHandler command_handler();

// The call path's permission check, asked by the window before it reads a call's body.
[[nodiscard]] desktop::CallAdmission call_admission();

// The pages each window holds, as the permission list names them: the window takes downloads from
// these origins only.
[[nodiscard]] desktop::PageAdmission page_admission();

// Builder steps b to f, in order: the opener plug-in under "opener", `state` as managed state,
// the command handler with its admission, the set-up hook holding `setup_state`, the
// window-event hook; and the pages of each window.
void configure_app(desktop::Builder& builder, std::shared_ptr<state::AppState> state, std::shared_ptr<state::AppState> setup_state,
                   desktop::OpenerBackend opener);

}  // namespace tillhost::app
