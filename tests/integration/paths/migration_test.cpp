// Moving the data of an installation under the legacy identifier into the data directory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <regex>

#include "fixture.h"

namespace tillhost::supervisor {
namespace {

// has_postgres_cluster's answer as one text: "true", "false" or the error.
std::string cluster_answer(const fs::path& dir) {
  auto answer = has_postgres_cluster(dir);
  if (!answer) return answer.error();
  return *answer ? "true" : "false";
}

// An id that no process has: that of a child that has ended and been reaped.
pid_t pid_of_ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

long long unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void expect_marker(const fs::path& data_root, const fs::path& legacy, long long from, long long to) {
  const std::string text = read_text(data_root / ".migrated_from_com.marlowind.pos");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex("migrated_at=([0-9]+)\nsource=(.*)\n"))) << text;
  const long long at = std::stoll(m[1].str());
  EXPECT_GE(at, from);
  EXPECT_LE(at, to);
  EXPECT_EQ(m[2].str(), legacy.string());
}

TEST_F(PathsTest, DataDirectoryWithoutAClusterIsReplacedByTheLegacyFolder) {
  make_default_runtime();
  make_legacy_cluster();
  write_text(data_root_ / "leftover.txt", "from a start that never made a cluster\n");
  const auto legacy_before = tree_of(legacy_);

  LogCapture log(common::log::kPaths);
  const long long before = unix_seconds();
  const RuntimePaths p = resolve_ok();
  const long long after = unix_seconds();

  EXPECT_FALSE(fs::exists(data_root_ / "leftover.txt"));
  EXPECT_EQ(cluster_answer(data_root_), "true");
  EXPECT_EQ(read_text(p.postgres_data_dir / "PG_VERSION"), "16\n");
  EXPECT_EQ(read_text(p.postgres_data_dir / "base/1/1259"), std::string("\x00\x01\x02heap", 7));
  EXPECT_EQ(read_text(p.env_file), "APP_KEY=base64:legacykey\n");
  EXPECT_EQ(read_text(p.logs_dir / "postgres.log"), "legacy log\n");
  expect_marker(data_root_, legacy_, before, after);
  EXPECT_EQ(mode_of(data_root_ / ".migrated_from_com.marlowind.pos"), 0600u);

  EXPECT_EQ(tree_of(legacy_), legacy_before);
  EXPECT_FALSE(fs::exists(data_root_ / ".migration-staging"));
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Migrating desktop support data from " + legacy_.string() + " → " + data_root_.string());
}

TEST_F(PathsTest, MigrationIntoAMissingDataDirectoryMakesItPrivate) {
  make_default_runtime();
  make_legacy_cluster();
  fs::permissions(legacy_, fs::perms(0755));
  fs::permissions(legacy_ / "postgres" / "data", fs::perms(0750));
  ScopedUmask umask(0);
  resolve_ok();
  EXPECT_EQ(mode_of(data_root_), 0700u);
  EXPECT_EQ(mode_of(data_root_ / "postgres" / "data"), 0700u);
  EXPECT_EQ(cluster_answer(data_root_), "true");
}

