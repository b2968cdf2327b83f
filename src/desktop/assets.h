#pragma once
// The embedded pages, served to the windows from tillhost://localhost/<asset>.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tillhost::desktop {

struct Asset {
  std::span<const unsigned char> bytes;  // lives as long as the program
  std::string mime_type;
};

// The asset under a request path ("/index.html"; "/" means "/index.html") in the folder of the
// embedded pages. Paths that climb out of that folder find nothing.
std::optional<Asset> find_asset(std::string_view frontend_dist, std::string_view request_path);

// The URL a window opens for its configured `url`: an asset name becomes tillhost://localhost/...
std::string window_start_url(std::string_view configured);

std::string mime_type_for(std::string_view path);

}  // namespace tillhost::desktop
