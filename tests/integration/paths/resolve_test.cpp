// The layout that resolve_runtime_paths leaves, the working copy and its marker.
#include "fixture.h"

namespace tillhost::supervisor {
namespace {

// The fingerprint that the default runtime's manifest.json, which holds "{}", gives. After each
// fresh copy of the bundle the marker must hold exactly this value, and the refresh log line names
// it after the arrow.
constexpr const char* kBracesFingerprint = "manifest-557a7b12513fca99";

// On an empty data home, one resolution makes the whole data tree and copies the bundle. The log
// gets exactly one line, the refresh, with marker=None because no marker existed before.
TEST_F(PathsTest, FirstResolutionOnACleanMachineMakesEverything) {
  make_default_runtime();
  LogCapture log(common::log::kPaths);
  ScopedUmask umask(0);  // the modes below must come from the code, not from the umask

  const RuntimePaths p = resolve_ok();
  EXPECT_EQ(p.data_root, data_root_);
  EXPECT_EQ(p.postgres_data_dir, data_root_ / "postgres" / "data");
  EXPECT_EQ(p.runtime_json, data_root_ / "runtime.json");
  EXPECT_EQ(p.logs_dir, data_root_ / "logs");
  EXPECT_EQ(p.env_file, data_root_ / "config" / ".env");
  EXPECT_EQ(p.laravel_storage_dir, data_root_ / "laravel-storage");
  // binaries_root is the runtime folder as passed, while laravel_root sits under the data root, so
  // the working copy lives with the user's data and not beside the programs.
  EXPECT_EQ(p.binaries_root, runtime_);
  EXPECT_EQ(p.laravel_root, data_root_ / "laravel-runtime");
  EXPECT_EQ(p.frankenphp_exe, runtime_ / "bin" / "frankenphp.exe");
  EXPECT_EQ(p.postgres_bin_dir, runtime_ / "postgres" / "bin");

  // Every folder made here is the user's alone, the known folder itself included.
  for (const char* rel : {"", "postgres", "postgres/data", "logs", "config", "laravel-storage",
                          "laravel-storage/framework", "laravel-storage/framework/cache",
                          "laravel-storage/framework/sessions", "laravel-storage/framework/views",
                          "laravel-storage/logs", "laravel-runtime", "laravel-runtime/public", "laravel-runtime/storage",
                          "laravel-runtime/storage/framework/views", "laravel-runtime/storage/framework/sessions",
                          "laravel-runtime/storage/framework/cache/data", "laravel-runtime/storage/logs",
                          "laravel-runtime/storage/app/desktop", "laravel-runtime/bootstrap/cache"}) {
    // The empty rel gives the data root itself, so the loop also checks that the root was made
    // 0700.
    const fs::path dir = data_root_ / rel;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  EXPECT_EQ(mode_of(base_), 0700u);

  // The working copy is the bundle plus the marker, which holds the fingerprint without a line end.
  EXPECT_EQ(read_text(p.laravel_root / "artisan"), read_text(runtime_ / "laravel/artisan"));
  EXPECT_EQ(read_text(p.laravel_root / "app/Http/Kernel.php"), read_text(runtime_ / "laravel/app/Http/Kernel.php"));
  EXPECT_EQ(read_text(p.laravel_root / "public/build/manifest.json"), "{}");
  EXPECT_EQ(read_text(p.laravel_root / ".bundle_ready"), kBracesFingerprint);
  // The marker is written 0600 even under umask 0, just as the folders are made 0700.
  EXPECT_EQ(mode_of(p.laravel_root / ".bundle_ready"), 0600u);

  // This setup has no legacy folder, so no migration marker appears. runtime.json is only a path
  // in RuntimePaths; resolution does not write it.
  EXPECT_FALSE(fs::exists(data_root_ / ".migrated_from_com.marlowind.pos"));
  EXPECT_FALSE(fs::exists(p.runtime_json));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "Refreshing laravel-runtime (marker=None → manifest-557a7b12513fca99)"});
}

// A marker that matches the fingerprint means no refresh: edits and extra files in the working
// copy survive, and nothing is logged.
TEST_F(PathsTest, SecondResolutionCopiesNothing) {
  make_default_runtime();
  const RuntimePaths first = resolve_ok();
  write_text(first.laravel_root / "artisan", "changed in the working copy\n");
  write_text(first.laravel_root / "local-only.txt", "made by the application\n");

  LogCapture log(common::log::kPaths);
  const RuntimePaths second = resolve_ok();
  EXPECT_EQ(read_text(second.laravel_root / "artisan"), "changed in the working copy\n");
  EXPECT_EQ(read_text(second.laravel_root / "local-only.txt"), "made by the application\n");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(second.laravel_root, first.laravel_root);
}

// Modes are set only on folders this resolution creates. The data root at 0755 and logs at 0750
// keep those modes, while config, made here, gets 0700.
TEST_F(PathsTest, ExistingFoldersKeepTheirMode) {
  make_default_runtime();
  fs::create_directories(data_root_ / "logs");
  fs::permissions(data_root_, fs::perms(0755));
  fs::permissions(data_root_ / "logs", fs::perms(0750));
  resolve_ok();
  EXPECT_EQ(mode_of(data_root_), 0755u);
  EXPECT_EQ(mode_of(data_root_ / "logs"), 0750u);
  EXPECT_EQ(mode_of(data_root_ / "config"), 0700u);
}

// With XDG_DATA_HOME unset, the data home falls back to .local/share under the fixture's home
// folder in tmp_.
TEST_F(PathsTest, WithoutXdgDataHomeTheDataLivesUnderHome) {
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  make_default_runtime();
  const RuntimePaths p = resolve_ok();
  EXPECT_EQ(p.data_root, tmp_ / "home" / ".local" / "share" / "com.brennock.pos");
  EXPECT_TRUE(fs::is_directory(p.postgres_data_dir));
}

// The new fingerprint "release-2" differs from the marker "release-1", so the working copy is
// deleted and copied again whole. Local edits and stale files are lost, and the old marker is
// logged in its Some("...") form.
TEST_F(PathsTest, ChangedBundleRefreshesTheWorkingCopy) {
  make_runtime(runtime_, RuntimeLayout{.fingerprint = "release-1"});
  const RuntimePaths p = resolve_ok();
  write_text(p.laravel_root / "artisan", "edited\n");
  write_text(p.laravel_root / "stale.php", "left over\n");

  write_text(runtime_ / "laravel/bundle_fingerprint", "release-2\n");
  write_text(runtime_ / "laravel/routes/web.php", "<?php // new route\n");
  LogCapture log(common::log::kPaths);
  resolve_ok();
  EXPECT_EQ(log.lines(), std::vector<std::string>{R"(Refreshing laravel-runtime (marker=Some("release-1") → release-2))"});
  // Deleted and copied again: the bundle's files, nothing of the old copy.
  EXPECT_EQ(read_text(p.laravel_root / "artisan"), read_text(runtime_ / "laravel/artisan"));
  EXPECT_EQ(read_text(p.laravel_root / "routes/web.php"), "<?php // new route\n");
  EXPECT_FALSE(fs::exists(p.laravel_root / "stale.php"));
  EXPECT_EQ(read_text(p.laravel_root / ".bundle_ready"), "release-2");
}

// The fingerprint file "\n\n  release-9  \r\n\n" trims to "release-9". Rewriting the marker as
// "release-9\n" still counts as equal, so a trailing line end on the marker is ignored, nothing is
// recopied and nothing is logged.
TEST_F(PathsTest, FingerprintFileIsTrimmedAndAMarkerWithALineEndIsEqual) {
  make_runtime(runtime_, RuntimeLayout{.fingerprint = "\n\n  release-9  \r\n\n"});
  const RuntimePaths p = resolve_ok();
  EXPECT_EQ(read_text(p.laravel_root / ".bundle_ready"), "release-9");

  write_text(p.laravel_root / ".bundle_ready", "release-9\n");
  write_text(p.laravel_root / "artisan", "survives\n");
  LogCapture log(common::log::kPaths);
  resolve_ok();
  EXPECT_EQ(read_text(p.laravel_root / "artisan"), "survives\n");
  EXPECT_TRUE(log.lines().empty());
}

// A fingerprint file of white space only trims to empty and is passed over. The dot-file
// laravel/.bundle_fingerprint is then used, trimmed the same way, which gives "from-dot-file".
TEST_F(PathsTest, WhiteSpaceOnlyFingerprintFileIsPassedOver) {
  make_runtime(runtime_, RuntimeLayout{.fingerprint = " \t\n\r\n", .manifest = "{}"});
  write_text(runtime_ / "laravel/.bundle_fingerprint", "\nfrom-dot-file\n");
  const RuntimePaths p = resolve_ok();
  EXPECT_EQ(read_text(p.laravel_root / ".bundle_ready"), "from-dot-file");
}

// "Release-1" and "release-1" differ only in case yet count as different. A refresh happens, and
// the marker is rewritten with the bundle's spelling.
TEST_F(PathsTest, MarkerComparisonIsByteWise) {
  make_runtime(runtime_, RuntimeLayout{.fingerprint = "Release-1"});
  const RuntimePaths p = resolve_ok();
  write_text(p.laravel_root / ".bundle_ready", "release-1");  // differs only in case
  LogCapture log(common::log::kPaths);
  resolve_ok();
  EXPECT_EQ(log.lines(), std::vector<std::string>{R"(Refreshing laravel-runtime (marker=Some("release-1") → Release-1))"});
  EXPECT_EQ(read_text(p.laravel_root / ".bundle_ready"), "Release-1");
}

// With manifest.json removed and no fingerprint file in the default runtime, the marker becomes
// the fixed "missing-fingerprint". That value never changes, so later edits to the bundle never
// bring a refresh.
TEST_F(PathsTest, MissingFingerprintCopiesOnceAndNeverAgain) {
  make_default_runtime();
  fs::remove(runtime_ / "laravel/public/build/manifest.json");
  const RuntimePaths p = resolve_ok();
  EXPECT_EQ(read_text(p.laravel_root / ".bundle_ready"), "missing-fingerprint");

  // The packaged application changes, but nothing tells it apart: no refresh.
  write_text(runtime_ / "laravel/artisan", "<?php // a new release\n");
  LogCapture log(common::log::kPaths);
  resolve_ok();
  EXPECT_EQ(read_text(p.laravel_root / "artisan"), "<?php // artisan\n");
  EXPECT_TRUE(log.lines().empty());
}

// An empty manifest still counts as present. It gives its own manifest- value, not
// "missing-fingerprint".
TEST_F(PathsTest, EmptyManifestStillGivesAManifestFingerprint) {
  make_runtime(runtime_, RuntimeLayout{.manifest = ""});
  const RuntimePaths p = resolve_ok();
  EXPECT_EQ(read_text(p.laravel_root / ".bundle_ready"), "manifest-bd60acb658c79e45");
}

// A marker that cannot be read as text, here because of a trailing 0xff byte, is treated as no
// marker. It is logged as None, and the bundle is copied again.
TEST_F(PathsTest, UnreadableMarkerCountsAsNone) {
  make_default_runtime();
  const RuntimePaths p = resolve_ok();
  write_text(p.laravel_root / ".bundle_ready", "manifest-557a7b12513fca99\xff");
  LogCapture log(common::log::kPaths);
  resolve_ok();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Refreshing laravel-runtime (marker=None → manifest-557a7b12513fca99)"});
  EXPECT_EQ(read_text(p.laravel_root / ".bundle_ready"), kBracesFingerprint);
}

// The old marker is logged inside Some("...") with its quotes, tab and backslash escaped, so the
// raw tab shows as \t and the backslash doubles.
TEST_F(PathsTest, OldMarkerIsLoggedInItsEscapedForm) {
  make_default_runtime();
  const RuntimePaths p = resolve_ok();
  write_text(p.laravel_root / ".bundle_ready", "old \"v1\"\tC:\\x");
  LogCapture log(common::log::kPaths);
  resolve_ok();
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             R"(Refreshing laravel-runtime (marker=Some("old \"v1\"\tC:\\x") → manifest-557a7b12513fca99))"});
}

