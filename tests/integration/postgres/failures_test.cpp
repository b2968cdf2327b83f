// ensure_postgres refusing a folder and failing on broken tools, each from a real fault: missing
// or unusable programs, failing stand-ins in the test's own folder, a missing log folder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "pg_fixture.h"
#include "supervisor/postgres.h"

namespace tillhost::test {
namespace {

namespace fs = std::filesystem;
using supervisor::ensure_postgres;

TEST_F(PgClusterTest, IncompleteFolderIsRefusedAndLeftAlone) {
  write_file(data() / "PG_VERSION", "15\n");
  fs::create_directories(data() / "base" / "1");
  write_file(data() / "base" / "1" / "1259", "table data");
  const auto before = snapshot_tree(data());
  for (int start = 0; start < 2; ++start) {
    auto refused = ensure_postgres(paths(), password_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Local PostgreSQL data directory is incomplete. Contact support before deleting data.");
    EXPECT_EQ(snapshot_tree(data()), before);
  }
  EXPECT_FALSE(fs::exists(password_file()));
}

TEST_F(PgClusterTest, MarkerWithoutVersionIsWipedAndInitialised) {
  write_file(data() / ".pos_initialized", "1");
  write_file(data() / "stray.txt", "no cluster here");
  auto server = ensure_postgres(paths(), password_);
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_FALSE(fs::exists(data() / "stray.txt"));
  EXPECT_TRUE(fs::is_regular_file(data() / "PG_VERSION"));
  EXPECT_EQ(read_file(data() / ".pos_initialized"), "1");
  supervisor::pg_ctl_stop(server->child, paths());
}

TEST_F(PgClusterTest, MissingInitdbChangesNothing) {
  write_file(data() / "keep.txt", "x");
  fs::remove(bin() / "initdb.exe");
  const auto before = snapshot_tree(paths().data_root);
  auto failed = ensure_postgres(paths(), password_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), fmt::format("initdb missing at {}. Rebuild Windows sidecars (npm run desktop:sidecars:windows).",
                                        (bin() / "initdb.exe").string()));
  EXPECT_EQ(snapshot_tree(paths().data_root), before);
}

TEST_F(PgClusterTest, MissingServerListsAtMostFortyBinEntries) {
  fs::remove(bin() / "postgres.exe");
  for (int i = 0; i < 45; ++i) write_file(bin() / fmt::format("lib{:02}.dll", i), "");
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(bin())) {
    if (listed.size() < 40) listed.push_back(entry.path().filename().string());
  }
  const auto before = snapshot_tree(paths().data_root);
  auto failed = ensure_postgres(paths(), password_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            fmt::format("postgres.exe missing beside initdb at {}. Bin contents: [{}]", bin().string(), fmt::join(listed, ", ")));
  EXPECT_EQ(snapshot_tree(paths().data_root), before);
}

TEST_F(PgClusterTest, MissingServerInABinFolderThatCannotBeListed) {
  fs::remove(bin() / "postgres.exe");
  ASSERT_EQ(::chmod(bin().c_str(), 0300), 0);  // entries can be reached by name, not listed
  auto failed = ensure_postgres(paths(), password_);
  ::chmod(bin().c_str(), 0700);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            fmt::format("postgres.exe missing beside initdb at {}. Bin contents: [(unable to list bin)]", bin().string()));
}

TEST_F(PgClusterTest, VersionTestThatCannotStart) {
  write_file(data() / "keep.txt", "x");
  fs::remove(bin() / "postgres.exe");
  write_file(bin() / "postgres.exe", "not a program");  // not executable
  const auto before = snapshot_tree(paths().data_root);
  auto failed = ensure_postgres(paths(), password_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), fmt::format("Failed to execute postgres -V ({}): Permission denied (os error 13). If this is a "
                                        "clean Windows install, the Visual C++ Redistributable may be missing.",
                                        (bin() / "postgres.exe").string()));
  EXPECT_EQ(snapshot_tree(paths().data_root), before);
}

