#pragma once
// One line of tillhost-invoke's protocol: a JSON call in, a JSON answer out.

#include <string>
#include <string_view>

#include "app/call_path.h"

namespace tillhost::app {

// Whether a line holds white space alone: blanks, tabs, carriage returns, form feeds and line
// tabulations (JSON's own white space and the two that C counts besides). Such a line is no call
// and gets no answer; every other line, however malformed, gets one.
[[nodiscard]] bool is_blank_line(std::string_view line);

// `line` is {"cmd": NAME, "args": OBJECT, "origin": URL, "direct": BOOL}; the answer is
// {"ok": VALUE} or {"err": TEXT}, compact, without a line end. "direct": true skips the
// permission check and nothing else: the call goes on as an admitted one would. An "origin" that
// is there must be a string, as "cmd" must: any other value is refused and the call not made.
[[nodiscard]] std::string invoke_line(CallPath& path, std::string_view line, std::string_view default_origin,
                                      std::string_view window);

}  // namespace tillhost::app
