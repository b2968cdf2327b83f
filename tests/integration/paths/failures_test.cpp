// Each failure of the resolution, brought about by a real fault on disk or in the environment.
#include <sys/stat.h>

#include "fixture.h"

namespace tillhost::supervisor {
namespace {

TEST_F(PathsTest, NoKnownFolderGivesItsText) {
  make_default_runtime();
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  // With both variables unset no data folder can be derived, and the resolution stops with a fixed
  // text.
  auto r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Unable to resolve application data directory.");

  // A relative XDG_DATA_HOME names no folder either.
  ScopedEnv relative_xdg("XDG_DATA_HOME", "relative/data");
  // A relative XDG_DATA_HOME is rejected, not resolved against the working folder, so no
  // "relative" folder appears where the test runs.
  r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Unable to resolve application data directory.");
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(PathsTest, FolderThatCannotBeMadeGivesTheOsText) {
  make_default_runtime();
  // A plain file named logs makes that folder fail to be created; the checks after it show the
  // folders are made in a fixed order.
  write_text(data_root_ / "logs", "a file where the logs folder belongs");
  auto r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_TRUE(fs::is_directory(data_root_ / "postgres/data"));  // made before, in order
  EXPECT_FALSE(fs::exists(data_root_ / "config"));              // never reached

  fs::remove(data_root_ / "logs");
  // A file at a parent component of a nested storage folder gives the not-a-directory error
  // instead.
  write_text(data_root_ / "laravel-storage/framework", "in the way");
  r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST_F(PathsTest, ReadOnlyDataFolderGivesThePermissionText) {
  if (running_as_root()) GTEST_SKIP() << kSkipAsRoot;
  make_default_runtime();
  fs::create_directories(base_);
  // 0500 lets the base folder be entered and read but not written, so making the data root inside
  // it fails.
  fs::permissions(base_, fs::perms(0500));
  auto r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
}

TEST_F(PathsTest, BundleWithoutArtisanGivesItsText) {
  // The bundle lacks artisan, so no working copy is made, though the storage folders under the
  // data root already exist.
  make_runtime(runtime_, RuntimeLayout{.artisan = false, .manifest = "{}"});
  auto r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Packaged Laravel runtime missing. Rebuild with prepare-laravel-bundle.sh.");
  EXPECT_FALSE(fs::exists(data_root_ / "laravel-runtime"));
  EXPECT_TRUE(fs::is_directory(data_root_ / "laravel-storage/logs"));  // step 4 came first

  // A bundle folder that is gone entirely gives the same text as one missing only artisan.
  fs::remove_all(runtime_ / "laravel");
  r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Packaged Laravel runtime missing. Rebuild with prepare-laravel-bundle.sh.");
}

TEST_F(PathsTest, FailedRefreshCopyIsRetriedByTheNextResolution) {
  make_default_runtime();
  // A pipe in the bundle makes the refresh copy fail partway, and no marker is written.
  ASSERT_EQ(::mkfifo((runtime_ / "laravel/public/pipe").c_str(), 0600), 0);
  auto r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the source is not a regular file");
  EXPECT_FALSE(fs::exists(data_root_ / "laravel-runtime/.bundle_ready"));

  fs::remove(runtime_ / "laravel/public/pipe");
  LogCapture log(common::log::kPaths);
  const RuntimePaths p = resolve_ok();
  // The log shows the previous marker as None because the failed copy wrote none, so the next
  // resolution copies again.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Refreshing laravel-runtime (marker=None → manifest-557a7b12513fca99)"});
  EXPECT_EQ(read_text(p.laravel_root / ".bundle_ready"), "manifest-557a7b12513fca99");
}

TEST_F(PathsTest, UnreadableBundleFileGivesThePermissionText) {
  if (running_as_root()) GTEST_SKIP() << kSkipAsRoot;
  make_default_runtime();
  // Taking every permission off one bundle file makes reading it during the copy fail; the mode is
  // restored afterwards.
  fs::permissions(runtime_ / "laravel/app/Http/Kernel.php", fs::perms::none);
  auto r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  fs::permissions(runtime_ / "laravel/app/Http/Kernel.php", fs::perms(0644));
}

TEST_F(PathsTest, MarkerThatCannotBeWrittenFailsAndIsRetried) {
  make_default_runtime();
  // Copied as a folder, it stands where the marker file goes.
  fs::create_directories(runtime_ / "laravel/.bundle_ready");
  auto r = resolve();
  ASSERT_FALSE(r.has_value());
  // A folder in the marker's place makes writing the marker fail. With no marker written, the next
  // resolution refreshes once more, hence exactly one log line.
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");

  fs::remove(runtime_ / "laravel/.bundle_ready");
  LogCapture log(common::log::kPaths);
  const RuntimePaths p = resolve_ok();
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(read_text(p.laravel_root / ".bundle_ready"), "manifest-557a7b12513fca99");
}

TEST_F(PathsTest, UndeletableWorkingCopyIsCopiedOver) {
  if (running_as_root()) GTEST_SKIP() << kSkipAsRoot;
  // The first resolution makes the working copy at fingerprint v1.
  make_runtime(runtime_, RuntimeLayout{.fingerprint = "v1"});
  const RuntimePaths p = resolve_ok();
  write_text(p.laravel_root / "locked/held.txt", "held open by nobody, but not deletable");
  // 0500 on the locked folder blocks deleting its entries.
  fs::permissions(p.laravel_root / "locked", fs::perms(0500));
  // Bumping the fingerprint to v2 forces a refresh. The refresh must copy over the existing
  // working copy rather than stop at what it cannot delete: the new artisan arrives, held.txt
  // remains and the marker reads v2.
  write_text(runtime_ / "laravel/bundle_fingerprint", "v2");
  write_text(runtime_ / "laravel/artisan", "<?php // v2\n");
  resolve_ok();
  EXPECT_EQ(read_text(p.laravel_root / "artisan"), "<?php // v2\n");
  EXPECT_EQ(read_text(p.laravel_root / "locked/held.txt"), "held open by nobody, but not deletable");
  EXPECT_EQ(read_text(p.laravel_root / ".bundle_ready"), "v2");
}

TEST_F(PathsTest, StorageFolderThatCannotBeMadeGivesTheOsText) {
  make_default_runtime();
  // The file is copied into the working copy like any other, so the folders meant under storage
  // there cannot be made; this happens after the refresh has written its marker.
  write_text(runtime_ / "laravel/storage", "a file where the storage folder belongs");
  auto r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  // The refresh itself went through.
  EXPECT_EQ(read_text(data_root_ / "laravel-runtime/.bundle_ready"), "manifest-557a7b12513fca99");

  fs::remove(runtime_ / "laravel/storage");
  write_text(runtime_ / "laravel/bootstrap", "in the way");
  // A new fingerprint forces another refresh, bringing the bootstrap file into the working copy,
  // where it blocks the folders meant under it.
  write_text(runtime_ / "laravel/bundle_fingerprint", "next");
  r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST_F(PathsTest, MissingProgramsGiveTheirTexts) {
  make_runtime(runtime_, RuntimeLayout{.frankenphp = false, .pg_ctl = false, .manifest = "{}"});
  auto r = resolve();
  ASSERT_FALSE(r.has_value());
  // Programs are checked one at a time, FrankenPHP first, and each text names the path that was
  // looked at.
  EXPECT_EQ(r.error(), "FrankenPHP binary missing at " + (runtime_ / "bin/frankenphp.exe").string() +
                           ". Run npm run desktop:sidecars (or desktop:sidecars:windows).");
  // The data directory and the working copy are prepared before the programs are checked.
  EXPECT_EQ(read_text(data_root_ / "laravel-runtime/.bundle_ready"), "manifest-557a7b12513fca99");

  // Only the file's presence matters here; once it exists, the next missing program is reported.
  write_text(runtime_ / "bin/frankenphp.exe", "#!/bin/sh\n");
  r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "PostgreSQL binaries missing at " + (runtime_ / "postgres/bin").string() +
                           ". Run npm run desktop:sidecars (or desktop:sidecars:windows).");

  write_text(runtime_ / "postgres/bin/pg_ctl.exe", "#!/bin/sh\n");
  EXPECT_TRUE(resolve().has_value());
}

}  // namespace
}  // namespace tillhost::supervisor
