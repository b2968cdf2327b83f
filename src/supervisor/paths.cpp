#include "supervisor/paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <functional>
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
#include "supervisor/migration.h"
#include "supervisor/siphash.h"

namespace tillhost::supervisor {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoDataDir = "Unable to resolve application data directory.";
constexpr std::string_view kMissingBundle = "Packaged Laravel runtime missing. Rebuild with prepare-laravel-bundle.sh.";
constexpr std::string_view kMissingFingerprint = "missing-fingerprint";
constexpr const char* kUnreachable =
    "The data folder {} leads to {}, which {}. Connect the disk that holds it, or restore the folder, then press "
    "Retry.";

// Held for the whole of a resolution: a second one in this process waits for the first, so that
// neither deletes a working copy or a staged copy that the other is making.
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

common::Result<void> copy_tree(const fs::path& source, const fs::path& target, const fs::path& relative,
                               const std::function<bool(const fs::path&)>& leave_out) {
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

// Where a link leads: a relative target is read from the folder that holds the link.
fs::path link_target(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return link;
  return target.is_absolute() ? target : link.parent_path() / target;
}

// The folder that `path` names, links resolved; the OS text when it cannot be told.
common::Result<fs::path> real_folder(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return common::fail(io_error_text(ec));
  return real;
}

DataRootReach unreachable(const fs::path& data_root, fs::path leads_to, bool missing) {
  DataRootReach reach{DataRootReach::Kind::unreachable, {}, leads_to, {}};
  reach.text = fmt::format(kUnreachable, display(data_root), display(leads_to),
                           missing ? "is not there" : "is not a folder");
  return reach;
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

// The names inside the data root and the packaged runtime, formed from paths.data_root and the
// runtime folder; nothing is looked at or made.
void lay_out(RuntimePaths& paths, const fs::path& binaries_root) {
  paths.postgres_data_dir = paths.data_root / "postgres" / "data";
  paths.runtime_json = paths.data_root / "runtime.json";
  paths.logs_dir = paths.data_root / "logs";
  paths.env_file = paths.data_root / "config" / ".env";
  paths.laravel_storage_dir = paths.data_root / "laravel-storage";
  paths.laravel_root = paths.data_root / "laravel-runtime";
  paths.frankenphp_exe = strip_verbatim_prefix(binaries_root / "bin" / "frankenphp.exe");
  paths.postgres_bin_dir = strip_verbatim_prefix(binaries_root / "postgres" / "bin");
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

  auto root = data_root_folder();
  if (!root) return common::fail(root.error());
  RuntimePaths paths;
  paths.data_root = std::move(*root);
  // A data root that leads nowhere is refused here, before anything is made or moved: made anew
  // through a dangling link, it would put a fresh folder (or the legacy data) where the disk that
  // holds the terminal's cluster is not mounted yet.
  auto folder = prepare_data_root(paths.data_root);
  if (!folder) return common::fail(folder.error());
  const fs::path server_program = strip_verbatim_prefix(binaries_root / "postgres" / "bin" / "postgres.exe");
  if (auto r = migrate_legacy_data_if_vacant(*folder, paths.data_root, server_program); !r) return common::fail(r.error());

  lay_out(paths, binaries_root);

  for (const fs::path& dir : {paths.postgres_data_dir, paths.logs_dir, paths.data_root / "config",
                              paths.laravel_storage_dir, paths.laravel_storage_dir / "framework/cache",
                              paths.laravel_storage_dir / "framework/sessions",
                              paths.laravel_storage_dir / "framework/views", paths.laravel_storage_dir / "logs"}) {
    if (auto r = platform::create_private_dirs(dir); !r) return common::fail(r.error());
  }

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

common::Result<DataRootReach> reach_data_root(const fs::path& data_root) {
  struct stat st {};
  if (::stat(data_root.c_str(), &st) == 0) {
    auto real = real_folder(data_root);
    if (!real) return common::fail(real.error());
    if (!S_ISDIR(st.st_mode)) return unreachable(data_root, *real, false);
    return DataRootReach{DataRootReach::Kind::folder, std::move(*real), {}, {}};
  }
  if (!platform::is_absence(errno)) return common::fail(platform::os_error_text(errno));

  // Something on the way is missing. Only a path whose first missing entry is simply not there
  // names no entry at all; a link there leads to something missing, and a file on the way is no
  // folder to go through.
  fs::path prefix;
  std::vector<fs::path> parts(data_root.begin(), data_root.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const fs::path next = prefix / parts[i];
    if (::stat(next.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        auto real = real_folder(next);
        return unreachable(data_root, real ? *real : next, false);
      }
      prefix = next;
      continue;
    }
    if (!platform::is_absence(errno)) return common::fail(platform::os_error_text(errno));
    if (::lstat(next.c_str(), &st) != 0) {
      if (!platform::is_absence(errno)) return common::fail(platform::os_error_text(errno));
      return DataRootReach{DataRootReach::Kind::absent, {}, {}, {}};
    }
    fs::path leads_to = link_target(next);
    for (std::size_t j = i + 1; j < parts.size(); ++j) leads_to /= parts[j];
    return unreachable(data_root, leads_to.lexically_normal(), true);
  }
  // Everything on the way is there now (it appeared meanwhile): looked at again by the caller.
  return DataRootReach{DataRootReach::Kind::absent, {}, {}, {}};
}

common::Result<fs::path> prepare_data_root(const fs::path& data_root) {
  // A few rounds settle a folder or a link that appears at the path while it is being made.
  for (int round = 0; round < 4; ++round) {
    auto reach = reach_data_root(data_root);
    if (!reach) return common::fail(reach.error());
    switch (reach->kind) {
      case DataRootReach::Kind::folder:
        return std::move(reach->folder);
      case DataRootReach::Kind::unreachable:
        return common::fail(std::move(reach->text));
      case DataRootReach::Kind::absent:
        break;
    }
    if (auto base = platform::create_private_dirs(data_root.parent_path()); !base) return common::fail(base.error());
    // mkdir makes the folder itself, never through a link that appeared at its path meanwhile.
    if (::mkdir(data_root.c_str(), 0700) != 0 && errno != EEXIST) {
      return common::fail(platform::os_error_text(errno));
    }
  }
  return common::fail(platform::os_error_text(EAGAIN));
}

common::Result<RuntimePaths> locate_runtime_paths(fs::path binaries_root) {
  auto root = data_root_folder();
  if (!root) return common::fail(root.error());
  RuntimePaths paths;
  paths.data_root = std::move(*root);
  lay_out(paths, binaries_root);
  paths.binaries_root = std::move(binaries_root);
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
  return copy_tree(source, target, {}, nullptr);
}

common::Result<void> copy_dir_leaving_out(const fs::path& source, const fs::path& target,
                                          const std::function<bool(const fs::path&)>& leave_out) {
  return copy_tree(source, target, {}, leave_out);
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
