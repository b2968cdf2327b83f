// The window's toolkit signals as WindowEvents for the application's hook. A window whose
// toolkit objects are destroyed lets them go here, and the last one to go ends the event loop.

#include "common/log.h"
#include "desktop/internal/host_core.h"

namespace tillhost::desktop::internal {
namespace {

void emit(Window& window, const WindowEvent& event) {
  AppCore& core = AppCore::of(window.app());
  if (core.window_event_hook) core.window_event_hook(window, event);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  emit_close_requested(*static_cast<Window*>(data));
  return FALSE;  // the close goes on
}

void on_destroy(GtkWidget*, gpointer data) {
  Window& window = *static_cast<Window*>(data);
  WindowCore& toolkit = WindowCore::of(window);
  // A reload waiting for its pause has no page left to load.
  toolkit.pending_reload.reset();
  // Nothing the window started is left half-written when the process ends with it.
  cancel_downloads_of(window);
  toolkit.window.reset();
  toolkit.view.reset();
  emit(window, WindowEvent{WindowEventKind::destroyed});
  App& app = window.app();
  common::log::get(common::log::kDesktop).debug("window {} closed", window.label());
  if (app.open_windows() == 0 && AppCore::of(app).in_loop) gtk_main_quit();
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  Window& window = *static_cast<Window*>(data);
  WindowCore& last = WindowCore::of(window);
  if (event->x != last.last_x || event->y != last.last_y) {
    last.last_x = event->x;
    last.last_y = event->y;
    emit(window, WindowEvent{WindowEventKind::moved, event->x, event->y, event->width, event->height});
  }
  if (event->width != last.last_width || event->height != last.last_height) {
    last.last_width = event->width;
    last.last_height = event->height;
    emit(window, WindowEvent{WindowEventKind::resized, event->x, event->y, event->width, event->height});
  }
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  emit(*static_cast<Window*>(data), WindowEvent{WindowEventKind::focused});
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  emit(*static_cast<Window*>(data), WindowEvent{WindowEventKind::unfocused});
  return FALSE;
}

}  // namespace

void emit_close_requested(Window& window) {
  WindowCore::of(window).close_requested = true;
  emit(window, WindowEvent{WindowEventKind::close_requested});
}

void connect_window_events(Window& window) {
  GtkWindow* widget = WindowCore::of(window).window.get();
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), &window);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), &window);
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), &window);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), &window);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), &window);
}

}  // namespace tillhost::desktop::internal
