#pragma once
// An advisory lock that one process holds on a file of its own for as long as it keeps the lock
// object. The system releases it when the process ends, however it ends (a SIGKILL or a power cut
// included), so a lock left by a process that has ended never blocks anyone.

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/fd.h"

namespace tillhost::platform {

class ExclusiveFileLock {
 public:
  ExclusiveFileLock(ExclusiveFileLock&&) noexcept = default;
  ExclusiveFileLock& operator=(ExclusiveFileLock&&) noexcept = default;
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // Whether the path still names the file this lock is held on (same device and inode). False
  // once the file has been removed, renamed away or replaced: the lock then keeps nobody from
  // the path. The OS text when the path or the held file cannot be examined.
  [[nodiscard]] common::Result<bool> names_held_file() const;

  // Whether `path` names the file this lock is held on now (same device and inode), a link at
  // `path` not followed: false when it names nothing, or another entry.
  [[nodiscard]] common::Result<bool> is_held_on(const std::filesystem::path& path) const;

 private:
  friend class LockFileAccess;
  ExclusiveFileLock(Fd fd, std::filesystem::path file) : fd_(std::move(fd)), file_(std::move(file)) {}

  Fd fd_;  // the lock lives on this open file; closing it releases the lock
  std::filesystem::path file_;
};

// What lock_file does when no entry is at the path.
enum class IfMissing { create, leave };

// Why lock_file did not answer a lock, when that is not another holder.
struct LockFileFailure {
  enum class Kind {
    open,         // the file cannot be opened or made
    not_regular,  // the entry is a link, a folder or another kind of file: it is never followed
    lock,         // the file system does not take the lock
  };
  Kind kind;
  std::string text;  // the OS text
};

// What lock_file found.
struct LockFileAttempt {
  std::optional<ExclusiveFileLock> lock;  // taken
  bool absent = false;                    // IfMissing::leave and no entry at the path
  // Neither: someone else holds it.
};

// Opens `file` (creating it, mode 0600, when missing and asked to) and locks it exclusively
// without waiting (flock). A link at the path is never followed, nor is anything but a regular
// file opened for the lock. Someone else holds it when another process, or another lock object of
// this one, has the lock. The lock is only answered while `file` still names the file that was
// locked, so a lock file that is replaced by a rename never leaves two holders.
[[nodiscard]] std::expected<LockFileAttempt, LockFileFailure> lock_file(const std::filesystem::path& file,
                                                                       IfMissing if_missing);

// lock_file that creates the file: nothing when someone else holds it, the OS text of any failure.
[[nodiscard]] common::Result<std::optional<ExclusiveFileLock>> try_lock_file(const std::filesystem::path& file);

}  // namespace tillhost::platform
