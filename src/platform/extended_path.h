#pragma once
// Extended-length path prefixes of the other platform: "\\?\C:\..." and "\\?\UNC\server\...".
// Pure text functions; they never match a path of this system.

#include <optional>
#include <string>
#include <string_view>

namespace tillhost::platform {

// The text without its extended-length prefix ("\\?\UNC\" becomes "\\", "\\?\" is dropped), or
// nothing when it has none.
std::optional<std::string> without_extended_prefix(std::string_view path_text);

}  // namespace tillhost::platform