// The storage and bootstrap folders are restored on every resolution, not only on a refresh. The
// marker still matches here, yet every deleted folder comes back.
TEST_F(PathsTest, StorageFoldersAreRestoredWithoutARefresh) {
  make_default_runtime();
  const RuntimePaths p = resolve_ok();
  fs::remove_all(p.laravel_root / "storage");
  fs::remove_all(p.laravel_root / "bootstrap");
  fs::remove_all(p.laravel_storage_dir / "framework/views");
  resolve_ok();
  for (const char* rel : {"storage/framework/views", "storage/framework/sessions", "storage/framework/cache/data",
                          "storage/logs", "storage/app/desktop", "bootstrap/cache"}) {
    EXPECT_TRUE(fs::is_directory(p.laravel_root / rel)) << rel;
  }
  EXPECT_TRUE(fs::is_directory(p.laravel_storage_dir / "framework/views"));
}

// Links in the bundle, whether to a folder, to a file or to nowhere, are skipped rather than
// followed. Nothing outside the bundle enters the working copy, while regular files beside the
// links are still copied.
TEST_F(PathsTest, SymbolicLinksInTheBundleAreNotCopied) {
  make_default_runtime();
  write_text(tmp_ / "outside/secret.txt", "not part of the bundle\n");
  fs::create_symlink(tmp_ / "outside", runtime_ / "laravel/linked-dir");
  fs::create_symlink(tmp_ / "outside/secret.txt", runtime_ / "laravel/linked-file");
  fs::create_symlink(tmp_ / "nowhere", runtime_ / "laravel/public/dangling");
  const RuntimePaths p = resolve_ok();
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.laravel_root / "linked-dir")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.laravel_root / "linked-file")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.laravel_root / "public/dangling")));
  EXPECT_TRUE(fs::exists(p.laravel_root / "public/index.php"));
}

