#pragma once
// Whether the process that a server's lock file names is still that server.
//
// A lock file outlives its server when the machine loses power, and after the next boot its
// process id may belong to any other process. Such a file is stale and may be deleted; a live
// server's file must never be, since a second server on the same files corrupts them.

#include <cstdint>
#include <filesystem>

namespace tillhost::platform {

// True while a process with this id exists, whoever owns it (a process of another user and a
// zombie count as live). An id that cannot name a single process (0, or beyond the range of
// process ids) is not live.
bool process_is_live(std::uint32_t pid);

// What the process of a lock file's id turns out to be.
enum class LockHolder {
  none,           // no process has the id (or it cannot name a single process)
  zombie,         // it has ended and waits for its parent to read its status
  other_user,     // it belongs to another user; the server always runs as this one
  other_program,  // it is this user's, but works in another folder than the data folder
  server,         // this user's, working in the data folder, or running the server program where
                  // its working folder cannot be seen
  cannot_tell,    // its /proc entry, or its working folder and its program, could not be read
};

// Judges the process `pid` by its /proc entry under `proc_root`: its state and owner in
// "status", then its working folder in "cwd". A PostgreSQL server always works in its data
// folder, so the working folder decides wherever it can be told: a process of this user that
// works in `data_dir` is the server, whatever its program is called (a runtime may start it
// through a script, or its packaging may rename it), and one that works in another folder never
// is, whatever its program is called (a stale lock's id now held by the server of another
// cluster). The folders are compared as folders (device and inode), so a data folder reached
// through a link is the same one and a folder removed while the process works in it is another.
// Only where the working folder cannot be told is the program looked at, in "exe", else in the
// first argument of "cmdline": the file `server_program` (links followed) or any program file
// named "postgres" or "postgres.exe" shows the server; any other leaves the judgement open.
// Decided by the process alone, never by times, which a terminal's clock may not keep across a
// power cut.
LockHolder judge_lock_holder(std::uint32_t pid, const std::filesystem::path& server_program,
                             const std::filesystem::path& data_dir, const std::filesystem::path& proc_root = "/proc");

// Whether a lock file of `data_dir` naming `pid` belongs to a running server: the holder is the
// server, or cannot be told apart from one. Everything else makes the lock file stale.
bool server_is_live(std::uint32_t pid, const std::filesystem::path& server_program, const std::filesystem::path& data_dir);

}  // namespace tillhost::platform
