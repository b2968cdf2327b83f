#pragma once
// The data-directory layout and the packaged runtime.
//
// find_runtime_binaries locates the folder the terminal's programs ship in; resolve_runtime_paths
// lays out the per-user data directory, has the data of an installation under the legacy
// identifier moved into it (migration.h), and keeps a private working copy of the packaged web
// application that is refreshed whenever the packaged one changes. It runs at every start-up
// sequence, so every step is safe to repeat; a window's close only locates the paths
// (locate_runtime_paths) and changes nothing.

#include <filesystem>
#include <functional>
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

// What the data root's path leads to, as reach_data_root finds it.
struct DataRootReach {
  enum class Kind {
    folder,       // a folder: `folder` is where it leads, links resolved
    absent,       // the path names no entry at all: the data root may be made anew
    unreachable,  // a link on the way leads to nothing, or an entry on the way is no folder
  };
  Kind kind;
  std::filesystem::path folder;
  std::filesystem::path leads_to;  // unreachable: where the path leads
  std::string text;                // unreachable: the refusal, which names both and the remedy
};

// Looks at data_root and changes nothing. A data folder kept on another disk and reached through
// a link that leads nowhere (the disk is not mounted yet) is unreachable, never absent: made anew,
// it would hide the terminal's cluster behind a fresh folder. The OS text when an entry on the
// way cannot be examined.
[[nodiscard]] common::Result<DataRootReach> reach_data_root(const std::filesystem::path& data_root);

// The folder data_root leads to (links resolved), made first, with its base folder when that is
// missing, only when the path names no entry at all; the unreachable text of reach_data_root
// otherwise. Nothing else is made.
[[nodiscard]] common::Result<std::filesystem::path> prepare_data_root(const std::filesystem::path& data_root);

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
// The data root is refused when it leads nowhere (prepare_data_root), and made only when its path
// names no entry at all. While its database folder is empty, a legacy folder with a stopped
// cluster is migrated into it (migrate_legacy_data_if_vacant). Then the folders of the layout are
// made and the working copy refreshed.
[[nodiscard]] common::Result<RuntimePaths> resolve_runtime_paths(std::filesystem::path binaries_root);

// The same record formed from the environment and binaries_root alone, for stopping what runs:
// nothing is looked at, made, copied, migrated or refreshed. Fails only when no data folder is
// known.
[[nodiscard]] common::Result<RuntimePaths> locate_runtime_paths(std::filesystem::path binaries_root);

// True when dir/postgres/data/PG_VERSION is a regular file (a link is followed); false when it is
// missing or of another kind; the OS text when it cannot be examined, since what is decided on it
// deletes a data directory.
[[nodiscard]] common::Result<bool> has_postgres_cluster(const std::filesystem::path& dir);

// Copies the tree at source into target. Symbolic links are neither copied nor followed; files
// replace files of the same name; what the target holds beyond the source is left alone; nothing
// copied is undone after a failure. Folders made here are private to the user (mode 0700).
[[nodiscard]] common::Result<void> copy_dir_all(const std::filesystem::path& source, const std::filesystem::path& target);

// copy_dir_all, leaving out the entries whose path below the source `leave_out` names.
[[nodiscard]] common::Result<void> copy_dir_leaving_out(const std::filesystem::path& source,
                                                        const std::filesystem::path& target,
                                                        const std::function<bool(const std::filesystem::path&)>& leave_out);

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
