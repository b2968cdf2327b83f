/*
 * Checks the app configuration three ways: the embedded file as Context::generate loads it, the
 * defaults parse_app_config fills in for settings left out, and the message it gives for each kind
 * of mistake. Messages are compared only by prefix, so any parser detail after it may vary.
 */
#include <gtest/gtest.h>

#include "desktop/config.h"
#include "desktop/host.h"

namespace tillhost::desktop {
namespace {

// Pins every identity value and window setting the embedded file produces. A change to the file or
// to the defaults shows up here. No maximum window size and no content security policy are set.
TEST(AppConfig, EmbeddedConfigurationHoldsTheShellsIdentityAndWindow) {
  auto context = Context::generate();
  ASSERT_TRUE(context) << context.error();
  const AppConfig& c = context->config;
  EXPECT_EQ(c.product_name, "Tavik POS");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier, "com.brennock.pos");
  EXPECT_EQ(c.publisher, "Marlowind Labs");
  EXPECT_EQ(c.package_name, "tillhost");
  EXPECT_EQ(c.frontend_dist, "resources/shell");
  EXPECT_FALSE(c.csp.has_value());
  EXPECT_EQ(c.window_icon, "resources/icons/32x32.png");
  EXPECT_EQ(c.icons.size(), 6u);
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tavik POS");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 840);
  EXPECT_EQ(w.min_width, 1024);
  EXPECT_EQ(w.min_height, 700);
  EXPECT_FALSE(w.max_width || w.max_height);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.visible && w.focus && w.decorations && w.shadow && w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.maximized || w.fullscreen || w.skip_taskbar || w.transparent || w.always_on_top || w.always_on_bottom ||
               w.visible_on_all_workspaces || w.content_protected);
  EXPECT_EQ(w.theme, Theme::system);
  EXPECT_TRUE(w.javascript);
}

// frontendDist "./pages/" loses its leading "./" and its trailing slash. A window given only a
// label gets index.html as its url, is resizable and has no minimum width.
TEST(AppConfig, DefaultsApplyToLeftOutSettings) {
  auto c = parse_app_config(R"({"productName":"P","version":"1","identifier":"x.y",
                                "build":{"frontendDist":"./pages/"},"app":{"windows":[{"label":"w"}]}})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->frontend_dist, "pages");
  EXPECT_EQ(c->windows[0].url, "index.html");
  EXPECT_TRUE(c->windows[0].resizable);
  EXPECT_FALSE(c->windows[0].min_width.has_value());
}

// Each message names the setting by its JSON path, such as app.windows[0].width. For the
// unparsable "[", only the "app.json: " prefix is fixed, and the parser's text follows it.
// Duplicate labels and a minimum above the maximum are also refused.
TEST(AppConfig, MistakesAreNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"[", "app.json: "},
      {"[]", "app.json: expected an object"},
      {R"({"version":"1","identifier":"x"})", "app.json: productName is missing"},
      {R"({"productName":5,"version":"1","identifier":"x"})", "app.json: productName must be a string"},
      {R"({"productName":"P","version":"1","identifier":"x","app":{"windows":[{"title":"t"}]}})",
       "app.json: app.windows[0].label is missing"},
      {R"({"productName":"P","version":"1","identifier":"x","app":{"windows":[{"label":"a","width":-3}]}})",
       "app.json: app.windows[0].width must be a positive whole number of pixels"},
      {R"({"productName":"P","version":"1","identifier":"x","app":{"windows":[{"label":"a","resizable":"yes"}]}})",
       "app.json: app.windows[0].resizable must be true or false"},
      {R"({"productName":"P","version":"1","identifier":"x","app":{"windows":[{"label":"a","theme":"blue"}]}})",
       "app.json: app.windows[0].theme must be \"light\", \"dark\" or null"},
      {R"({"productName":"P","version":"1","identifier":"x","app":{"windows":[{"label":"a"},{"label":"a"}]}})",
       "app.json: two windows are labelled \"a\""},
      {R"({"productName":"P","version":"1","identifier":"x","app":{"windows":[{"label":"a","minWidth":900,"maxWidth":800}]}})",
       "app.json: app.windows[0]: minWidth is above maxWidth"},
      {R"({"productName":"P","version":"1","identifier":"x","app":{"security":{"csp":7}}})",
       "app.json: app.security.csp must be a string or null"},
  };
  // On failure, the input and the full error are printed next to each other.
  for (const auto& [text, message] : cases) {
    auto c = parse_app_config(text);
    ASSERT_FALSE(c) << text;
    EXPECT_TRUE(c.error().starts_with(message)) << text << " -> " << c.error();
  }
}

}  // namespace
}  // namespace tillhost::desktop