TEST_F(PathsTest, NoMigrationWhenTheDataDirectoryHasACluster) {
  make_default_runtime();
  make_legacy_cluster();
  write_text(data_root_ / "postgres/data/PG_VERSION", "17\n");
  write_text(data_root_ / "config/.env", "APP_KEY=base64:currentkey\n");
  LogCapture log(common::log::kPaths);
  const RuntimePaths p = resolve_ok();
  EXPECT_EQ(read_text(p.postgres_data_dir / "PG_VERSION"), "17\n");
  EXPECT_EQ(read_text(p.env_file), "APP_KEY=base64:currentkey\n");
  EXPECT_FALSE(fs::exists(data_root_ / ".migrated_from_com.marlowind.pos"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("Migrating"), std::string::npos) << line;
}

TEST_F(PathsTest, NoMigrationWithoutALegacyCluster) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& legacy);
  };
  const Case cases[] = {
      {"no legacy folder", [](const fs::path&) {}},
      {"legacy folder without PG_VERSION", [](const fs::path& l) { write_text(l / "postgres/data/base/1", "x"); }},
      {"PG_VERSION is a folder", [](const fs::path& l) { fs::create_directories(l / "postgres/data/PG_VERSION"); }},
      {"PG_VERSION is a dangling link",
       [](const fs::path& l) {
         fs::create_directories(l / "postgres/data");
         fs::create_symlink(l / "gone", l / "postgres/data/PG_VERSION");
       }},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ScopedEnv xdg("XDG_DATA_HOME", (tmp / "xdg").string());
    make_runtime(tmp / "runtime", RuntimeLayout{.manifest = "{}"});
    c.make(tmp / "xdg" / "com.marlowind.pos");
    write_text(tmp / "xdg/com.brennock.pos/keep.txt", "kept\n");
    auto r = resolve_runtime_paths(tmp / "runtime");
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(read_text(tmp / "xdg/com.brennock.pos/keep.txt"), "kept\n") << c.name;
    EXPECT_FALSE(fs::exists(tmp / "xdg/com.brennock.pos/.migrated_from_com.marlowind.pos")) << c.name;
  }
}

TEST_F(PathsTest, MigrationHappensOnce) {
  make_default_runtime();
  make_legacy_cluster();
  resolve_ok();
  write_text(legacy_ / "config/.env", "APP_KEY=base64:changedlater\n");
  write_text(data_root_ / "postgres/data/base/1/new-table", "written by the new server\n");
  LogCapture log(common::log::kPaths);
  const RuntimePaths p = resolve_ok();
  EXPECT_EQ(read_text(p.env_file), "APP_KEY=base64:legacykey\n");
  EXPECT_EQ(read_text(p.postgres_data_dir / "base/1/new-table"), "written by the new server\n");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PathsTest, SymbolicLinksInTheLegacyFolderAreNotCopied) {
  make_default_runtime();
  make_legacy_cluster();
  write_text(tmp_ / "elsewhere/tablespace/data", "outside the data directory\n");
  fs::create_directory_symlink(tmp_ / "elsewhere/tablespace", legacy_ / "postgres/data/pg_tblspc_16384");
  fs::create_symlink(tmp_ / "elsewhere/tablespace/data", legacy_ / "config/linked.env");
  const RuntimePaths p = resolve_ok();
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.postgres_data_dir / "pg_tblspc_16384")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_root_ / "config/linked.env")));
  EXPECT_EQ(read_text(tmp_ / "elsewhere/tablespace/data"), "outside the data directory\n");
  EXPECT_TRUE(fs::is_symlink(legacy_ / "postgres/data/pg_tblspc_16384"));
}

// A copy that fails half-way leaves the data directory as it was, never a partial cluster that
// would count as migrated; the next resolution migrates again.
TEST_F(PathsTest, FailedMigrationCopyLeavesTheDataDirectoryAndIsRetried) {
  make_default_runtime();
  make_legacy_cluster();
  write_text(data_root_ / "leftover.txt", "from a start that never made a cluster\n");
  // A named pipe cannot be copied as a file; this fault stops root as well.
  ASSERT_EQ(::mkfifo((legacy_ / "postgres/data/pipe").c_str(), 0600), 0);
  const auto legacy_before = tree_of(legacy_);
  const auto data_before = tree_of(data_root_);
  auto r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the source is not a regular file");
  EXPECT_EQ(tree_of(data_root_), data_before);
  EXPECT_EQ(cluster_answer(data_root_), "false");
  EXPECT_FALSE(fs::exists(data_root_ / ".migration-staging"));
  EXPECT_EQ(tree_of(legacy_), legacy_before);

  fs::remove(legacy_ / "postgres/data/pipe");
  const RuntimePaths p = resolve_ok();
  EXPECT_EQ(cluster_answer(p.data_root), "true");
  EXPECT_FALSE(fs::exists(data_root_ / "leftover.txt"));
  EXPECT_TRUE(fs::exists(data_root_ / ".migrated_from_com.marlowind.pos"));
}

