#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/private_fs.h"

namespace tillhost::platform {

namespace {

// A lock file that is renamed over or removed between the open and the lock is opened again; a
// few rounds settle any race that a single start could meet.
constexpr int kOpenRounds = 8;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

common::Result<bool> ExclusiveFileLock::names_held_file() const {
  struct stat held {};
  if (::fstat(fd_.get(), &held) != 0) return common::fail(os_error_text(errno));
  struct stat named {};
  if (::stat(file_.c_str(), &named) != 0) {
    if (is_absence(errno)) return false;
    return common::fail(os_error_text(errno));
  }
  return same_file(held, named);
}

common::Result<std::optional<ExclusiveFileLock>> try_lock_file(const std::filesystem::path& file) {
  for (int round = 0;; ++round) {
    auto fd = open_fd(file, O_RDWR | O_CREAT, 0600);
    if (!fd) return common::fail(fd.error());
    int locked = -1;
    do {
      locked = ::flock(fd->get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      if (errno == EWOULDBLOCK) return std::optional<ExclusiveFileLock>();
      return common::fail(os_error_text(errno));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd->get(), &held) != 0) return common::fail(os_error_text(errno));
    if (::stat(file.c_str(), &named) == 0 && same_file(held, named)) {
      return std::optional<ExclusiveFileLock>(ExclusiveFileLock(std::move(*fd), file));
    }
    if (round + 1 == kOpenRounds) return common::fail(os_error_text(EAGAIN));
  }
}

}  // namespace tillhost::platform
