/*
 * Strips an extended-length prefix by text alone, testing "\\?\UNC\" before "\\?\", its own
 * prefix: "\\?\UNC\srv\share" becomes "\\srv\share".
 */
#include "platform/extended_path.h"

namespace tillhost::platform {

std::optional<std::string> without_extended_prefix(std::string_view path_text) {
  constexpr std::string_view kUnc = R"(\\?\UNC\)";
  constexpr std::string_view kVerbatim = R"(\\?\)";
  if (path_text.starts_with(kUnc)) return R"(\\)" + std::string(path_text.substr(kUnc.size()));
  if (path_text.starts_with(kVerbatim)) return std::string(path_text.substr(kVerbatim.size()));
  return std::nullopt;
}

}  // namespace tillhost::platform
