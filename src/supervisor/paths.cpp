#include "supervisor/paths.h"

#include <array>
#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "platform/extended_path.h"
#include "platform/known_folders.h"
#include "platform/private_fs.h"
#include "platform/process.h"
#include "supervisor/siphash.h"

namespace tillhost::supervisor {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoDataDir = "Unable to resolve application data directory.";
constexpr std::string_view kMissingBundle = "Packaged Laravel runtime missing. Rebuild with prepare-laravel-bundle.sh.";
constexpr std::string_view kMissingFingerprint = "missing-fingerprint";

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

// Puts a complete copy of the legacy folder at data_root; false when data_root was left alone
// because its database folder no longer stood empty. The copy is made beside data_root first,
// flushed to the disk, and moved into place only then: a copy that fails half-way, or that a
// power cut leaves half on the disk, must not become a data directory whose PG_VERSION has
// arrived, because such a folder counts as holding a cluster and would never be migrated again.
// After a failure data_root is as it was, and the next resolution migrates again.
common::Result<bool> install_legacy_copy(const fs::path& legacy, const fs::path& data_root) {
  const fs::path staging = data_root.parent_path() / (data_root.filename().string() + ".migrating");
  remove_tree_if_present(staging);  // left by an earlier attempt that was cut short
  auto copied = copy_dir_all(legacy, staging);
  if (copied) copied = platform::sync_tree(staging);
  if (!copied) {
    remove_tree_if_present(staging);
    return common::fail(copied.error());
  }
  // Looked at again just before data_root goes: a copy takes long, and a start-up sequence may
  // have placed a cluster there meanwhile.
  auto vacant = data_folder_is_vacant(data_root);
  if (!vacant || !*vacant) remove_tree_if_present(staging);
  if (!vacant) return common::fail(vacant.error());
  if (!*vacant) return false;
  remove_tree_if_present(data_root);
  std::error_code ec;
  fs::rename(staging, data_root, ec);
  if (!ec) {
    if (auto r = platform::sync_folder(data_root.parent_path()); !r) return common::fail(r.error());
    return true;
  }
  // Some of the old folder could not be deleted (or it is a mount point): copy over what is left.
  auto r = copy_dir_all(staging, data_root);
  if (r) r = platform::sync_tree(data_root);
  remove_tree_if_present(staging);
  if (!r) return common::fail(r.error());
  return true;
}

// Moves the data of an installation under the legacy identifier into data_root, when the legacy
// folder holds a database cluster. The legacy folder itself is never changed.
common::Result<void> migrate_legacy_data(const fs::path& data_root) {
  auto base = platform::data_folder();
  if (!base) return common::fail(std::string(kNoDataDir));
  const fs::path legacy = *base / kLegacyDataDirName;
  auto legacy_cluster = has_postgres_cluster(legacy);
  if (!legacy_cluster) return common::fail(legacy_cluster.error());
  if (!*legacy_cluster) return {};

  common::log::get(common::log::kPaths).info("Migrating desktop support data from {} → {}", display(legacy), display(data_root));
  auto installed = install_legacy_copy(legacy, data_root);
  if (!installed) return common::fail(installed.error());
  if (!*installed) return {};
  // The marker only records what happened; the migrated data is complete, and on the disk,
  // without it.
  (void)platform::write_file_whole(data_root / kMigrationMarkerName,
                                   fmt::format("migrated_at={}\nsource={}\n", unix_seconds_now(), display(legacy)),
                                   platform::kOwnerOnly);
  return {};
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
    if (auto r = migrate_legacy_data(paths.data_root); !r) return common::fail(r.error());
  }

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
  if (auto r = platform::create_private_dirs(target); !r) return r;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return common::fail(io_error_text(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return common::fail(io_error_text(ec));
    const fs::directory_entry& entry = *it;
    const fs::file_status st = entry.symlink_status(ec);
    if (ec) return common::fail(io_error_text(ec));
    const fs::path destination = target / entry.path().filename();
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      if (auto r = copy_dir_all(entry.path(), destination); !r) return r;
    } else {
      if (auto r = platform::copy_regular_file(entry.path(), destination); !r) return r;
    }
  }
  if (ec) return common::fail(io_error_text(ec));
  return {};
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
