#include "supervisor/paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "platform/extended_path.h"
#include "platform/fd.h"
#include "platform/known_folders.h"
#include "platform/private_fs.h"
#include "platform/process.h"
#include "supervisor/postgres.h"
#include "supervisor/siphash.h"

namespace tillhost::supervisor {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoDataDir = "Unable to resolve application data directory.";
constexpr std::string_view kMissingBundle = "Packaged Laravel runtime missing. Rebuild with prepare-laravel-bundle.sh.";
constexpr std::string_view kMissingFingerprint = "missing-fingerprint";
constexpr const char* kLegacyServerRunning =
    "The earlier installation's database server is still running on {}, so its data cannot be moved yet. Close the "
    "earlier installation (or stop that server), then press Retry.";

// Held for the whole of a resolution, so that a window close and a start-up sequence that resolve
// at the same moment never delete a working copy or a data directory that the other is copying.
std::mutex g_resolve_mutex;

std::string display(const fs::path& p) { return p.string(); }

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A text file read as UTF-8 and trimmed; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_trimmed_text(const fs::path& file) {
  auto content = platform::read_file_bytes(file);
  if (!content || !common::text::is_valid_utf8(*content)) return std::nullopt;
  return common::text::trim(*content);
}

void remove_tree_if_present(const fs::path& dir) {
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found) return;
  // Whatever cannot be deleted stays; the copy goes on over it.
  fs::remove_all(dir, ec);
}

std::string unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? std::string("0") : std::to_string(seconds);
}

// The current data directory may be replaced only while its database folder holds nothing: a
// folder with anything in it may be a shop's cluster that lost a file, and no legacy copy may
// take its place.
common::Result<bool> data_folder_is_vacant(const fs::path& data_root) {
  return platform::is_absent_or_empty_folder(data_root / "postgres" / "data");
}

// Removes a tree as far as it can; the OS text when anything of it stays.
common::Result<void> remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && !platform::is_absence(ec.value())) return common::fail(io_error_text(ec));
  return {};
}

// The entries of a legacy folder that stay behind: a lock belongs to the folder whose process
// holds it, and one copied along would be taken for a lock on the new folder.
bool left_out_of_migration(const fs::path& relative) {
  return relative == fs::path(kInnerLockFileName) || relative == fs::path("postgres") / "data" / "postmaster.pid";
}