TEST_F(PathsTest, CopyLeftByAnInterruptedMigrationIsDiscarded) {
  make_default_runtime();
  make_legacy_cluster();
  write_text(data_root_ / ".migration-staging/copy/postgres/data/half-copied", "from a migration cut short\n");
  const RuntimePaths p = resolve_ok();
  EXPECT_FALSE(fs::exists(p.postgres_data_dir / "half-copied"));
  EXPECT_FALSE(fs::exists(data_root_ / ".migration-staging"));
  EXPECT_EQ(tree_of(p.postgres_data_dir), tree_of(legacy_ / "postgres/data"));
}

TEST_F(PathsTest, UnreadableLegacyFileEndsTheMigrationWithTheOsText) {
  if (running_as_root()) GTEST_SKIP() << kSkipAsRoot;
  make_default_runtime();
  make_legacy_cluster();
  fs::permissions(legacy_ / "postgres/data/base/1/1259", fs::perms::none);
  auto r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(data_root_ / ".migrated_from_com.marlowind.pos"));
  fs::permissions(legacy_ / "postgres/data/base/1/1259", fs::perms(0600));
}

TEST_F(PathsTest, UnwritableMigrationMarkerIsIgnored) {
  make_default_runtime();
  make_legacy_cluster();
  // Copied as a folder, it stands where the marker file would go.
  fs::create_directories(legacy_ / ".migrated_from_com.marlowind.pos");
  const RuntimePaths p = resolve_ok();
  EXPECT_EQ(cluster_answer(p.data_root), "true");
  EXPECT_TRUE(fs::is_directory(data_root_ / ".migrated_from_com.marlowind.pos"));
}

// An entry of the data folder that cannot be moved aside (a folder moved to another parent must
// be writable itself) stops the migration before its cluster arrives, so that the next start
// migrates again; once mended, it does, and nothing of the former data folder stays in it.
TEST_F(PathsTest, AnEntryOfTheDataFolderThatCannotBeMovedStopsTheMigrationBeforeItsCluster) {
  if (running_as_root()) GTEST_SKIP() << kSkipAsRoot;
  make_default_runtime();
  make_legacy_cluster();
  write_text(data_root_ / "locked/stale.txt", "cannot be moved\n");
  fs::permissions(data_root_ / "locked", fs::perms(0500));
  const auto legacy_before = tree_of(legacy_);

  auto r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  EXPECT_EQ(cluster_answer(data_root_), "false") << "the cluster arrived without the rest of the copy";
  EXPECT_EQ(read_text(data_root_ / "locked/stale.txt"), "cannot be moved\n");
  EXPECT_FALSE(fs::exists(data_root_ / ".migration-staging"));
  EXPECT_EQ(tree_of(legacy_), legacy_before);

  fs::permissions(data_root_ / "locked", fs::perms(0700));
  const RuntimePaths p = resolve_ok();
  EXPECT_FALSE(fs::exists(data_root_ / "locked")) << "no part of the old data directory is in the new one";
  EXPECT_EQ(tree_of(p.postgres_data_dir), tree_of(legacy_ / "postgres/data"));
  EXPECT_EQ(read_text(p.env_file), "APP_KEY=base64:legacykey\n");
  EXPECT_TRUE(fs::exists(data_root_ / ".migrated_from_com.marlowind.pos"));
  EXPECT_FALSE(fs::exists(data_root_ / ".migration-staging"));
}

