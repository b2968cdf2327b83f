#include "supervisor/migration.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "platform/fd.h"
#include "platform/known_folders.h"
#include "platform/private_fs.h"
#include "supervisor/paths.h"
#include "supervisor/postgres.h"

namespace tillhost::supervisor {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLegacyServerRunning =
    "The earlier installation's database server is still running on {}, so its data cannot be moved yet. Close the "
    "earlier installation (or stop that server), then press Retry.";
constexpr std::string_view kNoDataDir = "Unable to resolve application data directory.";

spdlog::logger& logger() { return common::log::get(common::log::kPaths); }

std::string display(const fs::path& p) { return p.string(); }

std::string unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? std::string("0") : std::to_string(seconds);
}

struct Staging {
  fs::path folder;
  fs::path copy;
  fs::path replaced;
};

Staging staging_in(const fs::path& folder) {
  const fs::path staging = folder / kMigrationStagingName;
  return {staging, staging / "copy", staging / "replaced"};
}

// Whether there is an entry at `path`, a link not followed; the OS text when it cannot be told.
common::Result<bool> entry_there(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (platform::is_absence(errno)) return false;
  return common::fail(platform::os_error_text(errno));
}

// Removes a tree as far as it can; the OS text when anything of it stays. remove_all follows no
// symbolic link: a link is removed as a link, never its target's content.
common::Result<void> remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && !platform::is_absence(ec.value())) return common::fail(io_error_text(ec));
  return {};
}

common::Result<void> rename_entry(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return common::fail(platform::os_error_text(errno));
  return {};
}