// copy_dir_all, leaving out the entries (by their path below the source) that `leave_out` names.
common::Result<void> copy_tree(const fs::path& source, const fs::path& target, const fs::path& relative,
                               bool (*leave_out)(const fs::path&)) {
  if (auto r = platform::create_private_dirs(target); !r) return r;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return common::fail(io_error_text(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return common::fail(io_error_text(ec));
    const fs::directory_entry& entry = *it;
    const fs::file_status st = entry.symlink_status(ec);
    if (ec) return common::fail(io_error_text(ec));
    const fs::path name = entry.path().filename();
    const fs::path destination = target / name;
    if (fs::is_symlink(st)) continue;
    if (leave_out && leave_out(relative / name)) continue;
    if (fs::is_directory(st)) {
      if (auto r = copy_tree(entry.path(), destination, relative / name, leave_out); !r) return r;
    } else {
      if (auto r = platform::copy_regular_file(entry.path(), destination); !r) return r;
    }
  }
  if (ec) return common::fail(io_error_text(ec));
  return {};
}

// Where a migration works, beside data_root: the staged copy of the legacy folder, and the
// former data root once it has been moved aside. Both are inside one folder, which goes when the
// migration is done.
struct MigrationWork {
  fs::path folder;
  fs::path copy;
  fs::path replaced;
};

MigrationWork migration_work(const fs::path& data_root) {
  const fs::path folder = data_root.parent_path() / (data_root.filename().string() + ".migrating");
  return {folder, folder / "copy", folder / "replaced"};
}

bool entry_is_absent(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
}

// One file of the legacy cluster as it stood at one moment: absent, or the file it was (device
// and inode), its size, its modification time and its bytes. A server that starts rewrites its
// lock file, and one that starts and stops again rewrites its control file, so two equal images
// taken before and after a copy say that no server ran on the cluster in between.
struct FileImage {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_s = 0;
  long modified_ns = 0;
  std::string bytes;
  bool operator==(const FileImage&) const = default;
};

// The image of `file`; the OS text when it is there (or may be) but cannot be read.
common::Result<FileImage> image_of(const fs::path& file) {
  int raw = -1;
  do {
    raw = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (platform::is_absence(errno)) return FileImage{};
    return common::fail(platform::os_error_text(errno));
  }
  const platform::Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::fail(platform::os_error_text(errno));
  FileImage image{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, {}};
  if (!S_ISREG(st.st_mode)) return image;
  if (auto r = platform::read_to_end(fd.get(), image.bytes); !r) return common::fail(r.error());
  return image;
}

// The legacy cluster's lock file and control file, as they stood at one moment.
struct ClusterImage {
  FileImage lock;
  FileImage control;
  bool operator==(const ClusterImage&) const = default;
};

common::Result<ClusterImage> image_of_cluster(const fs::path& legacy_data) {
  auto lock = image_of(legacy_data / "postmaster.pid");
  if (!lock) return common::fail(lock.error());
  auto control = image_of(legacy_data / "global" / "pg_control");
  if (!control) return common::fail(control.error());
  return ClusterImage{std::move(*lock), std::move(*control)};
}

// Makes room for a new staged copy. A former data root that an interrupted swap left aside while
// the data root is missing goes back into its place first: it is what the data root held before
// that migration began. What else an earlier attempt left is superseded by this one, which copies
// the same legacy folder anew: its staged copy, and a former data root whose place was taken
// since (its database folder stood empty when it was moved aside).
common::Result<void> clear_migration_work(const MigrationWork& work, const fs::path& data_root) {
  if (!entry_is_absent(work.replaced) && entry_is_absent(data_root)) {
    std::error_code ec;
    fs::rename(work.replaced, data_root, ec);
    if (ec) return common::fail(io_error_text(ec));
    common::log::get(common::log::kPaths).info("put the former data directory back from {}", display(work.replaced));
  }
  return remove_tree(work.folder);
}

// Copies the legacy folder into the staging folder beside data_root, with the migration marker,
// and flushes it all to the disk. The marker goes in with the copy, so that it arrives in the
// data root with the same rename: a data root that holds it holds a completed migration.
common::Result<void> stage_legacy_copy(const fs::path& legacy, const MigrationWork& work) {
  if (auto made = platform::create_private_dirs(work.folder); !made) return made;
  if (auto copied = copy_tree(legacy, work.copy, {}, left_out_of_migration); !copied) return copied;
  // The marker only records what happened; the migrated data is complete without it.
  if (auto marked = platform::write_file_whole(work.copy / kMigrationMarkerName,
                                               fmt::format("migrated_at={}\nsource={}\n", unix_seconds_now(), display(legacy)),
                                               platform::kOwnerOnly);
      !marked) {
    common::log::get(common::log::kPaths).warn("could not write the migration marker: {}", marked.error());
  }
  return platform::sync_tree(work.copy);
}

// Moves data_root aside and renames the staged copy into its place; false when data_root was left
// alone because its database folder no longer stood empty. On a failure data_root is as it was
// (or, when it cannot be put back, the former one stays aside, logged) and the staged copy goes.
common::Result<bool> swap_in_staged_copy(const MigrationWork& work, const fs::path& data_root) {
  // Looked at again just before data_root goes: a copy takes long.
  auto vacant = data_folder_is_vacant(data_root);
  if (!vacant || !*vacant) remove_tree_if_present(work.folder);
  if (!vacant) return common::fail(vacant.error());
  if (!*vacant) return false;

  std::error_code ec;
  fs::rename(data_root, work.replaced, ec);
  const bool had_data_root = !ec;
  if (ec && !platform::is_absence(ec.value())) {
    remove_tree_if_present(work.folder);
    return common::fail(io_error_text(ec));
  }
  fs::rename(work.copy, data_root, ec);
  if (ec) {
    const std::string why = io_error_text(ec);
    std::error_code back;
    if (had_data_root) fs::rename(work.replaced, data_root, back);
    if (back) {
      common::log::get(common::log::kPaths)
          .error("could not put the data directory back from {}: {}", display(work.replaced), io_error_text(back));
    } else {
      remove_tree_if_present(work.folder);
    }
    return common::fail(why);
  }

  // The copy is in place: what fails from here on is logged, and neither undoes it nor fails the
  // resolution. A former data root that stays aside is removed by a later resolution.
  if (auto synced = platform::sync_folder(data_root.parent_path()); !synced) {
    common::log::get(common::log::kPaths).warn("could not flush the folder of {}: {}", display(data_root), synced.error());
  }
  if (auto removed = remove_tree(work.folder); !removed) {
    common::log::get(common::log::kPaths)
        .warn("left the former data directory at {}: {}", display(work.replaced), removed.error());
  }
  return true;
}

// Puts a complete copy of the legacy folder at data_root, or leaves data_root as it was. The copy
// is made beside data_root and flushed to the disk first; only then is the old data root moved
// aside whole and the copy renamed into its place. Nothing of the old data root is deleted or
// written before that, and a copy is never made over it in place: a copy that fails half-way, or
// that a power cut leaves half on the disk, must not become a data directory whose PG_VERSION has
// arrived, because such a folder counts as holding a cluster and would never be migrated again.
//
// The copy counts only if the legacy server never ran while it was taken: the files of a running
// server are no consistent copy, and the sales it takes meanwhile would be stranded in the legacy
// folder once the data root holds a cluster. So the legacy lock is judged before and after the
// copy, and its lock and control files must be as they were before it.
common::Result<void> migrate_legacy_data(const fs::path& data_root, const fs::path& server_program) {
  auto base = platform::data_folder();
  if (!base) return common::fail(std::string(kNoDataDir));
  const fs::path legacy = *base / kLegacyDataDirName;
  auto legacy_cluster = has_postgres_cluster(legacy);
  if (!legacy_cluster) return common::fail(legacy_cluster.error());
  if (!*legacy_cluster) return {};
  const fs::path legacy_data = legacy / "postgres" / "data";
  const std::string running = fmt::format(kLegacyServerRunning, display(legacy_data));
  // Taken before the lock is judged, so that a server that starts after the judgement shows.
  auto before = image_of_cluster(legacy_data);
  if (lock_names_live_server(legacy_data, server_program)) return common::fail(running);
  if (!before) return common::fail(before.error());

  common::log::get(common::log::kPaths).info("Migrating desktop support data from {} → {}", display(legacy), display(data_root));
  const MigrationWork work = migration_work(data_root);
  if (auto cleared = clear_migration_work(work, data_root); !cleared) return common::fail(cleared.error());
  if (auto staged = stage_legacy_copy(legacy, work); !staged) {
    remove_tree_if_present(work.folder);
    return common::fail(staged.error());
  }

  // An image that cannot be taken now counts as changed: nothing vouches for the copy then.
  const bool still_running = lock_names_live_server(legacy_data, server_program);
  auto after = image_of_cluster(legacy_data);
  if (still_running || !after || *after != *before) {
    common::log::get(common::log::kPaths)
        .warn("the earlier installation's server ran during the copy of {}; the copy is discarded", display(legacy_data));
    remove_tree_if_present(work.folder);
    return common::fail(running);
  }
  auto swapped = swap_in_staged_copy(work, data_root);
  if (!swapped) return common::fail(swapped.error());
  return {};
}

// A migration cut short after its copy took the data root's place leaves the former data root
// (with its .env, which holds the database password and the application key) aside. Once the data
// root holds a cluster and the migration marker that came with the copy, that migration has
// completed, and what it left goes; before that it may be all there is of someone's data, and it
// stays.
void remove_leftovers_of_completed_migration(const fs::path& data_root) {
  const MigrationWork work = migration_work(data_root);
  if (entry_is_absent(work.folder)) return;
  auto cluster = has_postgres_cluster(data_root);
  if (!cluster || !*cluster) return;
  auto marker = platform::examine_entry(data_root / kMigrationMarkerName);
  if (!marker || *marker != fs::file_type::regular) return;
  common::log::get(common::log::kPaths).info("removing what a migration left at {}", display(work.folder));
  // remove_all follows no symbolic link: a link is removed as a link, never its target's content.
  if (auto removed = remove_tree(work.folder); !removed) {
    common::log::get(common::log::kPaths).warn("could not remove {}: {}", display(work.folder), removed.error());
  }
}

// Replaces the working copy at laravel_root with a fresh copy of the bundle when the recorded
// fingerprint differs from the bundle's.
common::Result<void> refresh_working_copy(const fs::path& bundle, const fs::path& laravel_root) {
  const std::string fingerprint = bundle_fingerprint(bundle);
  const auto marker = read_trimmed_text(laravel_root / kBundleMarkerName);
  if (marker && *marker == fingerprint) return {};

  common::log::get(common::log::kPaths)
      .info("Refreshing laravel-runtime (marker={} → {})", common::text::debug_option(marker), fingerprint);
  remove_tree_if_present(laravel_root);
  if (auto r = copy_dir_all(bundle, laravel_root); !r) return r;
  // Written last, once the copy is on the disk: a refresh that stopped earlier, by a failure or
  // by a power cut, leaves no matching marker and is done again.
  if (auto r = platform::sync_tree(laravel_root); !r) return r;
  return platform::write_file_whole(laravel_root / kBundleMarkerName, fingerprint, platform::kOwnerOnly);
}

}  // namespace

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return platform::os_error_text(ec.value());
  }
  return ec.message();
}

