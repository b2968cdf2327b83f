#pragma once
// How the web views draw. Without a GPU render node (/dev/dri/renderD*), as under Xvfb and on
// terminals without a GPU driver, GL is a software rasteriser: the engine's GPU compositing then
// costs start-up time and memory and buys nothing, so the views paint in software. Where a render
// node exists the toolkit's defaults stay. A user who sets WEBKIT_DISABLE_COMPOSITING_MODE has
// chosen for themselves, and the rule stands aside.

#include <filesystem>
#include <string>

namespace tillhost::desktop {

enum class Rendering { toolkit_defaults, software };

struct RenderingChoice {
  Rendering rendering;
  std::string reason;  // for the log line
};

inline constexpr const char* kDriFolder = "/dev/dri";

// The decision, from the entries of the DRM device folder (a missing folder has none) and
// whether the user set the toolkit's compositing variable.
RenderingChoice choose_rendering(const std::filesystem::path& dri_folder, bool compositing_set_by_user);

// Sets the toolkit variables the choice needs, each only where the user has not set it.
void apply_rendering_environment(Rendering rendering);

// The choice for this process: decided from this machine, applied and logged on the first call,
// which must come before the toolkit starts (gtk_init, the first web context) and before other
// threads read the environment.
Rendering process_rendering();

}  // namespace tillhost::desktop
