// The window is not in this build yet.
#include <cstdio>

#include "app/run.h"

namespace tillhost::app {

int run(int, char**) {
  std::fputs("Tillhost: the window is not part of this build yet; use tillhost-invoke to call commands.\n", stderr);
  return 1;
}

}  // namespace tillhost::app
