#pragma once
// One shell per data folder.
//
// A process that is about to start the local services first takes an exclusive lock on the file
// kDataRootLockFile in the data root and holds it until it ends. Only the holder starts, stops,
// migrates or initialises anything there; a second shell on the same data folder (a second
// window, an autostart beside a hand start, tillhost-invoke beside the window) starts nothing,
// stops nothing and deletes nothing. The system releases the lock when the holder ends, however
// it ends, so a lock never outlives its process.

#include <filesystem>
#include <string>

#include "common/result.h"
#include "state/app_state.h"

namespace tillhost::supervisor {

// Takes the lock on the current data root for this process, or finds it taken already by an
// earlier start of this process; the data root is made when missing, and nothing in it is looked
// at. Answers the text of the another-window failure when another process holds the lock, and
// the OS text when the lock file cannot be made or locked.
[[nodiscard]] common::Result<void> hold_data_root_lock(state::AppState& state);

// Whether this process holds the lock on a data root.
bool holds_data_root_lock(state::AppState& state);

// "Another window of Tavik POS is running on this data folder ({data root}). ..."
std::string another_window_text(const std::filesystem::path& data_root);

}  // namespace tillhost::supervisor
