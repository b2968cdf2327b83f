/*
 * Implements the toolkit-independent half of the page-to-shell command bridge: the injected invoke
 * script, and answer_bridge, which turns one request into a reply. answer_bridge checks in a fixed
 * order: the Origin, then the method and command name, then the caller's admit callback. Only
 * after that does it read the body through the request's reader, capped at kMaxBodyBytes.
 * is_json_text_body chooses whether read_bridge_args parses the body as JSON or takes it as bytes,
 * and only arguments that read reach dispatch; each refusal is a JSON string with its status.
 */
#include "desktop/bridge.h"

#include <glib.h>

#include "common/json.h"
#include "desktop/internal/gobject.h"

namespace tillhost::desktop {

std::string bridge_script() {
  // Frozen and non-writable so that a page script cannot swap the function other scripts of the
  // same page rely on; the origin check does not depend on it.
  return R"js((function () {
  if (window.tillhost && typeof window.tillhost.invoke === "function") return;
  function invoke(cmd, args) {
    var body;
    var headers = {};
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args;
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      // A value JSON cannot write (a function) goes as null, as it would inside an array.
      if (body === undefined) body = "null";
      headers["Content-Type"] = "text/plain;charset=UTF-8";
    }
    return fetch("ipc://localhost/" + encodeURIComponent(String(cmd)), {
      method: "POST",
      headers: headers,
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
  // A null result becomes the empty text, which read_bridge_command then takes for an invalid
  // name.
  internal::GText decoded(g_uri_unescape_string(copy.c_str(), nullptr));
  return decoded ? std::string(decoded.get()) : std::string();
}

// The text is dumped as a JSON string, so the page's JSON.parse yields the message itself; a
// status outside 2xx makes invoke throw it.
BridgeReply refusal(std::string text, std::optional<std::string> allow_origin, int status = 400) {
  return BridgeReply{status, common::json_text::dump(common::Json(std::move(text))), std::move(allow_origin)};
}

}  // namespace

common::Result<std::string> read_bridge_command(const BridgeRequest& request) {
  if (request.method != "POST") return common::fail("ipc: commands are called with POST");
  std::string_view path = request.path;
  // "/" alone names no command, and a path without the leading slash is refused as well.
  if (!path.starts_with('/') || path.size() < 2) return common::fail("ipc: the request names no command");
  path.remove_prefix(1);
  std::string command = percent_decode(path);
  // g_uri_unescape_string refuses encoded NUL bytes and broken escapes.
  if (command.empty()) return common::fail("ipc: the command name is not a valid percent-encoded text");
  return command;
}

bool is_json_text_body(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  std::string_view media = *content_type;
  // Parameters after ';' are dropped and the comparison ignores case, so "Text/Plain ;
  // charset=UTF-8" counts as JSON text.
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  auto same = [media](std::string_view type) {
    // Comparing the sizes first keeps a longer type such as "text/plainx" from matching by its
    // prefix.
    return media.size() == type.size() && g_ascii_strncasecmp(media.data(), type.data(), type.size()) == 0;
  };
  return same("text/plain") || same("application/json");
}

std::expected<common::CommandArgs, ArgsRefusal> read_bridge_args(std::string_view body, bool json_text) {
  // Without a JSON media type the body is not parsed at all.
  if (!json_text) return common::CommandArgs::bytes();
  auto parsed = common::json_text::parse_nested(body);
  if (parsed) return common::CommandArgs::object(std::move(*parsed));
  // Depth is checked before the value count, so a text that breaks both limits gets the nesting
  // refusal with 400.
  if (parsed.error().too_deep) return std::unexpected(ArgsRefusal{common::args::nested_too_deep(), 400});
  if (parsed.error().too_many_values) return std::unexpected(ArgsRefusal{common::args::call_too_large(), 413});
  return std::unexpected(ArgsRefusal{parsed.error().message, 400});
}

BridgeReply answer_bridge(const BridgeRequest& request, const BridgeAdmit& admit, const BridgeDispatch& dispatch) {
  // An empty Origin counts as none; no other check runs and no Access-Control-Allow-Origin is
  // sent.
  if (!request.origin || request.origin->empty()) {
    return refusal("ipc: the call carries no Origin header", std::nullopt, 403);
  }
  const std::string& origin = *request.origin;
  auto command = read_bridge_command(request);
  // From here on each reply echoes the caller's origin as Access-Control-Allow-Origin, so the page
  // can read even a refusal.
  if (!command) return refusal(std::move(command.error()), origin, 403);
  if (auto admitted = admit(origin, *command); !admitted) return refusal(std::move(admitted.error()), origin);

  // A request without a reader counts as an empty body; a reader returns nothing only for a body
  // above the limit.
  auto body = request.read_body ? request.read_body(kMaxBodyBytes) : std::optional<std::string>(std::string());
  if (!body) return refusal(common::args::call_too_large(), origin, 413);
  auto args = read_bridge_args(*body, is_json_text_body(request.content_type));
  body.reset();  // the arguments hold what is needed now
  if (!args) return refusal(std::move(args.error().text), origin, args.error().status);

  common::Answer answer = dispatch(origin, *command, *args);
  // A successful answer is written as JSON with status 200; a failed one becomes a 400 refusal
  // carrying its error text.
  if (answer) return BridgeReply{200, common::json_text::dump(*answer), origin};
  return refusal(std::move(answer.error()), origin);
}

}  // namespace tillhost::desktop
