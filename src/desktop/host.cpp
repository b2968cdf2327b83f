#include "desktop/host.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/embedded.h"
#include "platform/known_folders.h"
#include "common/log.h"
#include "desktop/assets.h"
#include "desktop/bridge.h"
#include "desktop/rendering.h"

namespace tillhost::desktop {

// --- Context ------------------------------------------------------------------------------------

Result<Context> Context::generate() {
  auto text = embedded_text("config/app.json");
  if (!text) return fail("config/app.json is not embedded in this build");
  auto config = parse_app_config(*text);
  if (!config) return fail(std::move(config.error()));
  if (config->windows.empty()) return fail("app.json: no window is configured");
  if (!config->window_icon.empty() && !embedded_asset(config->window_icon)) {
    return fail(fmt::format("app.json: the window icon {} is not embedded", config->window_icon));
  }
  return Context{std::move(*config)};
}

// --- Builder ------------------------------------------------------------------------------------

struct Builder::Parts {
  std::vector<Plugin> plugins;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed;
  CommandHandler command_handler;
  CallAdmission call_admission;
  SetupHook setup;
  WindowEventHook window_event;
  bool ephemeral = false;
  std::optional<std::filesystem::path> resource_dir;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  // Registered once: a second value of the same type does not replace the first.
  parts_->managed.emplace(type, std::move(value));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->command_handler = std::move(handler);
  return *this;
}
Builder& Builder::admit_calls(CallAdmission admission) {
  parts_->call_admission = std::move(admission);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  parts_->window_event = std::move(hook);
  return *this;
}
Builder& Builder::ephemeral_web_data(bool ephemeral) {
  parts_->ephemeral = ephemeral;
  return *this;
}

Builder& Builder::resource_dir(std::filesystem::path dir) {
  parts_->resource_dir = std::move(dir);
  return *this;
}

// --- toolkit callbacks --------------------------------------------------------------------------

namespace {

GdkPixbuf* load_png(std::string_view path) {
  auto bytes = embedded_asset(path);
  if (!bytes) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, bytes->data(), bytes->size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
                 const std::string& content_type, const std::optional<std::string>& allow_origin) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (allow_origin) soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The request's body in chunks, stopping as soon as it is longer than `limit`: nothing then.
std::optional<std::string> read_body(WebKitURISchemeRequest* request, std::size_t limit) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char chunk[65536];
  bool over = false;
  for (;;) {
    // One byte beyond the limit is enough to know the body is too long.
    const std::size_t room = limit + 1 - body.size();
    const std::size_t wanted = room < sizeof chunk ? room : sizeof chunk;
    gssize n = g_input_stream_read(stream, chunk, wanted, nullptr, nullptr);
    if (n <= 0) break;
    body.append(chunk, static_cast<std::size_t>(n));
    if (body.size() > limit) {
      over = true;
      break;
    }
  }
  g_object_unref(stream);
  if (over) return std::nullopt;
  return body;
}

}  // namespace

// Static members of App reach its privates from the C callbacks.
struct HostCallbacks {
  static Window* window_of_view(App& app, WebKitWebView* view) {
    for (auto& w : app.windows_) {
      if (w->native_web_view_ == view) return w.get();
    }
    return nullptr;
  }

