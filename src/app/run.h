#pragma once
// Process entry: logging, the shared state, the window and its event loop.

namespace tillhost::app {

// Runs the shell until its window has closed; answers the process exit code: 0, or 128 and the
// signal's number when SIGTERM, SIGINT or SIGHUP closed the window.
[[nodiscard]] int run(int argc, char** argv);

}  // namespace tillhost::app
