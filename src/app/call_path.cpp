/*
 * Carries a page call from the permission check to its handler. call asks the Acl through
 * admit_call and only then dispatches; dispatch sends plug-in names to a registered plug-in
 * handler along with the Acl's scope, and other names to invoke_handler.
 */
#include "app/call_path.h"

#include <fmt/format.h>

namespace tillhost::app {

common::Result<void> admit_call(const Acl& acl, std::string_view window, std::string_view origin, std::string_view command) {
  if (!acl.allows(window, origin, command)) return common::fail(fmt::format("Command {} not allowed by ACL", command));
  return {};
}

common::Answer CallPath::call(const CallRequest& request) {
  if (auto admitted = admit(request.window, request.origin, request.command); !admitted) {
    return common::fail(std::move(admitted.error()));
  }
  return dispatch(request);
}

common::Answer CallPath::dispatch(const CallRequest& request) {
  if (request.command.starts_with(desktop::kPluginCommandPrefix)) {
    std::string_view rest = request.command.substr(desktop::kPluginCommandPrefix.size());
    auto bar = rest.find('|');
    // A plug-in name without '|', an unregistered plug-in or a nullopt answer ends in "not found",
    // never in invoke_handler.
    if (bar != std::string_view::npos) {
      auto plugin = plugins_.find(rest.substr(0, bar));
      if (plugin != plugins_.end()) {
        auto scope = acl_->scope(request.window, request.origin, request.command);
        if (auto answer = plugin->second(request, rest.substr(bar + 1), scope)) return std::move(*answer);
      }
    }
  } else if (auto answer = invoke_handler(request.command, request.args, context_)) {
    return std::move(*answer);
  }
  return common::fail(fmt::format("Command {} not found", request.command));
}

}  // namespace tillhost::app
