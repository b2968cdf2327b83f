#pragma once
// What App and Window hold behind the public interface, and the steps the host's files share:
// host.cpp builds the application, window.cpp opens a window, window_events.cpp turns the
// window's signals into events for the hook, end_signal_close.cpp turns the process's end signals
// into closes, display_loss.cpp closes the windows when their display goes away, asset_scheme.cpp
// and command_scheme.cpp answer the
// two URI schemes, engine_policies.cpp decides downloads and framing. For the desktop sources only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/config.h"
#include "desktop/host.h"
#include "desktop/internal/gobject.h"

namespace tillhost::desktop::internal {

// A frame's word that it is about to download a data: address, which has no origin of its own.
struct DataAnnouncement {
  std::string window;   // the label of the frame's window
  std::string address;
  std::string origin;   // the frame's origin
  gint64 at;            // g_get_monotonic_time() when it came
};

// The downloads under way and what frames announced, shared with the downloads, which may
// outlive the application.
struct DownloadBook {
  std::vector<GObjectPtr<WebKitDownload>> running;
  std::vector<DataAnnouncement> announcements;
};

struct AppCore {
  CommandHandler command_handler;
  CallAdmission call_admission;
  WindowEventHook window_event_hook;
  WebProcessHook web_process_hook;
  ReloadBackoff reload_backoff;
  MonotonicClock reload_clock = [] { return MonotonicTime(g_get_monotonic_time()); };
  std::vector<std::unique_ptr<Window>> windows;
  // Shared with the downloads in flight, which may outlive the application.
  std::shared_ptr<const PageAdmission> page_admission;
  GObjectPtr<WebKitWebContext> web_context;
  gulong download_handler = 0;  // the web context's download-started handler
  std::shared_ptr<DownloadBook> downloads;
  bool in_loop = false;  // App::run() is in the event loop
  // The watch on the end signals that closes the windows, and the first signal that did.
  AttachedSource end_signal_watch;
  std::optional<int> closing_signal;

  static AppCore& of(App& app) { return *app.core_; }
};

struct WindowCore {
  // Both are held from the window's opening until its destroy signal.
  GObjectPtr<GtkWindow> window;
  GObjectPtr<WebKitWebView> view;
  // The geometry of the last configure event, to tell moves from resizes.
  int last_x = 0, last_y = 0, last_width = 0, last_height = 0;
  // The window-event hook has seen the window's close request: its close has run or runs now.
  bool close_requested = false;
  // When the page was last loaded in a new web process (the window's first load or a reload
  // after an ending), the pause that reload waited, and the reload still waiting, if any.
  MonotonicTime last_load{};
  std::chrono::milliseconds last_pause{};
  AttachedSource pending_reload;

  static WindowCore& of(Window& window) { return *window.core_; }
  static std::unique_ptr<Window> make(App& app, std::string label) {
    return std::unique_ptr<Window>(new Window(app, std::move(label)));
  }
};

// The window of the application that shows `view`, if any.
Window* window_of_view(App& app, WebKitWebView* view);

// The embedded PNG as the window icon; none when it is not embedded or does not decode.
GObjectPtr<GdkPixbuf> load_window_icon(std::string_view asset);

// Opens one configured window on its page, with the given page scripts and icon (may be null).
void open_window(App& app, const WindowConfig& config, WebKitUserContentManager* scripts, GdkPixbuf* icon);

// Connects the window's toolkit signals to the application's window-event hook.
void connect_window_events(Window& window);

// Once the event loop runs, the end signals that the platform's catcher takes (every one but
// those the process was started with ignored) close the application's windows
// (end_signal_close.cpp); the watch goes with the application.
void close_windows_on_end_signals(App& app);

// The window-event hook's close request for a window, as its toolkit's delete event gives it.
void emit_close_requested(Window& window);

// From here on, an X display that goes away runs the close of every window of `app` whose close
// has not begun, then ends the process (display_loss.cpp). Nothing on other displays.
void close_windows_when_the_display_goes(App& app);
// The application goes: a display lost after this ends the process without its windows' close.
void forget_the_display_of(App& app);

// The embedded pages, tillhost://localhost/<asset>, registered as a secure scheme.
void register_asset_scheme(App& app, WebKitWebContext* web);

// The command bridge, ipc://localhost/<command>, registered as a secure, CORS-enabled scheme.
void register_command_scheme(App& app, WebKitWebContext* web);

// Every download of the context's views is decided by the host (engine_policies.cpp), until the
// application disconnects it as it goes.
void connect_download_policy(App& app, WebKitWebContext* web);
void disconnect_download_policy(App& app, WebKitWebContext* web);
// The host's script in every frame of the window that announces data: download links as they are
// activated, and the window's receiver of those announcements.
void connect_download_announcements(Window& window);
// Cancels the window's downloads under way and removes what they wrote, as the window closes.
void cancel_downloads_of(Window& window);

// A window's view shows embedded pages in frames only under embedded pages (engine_policies.cpp):
// the view's own refusal of such frames, and the script injected at document start into every
// frame, first of all, that stops an embedded page framed under another page.
void connect_frame_policy(Window& window);
std::string framing_guard_script();

}  // namespace tillhost::desktop::internal