// Extended-length prefixes are a Windows form; on this platform they are ordinary characters of a
// relative folder name, which lets the test lay out both the prefixed folder and the folder its
// stripped form names, in a working folder of its own.
TEST_F(PathsTest, VerbatimPrefixIsStrippedFromTheTwoProgramPathsOnly) {
  struct Case {
    std::string reported;
    std::string stripped;
  };
  const Case cases[] = {
      {R"(\\?\UNC\server\share\Tillhost)", R"(\\server\share\Tillhost)"},
      {R"(\\?\C:\Program Files\Tillhost)", R"(C:\Program Files\Tillhost)"},
  };
  for (const auto& c : cases) {
    TempDir cwd;
    ScopedCwd in(cwd.path());
    // The reported folder lacks pg_ctl and the stripped folder is complete. The two layouts
    // differ, so each assertion below shows which folder a path came from.
    make_runtime(cwd / c.reported, RuntimeLayout{.pg_ctl = false, .manifest = "{}"});
    make_runtime(cwd / c.stripped);  // where the stripped paths lead

    // The reported path comes back unchanged, prefix included. Only the two program paths checked
    // below are stripped.
    auto found = find_runtime_binaries(fs::path(c.reported), tmp_ / "dev");
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(found->native(), c.reported);
    auto r = resolve_runtime_paths(*found);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->binaries_root.native(), c.reported);
    // frankenphp_exe and postgres_bin_dir are the stripped form joined with "/", while
    // binaries_root keeps the reported form.
    EXPECT_EQ(r->frankenphp_exe.native(), c.stripped + "/bin/frankenphp.exe");
    EXPECT_EQ(r->postgres_bin_dir.native(), c.stripped + "/postgres/bin");
    // The data root and working copy do not depend on the runtime path, so both match the
    // fixture's data root in each case.
    EXPECT_EQ(r->data_root, data_root_);
    EXPECT_EQ(r->laravel_root, data_root_ / "laravel-runtime");
    // The bundle itself comes from the reported folder, prefix and all.
    EXPECT_EQ(read_text(r->laravel_root / ".bundle_ready"), kBracesFingerprint);
  }
}

}  // namespace
}  // namespace tillhost::supervisor
