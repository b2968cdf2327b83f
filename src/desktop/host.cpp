// The application's glue: the context from the embedded configuration, the builder, and the
// application that owns the windows and the web context they share.

#include "desktop/host.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/embedded.h"
#include "desktop/bridge.h"
#include "desktop/internal/host_core.h"
#include "desktop/rendering.h"
#include "platform/end_signals.h"
#include "platform/known_folders.h"

namespace tillhost::desktop {

// --- Context ------------------------------------------------------------------------------------

common::Result<Context> Context::generate() {
  auto text = common::embedded_text("config/app.json");
  if (!text) return common::fail("config/app.json is not embedded in this build");
  auto config = parse_app_config(*text);
  if (!config) return common::fail(std::move(config.error()));
  if (config->windows.empty()) return common::fail("app.json: no window is configured");
  if (!config->window_icon.empty() && !common::embedded_asset(config->window_icon)) {
    return common::fail(fmt::format("app.json: the window icon {} is not embedded", config->window_icon));
  }
  return Context{std::move(*config)};
}

// --- Builder ------------------------------------------------------------------------------------

struct Builder::Parts {
  std::vector<Plugin> plugins;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed;
  CommandHandler command_handler;
  CallAdmission call_admission;
  PageAdmission page_admission;
  SetupHook setup;
  WindowEventHook window_event;
  WebProcessHook web_process_end;
  ReloadBackoff reload_backoff;
  MonotonicClock reload_clock;
  bool ephemeral = false;
  bool close_on_end_signals = false;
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
Builder& Builder::admit_pages(PageAdmission admission) {
  parts_->page_admission = std::move(admission);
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
Builder& Builder::on_web_process_end(WebProcessHook hook) {
  parts_->web_process_end = std::move(hook);
  return *this;
}
Builder& Builder::reload_backoff(ReloadBackoff backoff) {
  parts_->reload_backoff = backoff;
  return *this;
}
Builder& Builder::reload_clock(MonotonicClock clock) {
  parts_->reload_clock = std::move(clock);
  return *this;
}
Builder& Builder::ephemeral_web_data(bool ephemeral) {
  parts_->ephemeral = ephemeral;
  return *this;
}

Builder& Builder::close_on_end_signals(bool close) {
  parts_->close_on_end_signals = close;
  return *this;
}

Builder& Builder::resource_dir(std::filesystem::path dir) {
  parts_->resource_dir = std::move(dir);
  return *this;
}

namespace {

// Cookies, storage and caches in memory, or under the user's state and cache folders.
internal::GObjectPtr<WebKitWebContext> make_web_context(bool ephemeral, const std::string& identifier) {
  using internal::GObjectPtr;
  if (ephemeral) return GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
  auto data = std::filesystem::path(g_get_user_state_dir()) / identifier / "webview";
  auto cache = std::filesystem::path(g_get_user_cache_dir()) / identifier / "webview";
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr)));
  return GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
}

// The framing guard, the bridge's script and the plug-ins' scripts, injected at document start into
// every frame in that order.
internal::GObjectPtr<WebKitUserContentManager> make_page_scripts(const std::vector<Plugin>& plugins) {
  auto scripts = internal::GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  auto add_script = [&](const std::string& source) {
    if (source.empty()) return;
    internal::GOwned<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(scripts.get(), script.get());
  };
  add_script(internal::framing_guard_script());
  add_script(bridge_script());
  for (const auto& plugin : plugins) add_script(plugin.script);
  return scripts;
}

}  // namespace

common::Result<std::unique_ptr<App>> Builder::build(Context context) {
  // Before the toolkit starts threads of its own: each inherits the signal mask, which the
  // catcher clears of a block that the caller handed on.
  if (parts_->close_on_end_signals) {
    if (auto caught = platform::catch_end_signals(); !caught) {
      return common::fail("the end signals cannot be caught: " + caught.error());
    }
  }
  // The engine reads its rendering variables when the toolkit and the first web context start.
  (void)process_rendering();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return common::fail(fmt::format("failed to initialise GTK: cannot open display {}",
                                    display != nullptr ? display : "(DISPLAY is not set)"));
  }
  std::unique_ptr<App> app(new App());
  internal::AppCore& core = internal::AppCore::of(*app);
  internal::close_windows_when_the_display_goes(*app);
  app->context_ = std::move(context);
  app->plugins_ = std::move(parts_->plugins);
  app->managed_ = std::move(parts_->managed);
  core.command_handler = std::move(parts_->command_handler);
  core.call_admission = std::move(parts_->call_admission);
  if (parts_->page_admission) core.page_admission = std::make_shared<const PageAdmission>(std::move(parts_->page_admission));
  core.window_event_hook = std::move(parts_->window_event);
  core.web_process_hook = std::move(parts_->web_process_end);
  core.reload_backoff = parts_->reload_backoff;
  if (parts_->reload_clock) core.reload_clock = std::move(parts_->reload_clock);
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

  core.web_context = make_web_context(parts_->ephemeral, app->config().identifier);
  internal::register_asset_scheme(*app, core.web_context.get());
  internal::register_command_scheme(*app, core.web_context.get());
  internal::connect_download_policy(*app, core.web_context.get());

  {
    auto icon = app->config().window_icon.empty() ? internal::GObjectPtr<GdkPixbuf>()
                                                  : internal::load_window_icon(app->config().window_icon);
    // Each window its own scripts: what its frames tell the host is known to be that window's.
    for (const auto& window : app->config().windows) {
      internal::open_window(*app, window, make_page_scripts(app->plugins_).get(), icon.get());
    }
  }  // the windows hold the scripts and the icon from here

  // Before the set-up hook, which may start what only a close stops.
  if (parts_->close_on_end_signals) internal::close_windows_on_end_signals(*app);

  if (parts_->setup) {
    SetupHook hook = std::move(parts_->setup);
    parts_->setup = nullptr;
    auto done = hook(*app);
    if (!done) return common::fail(std::move(done.error()));
  }  // the hook and what it holds are released here
  return app;
}

// --- App ----------------------------------------------------------------------------------------

App::App() : core_(std::make_unique<internal::AppCore>()) {}

App::~App() {
  // Windows still open go without their hooks: the application is being torn down.
  core_->window_event_hook = nullptr;
  core_->web_process_hook = nullptr;
  internal::forget_the_display_of(*this);
  core_->end_signal_watch.reset();
  for (auto& w : core_->windows) {
    if (GtkWindow* window = internal::WindowCore::of(*w).window.get()) gtk_widget_destroy(GTK_WIDGET(window));
  }
  if (core_->web_context) internal::disconnect_download_policy(*this, core_->web_context.get());
  core_->web_context.reset();
}

Window* App::window(std::string_view label) {
  for (auto& w : core_->windows) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

std::size_t App::open_windows() const {
  std::size_t n = 0;
  for (const auto& w : core_->windows) n += w->is_open() ? 1 : 0;
  return n;
}

void App::run() {
  if (open_windows() == 0) return;
  core_->in_loop = true;
  gtk_main();
  core_->in_loop = false;
}

std::optional<int> App::closing_signal() const { return core_->closing_signal; }

}  // namespace tillhost::desktop
