#pragma once
// File-system operations for the terminal's own data: folders made private to the user, whole
// files read and written, one file copied. Failures answer the OS error text,
// "{strerror text} (os error {code})".

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tillhost::platform {

// Like `mkdir -p`; every folder made here gets mode 0700 (less what the umask takes). A folder that
// exists already is no failure, whatever its mode; a file in the way is.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// The whole content of a file.
Result<std::string> read_file_bytes(const std::filesystem::path& file);

// Replaces the content of a file with `content`; a new file gets mode 0600.
Result<void> write_private_file(const std::filesystem::path& file, std::string_view content);

// The text of copy_regular_file for a source that is a pipe, socket or device.
inline constexpr std::string_view kNotRegularFile = "the source is not a regular file";

// Copies a regular file onto target, replacing a file of that name; the copy gets the source's
// permission bits. A source that is a symbolic link is not followed (the OS text of ELOOP).
Result<void> copy_regular_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tillhost::platform
