#include "app/setup.h"

#include <algorithm>
#include <optional>

#include "app/acl.h"
#include "app/call_path.h"
#include "supervisor/data_root_lock.h"
#include "supervisor/lifecycle.h"
#include "supervisor/paths.h"

namespace tillhost::app {

common::Result<void> setup_app(desktop::App& app, std::shared_ptr<state::AppState> state) {
  // The page is shown while the services start: the sequence runs on a thread of its own.
  supervisor::spawn_local_runtime(state::AppHandle{app.resource_dir()}, std::move(state));
  return {};
}

void stop_services_at_close(state::AppState& state, const state::AppHandle& app) {
  // The paths are only located: the close stops what runs and makes, copies, migrates or
  // refreshes nothing, so it takes no longer than the stop, and the data folder is left as the
  // servers left it. Without them PostgreSQL is ended by its child. Only the process that holds
  // the data root's lock on the folder the data root leads to now locates them: in any other the
  // data folder is another window's (or the path now leads to another folder), and pg_ctl would
  // stop that window's server.
  std::optional<supervisor::RuntimePaths> paths;
  if (supervisor::holds_data_root_lock(state)) {
    if (auto binaries = supervisor::find_runtime_binaries(app)) {
      if (auto located = supervisor::locate_runtime_paths(std::move(*binaries))) paths = std::move(*located);
    }
  }
  supervisor::stop_local_services(state, paths);
}

void handle_window_event(desktop::Window& window, const desktop::WindowEvent& event) {
  if (event.kind != desktop::WindowEventKind::close_requested) return;
  auto state = window.app().state<state::AppState>();
  if (!state) return;
  stop_services_at_close(*state, state::AppHandle{window.app().resource_dir()});
}

desktop::CommandHandler command_handler() {
  // The call path is made on the first call: the managed state is known only once the
  // application is built, and it is never replaced afterwards.
  auto path = std::make_shared<std::optional<CallPath>>();
  return [path](desktop::App& app, const desktop::Invocation& call) -> common::Answer {
    if (!path->has_value()) {
      auto state = app.state<state::AppState>();
      if (!state) return common::fail("the application state is not registered");
      path->emplace(Acl::embedded(), InvokeContext{std::move(state), state::AppHandle{app.resource_dir()}});
      for (const auto& plugin : app.plugins()) {
        (*path)->add_plugin(plugin.name, [commands = plugin.commands](const CallRequest& request, std::string_view command,
                                                                      const std::vector<std::string>& scope) {
          desktop::ScopeCheck in_scope = [&scope](std::string_view value) {
            return std::any_of(scope.begin(), scope.end(), [&](const std::string& p) { return glob_matches(value, p); });
          };
          return commands(command, request.args, in_scope);
        });
      }
    }
    return (*path)->call(CallRequest{call.window, call.origin, call.command, call.args});
  };
}

desktop::CallAdmission call_admission() {
  return [](desktop::App&, const desktop::CallHead& call) {
    return admit_call(Acl::embedded(), call.window, call.origin, call.command);
  };
}

desktop::PageAdmission page_admission() {
  return [](std::string_view window, std::string_view origin) { return Acl::embedded().admits_page(window, origin); };
}

void configure_app(desktop::Builder& builder, std::shared_ptr<state::AppState> state, std::shared_ptr<state::AppState> setup_state,
                   desktop::OpenerBackend opener) {
  builder.plugin(desktop::opener_plugin(std::move(opener)))
      .manage(std::move(state))
      .invoke_handler(command_handler())
      .admit_calls(call_admission())
      .setup([held = std::move(setup_state)](desktop::App& app) mutable { return setup_app(app, std::move(held)); })
      .on_window_event(handle_window_event)
      .admit_pages(page_admission());
}

}  // namespace tillhost::app