// A data directory that cannot be written (its staging folder cannot be made) stops the migration
// before anything of it changes; once mended, the next resolution migrates.
TEST_F(PathsTest, ADataDirectoryThatCannotBeWrittenIsLeftAsItWas) {
  if (running_as_root()) GTEST_SKIP() << kSkipAsRoot;
  make_default_runtime();
  make_legacy_cluster();
  write_text(data_root_ / "config/.env", "APP_KEY=base64:currentkey\n");
  fs::create_directories(data_root_ / "postgres/data");
  fs::permissions(data_root_, fs::perms(0500));
  const auto legacy_before = tree_of(legacy_);
  const auto data_before = tree_of(data_root_);

  auto r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  EXPECT_EQ(tree_of(data_root_), data_before);
  EXPECT_EQ(tree_of(legacy_), legacy_before);
  EXPECT_EQ(cluster_answer(data_root_), "false");
  EXPECT_FALSE(fs::exists(data_root_ / ".migration-staging")) << "the staged copy is discarded";

  fs::permissions(data_root_, fs::perms(0700));
  const RuntimePaths p = resolve_ok();
  EXPECT_EQ(tree_of(p.postgres_data_dir), tree_of(legacy_ / "postgres/data"));
  EXPECT_EQ(read_text(p.env_file), "APP_KEY=base64:legacykey\n");
  EXPECT_FALSE(fs::exists(data_root_ / ".migration-staging"));
}

// A lock belongs to the folder whose process holds it: neither the legacy server's lock nor the
// legacy folder's own lock file is copied.
TEST_F(PathsTest, TheLegacyFoldersLockFilesAreNotCopied) {
  make_default_runtime();
  make_legacy_cluster();
  write_text(legacy_ / "postgres/data/postmaster.pid",
             std::to_string(pid_of_ended_process()) + "\n" + (legacy_ / "postgres/data").string() +
                 "\n1700000000\n15432\n");
  write_text(legacy_ / ".tillhost.lock", "");
  write_text(legacy_ / "logs/postmaster.pid", "kept: not a lock of the cluster\n");
  const RuntimePaths p = resolve_ok();
  EXPECT_EQ(cluster_answer(p.data_root), "true");
  EXPECT_FALSE(fs::exists(p.postgres_data_dir / "postmaster.pid"));
  EXPECT_FALSE(fs::exists(data_root_ / ".tillhost.lock"));
  EXPECT_EQ(read_text(data_root_ / "logs/postmaster.pid"), "kept: not a lock of the cluster\n");
  EXPECT_TRUE(fs::exists(legacy_ / "postgres/data/postmaster.pid")) << "the legacy folder is never changed";
}

// The data folder never moves: a lock held on its lock file before the migration still holds
// afterwards, on the same file, for every process that opens it, and the migration makes nothing
// beside the data folder.
TEST_F(PathsTest, TheDataFoldersLockFileStaysTheFileThatIsLocked) {
  make_default_runtime();
  make_legacy_cluster();
  const fs::path lock_file = data_root_ / ".tillhost.lock";
  write_text(lock_file, "");
  const int held = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  struct stat before {};
  ASSERT_EQ(::fstat(held, &before), 0);

  const RuntimePaths p = resolve_ok();
  EXPECT_EQ(cluster_answer(p.data_root), "true");
  struct stat after {};
  ASSERT_EQ(::stat(lock_file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_dev, before.st_dev);
  const int second = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(second, 0);
  EXPECT_EQ(::flock(second, LOCK_EX | LOCK_NB), -1) << "the lock held before the migration still holds";
  ::close(second);
  ::close(held);
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(base_)) beside.push_back(entry.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"com.brennock.pos", "com.marlowind.pos"}))
      << "something was made beside the data folder";
}

