#pragma once
// One line of tillhost-invoke's protocol: a JSON call in, a JSON answer out.

#include <string>
#include <string_view>

#include "app/call_path.h"

namespace tillhost::app {

// `line` is {"cmd": NAME, "args": OBJECT, "origin": URL, "direct": BOOL}; the answer is
// {"ok": VALUE} or {"err": TEXT}, compact, without a line end.
[[nodiscard]] std::string invoke_line(CallPath& path, std::string_view line, std::string_view default_origin,
                                      std::string_view window);

}  // namespace tillhost::app