// The entries of a legacy folder that stay behind: its lock files, and a staging folder of its
// own should it hold one.
bool left_out_of_migration(const fs::path& relative) {
  return relative == fs::path(kDataFolderLockName) || relative == fs::path(kMigrationStagingName) ||
         relative == fs::path("postgres") / "data" / "postmaster.pid";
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

// Copies the legacy folder into the staging folder, with the migration marker, and flushes it
// all to the disk. The marker only records what happened; the migrated data is complete without
// it.
common::Result<void> stage_legacy_copy(const fs::path& legacy, const Staging& staging) {
  if (auto made = platform::create_private_dirs(staging.folder); !made) return made;
  if (auto copied = copy_dir_leaving_out(legacy, staging.copy, left_out_of_migration); !copied) return copied;
  if (auto marked = platform::write_file_whole(staging.copy / kMigrationMarkerName,
                                               fmt::format("migrated_at={}\nsource={}\n", unix_seconds_now(), display(legacy)),
                                               platform::kOwnerOnly);
      !marked) {
    logger().warn("could not write the migration marker: {}", marked.error());
  }
  return platform::sync_tree(staging.copy);
}

// The names in a folder, in the order the listing gives them; the OS text when it cannot be read.
common::Result<std::vector<fs::path>> names_in(const fs::path& dir) {
  std::vector<fs::path> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return common::fail(io_error_text(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return common::fail(io_error_text(ec));
    names.push_back(it->path().filename());
  }
  if (ec) return common::fail(io_error_text(ec));
  return names;
}

// Moves the entry `name` of the copy's folder `from` into `into`: what stands there under that
// name goes first into `aside`.
common::Result<void> move_in(const fs::path& from, const fs::path& into, const fs::path& aside, const fs::path& name) {
  auto there = entry_there(into / name);
  if (!there) return common::fail(there.error());
  if (*there) {
    if (auto made = platform::create_private_dirs(aside); !made) return made;
    if (auto moved = rename_entry(into / name, aside / name); !moved) return moved;
  }
  return rename_entry(from / name, into / name);
}

// Makes `into` hold what the copy's folder `from` holds, but for the entry `last`: each entry of
// the copy takes the place of the entry of that name, and every other entry of `into` goes aside
// too, so that nothing of the former data folder mixes with the copy. `kept` names entries of
// `into` that stay where they are.
common::Result<void> move_in_all_but(const fs::path& from, const fs::path& into, const fs::path& aside,
                                     const fs::path& last, const std::vector<fs::path>& kept) {
  auto copied = names_in(from);
  if (!copied) return common::fail(copied.error());
  for (const fs::path& name : *copied) {
    if (name == last) continue;
    if (auto moved = move_in(from, into, aside, name); !moved) return moved;
  }
  auto present = names_in(into);
  if (!present) return common::fail(present.error());
  for (const fs::path& name : *present) {
    if (name == last || std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    if (std::find(copied->begin(), copied->end(), name) != copied->end()) continue;
    if (auto made = platform::create_private_dirs(aside); !made) return made;
    if (auto moved = rename_entry(into / name, aside / name); !moved) return moved;
  }
  return {};
}

// Moves the staged copy into the data folder, the cluster last. The folder's lock file and the
// staging folder stay; a folder named "postgres" is kept as the folder the cluster goes into. The
// cluster takes the place of the empty database folder by one rename, which the system refuses
// should anything have arrived in it meanwhile.
common::Result<void> move_copy_in(const Staging& staging, const fs::path& folder) {
  const fs::path postgres = "postgres";
  const fs::path data = "data";
  const std::vector<fs::path> kept = {fs::path(kDataFolderLockName), fs::path(kMigrationStagingName)};
  if (auto moved = move_in_all_but(staging.copy, folder, staging.replaced, postgres, kept); !moved) return moved;

  struct stat st {};
  const fs::path into = folder / postgres;
  if (::lstat(into.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (auto made = platform::create_private_dirs(staging.replaced); !made) return made;
    if (auto moved = rename_entry(into, staging.replaced / postgres); !moved) return moved;
  }
  if (auto made = platform::create_private_dirs(into); !made) return made;
  if (auto moved = move_in_all_but(staging.copy / postgres, into, staging.replaced / postgres, data, {}); !moved) {
    return moved;
  }
  if (auto moved = rename_entry(staging.copy / postgres / data, into / data); !moved) return moved;
  if (auto synced = platform::sync_folder(into); !synced) logger().warn("could not flush {}: {}", display(into), synced.error());
  if (auto synced = platform::sync_folder(folder); !synced) {
    logger().warn("could not flush {}: {}", display(folder), synced.error());
  }
  return {};
}

// The migration proper, into a folder whose database folder stood empty.
//
// The copy counts only if the legacy server never ran while it was taken: the files of a running
// server are no consistent copy, and the sales it takes meanwhile would be stranded in the legacy
// folder once the data folder holds a cluster. So the legacy lock is judged before and after the
// copy, and its lock and control files must be as they were before it.
common::Result<void> migrate(const fs::path& folder, const fs::path& data_root, const fs::path& server_program) {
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

  logger().info("Migrating desktop support data from {} → {}", display(legacy), display(data_root));
  const Staging staging = staging_in(folder);
  // What an earlier attempt left and could not be removed would mix with this copy.
  auto left = entry_there(staging.folder);
  if (!left) return common::fail(left.error());
  if (*left) {
    if (auto removed = remove_tree(staging.folder); !removed) return common::fail(removed.error());
  }
  const auto discard = [&] {
    if (auto removed = remove_tree(staging.folder); !removed) {
      logger().warn("could not remove {}: {}", display(staging.folder), removed.error());
    }
  };
  if (auto staged = stage_legacy_copy(legacy, staging); !staged) {
    discard();
    return common::fail(staged.error());
  }

  // An image that cannot be taken now counts as changed: nothing vouches for the copy then.
  const bool still_running = lock_names_live_server(legacy_data, server_program);
  auto after = image_of_cluster(legacy_data);
  if (still_running || !after || *after != *before) {
    logger().warn("the earlier installation's server ran during the copy of {}; the copy is discarded", display(legacy_data));
    discard();
    return common::fail(running);
  }
  // Looked at again just before anything of the data folder moves: a copy takes long.
  auto vacant = platform::is_absent_or_empty_folder(folder / "postgres" / "data");
  if (!vacant || !*vacant) discard();
  if (!vacant) return common::fail(vacant.error());
  if (!*vacant) return {};

  if (auto moved = move_copy_in(staging, folder); !moved) {
    // What moved in stays: without its cluster the folder is migrated again by the next start,
    // whose copy then takes those places again.
    logger().warn("the migration into {} stopped: {}", display(folder), moved.error());
    discard();
    return common::fail(moved.error());
  }
  // The cluster is in place: what fails from here on is logged and undoes nothing.
  discard();
  return {};
}

}  // namespace

common::Result<void> migrate_legacy_data_if_vacant(const fs::path& folder, const fs::path& data_root,
                                                   const fs::path& server_program) {
  // Never the only copy of anything: the legacy folder it was copied from stays as it was, and
  // what the copy replaced is what a migration replaces.
  const Staging staging = staging_in(folder);
  auto left = entry_there(staging.folder);
  if (!left) return common::fail(left.error());
  if (*left) {
    logger().info("removing what a migration left at {}", display(staging.folder));
    if (auto removed = remove_tree(staging.folder); !removed) {
      logger().warn("could not remove {}: {}", display(staging.folder), removed.error());
    }
  }
  // Only over a database folder that holds nothing: one that holds anything but PG_VERSION is
  // damage that the cluster step refuses, never a place to copy the legacy data to.
  auto vacant = platform::is_absent_or_empty_folder(folder / "postgres" / "data");
  if (!vacant) return common::fail(vacant.error());
  if (!*vacant) return {};
  return migrate(folder, data_root, server_program);
}

}  // namespace tillhost::supervisor