// A data root kept on another disk and reached through a link: the migration stages its copy in
// the folder the link leads to, puts it there and leaves the link; the lock file inside that
// folder stays the one that is locked.
TEST_F(PathsTest, ALinkedDataRootIsMigratedWhereItLeadsAndKeepsItsLockFile) {
  make_default_runtime();
  make_legacy_cluster();
  const fs::path disk = tmp_ / "other-disk";
  fs::create_directories(disk / "com.brennock.pos" / "config");
  write_text(disk / "com.brennock.pos" / "config" / ".env", "APP_KEY=base64:formerkey\n");
  fs::create_directory_symlink(disk / "com.brennock.pos", data_root_);
  const fs::path lock_file = disk / "com.brennock.pos" / ".tillhost.lock";
  write_text(lock_file, "");
  const int held = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  const RuntimePaths p = resolve_ok();
  EXPECT_TRUE(fs::is_symlink(data_root_)) << "the link to the data folder was moved";
  EXPECT_EQ(cluster_answer(disk / "com.brennock.pos"), "true");
  EXPECT_EQ(read_text(p.env_file), "APP_KEY=base64:legacykey\n");
  EXPECT_FALSE(fs::exists(disk / "com.brennock.pos" / ".migration-staging"));
  EXPECT_FALSE(fs::exists(disk / "com.brennock.pos.migrating"));
  EXPECT_FALSE(fs::exists(base_ / "com.brennock.pos.migrating"));
  const int second = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(second, 0);
  EXPECT_EQ(::flock(second, LOCK_EX | LOCK_NB), -1) << "the lock held before the migration no longer holds";
  ::close(second);
  ::close(held);
}

// A staging folder is never the only copy of anything (the legacy folder stays), so a start
// removes one that it finds, whatever the data folder holds; removing it follows no link out of
// it.
TEST_F(PathsTest, AStagingFolderThatAMigrationLeftIsAlwaysRemoved) {
  make_default_runtime();
  struct Case {
    const char* name;
    bool cluster;
    bool marker;
  };
  const Case cases[] = {
      {"a cluster and the marker", true, true},
      {"a cluster without the marker", true, false},
      {"the marker without a cluster", false, true},
      {"neither", false, false},
  };
  const fs::path outside = tmp_ / "outside";
  write_text(outside / "sales.dat", "not the migration's\n");
  const fs::path staging = data_root_ / ".migration-staging";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_root_);
    if (c.cluster) write_text(data_root_ / "postgres/data/PG_VERSION", "16\n");
    if (c.marker) write_text(data_root_ / ".migrated_from_com.marlowind.pos", "migrated_at=1\nsource=x\n");
    write_text(staging / "replaced/config/.env", "APP_KEY=base64:formerkey\nDB_PASSWORD=secret\n");
    write_text(staging / "copy/postgres/data/base/1/1259", "half a copy");
    fs::create_directory_symlink(outside, staging / "replaced/linked");

    LogCapture log(common::log::kPaths);
    const RuntimePaths p = resolve_ok();
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(read_text(outside / "sales.dat"), "not the migration's\n");
    EXPECT_EQ(cluster_answer(p.data_root), c.cluster ? "true" : "false");
    const auto lines = log.lines();
    const bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l == "removing what a migration left at " + staging.string();
    });
    EXPECT_TRUE(logged) << ::testing::PrintToString(lines);
  }
}

// A migration cut after some of the copy's entries had moved in, before its cluster: the data
// folder holds no cluster, so the next start migrates again, and the copy takes every place anew.
TEST_F(PathsTest, AMigrationCutBeforeItsClusterIsDoneAgain) {
  make_default_runtime();
  make_legacy_cluster();
  const fs::path staging = data_root_ / ".migration-staging";
  write_text(data_root_ / "config/.env", "APP_KEY=base64:legacykey\n");
  write_text(data_root_ / ".migrated_from_com.marlowind.pos", "migrated_at=1\nsource=x\n");
  fs::create_directories(data_root_ / "postgres/data");
  write_text(staging / "replaced/config/.env", "APP_KEY=base64:formerkey\n");
  write_text(staging / "copy/postgres/data/PG_VERSION", "16\n");

  const RuntimePaths p = resolve_ok();
  EXPECT_EQ(tree_of(p.postgres_data_dir), tree_of(legacy_ / "postgres/data"));
  EXPECT_EQ(read_text(p.env_file), "APP_KEY=base64:legacykey\n");
  EXPECT_EQ(read_text(p.logs_dir / "postgres.log"), "legacy log\n");
  EXPECT_FALSE(fs::exists(staging));
}

