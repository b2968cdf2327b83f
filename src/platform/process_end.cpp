/*
 * Flushes the log and every standard stream, C++ and C, then ends the process at once with
 * `status`.
 */
#include "platform/process_end.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "common/log.h"

namespace tillhost::platform {

void end_process(int status) {
  common::log::flush();
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace tillhost::platform
