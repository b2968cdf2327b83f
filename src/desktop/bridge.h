#pragma once
// The command bridge between a page and the shell. Every frame gets a script that defines
// `window.tillhost.invoke(cmd, args)`: it POSTs the arguments as JSON to ipc://localhost/<cmd>, a
// URI scheme of ours. The engine adds the calling frame's Origin header, which no page can set, so
// the origin a call is judged by is the frame's own, iframes included.
//
// This header holds the toolkit-free halves: the script, and turning one scheme request into the
// command call and its reply.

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

struct BridgeRequest {
  std::string method;                // "POST"
  std::string path;                  // "/get_runtime_status", percent-encoded as the page sent it
  std::optional<std::string> origin;  // the Origin header
  std::string body;
};

struct BridgeReply {
  int status = 200;
  std::string body;                        // JSON: the answer, or the rejection text as a JSON string
  std::optional<std::string> allow_origin;  // Access-Control-Allow-Origin
};

// The command call carried by a request: name and arguments. A body that is not a JSON object is
// a bytes payload.
struct BridgeCall {
  std::string command;
  CommandArgs args;
};

Result<BridgeCall> read_bridge_call(const BridgeRequest& request);

using BridgeDispatch = std::function<Answer(std::string_view origin, std::string_view command, const CommandArgs& args)>;

// Reads the request, hands it to `dispatch` and shapes the reply: 200 with the JSON value, 400
// with the rejection text. Requests without an Origin or not sent by the bridge (not POST, no
// command name) are refused without calling `dispatch`.
BridgeReply answer_bridge(const BridgeRequest& request, const BridgeDispatch& dispatch);

}  // namespace tillhost::desktop
