#pragma once
// One shell per data folder.
//
// A process that is about to start the local services first takes an exclusive lock on the data
// root's lock file (data_root_lock_file: beside the data root, in its base folder, so that the
// renames of a migration never move it) and holds it until it ends. Only the holder starts,
// stops, migrates or initialises anything there; a second shell on the same data folder (a second
// window, an autostart beside a hand start, tillhost-invoke beside the window) starts nothing,
// stops nothing and deletes nothing. The system releases the lock when the holder ends, however
// it ends, so a lock never outlives its process.

#include <filesystem>
#include <string>

#include "common/result.h"
#include "state/app_state.h"

namespace tillhost::supervisor {

// Takes the lock on the current data root for this process, or finds it taken already by an
// earlier start of this process on the file that the lock path still names; a lock held on a
// file that has been removed or replaced since is let go and taken again. Where the data root
// holds the file kInnerLockFileName that earlier builds lock, that lock is held as well (taken
// again in the same way); when a shell of such a build holds it, the answer is the
// another-window text. The base folder is made
// when missing; nothing in the data root is looked at. Answers the text of the another-window
// failure when another process holds the lock, and the OS text when the lock file cannot be made
// or locked.
[[nodiscard]] common::Result<void> hold_data_root_lock(state::AppState& state);

// Whether this process holds the lock of the current data root, on the file its lock path names.
bool holds_data_root_lock(state::AppState& state);

// "Another window of Tavik POS is running on this data folder ({data root}). ..."
std::string another_window_text(const std::filesystem::path& data_root);

}  // namespace tillhost::supervisor
