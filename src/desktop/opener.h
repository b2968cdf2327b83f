#pragma once
// The link opener: hands web links and mail/phone addresses to the desktop's default handler
// instead of opening them in the window, and reveals files in the file manager.
//
// Its script follows the click rule: a primary-button click without Meta or Alt on a link whose
// target is "_blank", or made with Ctrl or Shift, and whose scheme is http, https, mailto or tel,
// is taken from the page and sent to "plugin:opener|open_url".

#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"
#include "desktop/plugin.h"

namespace tillhost::desktop {

inline constexpr std::string_view kOpenerName = "opener";

using UrlLauncher = std::function<common::Result<void>(const std::string& url)>;
using ItemRevealer = std::function<common::Result<void>(const std::filesystem::path& item)>;

// Where the opener sends its work. Tests put recorders here; the shell uses system_opener().
struct OpenerBackend {
  UrlLauncher open_url;
  ItemRevealer reveal_item;
};

// The desktop's default handler for the URL's scheme, through GIO; no shell is involved.
[[nodiscard]] common::Result<void> launch_with_default_handler(const std::string& url);

// Shows the item selected in the file manager (org.freedesktop.FileManager1 on the session bus),
// or, without one, opens its folder with the default handler.
[[nodiscard]] common::Result<void> reveal_in_file_manager(const std::filesystem::path& item);

OpenerBackend system_opener();

std::string opener_click_script();

Plugin opener_plugin(OpenerBackend backend);

}  // namespace tillhost::desktop
