#include "app/invoke_line.h"

#include "common/json.h"

namespace tillhost::app {

bool is_blank_line(std::string_view line) { return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos; }

std::string invoke_line(CallPath& path, std::string_view line, std::string_view default_origin,
                        std::string_view window) {
  auto error_line = [](const std::string& text) { return common::json_text::dump(common::OrderedJson{{"err", text}}); };
  // The line wraps the arguments in one more object than the window's bridge sends, and that
  // object holds a few values of its own beside them: itself, "cmd", "origin" and "direct". The
  // parse allows for those; the arguments are then held to the window's limit exactly.
  auto parsed = common::json_text::parse_nested(line, common::kMaxNesting + 1, common::kMaxValues + 4);
  if (!parsed) {
    if (parsed.error().too_deep) return error_line(common::args::nested_too_deep());
    if (parsed.error().too_many_values) return error_line(common::args::call_too_large());
    return error_line(parsed.error().message);
  }
  common::Json& call = *parsed;
  if (!call.is_object()) return error_line("a call is a JSON object, for example {\"cmd\": \"get_runtime_status\"}");
  auto args_it = call.find("args");
  if (args_it != call.end() && common::json_text::count_values(*args_it) > common::kMaxValues) {
    return error_line(common::args::call_too_large());
  }
  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) return error_line("a call needs \"cmd\", the command's name as a string");
  const std::string& command = cmd->get_ref<const std::string&>();

  // Moved, not copied: the arguments are the page's to shape, and copying walks them.
  auto args = common::CommandArgs::object(args_it != call.end() ? std::move(*args_it) : common::Json::object());
  // An origin the line names but not as a string is no origin: taken for the default, it would run
  // the call as a page that never asked for it.
  auto origin_it = call.find("origin");
  if (origin_it != call.end() && !origin_it->is_string()) {
    return error_line("\"origin\" is the calling page's origin as a string, for example \"http://127.0.0.1:18080\"");
  }
  std::string origin(default_origin);
  if (origin_it != call.end()) origin = origin_it->get<std::string>();
  auto direct_it = call.find("direct");
  const bool direct = direct_it != call.end() && *direct_it == true;

  const CallRequest request{window, origin, command, args};
  common::Answer result = direct ? path.dispatch(request) : path.call(request);
  if (!result) return error_line(result.error());
  return common::json_text::dump(common::OrderedJson{{"ok", std::move(*result)}});
}

}  // namespace tillhost::app
