#pragma once
// The one path every page call takes: the permission check, then the command's handler, then
// the answer. The web-view host's bridge and tillhost-invoke both call it.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/acl.h"
#include "app/invoke_handler.h"
#include "common/answer.h"
#include "common/command_args.h"

namespace tillhost::app {

struct CallRequest {
  std::string_view window;   // the calling window's label, "main"
  std::string_view origin;   // the calling frame's origin, e.g. "tillhost://localhost"
  std::string_view command;  // e.g. "get_runtime_status" or "plugin:opener|open_url"
  const common::CommandArgs& args;
};

// A plug-in's handler for its commands ("plugin:<name>|<command>"): the answer, or nothing for a
// command it does not have. `scope` is what the permission list grants with the command.
using PluginHandler = std::function<std::optional<common::Answer>(const CallRequest& request, std::string_view command,
                                                                  const std::vector<std::string>& scope)>;

// The permission check on its own: the window, the origin and the command's name decide, never
// the arguments, so a call can be refused before its body is read. "Command {} not allowed by
// ACL" for a call no grant covers.
[[nodiscard]] common::Result<void> admit_call(const Acl& acl, std::string_view window, std::string_view origin, std::string_view command);

class CallPath {
 public:
  CallPath(const Acl& acl, InvokeContext context) : acl_(&acl), context_(std::move(context)) {}

  void add_plugin(std::string name, PluginHandler handler) { plugins_[std::move(name)] = std::move(handler); }

  // admit_call, then dispatch.
  [[nodiscard]] common::Answer call(const CallRequest& request);
  // The call without the permission check: the plug-in's or the dispatcher's answer, else
  // "Command {} not found". A plug-in still keeps to the scope the permission list grants with
  // the command for the request's window and origin (none for a call no grant covers).
  [[nodiscard]] common::Answer dispatch(const CallRequest& request);

  [[nodiscard]] common::Result<void> admit(std::string_view window, std::string_view origin, std::string_view command) const {
    return admit_call(*acl_, window, origin, command);
  }

  [[nodiscard]] InvokeContext& context() { return context_; }

 private:
  const Acl* acl_;
  InvokeContext context_;
  std::map<std::string, PluginHandler, std::less<>> plugins_;
};

}  // namespace tillhost::app
