#pragma once
// One shell per data folder.
//
// A process that is about to start the local services first takes an exclusive lock on the file
// ".tillhost.lock" inside the folder that the data root leads to, and holds it until it ends.
// That folder never moves (a migration moves its copy into it), so the lock is never moved or
// left behind, and every shell that reaches the folder, by whatever path, locks the same file;
// builds before the last one lock that file too. Only the holder starts, stops, migrates or
// initialises anything there; a second shell on the same data folder (a second window, an
// autostart beside a hand start, tillhost-invoke beside the window) starts nothing, stops nothing
// and deletes nothing. The system releases the lock when the holder ends, however it ends, so a
// lock never outlives its process.

#include <filesystem>
#include <string>

#include "common/result.h"
#include "state/app_state.h"

namespace tillhost::supervisor {

// The lock file inside the folder a data root leads to.
std::filesystem::path data_folder_lock_file(const std::filesystem::path& folder);

// The lock file that the build before this one made beside the folder a data root leads to:
// ".<folder name>.lock" in the folder that holds it.
std::filesystem::path lock_file_beside(const std::filesystem::path& folder);

// Takes the lock on the current data root for this process, or keeps the one an earlier start of
// this process took, but only while the lock file of the folder the data root leads to now is the
// file that lock is held on (device and inode); otherwise the lock of that file is taken, and only
// then is the one held before let go (the servers of an earlier start may still run where it
// was). The data root is made first when its path names no entry at all (prepare_data_root); a
// data root that leads nowhere is refused with its text and nothing is made. Where the file that
// the build before made beside the folder is there, its lock is held as well, never made. Answers
// the another-window text when another process holds either lock, and a text naming the lock file
// when it is no regular file (a link is never followed), cannot be made or cannot be locked.
[[nodiscard]] common::Result<void> hold_data_root_lock(state::AppState& state);

// Whether this process holds the lock of the current data root, on the lock file of the folder it
// leads to now. Makes nothing.
bool holds_data_root_lock(state::AppState& state);

// "Another window of Tavik POS is running on this data folder ({data root}). ..."
std::string another_window_text(const std::filesystem::path& data_root);

}  // namespace tillhost::supervisor
