#pragma once
// The names downloads are saved under, toolkit-free. A page suggests a name; what is kept of it
// is one plain file name that cannot reach outside the download folder, and when that name is
// taken the download gets the next free one of the row "report.csv", "report (1).csv",
// "report (2).csv", ...

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tillhost::desktop {

// The longest name, in bytes, kept of a suggested one, so that a numbered form still fits the
// file system's limit of 255 bytes a name.
inline constexpr std::size_t kMaxDownloadNameBytes = 200;

// The plain file name kept of a suggested one: its last component (after the last "/" or "\"),
// as valid UTF-8 (invalid bytes replaced by U+FFFD), every control character (NUL included) as
// "_", without white space at either end and without leading dots (so neither "." nor ".." nor a
// hidden file), cut to kMaxDownloadNameBytes bytes on a character boundary with its extension
// kept. Nothing when no character is left.
[[nodiscard]] std::optional<std::string> plain_download_name(std::string_view suggested);

// The `n`th name of the row for `name`: the name itself for 0, else " (n)" before its extension
// ("report.csv" -> "report (1).csv"; "README" -> "README (1)").
[[nodiscard]] std::string numbered_download_name(std::string_view name, unsigned n);

}  // namespace tillhost::desktop
