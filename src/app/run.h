#pragma once
// Process entry: logging, the shared state, the window and its event loop.

namespace tillhost::app {

// Runs the shell until its window has closed; answers the process exit code: 0, or 128 and the
// signal's number when SIGTERM, SIGINT or SIGHUP closed the window. A display that goes away
// under the window ends the process from within the window's host, after the window's close
// has stopped the services: with 128 and the signal's number where one of those signals came
// first, else with 1.
[[nodiscard]] int run(int argc, char** argv);

}  // namespace tillhost::app