  static void on_asset(WebKitURISchemeRequest* request, gpointer data) {
    App& app = *static_cast<App*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = find_asset(app.config().frontend_dist, path != nullptr ? path : "/");
    if (!asset) {
      finish_with(request, 404, "Not Found", "not found", "text/plain; charset=utf-8", std::nullopt);
      return;
    }
    // Embedded bytes live as long as the program, so the stream can borrow them.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    if (app.config().csp) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", app.config().csp->c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void on_bridge(WebKitURISchemeRequest* request, gpointer data) {
    App& app = *static_cast<App*>(data);
    BridgeRequest call;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    call.method = method != nullptr ? method : "";
    const char* path = webkit_uri_scheme_request_get_path(request);
    call.path = path != nullptr ? path : "";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* origin = soup_message_headers_get_one(headers, "Origin")) call.origin = origin;
    }
    call.read_body = [request](std::size_t limit) { return read_body(request, limit); };
    Window* window = window_of_view(app, webkit_uri_scheme_request_get_web_view(request));
    BridgeReply reply;
    if (window == nullptr) {
      reply = BridgeReply{403, "\"ipc: the call comes from no window of this application\"", call.origin};
    } else {
      auto admit = [&](std::string_view origin, std::string_view command) -> Result<void> {
        if (!app.call_admission_) return {};
        return app.call_admission_(app, CallHead{window->label(), origin, command});
      };
      reply = answer_bridge(call, admit, [&](std::string_view origin, std::string_view command, const CommandArgs& args) -> Answer {
        if (!app.command_handler_) return fail(fmt::format("Command {} not allowed by ACL", command));
        return app.command_handler_(app, Invocation{window->label(), origin, command, args});
      });
    }
    const char* reason = "Bad Request";
    if (reply.status == 200) reason = "OK";
    if (reply.status == 403) reason = "Forbidden";
    if (reply.status == 413) reason = "Payload Too Large";
    finish_with(request, reply.status, reason, std::move(reply.body), "application/json", reply.allow_origin);
  }

  static void emit(Window& window, WindowEvent event) {
    App& app = window.app();
    if (app.window_event_hook_) app.window_event_hook_(window, event);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    emit(*static_cast<Window*>(data), WindowEvent{WindowEventKind::close_requested});
    return FALSE;  // the close goes on
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    Window& window = *static_cast<Window*>(data);
    window.native_window_ = nullptr;
    window.native_web_view_ = nullptr;
    emit(window, WindowEvent{WindowEventKind::destroyed});
    App& app = window.app();
    log::get(log::kDesktop).debug("window {} closed", window.label());
    if (app.open_windows() == 0 && app.in_loop_) gtk_main_quit();
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    Window& w = *static_cast<Window*>(data);
    if (event->x != w.last_x_ || event->y != w.last_y_) {
      w.last_x_ = event->x;
      w.last_y_ = event->y;
      emit(w, WindowEvent{WindowEventKind::moved, event->x, event->y, event->width, event->height});
    }
    if (event->width != w.last_width_ || event->height != w.last_height_) {
      w.last_width_ = event->width;
      w.last_height_ = event->height;
      emit(w, WindowEvent{WindowEventKind::resized, event->x, event->y, event->width, event->height});
    }
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    emit(*static_cast<Window*>(data), WindowEvent{WindowEventKind::focused});
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    emit(*static_cast<Window*>(data), WindowEvent{WindowEventKind::unfocused});
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto& w = *static_cast<Window*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    log::get(log::kDesktop).debug("window {} loaded {}", w.label(), uri != nullptr ? uri : "");
  }

  static gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto& w = *static_cast<Window*>(data);
    log::get(log::kDesktop).error("the web content process of window {} ended ({}); reloading", w.label(),
                                  reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
    webkit_web_view_reload(view);
    return FALSE;
  }

  static void open_window(App& app, const WindowConfig& config, WebKitUserContentManager* scripts, GdkPixbuf* icon) {
    auto owned = std::unique_ptr<Window>(new Window(app, config.label));
    Window& window = *owned;
    app.windows_.push_back(std::move(owned));

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(widget);
    gtk_window_set_title(gtk_window, config.title.c_str());
    gtk_window_set_default_size(gtk_window, config.width, config.height);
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
    if (hints != 0) gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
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
    gtk_window_set_accept_focus(gtk_window, true);
    if (icon != nullptr) gtk_window_set_icon(gtk_window, icon);
    if (config.theme != Theme::system) {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", config.theme == Theme::dark, nullptr);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, config.javascript);
    if (process_rendering() == Rendering::software) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context_, "user-content-manager",
                                              scripts, "settings", settings, nullptr));
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(widget), view);

    window.native_window_ = widget;
    window.native_web_view_ = view;
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), &window);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), &window);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), &window);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), &window);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), &window);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &window);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), window_start_url(config.url).c_str());
    if (config.maximized) gtk_window_maximize(gtk_window);
    if (config.fullscreen) gtk_window_fullscreen(gtk_window);
    if (config.visible) {
      gtk_widget_show_all(widget);
      if (config.focus) gtk_window_present(gtk_window);
    } else {
      gtk_widget_show(view);
    }
    log::get(log::kDesktop).debug("window {} opened ({} x {})", config.label, config.width, config.height);
  }
};

