#pragma once
// The web-view host: windows with one web view each, the embedded pages, the command bridge, the
// plug-ins and the hooks an application installs. It knows nothing of what the application does;
// toolkit types stay behind this interface.
//
// Use: a Builder gathers plug-ins, managed state, the command handler and the hooks; build() with
// a Context (the configuration and assets compiled into the program) opens the configured windows;
// App::run() then runs the event loop until the last window has closed.
//
// An X display that goes away under the windows (its server ended) leaves nothing to run them on:
// the host then runs the window-event hook's close request for every window whose close has not
// begun, as the window manager's close would, and ends the process itself
// (platform::end_process) with 128 and the number of an end signal that came before
// (close_on_end_signals), or else with 1, and a log line that says the display was lost.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "common/answer.h"
#include "common/command_args.h"
#include "common/result.h"
#include "desktop/config.h"
#include "desktop/plugin.h"
#include "desktop/reload_pause.h"

namespace tillhost::desktop {

class App;
class Window;

namespace internal {
struct AppCore;
struct WindowCore;
}  // namespace internal

// What the application is built from: its configuration, read from the embedded config/app.json.
struct Context {
  AppConfig config;

  [[nodiscard]] static common::Result<Context> generate();
};

// One page call as the bridge received it.
struct Invocation {
  std::string_view window;  // the calling window's label
  std::string_view origin;  // the calling frame's origin, from the request the engine sent
  std::string_view command;
  const common::CommandArgs& args;
};

// Answers every page call, plug-in calls included: the application's permission check and
// dispatch sit behind it. Runs on the event-loop thread.
using CommandHandler = std::function<common::Answer(App& app, const Invocation& call)>;

// One page call as the bridge knows it before its body is read.
struct CallHead {
  std::string_view window;
  std::string_view origin;
  std::string_view command;
};

// Asked for every page call before its body is read, on the event-loop thread: a refusal is the
// call's answer, and the body is then never read. Without one, every call goes to the command
// handler.
using CallAdmission = std::function<common::Result<void>(App& app, const CallHead& call)>;

// Whether `origin` ("http://127.0.0.1:8080", "tillhost://localhost") is an origin of the pages of
// the window labelled `window`, on the event-loop thread. A download is taken only from such an
// address; without one, none is.
using PageAdmission = std::function<bool(std::string_view window, std::string_view origin)>;

// Runs once while the application is built, after its windows exist. A failure fails the build.
using SetupHook = std::function<common::Result<void>(App& app)>;

enum class WindowEventKind { close_requested, destroyed, resized, moved, focused, unfocused };

struct WindowEvent {
  WindowEventKind kind;
  int x = 0, y = 0, width = 0, height = 0;  // for moved and resized
};

// Sees every event of every window, on the event-loop thread. A close request goes on after the
// hook returns.
using WindowEventHook = std::function<void(Window& window, const WindowEvent& event)>;

// A window's web content process has ended; the window loads its page again after `pause`
// (zero: at once).
struct WebProcessEnd {
  std::string_view reason;  // "crashed", "out of memory" or "ended on request"
  std::chrono::milliseconds pause;
};

// Sees every such ending, on the event-loop thread, after it is logged and before the reload is
// scheduled.
using WebProcessHook = std::function<void(Window& window, const WebProcessEnd& end)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(Plugin plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  Builder& invoke_handler(CommandHandler handler);
  Builder& admit_calls(CallAdmission admission);
  Builder& admit_pages(PageAdmission admission);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);
  Builder& on_web_process_end(WebProcessHook hook);
  // The pauses before a page whose web content process ended is loaded again; the default is
  // the shell's own (tests shorten them).
  Builder& reload_backoff(ReloadBackoff backoff);
  // The monotonic clock those pauses are judged by, in place of the system's (a test that lets
  // a page "stay up" without waiting for it).
  Builder& reload_clock(MonotonicClock clock);
  // Keeps cookies, storage and caches in memory only (tests); otherwise they live under the
  // user's state and cache folders, in a folder named by the application identifier.
  Builder& ephemeral_web_data(bool ephemeral);
  // SIGTERM, SIGINT and SIGHUP close every open window as the window manager's close does (the
  // window-event hook sees the close request), once the event loop runs; the process is then
  // known to have been ended by that signal (App::closing_signal). Further signals are only
  // recorded. A signal that the process was started with ignored (nohup) stays ignored; one that
  // it was started with blocked is let through, so build() must come before the program starts
  // threads of its own (platform::catch_end_signals). Off by default: a program that hosts
  // windows among other work (a test) keeps its own signal handling.
  Builder& close_on_end_signals(bool close);
  // Another resources folder than the running executable's (a program that hosts the shell's
  // windows from elsewhere, such as a test).
  Builder& resource_dir(std::filesystem::path dir);

  // Initialises the toolkit (on the calling thread, which becomes the event-loop thread), opens
  // the configured windows on their pages and runs the set-up hook.
  [[nodiscard]] common::Result<std::unique_ptr<App>> build(Context context);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  App& app() const { return *app_; }
  bool is_open() const;

  // The address the web view shows.
  std::string url() const;
  void navigate(const std::string& url);
  // Asks the window to close, as the user's close button does (the hook sees the request).
  void close();

  // The toolkit objects (GtkWindow*, WebKitWebView*), for tests that drive the real view;
  // null once the window has closed.
  void* native_window() const;
  void* native_web_view() const;

 private:
  friend struct internal::WindowCore;
  Window(App& app, std::string label);
  App* app_;
  std::string label_;
  std::unique_ptr<internal::WindowCore> core_;  // the toolkit's objects and the last geometry seen
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  template <class T>
  std::shared_ptr<T> state() const {
    auto it = managed_.find(std::type_index(typeid(T)));
    return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  const AppConfig& config() const { return context_.config; }
  const std::vector<Plugin>& plugins() const { return plugins_; }
  // The folder of the installed program's resources: the folder of the running executable.
  const std::filesystem::path& resource_dir() const { return resource_dir_; }

  Window* window(std::string_view label);
  std::size_t open_windows() const;

  // Runs the event loop until the last window has closed.
  void run();

  // The signal that closed the windows (Builder::close_on_end_signals), nothing when none did.
  std::optional<int> closing_signal() const;

 private:
  friend class Builder;
  friend struct internal::AppCore;
  App();

  Context context_;
  std::vector<Plugin> plugins_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
  std::filesystem::path resource_dir_;
  std::unique_ptr<internal::AppCore> core_;  // the hooks, the windows and the toolkit's objects
};

}  // namespace tillhost::desktop
