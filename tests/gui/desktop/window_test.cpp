// The window "main" as the shell opens it, and the events its hook sees.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/process.h"
#include "support/desktop_harness.h"

namespace tillhost::test {
namespace {

// Two views of the same size are checked: 1280 by 840 from the toolkit's window and the page's own
// innerWidth and innerHeight from script, so the view fills the window. The two titles are checked
// apart and differ: "Tavik POS" on the native window, "Tillhost" as the page's document title.
TEST(MainWindow, OpensAt1280By840WithTitleAndIcon) {
  auto shell = TestShell::start();
  auto& window = shell->main();
  ASSERT_TRUE(wait_loaded(window, "tillhost://localhost/index.html"));
  EXPECT_EQ(window.label(), "main");
  EXPECT_EQ(window_title(window), "Tavik POS");
  EXPECT_EQ(window_size(window), std::make_pair(1280, 840));
  EXPECT_EQ(window_icon_size(window), std::make_pair(32, 32));
  // The script's array comes back as one JSON value. On failure the result holds an error text,
  // which the assertion prints.
  auto inner = run_js(window, "return [window.innerWidth, window.innerHeight, document.title];");
  ASSERT_TRUE(inner) << inner.error();
  EXPECT_EQ((*inner)[0], 1280);
  EXPECT_EQ((*inner)[1], 840);
  EXPECT_EQ((*inner)[2], "Tillhost");
}

TEST(MainWindow, DoesNotShrinkBelow1024By700) {
  auto shell = TestShell::start();
  auto& window = shell->main();
  ASSERT_TRUE(wait_loaded(window));
  request_size(window, 800, 500);
  // This wait's result goes unchecked. It only gives the toolkit time to act on the request for
  // 800 by 500; the next check tells whether the window stopped at 1024 by 700 instead.
  pump_until([&] { return window_size(window) != std::make_pair(1280, 840); }, 3s);
  EXPECT_EQ(window_size(window), std::make_pair(1024, 700));
  // Asking for more than the opening size shows the limit is a floor only: 1500 by 1000 is granted
  // as asked.
  request_size(window, 1500, 1000);
  EXPECT_TRUE(pump_until([&] { return window_size(window) == std::make_pair(1500, 1000); }, 3s)) << "and grows freely";
}

TEST(MainWindow, CloseRequestReachesTheHookThenTheWindowCloses) {
  auto shell = TestShell::start();
  auto& window = shell->main();
  ASSERT_TRUE(wait_loaded(window));
  request_size(window, 1100, 760);
  // A resize is recorded by the hook too. Waiting for it proves the hook sees events other than a
  // close before the window is checked as still open.
  EXPECT_TRUE(pump_until([&] {
    auto e = shell->window_events();
    return std::find(e.begin(), e.end(), desktop::WindowEventKind::resized) != e.end();
  }, 3s));
  EXPECT_TRUE(window.is_open()) << "other events never close the window";

  window.close();
  EXPECT_TRUE(pump_until([&] { return !window.is_open(); }, 5s));
  auto events = shell->window_events();
  // The events are compared by their position in the recorded list, so only the first
  // close_requested and the first destroyed count.
  auto close = std::find(events.begin(), events.end(), desktop::WindowEventKind::close_requested);
  auto destroyed = std::find(events.begin(), events.end(), desktop::WindowEventKind::destroyed);
  ASSERT_NE(close, events.end());
  ASSERT_NE(destroyed, events.end());
  EXPECT_LT(close, destroyed) << "the hook sees the request before the window goes";
  EXPECT_EQ(shell->app().open_windows(), 0u);
  shell->app().run();  // returns at once: no window is left
}

TEST(ShellProcess, WithoutDisplayFailsWithTheHostsError) {
  platform::Command shell(TILLHOST_SHELL_EXE);
  // Both display variables are removed and the backend is pinned to X11, so GTK finds no display
  // to open by either way.
  shell.env_remove("DISPLAY").env_remove("WAYLAND_DISPLAY").env("GDK_BACKEND", "x11");
  auto out = shell.output();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.code, 101);
  EXPECT_NE(out->stderr_text.find("error while running Tillhost: failed to initialise GTK"), std::string::npos) << out->stderr_text;
}

}  // namespace
}  // namespace tillhost::test
