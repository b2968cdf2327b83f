/*
 * Checks the choice between software rendering and the toolkit's defaults, and the environment
 * that choice sets. choose_rendering is given a device folder laid out in a temporary directory
 * and a flag for the user's own compositing choice, and answers a rendering together with a reason
 * meant for the log. apply_rendering_environment then sets WebKit variables for that rendering,
 * which the tests read back through getenv.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop/rendering.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tillhost::desktop {
namespace {

// One layout of the device folder together with the rendering choose_rendering must pick for it.
struct Listing {
  const char* what;
  std::vector<std::string> entries;  // empty: the folder is left out
  // When false no directory is made at all and the entries are ignored, so the path handed over
  // does not exist.
  bool folder_exists;
  Rendering expected;
};

// Only a name that starts with renderD counts as a render node: "xrenderD128" contains the prefix
// but is still software, while renderD129 alone is enough.
TEST(RenderingRule, SoftwareExactlyWhereTheDeviceFolderHoldsNoRenderNode) {
  const Listing cases[] = {
      {"no device folder (no DRM driver at all)", {}, false, Rendering::software},
      {"an empty device folder", {}, true, Rendering::software},
      {"a display card without a render node", {"card0", "by-path"}, true, Rendering::software},
      {"a name that only contains the prefix", {"xrenderD128"}, true, Rendering::software},
      {"a card and its render node", {"card0", "renderD128"}, true, Rendering::toolkit_defaults},
      {"a second GPU's render node only", {"renderD129"}, true, Rendering::toolkit_defaults},
  };
  for (const auto& c : cases) {
    // Each case gets its own temporary root, so no file from one layout is seen by the next.
    test::TempDir root;
    auto dri = root / "dri";
    if (c.folder_exists) {
      std::filesystem::create_directories(dri);
      // The entries are ordinary one-byte files, so the rule is expected to go by entry names
      // alone.
      for (const auto& name : c.entries) std::ofstream(dri / name).put('\0');
    }
    auto choice = choose_rendering(dri, false);
    EXPECT_EQ(choice.rendering, c.expected) << c.what;
    // The reason must contain the folder path in every case, whichever rendering is chosen.
    EXPECT_NE(choice.reason.find(dri.string()), std::string::npos) << c.what << ": the log line names the folder";
  }
}

TEST(RenderingRule, TheUsersOwnCompositingChoiceWins) {
  test::TempDir root;  // no render node in it
  // The folder holds no render node, which alone would mean software, so passing true shows that
  // the flag outranks the folder.
  auto choice = choose_rendering(root.path(), true);
  EXPECT_EQ(choice.rendering, Rendering::toolkit_defaults);
  EXPECT_NE(choice.reason.find("WEBKIT_DISABLE_COMPOSITING_MODE"), std::string::npos) << choice.reason;
}

// Reads a variable back as nothing when unset, so the expectations can tell an unset variable from
// one set to a value.
std::optional<std::string> env(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(RenderingRule, SoftwareTurnsCompositingAndDmabufOffButKeepsWhatTheUserSet) {
  {
    // Both variables start unset, so whatever is read afterwards was set by
    // apply_rendering_environment.
    test::ScopedEnv compositing("WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt);
    test::ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
    apply_rendering_environment(Rendering::software);
    EXPECT_EQ(env("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
    EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  }
  {
    test::ScopedEnv compositing("WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt);
    // The dmabuf variable starts as "0"; software rendering must not overwrite a value the user
    // set, even one that leaves the renderer on.
    test::ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", "0");
    apply_rendering_environment(Rendering::software);
    EXPECT_EQ(env("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
    EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER"), "0") << "the user's value stays";
  }
  {
    test::ScopedEnv compositing("WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt);
    test::ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
    // toolkit_defaults sets neither variable.
    apply_rendering_environment(Rendering::toolkit_defaults);
    EXPECT_EQ(env("WEBKIT_DISABLE_COMPOSITING_MODE"), std::nullopt);
    EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER"), std::nullopt);
  }
}

}  // namespace
}  // namespace tillhost::desktop
