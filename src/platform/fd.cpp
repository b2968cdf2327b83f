/*
 * Implements the owned descriptor and the descriptor calls, each retrying when EINTR interrupts it
 * and turning any other failure into os_error_text.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tillhost::platform {

std::string os_error_text(int error_number) {
  char buf[256];
  // This is the GNU form, which returns the text to use; that text may be a static string rather
  // than buf.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, error_number);
}

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // The self-move guard keeps this from closing the very descriptor it would then take over.
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int Fd::release() { return std::exchange(fd_, -1); }

void Fd::reset() {
  // Never retried: on Linux the descriptor is gone even when close reports EINTR.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

common::Result<void> Fd::close() {
  // The descriptor is taken out first, so the object is empty even when close fails and it is
  // never closed twice.
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  // EINTR counts as success for the same reason reset never retries.
  if (::close(fd) != 0 && errno != EINTR) return common::fail(os_error_text(errno));
  return {};
}

common::Result<Fd> open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return common::fail(os_error_text(errno));
  }
}

common::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(os_error_text(errno));
    }
    // Without this check, a write that takes nothing would loop forever.
    if (n == 0) return common::fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

common::Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return common::fail(os_error_text(errno));
  }
}

common::Result<void> read_to_end(int fd, std::string& out) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto n = read_some(fd, buffer);
    if (!n) return common::fail(n.error());
    // A read of 0 bytes is the end of the file.
    if (*n == 0) return {};
    out.append(buffer.data(), *n);
  }
}

}  // namespace tillhost::platform
