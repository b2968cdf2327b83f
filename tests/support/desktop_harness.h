#pragma once
// Drives the real shell window in GUI tests: the shell's own builder steps with recorders in
// place of the system's URL handler, page scripts run in the real web view, real pointer clicks,
// snapshots, and small loopback HTTP servers for remote pages.

#include "support/temp_dir.h"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "desktop/host.h"
#include "state/app_state.h"

namespace tillhost::test {

using namespace std::chrono_literals;

// Runs the toolkit's event loop until `done()` holds or the time is up; answers `done()`. It
// blocks in the loop between events, so a page's calls are answered without delay.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);
void pump_for(std::chrono::milliseconds duration);

// Runs `body` as an async function in the window's main frame (it may await and should return
// a JSON-serialisable value); answers that value, or the exception's text.
common::Result<common::Json> run_js(desktop::Window& window, const std::string& body, std::chrono::milliseconds timeout = 10s);
// The same for a bare web view (void* is a WebKitWebView*).
common::Result<common::Json> run_js_in_view(void* web_view, const std::string& body, std::chrono::milliseconds timeout = 10s);

// Waits until the view has finished loading `url_prefix` (or any page when empty).
bool wait_loaded(desktop::Window& window, const std::string& url_prefix = {}, std::chrono::milliseconds timeout = 15s);

// A PNG of what the web view shows.
common::Result<void> save_snapshot(desktop::Window& window, const std::filesystem::path& file);

// A real pointer click (press and release of the primary button) at page coordinates, with the
// Ctrl or Shift key held when asked.
enum class Modifier { none, ctrl, shift };
void click_at(desktop::Window& window, double x, double y, Modifier modifier = Modifier::none);
// Clicks the centre of the element the CSS selector finds.
common::Result<void> click_element(desktop::Window& window, const std::string& selector, Modifier modifier = Modifier::none);

// The window's size as the toolkit reports it, and a resize request as a user's drag makes it.
std::pair<int, int> window_size(desktop::Window& window);
void request_size(desktop::Window& window, int width, int height);
std::string window_title(desktop::Window& window);
std::pair<int, int> window_icon_size(desktop::Window& window);  // {0, 0} without an icon
bool can_go_back(desktop::Window& window);
void go_back(desktop::Window& window);

// The shell as run() makes it, with recorders for the opener and the window events, and its
// web data kept in memory.
class TestShell {
 public:
  struct Options {
    // Whether the set-up hook starts the local services, as the shell does. Off, the status stays
    // as the test sets it.
    bool start_services = false;
    // Where the shell looks for its packaged runtime instead of the test executable's folder.
    std::optional<std::filesystem::path> resource_dir;
    // Reload pauses and the clock they are judged by, in place of the shell's.
    std::optional<desktop::ReloadBackoff> reload_backoff;
    desktop::MonotonicClock reload_clock;
  };
  // One ending of a window's web content process as the host reported it.
  struct WebProcessEnding {
    std::string window;
    std::string reason;
    std::chrono::milliseconds pause;
    std::int64_t seen_at;  // g_get_monotonic_time() when the host reported it
  };
  static std::unique_ptr<TestShell> start();
  static std::unique_ptr<TestShell> start(const Options& options);
  ~TestShell();

  desktop::App& app() { return *app_; }
  desktop::Window& main() { return *app_->window("main"); }
  state::AppState& state() { return *state_; }
  void set_status(const state::RuntimeStatus& status);

  std::vector<std::string> opened_urls();
  std::vector<std::filesystem::path> revealed_items();
  std::vector<desktop::WindowEventKind> window_events();
  // The names of the commands the bridge delivered, in order.
  std::vector<std::string> calls();
  // When the handler received each of them.
  std::vector<std::chrono::steady_clock::time_point> call_times();
  void clear_calls();
  // The phases of the get_runtime_status answers the pages received, repeats folded.
  std::vector<std::string> seen_phases();
  std::vector<WebProcessEnding> web_process_endings();

 private:
  TestShell() = default;
  std::shared_ptr<state::AppState> state_;
  std::unique_ptr<desktop::App> app_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::filesystem::path> revealed_;
  std::vector<desktop::WindowEventKind> events_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::steady_clock::time_point> call_times_;
  std::vector<std::string> phases_;
  std::vector<WebProcessEnding> endings_;
};

// The folder screenshots go to (created on first use): <build>/screenshots.
#ifdef TILLHOST_TEST_BINARY_DIR
inline std::filesystem::path screenshot_dir() {
  auto dir = std::filesystem::path(TILLHOST_TEST_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}
#endif

}  // namespace tillhost::test