// A legacy server's lock that cannot be judged counts as a running server: nothing is copied,
// and the start says why.
TEST_F(PathsTest, ALegacyLockThatCannotBeJudgedStopsTheMigration) {
  if (running_as_root()) GTEST_SKIP() << kSkipAsRoot;
  make_default_runtime();
  make_legacy_cluster();
  const fs::path pid_file = legacy_ / "postgres/data/postmaster.pid";
  write_text(pid_file, "1\n");
  fs::permissions(pid_file, fs::perms::none);
  write_text(data_root_ / "leftover.txt", "from a start that never made a cluster\n");
  const auto data_before = tree_of(data_root_);

  auto r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("earlier installation's database server is still running"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("Retry"), std::string::npos) << r.error();
  EXPECT_EQ(tree_of(data_root_), data_before);
  EXPECT_FALSE(fs::exists(data_root_ / ".migration-staging"));
  fs::permissions(pid_file, fs::perms(0600));
}

TEST_F(PathsTest, MigrationUsesTheSameKnownFolderFallback) {
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  make_default_runtime();
  const fs::path share = tmp_ / "home/.local/share";
  write_text(share / "com.marlowind.pos/postgres/data/PG_VERSION", "16\n");
  const RuntimePaths p = resolve_ok();
  EXPECT_EQ(p.data_root, share / "com.brennock.pos");
  EXPECT_EQ(cluster_answer(p.data_root), "true");
  expect_marker(p.data_root, share / "com.marlowind.pos", 0, unix_seconds());
}

// A database folder that holds anything may be a shop's cluster that lost its PG_VERSION: the
// legacy copy never replaces it, and the resolution goes on to the cluster step, which refuses
// it.
TEST_F(PathsTest, NoMigrationOverADatabaseFolderThatHoldsAnything) {
  make_default_runtime();
  make_legacy_cluster();
  struct Case {
    const char* name;
    void (*make)(const fs::path& data);
  };
  const Case cases[] = {
      {"a cluster without PG_VERSION",
       [](const fs::path& data) {
         write_text(data / ".pos_initialized", "1");
         write_text(data / "base/1/1259", "a shop's sales");
       }},
      {"one empty folder", [](const fs::path& data) { fs::create_directories(data / "base"); }},
      {"PG_VERSION that is a folder", [](const fs::path& data) { fs::create_directories(data / "PG_VERSION"); }},
  };
  const auto legacy_before = tree_of(legacy_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_root_);
    c.make(data_root_ / "postgres/data");
    write_text(data_root_ / "config/.env", "APP_KEY=base64:currentkey\n");
    const auto before = tree_of(data_root_ / "postgres");
    LogCapture log(common::log::kPaths);
    const RuntimePaths p = resolve_ok();
    EXPECT_EQ(tree_of(data_root_ / "postgres"), before);
    EXPECT_EQ(read_text(p.env_file), "APP_KEY=base64:currentkey\n");
    EXPECT_FALSE(fs::exists(data_root_ / ".migrated_from_com.marlowind.pos"));
    EXPECT_FALSE(fs::exists(data_root_ / ".migration-staging"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("Migrating"), std::string::npos) << line;
  }
  EXPECT_EQ(tree_of(legacy_), legacy_before);
}

