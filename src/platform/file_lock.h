#pragma once
// An advisory lock that one process holds on a file of its own for as long as it keeps the lock
// object. The system releases it when the process ends, however it ends (a SIGKILL or a power cut
// included), so a lock left by a process that has ended never blocks anyone.

#include <filesystem>
#include <optional>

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

 private:
  friend common::Result<std::optional<ExclusiveFileLock>> try_lock_file(const std::filesystem::path& file);
  ExclusiveFileLock(Fd fd, std::filesystem::path file) : fd_(std::move(fd)), file_(std::move(file)) {}

  Fd fd_;  // the lock lives on this open file; closing it releases the lock
  std::filesystem::path file_;
};

// Opens `file`, creating it (mode 0600) when missing, and locks it exclusively without waiting
// (flock). Nothing when someone else holds it: another process, or another lock object of this
// one on the same file. The OS text when the file cannot be opened or locked. The lock is only
// answered while `file` still names the file that was locked, so a lock file that is replaced by
// a rename never leaves two holders.
[[nodiscard]] common::Result<std::optional<ExclusiveFileLock>> try_lock_file(const std::filesystem::path& file);

}  // namespace tillhost::platform