Result<std::unique_ptr<App>> Builder::build(Context context) {
  // The engine reads its rendering variables when the toolkit and the first web context start.
  (void)process_rendering();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(fmt::format("failed to initialise GTK: cannot open display {}", display != nullptr ? display : "(DISPLAY is not set)"));
  }
  std::unique_ptr<App> app(new App());
  app->context_ = std::move(context);
  app->plugins_ = std::move(parts_->plugins);
  app->managed_ = std::move(parts_->managed);
  app->command_handler_ = std::move(parts_->command_handler);
  app->call_admission_ = std::move(parts_->call_admission);
  app->window_event_hook_ = std::move(parts_->window_event);
  // An empty folder tells the commands that the lookup failed.
  app->resource_dir_ = parts_->resource_dir ? *parts_->resource_dir
                                            : platform::resources_folder().value_or(std::filesystem::path());
  // Process-wide names, set by the first application of the process.
  static const bool named = [&] {
    g_set_application_name(app->config().product_name.c_str());
    if (!app->config().package_name.empty() && g_get_prgname() == nullptr) g_set_prgname(app->config().package_name.c_str());
    return true;
  }();
  (void)named;

  WebKitWebContext* web;
  if (parts_->ephemeral) {
    web = webkit_web_context_new_ephemeral();
  } else {
    auto data = std::filesystem::path(g_get_user_state_dir()) / app->config().identifier / "webview";
    auto cache = std::filesystem::path(g_get_user_cache_dir()) / app->config().identifier / "webview";
    WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER,
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    web = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  }
  app->web_context_ = web;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  const std::string asset_scheme(kAssetScheme), bridge_scheme(kBridgeScheme);
  webkit_web_context_register_uri_scheme(web, asset_scheme.c_str(), HostCallbacks::on_asset, app.get(), nullptr);
  webkit_web_context_register_uri_scheme(web, bridge_scheme.c_str(), HostCallbacks::on_bridge, app.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, bridge_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, bridge_scheme.c_str());

  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  auto add_script = [&](const std::string& source) {
    if (source.empty()) return;
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, script);
    webkit_user_script_unref(script);
  };
  add_script(bridge_script());
  for (const auto& plugin : app->plugins_) add_script(plugin.script);

  GdkPixbuf* icon = app->config().window_icon.empty() ? nullptr : load_png(app->config().window_icon);
  for (const auto& window : app->config().windows) HostCallbacks::open_window(*app, window, scripts, icon);
  if (icon != nullptr) g_object_unref(icon);
  g_object_unref(scripts);

  if (parts_->setup) {
    SetupHook hook = std::move(parts_->setup);
    parts_->setup = nullptr;
    auto done = hook(*app);
    if (!done) return fail(std::move(done.error()));
  }  // the hook and what it holds are released here
  return app;
}

// --- App and Window -----------------------------------------------------------------------------

App::~App() {
  // Windows still open go without their hook: the application is being torn down.
  window_event_hook_ = nullptr;
  for (auto& w : windows_) {
    if (w->native_window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(w->native_window_));
  }
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

Window* App::window(std::string_view label) {
  for (auto& w : windows_) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

std::size_t App::open_windows() const {
  std::size_t n = 0;
  for (const auto& w : windows_) n += w->is_open() ? 1 : 0;
  return n;
}

void App::run() {
  if (open_windows() == 0) return;
  in_loop_ = true;
  gtk_main();
  in_loop_ = false;
}

std::string Window::url() const {
  if (native_web_view_ == nullptr) return {};
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(native_web_view_));
  return uri != nullptr ? uri : "";
}

void Window::navigate(const std::string& url) {
  if (native_web_view_ != nullptr) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(native_web_view_), url.c_str());
}

void Window::close() {
  if (native_window_ != nullptr) gtk_window_close(GTK_WINDOW(native_window_));
}

}  // namespace tillhost::desktop
