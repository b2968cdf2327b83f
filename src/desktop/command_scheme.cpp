// ipc://localhost/<command>: the page calls of the command bridge. The scheme request becomes a
// BridgeRequest (method, path, Origin header, a reader for the body) and the bridge's reply its
// answer; a call from a view that is no window of this application is refused.

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/answer.h"
#include "common/command_args.h"
#include "common/result.h"
#include "desktop/bridge.h"
#include "desktop/internal/host_core.h"
#include "desktop/internal/scheme_response.h"

namespace tillhost::desktop::internal {
namespace {

// The request's body in chunks, stopping as soon as it is longer than `limit`: nothing then.
std::optional<std::string> read_body(WebKitURISchemeRequest* request, std::size_t limit) {
  std::string body;
  auto stream = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return body;
  char chunk[65536];
  for (;;) {
    // One byte beyond the limit is enough to know the body is too long.
    const std::size_t room = limit + 1 - body.size();
    const std::size_t wanted = room < sizeof chunk ? room : sizeof chunk;
    gssize n = g_input_stream_read(stream.get(), chunk, wanted, nullptr, nullptr);
    if (n <= 0) break;
    body.append(chunk, static_cast<std::size_t>(n));
    if (body.size() > limit) return std::nullopt;
  }
  return body;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 413: return "Payload Too Large";
    default: return "Bad Request";
  }
}

BridgeReply answer_call(App& app, WebKitURISchemeRequest* request, BridgeRequest call) {
  Window* window = window_of_view(app, webkit_uri_scheme_request_get_web_view(request));
  if (window == nullptr) {
    return BridgeReply{403, "\"ipc: the call comes from no window of this application\"", call.origin};
  }
  AppCore& core = AppCore::of(app);
  auto admit = [&](std::string_view origin, std::string_view command) -> common::Result<void> {
    if (!core.call_admission) return {};
    return core.call_admission(app, CallHead{window->label(), origin, command});
  };
  auto dispatch = [&](std::string_view origin, std::string_view command, const common::CommandArgs& args) -> common::Answer {
    if (!core.command_handler) return common::fail(fmt::format("Command {} not allowed by ACL", command));
    return core.command_handler(app, Invocation{window->label(), origin, command, args});
  };
  return answer_bridge(call, admit, dispatch);
}

void on_command(WebKitURISchemeRequest* request, gpointer data) {
  App& app = *static_cast<App*>(data);
  BridgeRequest call;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  call.method = method != nullptr ? method : "";
  const char* path = webkit_uri_scheme_request_get_path(request);
  call.path = path != nullptr ? path : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* origin = soup_message_headers_get_one(headers, "Origin")) call.origin = origin;
    if (const char* type = soup_message_headers_get_one(headers, "Content-Type")) call.content_type = type;
  }
  call.read_body = [request](std::size_t limit) { return read_body(request, limit); };
  BridgeReply reply = answer_call(app, request, std::move(call));
  finish_with(request, reply.status, reason_phrase(reply.status), reply.body, "application/json", reply.allow_origin);
}

}  // namespace

void register_command_scheme(App& app, WebKitWebContext* web) {
  const std::string scheme(kBridgeScheme);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_command, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tillhost::desktop::internal
