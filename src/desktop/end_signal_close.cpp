// The signals that ask a process to end (a session manager at logout, a service manager, Ctrl-C,
// a terminal that went away) as a close of the windows. Left to their default action they would
// end the process at once, before the window-event hook has stopped what the application runs.
// GLib's signal sources take them in an async-signal-safe way and run the close on the event-loop
// thread, by the very path the window manager's close request takes.

#include <glib-unix.h>

#include <string>

#include "common/log.h"
#include "desktop/internal/host_core.h"
#include "platform/end_signals.h"

namespace tillhost::desktop::internal {
namespace {

struct EndSignal {
  App* app;
  int number;
};

gboolean on_end_signal(gpointer data) {
  const auto& signal = *static_cast<const EndSignal*>(data);
  AppCore& core = AppCore::of(*signal.app);
  auto& log = common::log::get(common::log::kDesktop);
  const std::string name = platform::end_signal_name(signal.number);
  // A second signal must not cut short the close the first one began: the hook may be stopping
  // servers, and a process ended half-way leaves them running.
  if (core.closing_signal) {
    log.warn("{} while the windows close after {}: ignored", name, platform::end_signal_name(*core.closing_signal));
    return G_SOURCE_CONTINUE;
  }
  if (signal.app->open_windows() == 0) {
    log.info("{} with no window open: ignored", name);
    return G_SOURCE_CONTINUE;
  }
  log.info("{}: closing the windows as the window manager's close does", name);
  core.closing_signal = signal.number;
  for (auto& window : core.windows) window->close();
  // The sources stay until the application goes: removed, a signal would have its default
  // action again.
  return G_SOURCE_CONTINUE;
}

}  // namespace

void close_windows_on_end_signals(App& app) {
  AppCore& core = AppCore::of(app);
  for (int number : platform::end_signal_numbers()) {
    if (platform::ignored_by_caller(number)) continue;
    GSource* source = g_unix_signal_source_new(number);
    g_source_set_callback(source, on_end_signal, new EndSignal{&app, number},
                          [](gpointer data) { delete static_cast<EndSignal*>(data); });
    g_source_attach(source, nullptr);
    core.end_signal_sources.emplace_back(source);
  }
}

}  // namespace tillhost::desktop::internal