fs::path development_dir() { return fs::path(TILLHOST_SOURCE_DIR); }

common::Result<fs::path> find_runtime_binaries(const state::AppHandle& app) {
  std::optional<fs::path> resource_dir;
  if (!app.resource_dir.empty()) resource_dir = app.resource_dir;
  return find_runtime_binaries(resource_dir, development_dir());
}

common::Result<fs::path> find_runtime_binaries(const std::optional<fs::path>& resource_dir, const fs::path& development) {
  std::vector<fs::path> candidates;
  if (resource_dir) {
    candidates.push_back(*resource_dir);
    candidates.push_back(*resource_dir / "resources");
  }
  candidates.push_back(development / "resources");

  std::vector<std::string> notes;
  for (const auto& candidate : candidates) {
    const fs::path frankenphp = candidate / "bin" / "frankenphp.exe";
    const fs::path pg_ctl = candidate / "postgres" / "bin" / "pg_ctl.exe";
    const fs::path postgres = candidate / "postgres" / "bin" / "postgres.exe";
    notes.push_back(fmt::format("{} (frankenphp={} pg_ctl={} postgres={})", display(candidate), entry_exists(frankenphp),
                                entry_exists(pg_ctl), entry_exists(postgres)));
    // Looked at again rather than taken from the note: the note records what was seen, the
    // decision what is there now.
    if (entry_exists(frankenphp) && (entry_exists(pg_ctl) || entry_exists(postgres))) return candidate;
  }
  return common::fail(fmt::format(
      "Desktop runtime binaries not found (looked for {} / {}). Tried: {}. Run npm run desktop:sidecars:windows on "
      "Windows packaging hosts.",
      "frankenphp.exe", "pg_ctl.exe", fmt::join(notes, " | ")));
}

