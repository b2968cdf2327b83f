#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tillhost::platform {
namespace {

common::Result<void> point(int target, int source) {
  while (::dup2(source, target) < 0) {
    if (errno != EINTR && errno != EBUSY) return common::fail(os_error_text(errno));
  }
  return {};
}

// A copy of `fd` at 3 or above, close-on-exec.
common::Result<Fd> keep(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return common::fail(os_error_text(errno));
  return Fd(copy);
}

// The null device on a descriptor above 2: with 0 or 1 closed, open would answer that very
// number, which the copy onto it must not close again.
common::Result<Fd> open_null(int flags) {
  auto opened = open_fd("/dev/null", flags);
  if (!opened || opened->get() > STDERR_FILENO) return opened;
  return keep(opened->get());
}

}  // namespace

common::Result<void> detach_standard_streams() {
  auto input = open_null(O_RDONLY);
  if (!input) return common::fail(input.error());
  auto output = open_null(O_WRONLY);
  if (!output) return common::fail(output.error());
  if (auto pointed = point(STDIN_FILENO, input->get()); !pointed) return pointed;
  return point(STDOUT_FILENO, output->get());
}

common::Result<OwnStandardStreams> take_standard_streams() {
  OwnStandardStreams own;
  auto input = keep(STDIN_FILENO);
  if (!input) return common::fail(input.error());
  auto output = keep(STDOUT_FILENO);
  if (!output) return common::fail(output.error());
  auto null = open_null(O_RDONLY);
  if (!null) return common::fail(null.error());
  if (auto pointed = point(STDIN_FILENO, null->get()); !pointed) return common::fail(pointed.error());
  if (auto pointed = point(STDOUT_FILENO, STDERR_FILENO); !pointed) return common::fail(pointed.error());
  own.input = std::move(*input);
  own.output = std::move(*output);
  return own;
}

}  // namespace tillhost::platform
