#pragma once
// The data-directory layout and the packaged runtime.
//
// find_runtime_binaries locates the folder the terminal's programs ship in; resolve_runtime_paths
// lays out the per-user data directory, moves the data of an installation under the legacy
// identifier into it, and keeps a private working copy of the packaged web application that is
// refreshed whenever the packaged one changes. Both run at every start-up sequence and at every
// window close, so every step is safe to repeat.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"
#include "state/app_handle.h"

namespace tillhost::supervisor {

struct RuntimePaths {
  std::filesystem::path data_root;
  std::filesystem::path postgres_data_dir;
  std::filesystem::path runtime_json;
  std::filesystem::path logs_dir;
  std::filesystem::path env_file;
  std::filesystem::path laravel_storage_dir;
  std::filesystem::path binaries_root;
  std::filesystem::path laravel_root;
  std::filesystem::path frankenphp_exe;
  std::filesystem::path postgres_bin_dir;
};

// Names inside the per-user data folder.
inline constexpr std::string_view kDataDirName = "com.brennock.pos";
inline constexpr std::string_view kLegacyDataDirName = "com.marlowind.pos";
inline constexpr std::string_view kMigrationMarkerName = ".migrated_from_com.marlowind.pos";
inline constexpr std::string_view kBundleMarkerName = ".bundle_ready";
// The lock file that earlier builds keep inside the data root. This build locks it too where it
// is there (hold_data_root_lock), so that a shell of either build keeps the other away;
// a migration leaves it out of its copy, as it does every lock file.
inline constexpr std::string_view kInnerLockFileName = ".tillhost.lock";

// The folder that data_root leads to, links followed as far as they lead (data_root itself when
// that cannot be told). A data folder kept elsewhere and reached through a link is one folder
// however a shell's data home reaches it, so its lock and the renames of a migration go by the
// folder, never by the link.
std::filesystem::path folder_reached(const std::filesystem::path& data_root);

// The file whose lock keeps a second shell away from data_root: ".<name>.lock" beside the folder
// it leads to (folder_reached), so that no rename of the data root (a migration moves it aside
// and renames its copy into its place) ever moves the lock or leaves the path without one, and
// every shell that reaches that folder, by whatever path, locks the same file.
std::filesystem::path data_root_lock_file(const std::filesystem::path& data_root);

// The data directory of this user: the application-data folder, else the home folder, joined with
// the application identifier; "Unable to resolve application data directory." when the
// environment names neither.
[[nodiscard]] common::Result<std::filesystem::path> data_root_folder();

// The folder of the packaged runtime: the first of the resources folder, its "resources"
// sub-folder and the source tree's "resources" folder that holds FrankenPHP and at least one of
// pg_ctl and postgres. An empty resource_dir in the handle means the lookup failed, and only the
// source tree's folder is tried.
[[nodiscard]] common::Result<std::filesystem::path> find_runtime_binaries(const state::AppHandle& app);

// The same search with the two roots given: resource_dir (absent when its lookup failed) and the
// development folder, which is joined with "resources" as the last candidate.
[[nodiscard]] common::Result<std::filesystem::path> find_runtime_binaries(const std::optional<std::filesystem::path>& resource_dir,
                                                                          const std::filesystem::path& development_dir);

// The project folder fixed when the program was built; its "resources" folder is the last place
// the packaged runtime is looked for.
std::filesystem::path development_dir();

// Prepares the data directory for the runtime in binaries_root and answers its layout. Calls in
// one process are serialised: a second call waits until the first has finished.
//
// While the data directory's database folder is empty, a legacy folder with a stopped cluster
// takes its place whole: it is copied beside the data directory (leaving out the lock files
// postmaster.pid and kInnerLockFileName), the old data directory is moved aside, the copy renamed
// into its place, and only then is the old one removed. Until that rename nothing of the data
// directory is changed; a failure before it answers its text and leaves both folders as they
// were, so that the next resolution migrates again. A legacy cluster whose server is running, or
// ran at any moment of the copy, is refused with a text that says so, and its copy discarded.
// What a migration cut short left beside the data directory is removed once a later one has
// completed (the data directory holds a cluster and the migration marker), and kept until then.
[[nodiscard]] common::Result<RuntimePaths> resolve_runtime_paths(std::filesystem::path binaries_root);

// True when dir/postgres/data/PG_VERSION is a regular file (a link is followed); false when it is
// missing or of another kind; the OS text when it cannot be examined, since what is decided on it
// deletes a data directory.
[[nodiscard]] common::Result<bool> has_postgres_cluster(const std::filesystem::path& dir);

// Copies the tree at source into target. Symbolic links are neither copied nor followed; files
// replace files of the same name; what the target holds beyond the source is left alone; nothing
// copied is undone after a failure. Folders made here are private to the user (mode 0700).
[[nodiscard]] common::Result<void> copy_dir_all(const std::filesystem::path& source, const std::filesystem::path& target);

// Drops an extended-length prefix: "\\?\UNC\server\..." becomes "\\server\...", "\\?\C:\..."
// becomes "C:\...". Any other path comes back unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// The fingerprint of a packaged web application folder: the trimmed text of its first non-empty
// "bundle_fingerprint" / ".bundle_fingerprint" file, else "manifest-" and the hash of its
// "public/build/manifest.json", else "missing-fingerprint".
std::string bundle_fingerprint(const std::filesystem::path& bundle_dir);

// Creates the storage and bootstrap cache folders the web application writes into.
[[nodiscard]] common::Result<void> ensure_laravel_storage(const std::filesystem::path& laravel_root);

// The display text of a file-system error: "{strerror text} (os error {code})".
std::string io_error_text(const std::error_code& ec);

}  // namespace tillhost::supervisor
