#include "supervisor/data_root_lock.h"

#include <fmt/format.h>

#include "common/log.h"
#include "platform/file_lock.h"
#include "platform/private_fs.h"
#include "supervisor/paths.h"

namespace tillhost::supervisor {

std::string another_window_text(const std::filesystem::path& data_root) {
  // Worded so that the start-up page marks its first step, where the start stopped: none of the
  // words by which it recognises a later step ("ready" among them) appears.
  return fmt::format(
      "Another window of Tavik POS is running on this data folder ({}). Use that window, or close it and press Retry.",
      data_root.string());
}

namespace {

// Whether the held lock is the lock of `root` at this moment: taken for that data root, and on
// the file that its lock path names now. A lock file removed or replaced since, by hand or by
// another program, keeps nobody away from the path any more.
bool confirms(const std::optional<state::DataRootLock>& held, const std::filesystem::path& root) {
  if (!held || held->data_root != root) return false;
  auto named = held->lock.names_held_file();
  if (!named) {
    common::log::get(common::log::kLifecycle).warn("data_root.lock_unconfirmed path={} reason={}", root.string(), named.error());
    return false;
  }
  if (!*named) common::log::get(common::log::kLifecycle).warn("data_root.lock_file_replaced path={}", root.string());
  return *named;
}

// Earlier builds lock the file kInnerLockFileName inside the data root and know of no other
// lock; a shell of such a build may still run on the data folder (the package was upgraded under
// it), or be started beside this one. So that lock is held too, on the file its path names now,
// wherever such a build has left that file (they make it and never remove it). Where none is, no
// such build has run on the data folder, and nothing is added to it.
common::Result<void> hold_earlier_builds_lock(state::DataRootLock& held) {
  if (held.earlier_builds) {
    auto named = held.earlier_builds->names_held_file();
    if (named && *named) return {};
    held.earlier_builds.reset();
  }
  auto there = platform::examine_entry(held.data_root / kInnerLockFileName);
  if (!there) return common::fail(there.error());
  if (*there != std::filesystem::file_type::regular) return {};
  auto lock = platform::try_lock_file(held.data_root / kInnerLockFileName);
  if (!lock) return common::fail(lock.error());
  if (!*lock) {
    common::log::get(common::log::kLifecycle).warn("data_root.locked_by_earlier_build path={}", held.data_root.string());
    return common::fail(another_window_text(held.data_root));
  }
  held.earlier_builds.emplace(std::move(**lock));
  return {};
}

}  // namespace

common::Result<void> hold_data_root_lock(state::AppState& state) {
  auto root = data_root_folder();
  if (!root) return common::fail(root.error());
  // A poisoned mark changes nothing here: the record is only ever replaced whole.
  auto held = state.data_root_lock.lock();
  if (confirms(*held, *root)) {
    // Whatever the earlier builds' lock answers, this one is kept: letting it go would open a
    // moment in which a shell of this build could take it.
    if (auto earlier = hold_earlier_builds_lock(**held); !earlier) return common::fail(earlier.error());
    return {};
  }
  // What is held, if anything, is no lock of this data root now; it is let go whatever comes of
  // taking the lock again, so that this process never counts as the holder without being one.
  held->reset();

  const std::filesystem::path file = data_root_lock_file(*root);
  if (auto made = platform::create_private_dirs(file.parent_path()); !made) return common::fail(made.error());
  auto lock = platform::try_lock_file(file);
  if (!lock) return common::fail(lock.error());
  if (!*lock) {
    common::log::get(common::log::kLifecycle).warn("data_root.locked_elsewhere path={}", root->string());
    return common::fail(another_window_text(*root));
  }
  held->emplace(state::DataRootLock{*root, std::move(**lock), std::nullopt});
  if (auto earlier = hold_earlier_builds_lock(**held); !earlier) {
    held->reset();
    return common::fail(earlier.error());
  }
  common::log::get(common::log::kLifecycle).info("data_root.locked path={} lock={}", root->string(), file.string());
  return {};
}

bool holds_data_root_lock(state::AppState& state) {
  auto root = data_root_folder();
  if (!root) return false;
  auto held = state.data_root_lock.lock();
  return confirms(*held, *root);
}

}  // namespace tillhost::supervisor
