// A window: its GtkWindow with one WebKitWebView, built from its configuration (geometry, icon,
// theme, settings) and opened on its page, and what the application asks of it afterwards. When
// the page's web content process ends, the window loads the page again, after a pause that grows
// while the page keeps failing (reload_pause.h).

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/embedded.h"
#include "common/log.h"
#include "desktop/assets.h"
#include "desktop/internal/host_core.h"
#include "desktop/rendering.h"
#include "desktop/reload_pause.h"

namespace tillhost::desktop {
namespace internal {
namespace {

// Size hints are applied only when at least one bound is configured. A missing minimum becomes 0
// and a missing maximum becomes G_MAXINT; with only min_width = 400, the minimum is 400 x 0 and no
// maximum hint is set.
void set_geometry(GtkWindow* window, const WindowConfig& config) {
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry geometry{};
  int hints = 0;
  if (config.min_width || config.min_height) {
    geometry.min_width = config.min_width.value_or(0);
    geometry.min_height = config.min_height.value_or(0);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    geometry.max_width = config.max_width.value_or(G_MAXINT);
    geometry.max_height = config.max_height.value_or(G_MAXINT);
    hints |= GDK_HINT_MAX_SIZE;
  }
  // A null geometry widget makes the hints apply to the window itself.
  if (hints != 0) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

// Only finished loads are logged; a null URI is logged as an empty string.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto& window = *static_cast<Window*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  common::log::get(common::log::kDesktop).debug("window {} loaded {}", window.label(), uri != nullptr ? uri : "");
}

// Any termination reason not listed in the switch falls through to the generic "ended".
std::string_view ending_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "out of memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "ended on request";
  }
  return "ended";
}

// Loads the window's page again in a new web process, and notes when, for the next ending.
void reload_page(Window& window) {
  // Does nothing once the view has been released, for example after the window was destroyed.
  WindowCore& core = WindowCore::of(window);
  if (!core.view) return;
  // The load time is stamped before reloading, so the next termination measures from this reload.
  core.last_load = AppCore::of(window.app()).reload_clock();
  webkit_web_view_reload(core.view.get());
}

// Timer callback for a delayed reload. The pending source is forgotten first because it is about
// to finish, and G_SOURCE_REMOVE makes the timer fire only once.
gboolean on_reload_due(gpointer data) {
  auto& window = *static_cast<Window*>(data);
  WindowCore::of(window).pending_reload.reset();
  reload_page(window);
  return G_SOURCE_REMOVE;
}

// The pause comes from the time since the last load, the current clock, the previous pause and the
// app's backoff. It is stored as last_pause so that a page that keeps failing can get a longer
// pause next time. Returning FALSE leaves other handlers of the signal free to run.
gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  WindowCore& core = WindowCore::of(window);
  AppCore& app = AppCore::of(window.app());
  // A reload still waiting belongs to an earlier ending: this one's pause takes its place.
  core.pending_reload.reset();
  const auto pause = next_reload_pause(core.last_load, app.reload_clock(), core.last_pause, app.reload_backoff);
  core.last_pause = pause;
  const std::string_view why = ending_reason(reason);
  auto& log = common::log::get(common::log::kDesktop);
  if (pause.count() == 0) {
    log.error("the web content process of window {} ended ({}); reloading at once", window.label(), why);
  } else if (pause.count() % 1000 == 0) {
    log.error("the web content process of window {} ended ({}); reloading in {} s", window.label(), why, pause.count() / 1000);
  } else {
    log.error("the web content process of window {} ended ({}); reloading in {} ms", window.label(), why, pause.count());
  }
  // The hook sees the same reason text and pause that were logged, before any reload is scheduled.
  if (app.web_process_hook) app.web_process_hook(window, WebProcessEnd{why, pause});
  // The hook may have closed the window.
  if (!core.view) return FALSE;
  if (pause.count() == 0) {
    reload_page(window);
    return FALSE;
  }
  // g_timeout takes a guint, so the pause is clamped to G_MAXUINT milliseconds instead of
  // wrapping.
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::min<std::chrono::milliseconds::rep>(pause.count(), G_MAXUINT)));
  // The window is passed with no destroy notify. The source is dropped through pending_reload,
  // which the destroy handler and the next termination both reset.
  g_source_set_callback(timer, on_reload_due, &window, nullptr);
  g_source_attach(timer, nullptr);
  // Kept so that a later termination or the window's destruction can drop this reload before it
  // fires.
  core.pending_reload = AttachedSource(timer);
  return FALSE;
}

}  // namespace

// Linear search over the app's windows; returns null when no window owns the view.
Window* window_of_view(App& app, WebKitWebView* view) {
  for (auto& window : AppCore::of(app).windows) {
    if (WindowCore::of(*window).view.get() == view) return window.get();
  }
  return nullptr;
}

