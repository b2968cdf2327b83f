/*
 * Chooses software rendering or the toolkit's defaults for the web views. The choice rests on
 * whether the DRM folder holds a renderD* entry and whether the user set the compositing variable.
 * For software it sets both variables, then logs the reason. process_rendering does this once
 * through a function-local static, so later calls return the same choice without reading the
 * folder or the environment again.
 */
#include "desktop/rendering.h"

#include <stdlib.h>

#include <string_view>
#include <system_error>

#include "common/log.h"

namespace tillhost::desktop {
namespace {

constexpr const char* kCompositingVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";
constexpr const char* kDmabufVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

bool has_render_node(const std::filesystem::path& dri_folder) {
  std::error_code ec;
  // The error_code overloads never throw: a missing or unreadable folder, or a failure partway
  // through the listing, ends the loop and counts as no render node.
  for (std::filesystem::directory_iterator it(dri_folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

RenderingChoice choose_rendering(const std::filesystem::path& dri_folder, bool compositing_set_by_user) {
  if (compositing_set_by_user) {
    return {Rendering::toolkit_defaults,
            std::string(kCompositingVariable) + " is set in the environment: web views keep the toolkit's rendering defaults"};
  }
  if (has_render_node(dri_folder)) {
    return {Rendering::toolkit_defaults,
            "GPU render node found in " + dri_folder.string() + ": web views keep the toolkit's rendering defaults"};
  }
  return {Rendering::software, "no GPU render node in " + dri_folder.string() +
                                   ": web views render in software (hardware acceleration never, compositing and "
                                   "DMA-BUF renderer off)"};
}

void apply_rendering_environment(Rendering rendering) {
  if (rendering != Rendering::software) return;
  // The last argument 0 keeps a value the user has set.
  ::setenv(kCompositingVariable, "1", 0);
  ::setenv(kDmabufVariable, "1", 0);
}

Rendering process_rendering() {
  static const Rendering rendering = [] {
    // The user check reads the environment before apply_rendering_environment can set the
    // variable, so this code's own value is never taken for the user's.
    RenderingChoice choice = choose_rendering(kDriFolder, ::getenv(kCompositingVariable) != nullptr);
    apply_rendering_environment(choice.rendering);
    common::log::get(common::log::kDesktop).info("{}", choice.reason);
    return choice.rendering;
  }();
  return rendering;
}

}  // namespace tillhost::desktop
