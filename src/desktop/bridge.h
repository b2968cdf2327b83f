#pragma once
// The command bridge between a page and the shell. Every frame gets a script that defines
// `window.tillhost.invoke(cmd, args)`: it POSTs the arguments as JSON to ipc://localhost/<cmd>, a
// URI scheme of ours. The engine adds the calling frame's Origin header, which no page can set, so
// the origin a call is judged by is the frame's own, iframes included.
//
// This header holds the toolkit-free halves: the script, and turning one scheme request into the
// command call and its reply. A call is judged by its origin and name before its body is read,
// and the body is read only up to a limit, so a refused page cannot make the shell hold or
// parse anything.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/answer.h"
#include "common/command_args.h"

namespace tillhost::desktop {

inline constexpr std::string_view kBridgeScheme = "ipc";
inline constexpr std::string_view kAssetScheme = "tillhost";

// The script injected at document start into every frame.
std::string bridge_script();

// The largest body a call may carry (common::kMaxCallBytes).
inline constexpr std::size_t kMaxBodyBytes = common::kMaxCallBytes;

// Reads a request's body, at most `limit` bytes of it: the bytes, or nothing when the body is
// longer (the reading stops there, so no more than the limit is ever held).
using BodyReader = std::function<std::optional<std::string>(std::size_t limit)>;

struct BridgeRequest {
  std::string method;                // "POST"
  std::string path;                  // "/get_runtime_status", percent-encoded as the page sent it
  std::optional<std::string> origin;  // the Origin header
  BodyReader read_body;              // called only for a call that was admitted
  // The Content-Type header. The bridge sends JSON as text ("text/plain;charset=UTF-8", what the
  // engine gives a text body) and raw bytes (an ArrayBuffer or a typed array) without one.
  std::optional<std::string> content_type{};
};

// Whether a body with this Content-Type is JSON text rather than raw bytes: its media type is
// text/plain or application/json.
[[nodiscard]] bool is_json_text_body(const std::optional<std::string>& content_type);

struct BridgeReply {
  int status = 200;
  std::string body;                        // JSON: the answer, or the rejection text as a JSON string
  std::optional<std::string> allow_origin;  // Access-Control-Allow-Origin
};

// The command a request names, from its path; the request must be a POST.
[[nodiscard]] common::Result<std::string> read_bridge_command(const BridgeRequest& request);

// Why a body's arguments are not taken, and the status the reply carries for it.
struct ArgsRefusal {
  std::string text;
  int status = 400;
};

// The arguments a body carries. Raw bytes are a bytes payload, whatever they hold. JSON text is
// the arguments as it stands, as tillhost-invoke takes them: a value that is not an object (null,
// an array, a string) holds no key. Text that is not JSON is refused with the parser's message
// (400); one that nests deeper than kMaxNesting is refused (400), and one that holds more than
// kMaxValues values is refused as a body above kMaxBodyBytes is, text and status (413), before
// more of it is built.
[[nodiscard]] std::expected<common::CommandArgs, ArgsRefusal> read_bridge_args(std::string_view body, bool json_text);

// Decides from the origin and the command's name alone whether a call is taken.
using BridgeAdmit = std::function<common::Result<void>(std::string_view origin, std::string_view command)>;
using BridgeDispatch = std::function<common::Answer(std::string_view origin, std::string_view command, const common::CommandArgs& args)>;

// Answers one request: 200 with the JSON value, or a rejection text. Requests without an Origin
// or not sent by the bridge (not POST, no command name) are refused (403), then `admit` is asked
// before the body is read, and its refusal is the answer (400); a body above kMaxBodyBytes or
// above kMaxValues values is refused (413) and one whose arguments do not read (400), all without
// calling `dispatch`. The Content-Type tells JSON text from raw bytes (is_json_text_body).
BridgeReply answer_bridge(const BridgeRequest& request, const BridgeAdmit& admit, const BridgeDispatch& dispatch);

}  // namespace tillhost::desktop
