#pragma once
// Files of config/ and resources/ compiled into the executable (see cmake/Embed.cmake).

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tillhost::common {

struct EmbeddedAsset {
  const char* path;  // relative to the source tree, for example "resources/shell/index.html"
  const unsigned char* data;
  std::size_t size;
};

std::span<const EmbeddedAsset> embedded_assets();

// The bytes of one embedded file, or nothing when no file of that path was embedded.
std::optional<std::span<const unsigned char>> embedded_asset(std::string_view path);

// The same bytes as text.
std::optional<std::string_view> embedded_text(std::string_view path);

}  // namespace tillhost::common
