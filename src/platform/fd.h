#pragma once
// An owned file descriptor, and the few calls on descriptors that every part of the platform
// seam needs: open, read and write, each retried when a signal interrupts it, failures answered
// as the OS error text, "{strerror text} (os error {code})".

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tillhost::platform {

// "{strerror text} (os error {code})"
std::string os_error_text(int error_number);

// Closes its descriptor when it goes, unless released first.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now, ignoring a failure.
  void reset();
  // Closes now and answers a failure, which for a file being written can be the first news of
  // a write that did not reach it.
  [[nodiscard]] common::Result<void> close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added.
[[nodiscard]] common::Result<Fd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Writes every byte; a write that takes none answers "failed to write whole buffer".
[[nodiscard]] common::Result<void> write_all(int fd, std::string_view bytes);

// One read into `buffer`: the number of bytes read, 0 at the end.
[[nodiscard]] common::Result<std::size_t> read_some(int fd, std::span<char> buffer);

// Everything up to the end, appended to `out`.
[[nodiscard]] common::Result<void> read_to_end(int fd, std::string& out);

}  // namespace tillhost::platform
