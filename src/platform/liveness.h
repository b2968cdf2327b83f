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
  other_program,  // it is this user's, but runs another program than the server
  server,         // this user's, running the server program
  cannot_tell,    // its /proc entry could not be read
};

// Judges the process `pid` by its /proc entry under `proc_root`: its state and owner in
// "status", then its working folder in "cwd", then its program in "exe", else the first argument
// in "cmdline". A process of this user that works in `data_dir` is the server, whatever its
// program is called, since a PostgreSQL server always runs in its data folder (a runtime may
// start it through a script, or its packaging may rename it). Failing that, the server program is
// the file `server_program` (links followed) or any program file named "postgres" or
// "postgres.exe", the name it has wherever it was installed from. A working folder that cannot be
// read leaves the judgement open. Decided by the process alone, never by times, which a
// terminal's clock may not keep across a power cut.
LockHolder judge_lock_holder(std::uint32_t pid, const std::filesystem::path& server_program,
                             const std::filesystem::path& data_dir, const std::filesystem::path& proc_root = "/proc");

// Whether a lock file of `data_dir` naming `pid` belongs to a running server: the holder is the
// server, or cannot be told apart from one. Everything else makes the lock file stale.
bool server_is_live(std::uint32_t pid, const std::filesystem::path& server_program, const std::filesystem::path& data_dir);

}  // namespace tillhost::platform