// A folder on the way that denies the user: neither the current nor the legacy data can be told,
// so the resolution ends with the OS text and deletes nothing; once mended, it migrates.
TEST_F(PathsTest, DataThatCannotBeExaminedEndsTheResolutionAndDeletesNothing) {
  if (running_as_root()) GTEST_SKIP() << kSkipAsRoot;
  make_default_runtime();
  make_legacy_cluster();
  write_text(data_root_ / "config/.env", "APP_KEY=base64:currentkey\n");
  write_text(data_root_ / "laravel-storage/logs/app.log", "kept\n");
  fs::create_directories(data_root_ / "postgres/data");
  for (const fs::path& locked : {data_root_ / "postgres", legacy_ / "postgres"}) {
    SCOPED_TRACE(locked.string());
    const auto data_before = tree_of(data_root_);
    const auto legacy_before = tree_of(legacy_);
    fs::permissions(locked, fs::perms::none);
    auto r = resolve();
    fs::permissions(locked, fs::perms(0700));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Permission denied (os error 13)");
    EXPECT_EQ(tree_of(data_root_), data_before);
    EXPECT_EQ(tree_of(legacy_), legacy_before);
    EXPECT_FALSE(fs::exists(data_root_ / ".migration-staging"));
  }
  const RuntimePaths p = resolve_ok();
  EXPECT_EQ(cluster_answer(p.data_root), "true");
  EXPECT_EQ(read_text(p.env_file), "APP_KEY=base64:legacykey\n");
}

TEST(HasPostgresCluster, IsTrueOnlyForARegularPgVersionFile) {
  TempDir tmp;
  struct Case {
    const char* name;
    void (*make)(const fs::path& dir, const fs::path& outside);
    bool expected;
  };
  const Case cases[] = {
      {"file", [](const fs::path& d, const fs::path&) { write_text(d / "postgres/data/PG_VERSION", "16\n"); }, true},
      {"empty file", [](const fs::path& d, const fs::path&) { write_text(d / "postgres/data/PG_VERSION", ""); }, true},
      {"link to a file",
       [](const fs::path& d, const fs::path& o) {
         write_text(o / "PG_VERSION", "16\n");
         fs::create_directories(d / "postgres/data");
         fs::create_symlink(o / "PG_VERSION", d / "postgres/data/PG_VERSION");
       },
       true},
      {"folder", [](const fs::path& d, const fs::path&) { fs::create_directories(d / "postgres/data/PG_VERSION"); }, false},
      {"missing", [](const fs::path& d, const fs::path&) { fs::create_directories(d / "postgres/data"); }, false},
      {"no folder at all", [](const fs::path&, const fs::path&) {}, false},
      {"postgres is a file", [](const fs::path& d, const fs::path&) { write_text(d / "postgres", "x"); }, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path dir = tmp / std::to_string(i);
    const fs::path outside = tmp / (std::to_string(i++) + "-outside");
    c.make(dir, outside);
    EXPECT_EQ(cluster_answer(dir), c.expected ? "true" : "false") << c.name;
  }
}

// Whether a cluster is there decides whether a data directory is replaced: an entry that cannot
// be examined is no answer, and the OS text says why.
TEST(HasPostgresCluster, AnswersTheOsTextWhenTheEntryCannotBeExamined) {
  if (running_as_root()) GTEST_SKIP() << kSkipAsRoot;
  TempDir tmp;
  write_text(tmp / "d/postgres/data/PG_VERSION", "16\n");
  write_text(tmp / "e/postgres/data/base/1", "x");
  for (const char* dir : {"d", "e"}) {
    fs::permissions(tmp / dir / "postgres", fs::perms::none);
    EXPECT_EQ(cluster_answer(tmp / dir), "Permission denied (os error 13)") << dir;
    fs::permissions(tmp / dir / "postgres", fs::perms(0700));
  }
  EXPECT_EQ(cluster_answer(tmp / "d"), "true");
  EXPECT_EQ(cluster_answer(tmp / "e"), "false");
}

}  // namespace
}  // namespace tillhost::supervisor