// The asset is decoded as PNG. An empty pointer comes back when the asset is missing, the loader
// cannot be made, or writing or closing fails.
GObjectPtr<GdkPixbuf> load_window_icon(std::string_view asset) {
  auto bytes = common::embedded_asset(asset);
  if (!bytes) return {};
  auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return {};
  if (gdk_pixbuf_loader_write(loader.get(), bytes->data(), bytes->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    // The loader owns the image it made.
    return GObjectPtr<GdkPixbuf>::ref(gdk_pixbuf_loader_get_pixbuf(loader.get()));
  }
  // The loader is closed on the failure path as well, so it is finished before it is released.
  gdk_pixbuf_loader_close(loader.get(), nullptr);
  return {};
}

// The window is appended before any toolkit object exists. Its address is taken by the signal
// handlers, so it must stay put while the vector grows; the vector holds pointers, which is what
// keeps it in place.
void open_window(App& app, const WindowConfig& config, WebKitUserContentManager* scripts, GdkPixbuf* icon) {
  auto& windows = AppCore::of(app).windows;
  windows.push_back(WindowCore::make(app, config.label));
  Window& window = *windows.back();
  WindowCore& toolkit = WindowCore::of(window);

  // The toolkit keeps a toplevel until it is destroyed; the window holds a reference of its own.
  toolkit.window = GObjectPtr<GtkWindow>::ref(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  GtkWindow* gtk_window = toolkit.window.get();
  gtk_window_set_title(gtk_window, config.title.c_str());
  set_geometry(gtk_window, config);
  gtk_window_set_position(gtk_window, config.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_resizable(gtk_window, config.resizable);
  gtk_window_set_decorated(gtk_window, config.decorations);
  gtk_window_set_deletable(gtk_window, config.closable);
  gtk_window_set_skip_taskbar_hint(gtk_window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(gtk_window, config.skip_taskbar);
  gtk_window_set_keep_above(gtk_window, config.always_on_top);
  gtk_window_set_keep_below(gtk_window, config.always_on_bottom);
  if (config.visible_on_all_workspaces) gtk_window_stick(gtk_window);
  gtk_window_set_focus_on_map(gtk_window, config.focus);
  // Accepting focus is always on; config.focus only decides focus on map and presenting.
  gtk_window_set_accept_focus(gtk_window, true);
  if (icon != nullptr) gtk_window_set_icon(gtk_window, icon);
  // The dark-theme preference is set on the default GTK settings, which are shared by every window
  // of the process, not just this one.
  if (config.theme != Theme::system) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", config.theme == Theme::dark, nullptr);
  }

  auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), config.javascript);
  // Under software rendering, hardware acceleration is turned off for this view's settings.
  if (process_rendering() == Rendering::software) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // A new view is floating: ref() sinks it, and the window adds a reference of its own.
  toolkit.view = GObjectPtr<WebKitWebView>::ref(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
      AppCore::of(app).web_context.get(), "user-content-manager", scripts, "settings", settings.get(), nullptr)));
  WebKitWebView* view = toolkit.view.get();
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));

  // Every handler is connected before the first load, so events from that load are seen.
  connect_window_events(window);
  connect_frame_policy(window);
  connect_download_announcements(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &window);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);

  // The initial load is stamped like a reload, so a termination soon after opening is measured
  // from here.
  toolkit.last_load = AppCore::of(app).reload_clock();
  webkit_web_view_load_uri(view, window_start_url(config.url).c_str());
  if (config.maximized) gtk_window_maximize(gtk_window);
  if (config.fullscreen) gtk_window_fullscreen(gtk_window);
  // A hidden window still marks its view visible, so showing the window later also shows the page.
  if (config.visible) {
    gtk_widget_show_all(GTK_WIDGET(gtk_window));
    if (config.focus) gtk_window_present(gtk_window);
  } else {
    gtk_widget_show(GTK_WIDGET(view));
  }
  common::log::get(common::log::kDesktop).debug("window {} opened ({} x {})", config.label, config.width, config.height);
}

}  // namespace internal

// Toolkit objects are created later by open_window; until then is_open() is false.
Window::Window(App& app, std::string label)
    : app_(&app), label_(std::move(label)), core_(std::make_unique<internal::WindowCore>()) {}

Window::~Window() = default;

// Open means the toolkit window is still held; the destroy handler releases it.
bool Window::is_open() const { return static_cast<bool>(core_->window); }

void* Window::native_window() const { return core_->window.get(); }
void* Window::native_web_view() const { return core_->view.get(); }

// Empty when the view is gone or WebKit reports no URI yet.
std::string Window::url() const {
  if (!core_->view) return {};
  const char* uri = webkit_web_view_get_uri(core_->view.get());
  return uri != nullptr ? uri : "";
}

// Silently ignored once the window has been destroyed.
void Window::navigate(const std::string& url) {
  if (core_->view) webkit_web_view_load_uri(core_->view.get(), url.c_str());
}

// gtk_window_close behaves like a user's close, so the delete handler still reports
// close_requested before destruction.
void Window::close() {
  if (core_->window) gtk_window_close(core_->window.get());
}

}  // namespace tillhost::desktop
