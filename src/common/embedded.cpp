/*
 * Finds an embedded file by exact path over embedded_assets(), first match winning, and answers
 * its bytes or the same bytes viewed as text without copying.
 */
#include "common/embedded.h"

namespace tillhost::common {

std::optional<std::span<const unsigned char>> embedded_asset(std::string_view path) {
  for (const auto& asset : embedded_assets()) {
    if (path == asset.path) return std::span<const unsigned char>(asset.data, asset.size);
  }
  return std::nullopt;
}

std::optional<std::string_view> embedded_text(std::string_view path) {
  auto bytes = embedded_asset(path);
  if (!bytes) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace tillhost::common
