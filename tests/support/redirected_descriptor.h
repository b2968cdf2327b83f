#pragma once
// Points one of this process's standard descriptors somewhere else for a while: a test that must
// see what reaches the process's own input, output or error stream swaps it for a pipe or a file,
// and gets the original back when the object goes (or at restore()). The standard C streams are
// flushed at both ends, so that nothing buffered before lands in the wrong place.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace tillhost::test {

class RedirectedDescriptor {
 public:
  // `target` (0, 1 or 2) is made a copy of `source`, which stays the caller's.
  RedirectedDescriptor(int target, int source) : target_(target) {
    flush();
    saved_ = ::fcntl(target, F_DUPFD_CLOEXEC, 3);
    ::dup2(source, target);
  }
  // `target` writes to `file`, created or emptied.
  RedirectedDescriptor(int target, const std::filesystem::path& file) : target_(target) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    flush();
    saved_ = ::fcntl(target, F_DUPFD_CLOEXEC, 3);
    ::dup2(fd, target);
    ::close(fd);
  }
  ~RedirectedDescriptor() { restore(); }
  RedirectedDescriptor(const RedirectedDescriptor&) = delete;
  RedirectedDescriptor& operator=(const RedirectedDescriptor&) = delete;

  void restore() {
    if (saved_ < 0) return;
    flush();
    ::dup2(saved_, target_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  static void flush() {
    std::fflush(stdout);
    std::fflush(stderr);
  }
  int target_;
  int saved_ = -1;
};

}  // namespace tillhost::test