common::Result<RuntimePaths> resolve_runtime_paths(fs::path binaries_root) {
  std::lock_guard lock(g_resolve_mutex);

  auto base = platform::data_folder();
  if (!base) return common::fail(std::string(kNoDataDir));
  RuntimePaths paths;
  paths.data_root = *base / kDataDirName;

  // Only over a database folder that holds nothing: one that holds anything but PG_VERSION is
  // damage that the cluster step refuses, never a place to copy the legacy data to.
  auto vacant = data_folder_is_vacant(paths.data_root);
  if (!vacant) return common::fail(vacant.error());
  if (*vacant) {
    const fs::path server_program = strip_verbatim_prefix(binaries_root / "postgres" / "bin" / "postgres.exe");
    if (auto r = migrate_legacy_data(folder_reached(paths.data_root), server_program); !r) return common::fail(r.error());
  }
  remove_leftovers_of_completed_migration(folder_reached(paths.data_root));

  paths.postgres_data_dir = paths.data_root / "postgres" / "data";
  paths.runtime_json = paths.data_root / "runtime.json";
  paths.logs_dir = paths.data_root / "logs";
  paths.env_file = paths.data_root / "config" / ".env";
  paths.laravel_storage_dir = paths.data_root / "laravel-storage";
  paths.laravel_root = paths.data_root / "laravel-runtime";

  for (const fs::path& dir : {paths.postgres_data_dir, paths.logs_dir, paths.data_root / "config",
                              paths.laravel_storage_dir, paths.laravel_storage_dir / "framework/cache",
                              paths.laravel_storage_dir / "framework/sessions",
                              paths.laravel_storage_dir / "framework/views", paths.laravel_storage_dir / "logs"}) {
    if (auto r = platform::create_private_dirs(dir); !r) return common::fail(r.error());
  }

  paths.frankenphp_exe = strip_verbatim_prefix(binaries_root / "bin" / "frankenphp.exe");
  paths.postgres_bin_dir = strip_verbatim_prefix(binaries_root / "postgres" / "bin");
  const fs::path bundle = binaries_root / "laravel";
  paths.binaries_root = std::move(binaries_root);

  if (!entry_exists(bundle / "artisan")) return common::fail(std::string(kMissingBundle));
  if (auto r = refresh_working_copy(bundle, paths.laravel_root); !r) return common::fail(r.error());
  if (auto r = ensure_laravel_storage(paths.laravel_root); !r) return common::fail(r.error());

  if (!entry_exists(paths.frankenphp_exe)) {
    return common::fail(fmt::format("FrankenPHP binary missing at {}. Run npm run desktop:sidecars (or desktop:sidecars:windows).",
                                    display(paths.frankenphp_exe)));
  }
  if (!entry_exists(paths.postgres_bin_dir / "pg_ctl.exe")) {
    return common::fail(fmt::format("PostgreSQL binaries missing at {}. Run npm run desktop:sidecars (or desktop:sidecars:windows).",
                                    display(paths.postgres_bin_dir)));
  }
  return paths;
}

