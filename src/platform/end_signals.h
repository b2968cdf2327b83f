#pragma once
// The usual ways of asking a process to end: SIGTERM (a session or service manager, timeout(1),
// kill), SIGINT (Ctrl-C, kill -INT) and SIGHUP (the terminal went away). Caught here, they end
// nothing by themselves: they are recorded and make a descriptor readable, so that a loop that
// polls it beside its input, or an event loop that watches it, ends in its own order, with
// everything it started stopped.

#include <optional>
#include <string>

#include "common/result.h"

namespace tillhost::platform {

// Catches the three signals for the rest of the process's life, except one that the caller
// already ignored (nohup(1)), which stays ignored. Every further one is recorded and otherwise
// ignored, a second of the same kind included: once the process has been asked to end, nothing
// cuts its own ending short. A block on them that the caller handed on is lifted. Children never
// inherit the handlers (they start with the default actions again). Called once, early in main,
// before any other thread starts; the OS text when it cannot be set up.
[[nodiscard]] common::Result<void> catch_end_signals();

// Whether the process was started with `signal_number` ignored, as under nohup(1) or as a job that
// a script started in the background: the caller wants the process to go on without it, so such a
// signal is left ignored rather than caught.
[[nodiscard]] bool ignored_by_caller(int signal_number);

// The descriptor that becomes readable once one of the signals has come (it stays readable);
// -1 before catch_end_signals.
[[nodiscard]] int end_signal_fd();

// The number of the first of the signals that came, nothing while none has.
[[nodiscard]] std::optional<int> end_signal();

// "SIGTERM", "SIGINT" or "SIGHUP"; "signal N" for any other.
[[nodiscard]] std::string end_signal_name(int signal_number);

}  // namespace tillhost::platform
