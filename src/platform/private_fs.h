#pragma once
// File-system operations for the terminal's own data: folders made private to the user, whole
// files read and written, trees made durable, one file copied. Failures answer the OS error text,
// "{strerror text} (os error {code})".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tillhost::platform {

inline constexpr std::filesystem::perms kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;  // 0600
inline constexpr std::filesystem::perms kReadableByAll =
    kOwnerOnly | std::filesystem::perms::group_read | std::filesystem::perms::others_read;  // 0644

// Like `mkdir -p`; every folder made here gets mode 0700 (less what the umask takes). A folder that
// exists already is no failure, whatever its mode; a file in the way is.
[[nodiscard]] common::Result<void> create_private_dirs(const std::filesystem::path& dir);

// The whole content of a file.
[[nodiscard]] common::Result<std::string> read_file_bytes(const std::filesystem::path& file);

// Absence, for a step that deletes, initialises or makes something anew when an entry is missing:
// only "no such file or folder" (ENOENT, or ENOTDIR for a path that runs through a file). Any other
// failure to look (a folder on the way that denies the user, an I/O error) tells nothing about
// what is there, so the step must stop with its text rather than take the entry for absent.
bool is_absence(int error_number);

// The type of the entry at `path`, a symbolic link followed: file_type::not_found when there is
// none (a dangling link included); the OS text when it cannot be examined.
[[nodiscard]] common::Result<std::filesystem::file_type> examine_entry(const std::filesystem::path& path);

// True when there is no entry at `dir` or it is a folder with no entry in it; false for a folder
// that holds anything and for an entry that is not a folder; the OS text when either cannot be
// told.
[[nodiscard]] common::Result<bool> is_absent_or_empty_folder(const std::filesystem::path& dir);

// The whole content of a file, or nothing when there is no such file; the OS text when it is there
// (or may be) but cannot be read.
[[nodiscard]] common::Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& file);

// Creates or replaces `file` as a whole with `content` and exactly the permission bits `mode`.
// The bytes go to a temporary file beside it, which is flushed to the disk and then renamed over
// the file, and the rename itself is flushed too. So a reader, or the next start after a power
// cut, finds either the old file or the new one, never a part of either; a write that fails
// leaves the old file as it was and removes the temporary one. The temporary file is private to
// the user until it has its mode, so a secret is never readable by others on the way.
[[nodiscard]] common::Result<void> write_file_whole(const std::filesystem::path& file, std::string_view content,
                                                    std::filesystem::perms mode);

// Flushes every file and folder under `dir` (and `dir` itself) to the disk. Whatever a marker
// vouches for goes through this before the marker is written.
[[nodiscard]] common::Result<void> sync_tree(const std::filesystem::path& dir);

// Flushes the entries of one folder (names made, removed or renamed in it) to the disk.
[[nodiscard]] common::Result<void> sync_folder(const std::filesystem::path& dir);

// Opens the file for appending, creating it (mode 0600) when missing, and closes it again: the
// check before a child gets it as an output stream.
[[nodiscard]] common::Result<void> check_appendable(const std::filesystem::path& file);

// The text of copy_regular_file for a source that is a pipe, socket or device.
inline constexpr std::string_view kNotRegularFile = "the source is not a regular file";

// Copies a regular file onto target, replacing a file of that name; the copy gets the source's
// permission bits. A source that is a symbolic link is not followed (the OS text of ELOOP).
[[nodiscard]] common::Result<void> copy_regular_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tillhost::platform