fs::path folder_reached(const fs::path& data_root) {
  std::error_code ec;
  fs::path reached = fs::weakly_canonical(data_root, ec);
  if (ec || reached.filename().empty()) return data_root;
  return reached;
}

fs::path data_root_lock_file(const fs::path& data_root) {
  const fs::path folder = folder_reached(data_root);
  return folder.parent_path() / ("." + folder.filename().string() + ".lock");
}

common::Result<fs::path> data_root_folder() {
  auto base = platform::data_folder();
  if (!base) return common::fail(std::string(kNoDataDir));
  return *base / kDataDirName;
}

common::Result<bool> has_postgres_cluster(const fs::path& dir) {
  auto type = platform::examine_entry(dir / "postgres" / "data" / "PG_VERSION");
  if (!type) return common::fail(type.error());
  return *type == fs::file_type::regular;
}

common::Result<void> copy_dir_all(const fs::path& source, const fs::path& target) {
  return copy_tree(source, target, {}, nullptr);
}

fs::path strip_verbatim_prefix(const fs::path& path) {
  auto stripped = platform::without_extended_prefix(path.native());
  return stripped ? fs::path(std::move(*stripped)) : path;
}

std::string bundle_fingerprint(const fs::path& bundle_dir) {
  for (const char* name : {"bundle_fingerprint", ".bundle_fingerprint"}) {
    auto value = read_trimmed_text(bundle_dir / name);
    if (value && !value->empty()) return *value;
  }
  auto manifest = platform::read_file_bytes(bundle_dir / "public" / "build" / "manifest.json");
  if (!manifest) return std::string(kMissingFingerprint);

  // The length goes first, as 8 little-endian bytes, then the content.
  std::array<std::uint8_t, 8> length{};
  std::uint64_t n = manifest->size();
  for (auto& b : length) {
    b = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  SipHasher13 hasher(0, 0);
  hasher.write(length);
  hasher.write(*manifest);
  return fmt::format("manifest-{:x}", hasher.finish());
}

common::Result<void> ensure_laravel_storage(const fs::path& laravel_root) {
  for (const char* relative : {"storage/framework/views", "storage/framework/sessions", "storage/framework/cache/data",
                               "storage/logs", "storage/app/desktop", "bootstrap/cache"}) {
    if (auto r = platform::create_private_dirs(laravel_root / relative); !r) return r;
  }
  return {};
}

}  // namespace tillhost::supervisor
