/*
 * Maps a request path to an embedded asset with its MIME type, and a window's configured url to
 * the address it opens. find_asset strips query and fragment, defaults to index.html and rejects
 * paths that could reach another folder. It then looks up frontend_dist joined with the path in
 * the embedded table, and mime_type_for picks the type from the path's ending.
 */
#include "desktop/assets.h"

#include <array>
#include <utility>

#include "common/embedded.h"

namespace tillhost::desktop {

std::string mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  }};
  // The first matching suffix wins, and the match is case-sensitive, so "/A.PNG" gets
  // application/octet-stream.
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<Asset> find_asset(std::string_view frontend_dist, std::string_view request_path) {
  std::string path(request_path);
  // "/app.js?v=2" becomes "/app.js" before both the lookup and the choice of type.
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.erase(q);
  if (path.empty() || path == "/") path = "/index.html";
  // With the leading slash ensured, "dist" and "app.js" join to the key "dist/app.js".
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  // Asset keys are plain relative names; anything that could name another folder is not one.
  if (path.find("/..") != std::string::npos || path.find("//") != std::string::npos || path.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  std::string key = std::string(frontend_dist) + path;
  auto bytes = common::embedded_asset(key);
  if (!bytes) return std::nullopt;
  return Asset{*bytes, mime_type_for(path)};
}

std::string window_start_url(std::string_view configured) {
  if (configured.find("://") != std::string_view::npos) return std::string(configured);
  std::string_view name = configured;
  while (name.starts_with('/')) name.remove_prefix(1);
  return "tillhost://localhost/" + std::string(name);
}

}  // namespace tillhost::desktop
