#include "desktop/download_names.h"

#include <utility>

#include <fmt/format.h>

#include "common/text.h"

namespace tillhost::desktop {
namespace {

// Where the extension starts ("." included), or the end when there is none. A dot at the start
// begins no extension.
std::size_t extension_start(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name.size() : dot;
}

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::optional<std::string> plain_download_name(std::string_view suggested) {
  if (const auto separator = suggested.find_last_of("/\\"); separator != std::string_view::npos) {
    suggested.remove_prefix(separator + 1);
  }
  // Trimmed first, so that a tab or line end at either end goes rather than turning into "_".
  std::string name = common::text::trim(common::text::lossy_utf8(suggested));
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '_';
  }
  // White space and dots off the front until neither is left there: ". .profile" is hidden too.
  for (;;) {
    std::string trimmed = common::text::trim(name);
    const auto first_kept = trimmed.find_first_not_of('.');
    if (first_kept == std::string::npos) return std::nullopt;
    trimmed.erase(0, first_kept);
    if (trimmed == name) break;
    name = std::move(trimmed);
  }
  if (name.size() > kMaxDownloadNameBytes) {
    const std::string_view whole(name);
    std::string_view extension = whole.substr(extension_start(whole));
    // An extension that would leave no room for the stem is no extension worth keeping.
    if (extension.size() > kMaxDownloadNameBytes / 4) extension = {};
    const std::string_view stem = whole.substr(0, whole.size() - extension.size());
    name = std::string(utf8_prefix(stem, kMaxDownloadNameBytes - extension.size())).append(extension);
  }
  return name;
}

std::string numbered_download_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  const std::size_t cut = extension_start(name);
  return fmt::format("{} ({}){}", name.substr(0, cut), n, name.substr(cut));
}

}  // namespace tillhost::desktop
