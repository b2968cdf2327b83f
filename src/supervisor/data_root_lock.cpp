#include "supervisor/data_root_lock.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/log.h"
#include "platform/file_lock.h"
#include "supervisor/migration.h"
#include "supervisor/paths.h"

namespace tillhost::supervisor {

namespace fs = std::filesystem;

std::string another_window_text(const fs::path& data_root) {
  // Worded so that the start-up page marks its first step, where the start stopped: none of the
  // words by which it recognises a later step ("ready" among them) appears.
  return fmt::format(
      "Another window of Tavik POS is running on this data folder ({}). Use that window, or close it and press Retry.",
      data_root.string());
}

fs::path data_folder_lock_file(const fs::path& folder) { return folder / kDataFolderLockName; }

fs::path lock_file_beside(const fs::path& folder) {
  return folder.parent_path() / ("." + folder.filename().string() + ".lock");
}

namespace {

spdlog::logger& logger() { return common::log::get(common::log::kLifecycle); }

// What stands at a lock file's path that is no regular file, in the words of the refusal.
std::string kind_of_entry(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return "not a regular file";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a device";
}

std::string failure_text(const fs::path& file, const platform::LockFileFailure& failure) {
  using Kind = platform::LockFileFailure::Kind;
  switch (failure.kind) {
    case Kind::not_regular:
      return fmt::format(
          "The lock file {} is {}, not a file, so it cannot keep other windows away from the data folder. Remove it, "
          "then press Retry.",
          file.string(), kind_of_entry(file));
    case Kind::lock:
      return fmt::format("The lock file {} cannot be locked: {}", file.string(), failure.text);
    case Kind::open:
      break;
  }
  return fmt::format("The lock file {} cannot be made or opened: {}", file.string(), failure.text);
}

// Whether the held lock is the lock of `root` at this moment: taken for that data root, and on
// the lock file of the folder it leads to now. A lock file removed or replaced since, or a data
// root that now leads to another folder (a link retargeted, a disk mounted under it), keeps nobody
// away from that folder.
bool confirms(const std::optional<state::DataRootLock>& held, const fs::path& root, const fs::path& folder) {
  if (!held || held->data_root != root) return false;
  auto named = held->lock.is_held_on(data_folder_lock_file(folder));
  if (!named) {
    logger().warn("data_root.lock_unconfirmed path={} reason={}", root.string(), named.error());
    return false;
  }
  if (!*named) logger().warn("data_root.lock_file_replaced path={} lock={}", root.string(), held->lock.file().string());
  return *named;
}

// The build before this one locked a file beside the data folder and knew of no other lock. A
// shell of that build may still run on the data folder (the package was upgraded under it), or be
// started beside this one: it locks that file and then this one's. So that lock is held too, on
// the file its path names now, wherever that build left it; where none is, nothing is made.
common::Result<void> hold_lock_beside(state::DataRootLock& held, const fs::path& folder) {
  const fs::path file = lock_file_beside(folder);
  if (held.beside) {
    auto named = held.beside->is_held_on(file);
    if (named && *named) return {};
    held.beside.reset();
  }
  auto attempt = platform::lock_file(file, platform::IfMissing::leave);
  if (!attempt) return common::fail(failure_text(file, attempt.error()));
  if (attempt->absent) return {};
  if (!attempt->lock) {
    logger().warn("data_root.locked_by_earlier_build path={} lock={}", held.data_root.string(), file.string());
    return common::fail(another_window_text(held.data_root));
  }
  held.beside.emplace(std::move(*attempt->lock));
  return {};
}

}  // namespace

common::Result<void> hold_data_root_lock(state::AppState& state) {
  auto root = data_root_folder();
  if (!root) return common::fail(root.error());
  // A poisoned mark changes nothing here: the record is only ever replaced whole.
  auto held = state.data_root_lock.lock();
  auto reach = reach_data_root(*root);
  if (!reach) return common::fail(reach.error());
  if (reach->kind == DataRootReach::Kind::unreachable) return common::fail(std::move(reach->text));
  if (reach->kind == DataRootReach::Kind::folder && confirms(*held, *root, reach->folder)) {
    // Whatever the lock beside answers, this one is kept: letting it go would open a moment in
    // which another shell could take it.
    return hold_lock_beside(**held, reach->folder);
  }

  // What is held, if anything, is the lock of a folder the data root no longer leads to: it is
  // kept until the lock of the folder it leads to now has been taken, since the servers of an
  // earlier start may still run there. Either way this process counts as the holder only where
  // the lock it holds is the one the path names (holds_data_root_lock).
  auto folder = prepare_data_root(*root);
  if (!folder) return common::fail(folder.error());
  const fs::path file = data_folder_lock_file(*folder);
  auto attempt = platform::lock_file(file, platform::IfMissing::create);
  if (!attempt) return common::fail(failure_text(file, attempt.error()));
  if (!attempt->lock) {
    logger().warn("data_root.locked_elsewhere path={} lock={}", root->string(), file.string());
    return common::fail(another_window_text(*root));
  }
  state::DataRootLock taken{*root, std::move(*attempt->lock), std::nullopt};
  if (auto beside = hold_lock_beside(taken, *folder); !beside) return common::fail(beside.error());
  *held = std::move(taken);
  logger().info("data_root.locked path={} lock={}", root->string(), file.string());
  return {};
}

bool holds_data_root_lock(state::AppState& state) {
  auto root = data_root_folder();
  if (!root) return false;
  auto reach = reach_data_root(*root);
  if (!reach || reach->kind != DataRootReach::Kind::folder) return false;
  auto held = state.data_root_lock.lock();
  return confirms(*held, *root, reach->folder);
}

}  // namespace tillhost::supervisor
