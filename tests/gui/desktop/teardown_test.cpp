// What the host holds of the toolkit goes when the window or the application goes: the window,
// its view and the web context they share are finalized, none is kept alive by the host.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "support/desktop_harness.h"

namespace tillhost::test {
namespace {

// Counts the finalization of the objects it watches. Data set on an object is let go when the
// object is finalized; a weak reference would already fire when a widget is destroyed, while a
// holder may still keep it.
struct Finalized {
  int count = 0;
  void watch(gpointer object) {
    g_object_set_data_full(G_OBJECT(object), "tillhost-test-finalized", this,
                           [](gpointer data) { ++static_cast<Finalized*>(data)->count; });
  }
};

TEST(Teardown, ClosedWindowLetsItsWindowAndViewGo) {
  auto shell = TestShell::start();
  auto& window = shell->main();
  ASSERT_TRUE(wait_loaded(window));
  Finalized finalized;
  finalized.watch(window.native_window());
  finalized.watch(window.native_web_view());
  window.close();
  EXPECT_TRUE(pump_until([&] { return finalized.count == 2; }, 5s)) << finalized.count << " of 2 finalized";
  EXPECT_FALSE(window.is_open());
  EXPECT_EQ(window.native_window(), nullptr);
  EXPECT_EQ(window.native_web_view(), nullptr);
}

TEST(Teardown, EndingTheApplicationLetsWindowViewAndContextGo) {
  auto shell = TestShell::start();
  auto& window = shell->main();
  ASSERT_TRUE(wait_loaded(window));
  Finalized finalized;
  auto* view = WEBKIT_WEB_VIEW(window.native_web_view());
  finalized.watch(window.native_window());
  finalized.watch(view);
  finalized.watch(webkit_web_view_get_context(view));
  shell.reset();
  EXPECT_TRUE(pump_until([&] { return finalized.count == 3; }, 5s)) << finalized.count << " of 3 finalized";
}

}  // namespace
}  // namespace tillhost::test
