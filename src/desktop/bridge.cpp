#include "desktop/bridge.h"

#include <glib.h>

#include <memory>

#include "common/json.h"

namespace tillhost::desktop {

std::string bridge_script() {
  // Frozen and non-writable so that a page script cannot swap the function other scripts of the
  // same page rely on; the origin check does not depend on it.
  return R"js((function () {
  if (window.tillhost && typeof window.tillhost.invoke === "function") return;
  function invoke(cmd, args) {
    var body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args;
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
    }
    return fetch("ipc://localhost/" + encodeURIComponent(String(cmd)), {
      method: "POST",
      body: body,
      cache: "no-store"
    }).then(function (response) {
      return response.text().then(function (text) {
        var value;
        try { value = JSON.parse(text); } catch (e) { value = text; }
        if (response.ok) return value;
        throw value;
      });
    });
  }
  Object.defineProperty(window, "tillhost", {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)js";
}

namespace {

std::string percent_decode(std::string_view text) {
  std::string copy(text);
  std::unique_ptr<char, decltype(&g_free)> decoded(g_uri_unescape_string(copy.c_str(), nullptr), &g_free);
  return decoded ? std::string(decoded.get()) : std::string();
}

BridgeReply refusal(std::string text, std::optional<std::string> allow_origin, int status = 400) {
  return BridgeReply{status, json_text::dump(Json(std::move(text))), std::move(allow_origin)};
}

}  // namespace

Result<BridgeCall> read_bridge_call(const BridgeRequest& request) {
  if (request.method != "POST") return fail("ipc: commands are called with POST");
  std::string_view path = request.path;
  if (!path.starts_with('/') || path.size() < 2) return fail("ipc: the request names no command");
  path.remove_prefix(1);
  std::string command = percent_decode(path);
  // g_uri_unescape_string refuses encoded NUL bytes and broken escapes.
  if (command.empty()) return fail("ipc: the command name is not a valid percent-encoded text");
  BridgeCall call{std::move(command), CommandArgs::bytes()};
  auto parsed = json_text::parse(request.body);
  if (parsed && parsed->is_object()) call.args = CommandArgs::object(std::move(*parsed));
  return call;
}

BridgeReply answer_bridge(const BridgeRequest& request, const BridgeDispatch& dispatch) {
  if (!request.origin || request.origin->empty()) {
    return refusal("ipc: the call carries no Origin header", std::nullopt, 403);
  }
  auto call = read_bridge_call(request);
  if (!call) return refusal(std::move(call.error()), request.origin, 403);
  Answer answer = dispatch(*request.origin, call->command, call->args);
  if (answer) return BridgeReply{200, json_text::dump(*answer), request.origin};
  return refusal(std::move(answer.error()), request.origin);
}

}  // namespace tillhost::desktop