TEST_F(PgClusterTest, VersionTestThatExitsNonZero) {
  struct Case {
    std::string script;
    std::string text;
  };
  const Case cases[] = {
      {"echo 'postgres: error while loading shared libraries: libicuuc.so.72' >&2\necho '(stdout ignored)'\nexit 127",
       "postgres: error while loading shared libraries: libicuuc.so.72"},
      {"echo '  only on standard output  '\nexit 1", "only on standard output"},
      {"exit 3", "(no output)"},
      {"kill -9 $$", "(no output)"},  // ended by a signal: no exit code at all
  };
  write_file(data() / "keep.txt", "x");
  const auto before = snapshot_tree(paths().data_root);
  for (const auto& c : cases) {
    write_script(bin() / "postgres.exe", c.script);
    auto failed = ensure_postgres(paths(), password_);
    ASSERT_FALSE(failed.has_value()) << c.script;
    EXPECT_EQ(failed.error(), fmt::format("postgres.exe -V failed at {}: {}. Ensure VCRUNTIME140.dll is present in the same "
                                          "folder (bundled with the installer).",
                                          (bin() / "postgres.exe").string(), c.text));
    EXPECT_EQ(snapshot_tree(paths().data_root), before);
  }
}

TEST_F(PgClusterTest, InitdbGetsItsArgumentsAndAPrivatePasswordFileAndFailsSilently) {
  // An old password file with open permissions is emptied and made private before initdb runs.
  write_file(password_file(), "an older password\n");
  ::chmod(password_file().c_str(), 0644);
  write_file(data() / "old.txt", "x");
  const auto seen = rt().root() / "initdb-saw";
  const auto seen_password = rt().root() / "initdb-saw-password";
  write_script(bin() / "initdb.exe",
               "{ printf '%s\\n' \"$@\"; echo \"cwd=$(pwd)\"; echo \"path=$PATH\"; "
               "while [ $# -gt 0 ]; do if [ \"$1\" = --pwfile ]; then echo \"mode=$(stat -c %a \"$2\")\"; "
               "cp \"$2\" '" + seen_password.string() + "'; fi; shift; done; } > '" + seen.string() + "'\nexit 1");

  auto failed = ensure_postgres(paths(), password_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to initialize local PostgreSQL cluster: (no initdb output)");
  EXPECT_EQ(read_file(paths().logs_dir / "initdb-failure.log"), "status=exit status: 1\n(no initdb output)\n");
  EXPECT_FALSE(fs::exists(password_file()));
  EXPECT_FALSE(fs::exists(data() / "old.txt")) << "the data folder was made afresh";

  const std::string expected = fmt::format(
      "-D\n{}\n-U\npos_local\n--pwfile\n{}\n--auth=scram-sha-256\n--encoding=UTF8\n--no-locale\n"
      "cwd={}\npath={}:{}\nmode=600\n",
      supervisor::cluster_staging_dir(data()).string(), password_file().string(), bin().string(), bin().string(), std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  EXPECT_EQ(read_file(seen), expected);
  EXPECT_EQ(read_file(seen_password), password_ + "\n");
}

TEST_F(PgClusterTest, InitdbFailingOnBothStreamsReportsStandardError) {
  write_script(bin() / "initdb.exe", "echo 'creating directories ... ok'\necho '  initdb: error: invalid locale settings  ' >&2\nexit 2");
  auto failed = ensure_postgres(paths(), password_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to initialize local PostgreSQL cluster: initdb: error: invalid locale settings");
  EXPECT_EQ(read_file(paths().logs_dir / "initdb-failure.log"), "status=exit status: 2\ninitdb: error: invalid locale settings\n");
  EXPECT_FALSE(fs::exists(password_file()));
}

TEST_F(PgClusterTest, InitdbThatCannotStartLeavesAnEmptyFolder) {
  write_file(data() / "old.txt", "x");
  fs::remove(bin() / "initdb.exe");
  write_file(bin() / "initdb.exe", "not a program");
  auto failed = ensure_postgres(paths(), password_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            fmt::format("initdb failed to start ({}): Permission denied (os error 13)", (bin() / "initdb.exe").string()));
  EXPECT_TRUE(fs::is_directory(data()));
  EXPECT_TRUE(fs::is_empty(data()));
  EXPECT_FALSE(fs::exists(password_file()));
  EXPECT_FALSE(fs::exists(paths().logs_dir / "initdb-failure.log"));
}

TEST_F(PgClusterTest, LogThatCannotBeOpenedStartsNothing) {
  rt().install_prepared_cluster();
  fs::remove_all(paths().logs_dir);
  auto failed = ensure_postgres(paths(), password_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(data() / "postmaster.pid"));
}

TEST_F(PgClusterTest, ServerThatCannotStart) {
  rt().install_prepared_cluster();
  fs::remove(bin() / "postgres.exe");
  auto failed = ensure_postgres(paths(), password_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to start PostgreSQL: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(data() / "postmaster.pid"));
}

}  // namespace
}  // namespace tillhost::test
