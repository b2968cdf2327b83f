// The signals that ask a process to end (a session manager at logout, a service manager, Ctrl-C,
// a terminal that went away) as a close of the windows. Left to their default action they would
// end the process at once, before the window-event hook has stopped what the application runs.
// The platform's catcher records them in an async-signal-safe way (and lets through those that
// the caller only blocked); its descriptor, watched by the event loop, runs the close on the
// event-loop thread by the very path the window manager's close request takes. What it recorded
// also tells, when the display goes away, whether a signal came first (display_loss.cpp).

#include <glib-unix.h>

#include <string>

#include "common/log.h"
#include "desktop/internal/host_core.h"
#include "platform/end_signals.h"

namespace tillhost::desktop::internal {
namespace {

gboolean on_end_signal(gint, GIOCondition, gpointer data) {
  App& app = *static_cast<App*>(data);
  AppCore& core = AppCore::of(app);
  const auto number = platform::end_signal();
  if (!number) return G_SOURCE_CONTINUE;
  auto& log = common::log::get(common::log::kDesktop);
  const std::string name = platform::end_signal_name(*number);
  // The watch goes with the first signal, since the descriptor stays readable; every further one
  // is only recorded by the catcher, so nothing cuts short the close this one begins (the hook may
  // be stopping servers, and a process ended half-way leaves them running).
  if (app.open_windows() == 0) {
    log.info("{} with no window open: ignored", name);
    return G_SOURCE_REMOVE;
  }
  log.info("{}: closing the windows as the window manager's close does", name);
  core.closing_signal = *number;
  for (auto& window : core.windows) window->close();
  return G_SOURCE_REMOVE;
}

}  // namespace

void close_windows_on_end_signals(App& app) {
  AppCore& core = AppCore::of(app);
  const guint id = g_unix_fd_add_full(G_PRIORITY_DEFAULT, platform::end_signal_fd(), G_IO_IN, on_end_signal, &app, nullptr);
  GSource* source = g_main_context_find_source_by_id(nullptr, id);
  core.end_signal_watch = AttachedSource(g_source_ref(source));
}

}  // namespace tillhost::desktop::internal
