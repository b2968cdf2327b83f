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

common::Result<void> hold_data_root_lock(state::AppState& state) {
  auto root = data_root_folder();
  if (!root) return common::fail(root.error());
  // A poisoned mark changes nothing here: the record is only ever replaced whole.
  auto held = state.data_root_lock.lock();
  if (*held && (*held)->data_root == *root) return {};

  if (auto made = platform::create_private_dirs(*root); !made) return common::fail(made.error());
  auto lock = platform::try_lock_file(*root / kDataRootLockFile);
  if (!lock) return common::fail(lock.error());
  if (!*lock) {
    common::log::get(common::log::kLifecycle).warn("data_root.locked_elsewhere path={}", root->string());
    return common::fail(another_window_text(*root));
  }
  held->emplace(state::DataRootLock{*root, std::move(**lock)});
  common::log::get(common::log::kLifecycle).info("data_root.locked path={}", root->string());
  return {};
}

bool holds_data_root_lock(state::AppState& state) {
  auto held = state.data_root_lock.lock();
  return held->has_value();
}

}  // namespace tillhost::supervisor
