// The rendering the shell's web view gets on this machine: software where the machine has no
// GPU render node (as under Xvfb here), the toolkit's defaults where it has one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <cairo.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/desktop_harness.h"

namespace tillhost::test {
namespace {

// Read before any shell of this suite has started and set the variables itself.
const bool kCompositingSetBeforehand = ::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr;
const bool kDmabufSetBeforehand = ::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr;

bool machine_has_render_node() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

std::optional<std::string> env(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(Rendering, TheViewPaintsInSoftwareExactlyWhereNoRenderNodeExists) {
  if (kCompositingSetBeforehand) GTEST_SKIP() << "WEBKIT_DISABLE_COMPOSITING_MODE is set for this run: the user's choice holds";
  auto shell = TestShell::start();
  auto& window = shell->main();
  ASSERT_TRUE(wait_loaded(window, "tillhost://localhost/index.html"));
  auto* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(window.native_web_view()));
  auto policy = webkit_settings_get_hardware_acceleration_policy(settings);
  if (machine_has_render_node()) {
    EXPECT_NE(policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) << "a GPU keeps the toolkit's default";
    EXPECT_EQ(env("WEBKIT_DISABLE_COMPOSITING_MODE"), std::nullopt);
    if (!kDmabufSetBeforehand) {
      EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER"), std::nullopt);
    }
  } else {
    EXPECT_EQ(policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    EXPECT_EQ(env("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
    if (!kDmabufSetBeforehand) {
      EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    }
  }

  // Whichever way it draws, the page shows: far from the card and the gradient the window is
  // the page's background colour, #0f1419.
  auto file = screenshot_dir() / "rendering.png";
  auto shot = save_snapshot(window, file);
  ASSERT_TRUE(shot) << shot.error();
  cairo_surface_t* image = cairo_image_surface_create_from_png(file.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
  ASSERT_GT(width, 10);
  ASSERT_GT(height, 10);
  cairo_surface_flush(image);
  const unsigned char* row = cairo_image_surface_get_data(image) + static_cast<std::ptrdiff_t>(height - 5) * cairo_image_surface_get_stride(image);
  uint32_t pixel = reinterpret_cast<const uint32_t*>(row)[width - 5];
  int red = static_cast<int>((pixel >> 16) & 0xff), green = static_cast<int>((pixel >> 8) & 0xff), blue = static_cast<int>(pixel & 0xff);
  cairo_surface_destroy(image);
  EXPECT_NEAR(red, 0x0f, 2);
  EXPECT_NEAR(green, 0x14, 2);
  EXPECT_NEAR(blue, 0x19, 2);
}

}  // namespace
}  // namespace tillhost::test
