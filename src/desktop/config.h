#pragma once
// The application's own configuration (config/app.json, compiled into the executable): who the
// application is, where its embedded pages live, and the windows it opens at start.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tillhost::desktop {

enum class Theme { system, light, dark };

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // an asset of the embedded pages ("index.html") or an absolute URL
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height;
  std::optional<int> max_width, max_height;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool skip_taskbar = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  Theme theme = Theme::system;
  bool javascript = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string publisher;
  std::string package_name;
  std::string frontend_dist;  // folder of the embedded pages, relative to the source tree
  std::vector<WindowConfig> windows;
  std::optional<std::string> csp;
  std::vector<std::string> icons;
  std::string window_icon;
};

// Reads a configuration in the format of config/app.json. The error names what is wrong.
[[nodiscard]] common::Result<AppConfig> parse_app_config(std::string_view text);

}  // namespace tillhost::desktop
