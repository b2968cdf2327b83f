// The X display going away under the windows: its server ended, or the signal that a terminal or
// a service manager sends a whole process group reached the server first. The toolkit's own
// handler of that loss ends the process at once, before the window-event hook has stopped what
// the application runs, so the host takes its place: it runs the close request of every window
// whose close has not begun, as the window manager's close would, and then ends the process
// itself, since Xlib allows nothing to go on over a lost connection.

#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "common/log.h"
#include "desktop/internal/host_core.h"
#include "platform/end_signals.h"
#include "platform/fd.h"
#include "platform/process_end.h"

namespace tillhost::desktop::internal {
namespace {

// The application whose windows the display shows; one at a time per process.
std::atomic<App*> shown_app{nullptr};
std::atomic<bool> ending{false};

int on_display_lost(Display* display) {
  const int error_number = errno;
  // A signal recorded before the loss came first and decides the status; sent to a whole process
  // group, it may have ended the server too.
  const std::optional<int> first_signal = platform::end_signal();
  // A second connection (the engine's, say) may fail on another thread: the first one ends the
  // process, with the close it runs.
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  auto& log = common::log::get(common::log::kDesktop);
  const std::string name = display != nullptr && DisplayString(display) != nullptr ? DisplayString(display) : "";
  const std::string reason = error_number == 0 || error_number == EAGAIN ? std::string("the server closed the connection")
                                                                         : platform::os_error_text(error_number);
  App* app = shown_app.load();
  if (app != nullptr) {
    log.error("the display was lost ({}: {}): closing the windows as their close does", name, reason);
    for (auto& window : AppCore::of(*app).windows) {
      if (window->is_open() && !WindowCore::of(*window).close_requested) emit_close_requested(*window);
    }
  } else {
    log.error("the display was lost ({}: {})", name, reason);
  }
  const int status = first_signal ? 128 + *first_signal : 1;
  if (first_signal) {
    log.info("ending after {}, which came before the display went", platform::end_signal_name(*first_signal));
  } else {
    log.info("ending: no window can be shown without the display");
  }
  platform::end_process(status);
}

}  // namespace

void close_windows_when_the_display_goes(App& app) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  shown_app.store(&app);
  // Process-wide, and put in place of the toolkit's, which it set as it opened the display.
  XSetIOErrorHandler(on_display_lost);
}

void forget_the_display_of(App& app) {
  App* expected = &app;
  (void)shown_app.compare_exchange_strong(expected, nullptr);
}

}  // namespace tillhost::desktop::internal
