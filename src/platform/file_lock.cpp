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

LockFileFailure failure(LockFileFailure::Kind kind, int error_number) { return {kind, os_error_text(error_number)}; }

}  // namespace

// The one maker of lock objects.
class LockFileAccess {
 public:
  static ExclusiveFileLock make(Fd fd, std::filesystem::path file) { return ExclusiveFileLock(std::move(fd), std::move(file)); }
};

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

common::Result<bool> ExclusiveFileLock::is_held_on(const std::filesystem::path& path) const {
  struct stat held {};
  if (::fstat(fd_.get(), &held) != 0) return common::fail(os_error_text(errno));
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (is_absence(errno)) return false;
    return common::fail(os_error_text(errno));
  }
  return same_file(held, named);
}

std::expected<LockFileAttempt, LockFileFailure> lock_file(const std::filesystem::path& file, IfMissing if_missing) {
  using Kind = LockFileFailure::Kind;
  // O_NONBLOCK: a named pipe at the path must not hang the open; it is refused below.
  int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK;
  if (if_missing == IfMissing::create) flags |= O_CREAT;
  for (int round = 0;; ++round) {
    int raw = -1;
    do {
      raw = ::open(file.c_str(), flags | O_CLOEXEC, 0600);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
      const int err = errno;
      if (err == ENOENT && if_missing == IfMissing::leave) return LockFileAttempt{std::nullopt, true};
      // A link (ELOOP under O_NOFOLLOW) or a folder (EISDIR) at the path.
      if (err == ELOOP || err == EISDIR) return std::unexpected(failure(Kind::not_regular, err));
      return std::unexpected(failure(Kind::open, err));
    }
    std::optional<Fd> fd;
    fd.emplace(raw);
    struct stat held {};
    if (::fstat(fd->get(), &held) != 0) return std::unexpected(failure(Kind::open, errno));
    if (!S_ISREG(held.st_mode)) return std::unexpected(failure(Kind::not_regular, EINVAL));
    int locked = -1;
    do {
      locked = ::flock(fd->get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      if (errno == EWOULDBLOCK) return LockFileAttempt{};
      return std::unexpected(failure(Kind::lock, errno));
    }
    struct stat named {};
    if (::lstat(file.c_str(), &named) == 0 && same_file(held, named)) {
      return LockFileAttempt{LockFileAccess::make(std::move(*fd), file), false};
    }
    if (round + 1 == kOpenRounds) return std::unexpected(failure(Kind::open, EAGAIN));
  }
}

common::Result<std::optional<ExclusiveFileLock>> try_lock_file(const std::filesystem::path& file) {
  auto attempt = lock_file(file, IfMissing::create);
  if (!attempt) return common::fail(std::move(attempt.error().text));
  return std::move(attempt->lock);
}

}  // namespace tillhost::platform
