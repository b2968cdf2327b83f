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

// Only an absent or empty data folder is initialised. One that holds anything without a complete
// cluster may be a shop's cluster that lost a file: it is refused on every start, with nothing
// touched, and once mended its data is served again.
TEST_F(PgClusterTest, IncompleteFolderIsRefusedAndLeftAlone) {
  // Each case builds one folder state with make; mend, when set, turns that state back into a
  // complete cluster, so a later start must serve it.
  struct Case {
    const char* name;
    void (*make)(const PgRuntime& t);
    void (*mend)(const PgRuntime& t);  // nothing: there is no cluster to serve
  };
  // Only the second case has a mend, because moving PG_VERSION back restores the prepared cluster
  // exactly; the other four never held a cluster.
  const Case cases[] = {
      {"PG_VERSION without the marker",
       [](const PgRuntime& t) {
         write_file(t.data_dir() / "PG_VERSION", "15\n");
         fs::create_directories(t.data_dir() / "base" / "1");
         write_file(t.data_dir() / "base" / "1" / "1259", "table data");
       },
       nullptr},
      {"a complete cluster whose PG_VERSION is gone",
       [](const PgRuntime& t) {
         t.install_prepared_cluster();
         // The file goes to the runtime root, outside the data folder, so the snapshot sees it
         // gone and mend can put back the same file.
         fs::rename(t.data_dir() / "PG_VERSION", t.root() / "PG_VERSION.aside");
       },
       [](const PgRuntime& t) { fs::rename(t.root() / "PG_VERSION.aside", t.data_dir() / "PG_VERSION"); }},
      {"the marker without PG_VERSION", [](const PgRuntime& t) { write_file(t.data_dir() / ".pos_initialized", "1"); },
       nullptr},
      {"one stray file", [](const PgRuntime& t) { write_file(t.data_dir() / "stray.txt", "no cluster here"); }, nullptr},
      {"one empty folder", [](const PgRuntime& t) { fs::create_directories(t.data_dir() / "base"); }, nullptr},
  };
  // Each case starts from a fresh data folder, so nothing left by the previous case, including a
  // cluster its mend made servable, is seen by the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::create_directories(data());
    c.make(rt());
    // The snapshot is taken after make, so any file or folder that ensure_postgres adds, removes
    // or changes shows as a difference.
    const auto before = snapshot_tree(data());
    // The call is made twice: the refusal must hold on every start, and anything a first refusal
    // left behind would show in the second snapshot.
    for (int start = 0; start < 2; ++start) {
      auto refused = ensure_postgres(paths(), password_);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), "Local PostgreSQL data directory is incomplete. Contact support before deleting data.");
      EXPECT_EQ(snapshot_tree(data()), before);
    }
    // Neither the password file nor the staging folder appears, so the refusal comes before any of
    // the preparation for initdb.
    EXPECT_FALSE(fs::exists(password_file()));
    EXPECT_FALSE(fs::exists(supervisor::cluster_staging_dir(data())));
    // Cases without a mend end here, since they have no cluster to serve.
    if (c.mend == nullptr) continue;
    c.mend(rt());
    // The same call that refused before now starts the server, and a query on pos_local shows the
    // cluster's data is served again.
    auto server = ensure_postgres(paths(), password_);
    ASSERT_TRUE(server.has_value()) << server.error();
    EXPECT_TRUE(pg_query(server->port, password_, "pos_local", "SELECT 1"));
    // The server is stopped before the next case removes the data folder beneath it.
    supervisor::pg_ctl_stop(server->child, paths());
  }
}

// A data folder that cannot be examined is neither empty nor complete: the OS text, nothing
// deleted, and the cluster served once the folder can be entered again.
TEST_F(PgClusterTest, DataFolderThatCannotBeExaminedAnswersTheOsTextAndDeletesNothing) {
  // A complete cluster is installed first, so only the permissions stand between the call and a
  // start.
  rt().install_prepared_cluster();
  const auto before = snapshot_tree(data());
  // The parent is locked first, so the data folder cannot be reached at all; then the data folder
  // itself, so it cannot be entered. Mode 0 binds because the fixture skips root.
  for (const fs::path& locked : {data().parent_path(), data()}) {
    SCOPED_TRACE(locked.string());
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    auto failed = ensure_postgres(paths(), password_);
    ::chmod(locked.c_str(), 0700);
    ASSERT_FALSE(failed.has_value());
    // The error is the OS text for errno 13 and nothing more.
    EXPECT_EQ(failed.error(), "Permission denied (os error 13)");
    EXPECT_EQ(snapshot_tree(data()), before);
    EXPECT_FALSE(fs::exists(password_file()));
  }
  // A folder that can be entered but not listed shows no PG_VERSION, and whether it holds
  // anything cannot be told: it is not initialised.
  fs::remove_all(data());
  fs::create_directories(data());
  // Mode 0300 gives the owner write and search but not read, so names can be looked up but the
  // folder cannot be listed.
  ASSERT_EQ(::chmod(data().c_str(), 0300), 0);
  auto unlisted = ensure_postgres(paths(), password_);
  ::chmod(data().c_str(), 0700);
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_EQ(unlisted.error(), "Permission denied (os error 13)");
  // Still empty: nothing was initialised into the folder that could not be listed.
  EXPECT_TRUE(fs::is_empty(data()));

  // With the mode restored, a cluster in the same folder starts, so the failures left nothing
  // behind that blocks a later start.
  rt().install_prepared_cluster();
  auto server = ensure_postgres(paths(), password_);
  ASSERT_TRUE(server.has_value()) << server.error();
  supervisor::pg_ctl_stop(server->child, paths());
}

TEST_F(PgClusterTest, MissingInitdbChangesNothing) {
  // The config folder gets a file so the snapshot of data_root covers it too.
  write_file(paths().data_root / "config" / "keep.txt", "x");
  fs::remove(bin() / "initdb.exe");
  const auto before = snapshot_tree(paths().data_root);
  auto failed = ensure_postgres(paths(), password_);
  ASSERT_FALSE(failed.has_value());
  // The message names the full path where initdb was expected.
  EXPECT_EQ(failed.error(), fmt::format("initdb missing at {}. Rebuild Windows sidecars (npm run desktop:sidecars:windows).",
                                        (bin() / "initdb.exe").string()));
  EXPECT_EQ(snapshot_tree(paths().data_root), before);
}

TEST_F(PgClusterTest, MissingServerListsAtMostFortyBinEntries) {
  fs::remove(bin() / "postgres.exe");
  // Forty-five extra entries push the bin folder past the forty names the message may list.
  for (int i = 0; i < 45; ++i) write_file(bin() / fmt::format("lib{:02}.dll", i), "");
  std::vector<std::string> listed;
  // The expected list keeps the first forty names in the order directory iteration yields them,
  // unsorted, so the message must follow that order and stop at forty.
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

// postgres.exe is looked up by name and found missing, but the bin folder cannot be listed, so the
// bracketed listing holds a fixed text instead of names.
TEST_F(PgClusterTest, MissingServerInABinFolderThatCannotBeListed) {
  fs::remove(bin() / "postgres.exe");
  ASSERT_EQ(::chmod(bin().c_str(), 0300), 0);  // entries can be reached by name, not listed
  auto failed = ensure_postgres(paths(), password_);
  ::chmod(bin().c_str(), 0700);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            fmt::format("postgres.exe missing beside initdb at {}. Bin contents: [(unable to list bin)]", bin().string()));
}

// A postgres.exe without the execute bit cannot be spawned, so the version test fails with the OS
// text plus a hint, and data_root is left unchanged.
TEST_F(PgClusterTest, VersionTestThatCannotStart) {
  write_file(paths().data_root / "config" / "keep.txt", "x");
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
  // The cases trace which text is reported. When both streams are written, standard error wins and
  // standard output is dropped. Standard output alone is trimmed of its surrounding spaces. With
  // no output, whether from an exit code or a signal, the text is "(no output)". The exit status
  // itself never appears.
  const Case cases[] = {
      {"echo 'postgres: error while loading shared libraries: libicuuc.so.72' >&2\necho '(stdout ignored)'\nexit 127",
       "postgres: error while loading shared libraries: libicuuc.so.72"},
      {"echo '  only on standard output  '\nexit 1", "only on standard output"},
      {"exit 3", "(no output)"},
      {"kill -9 $$", "(no output)"},  // ended by a signal: no exit code at all
  };
  write_file(paths().data_root / "config" / "keep.txt", "x");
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
  // These record files sit in the runtime root, outside the data folder, so they do not disturb
  // the emptiness check below.
  const auto seen = rt().root() / "initdb-saw";
  const auto seen_password = rt().root() / "initdb-saw-password";
  write_script(bin() / "initdb.exe",
               "{ printf '%s\\n' \"$@\"; echo \"cwd=$(pwd)\"; echo \"path=$PATH\"; "
               "while [ $# -gt 0 ]; do if [ \"$1\" = --pwfile ]; then echo \"mode=$(stat -c %a \"$2\")\"; "
               "cp \"$2\" '" + seen_password.string() + "'; fi; shift; done; } > '" + seen.string() + "'\nexit 1");

  auto failed = ensure_postgres(paths(), password_);
  ASSERT_FALSE(failed.has_value());
  // With both of initdb's streams empty, the reported text is "(no initdb output)".
  EXPECT_EQ(failed.error(), "Failed to initialize local PostgreSQL cluster: (no initdb output)");
  // The failure log holds the exit status line followed by the same text as the error.
  EXPECT_EQ(read_file(paths().logs_dir / "initdb-failure.log"), "status=exit status: 1\n(no initdb output)\n");
  EXPECT_FALSE(fs::exists(password_file()));
  EXPECT_TRUE(fs::is_empty(data())) << "initdb works beside the data folder";

  // -D names the staging folder, not the data folder. The working directory is the bin folder, and
  // PATH is the bin folder placed before the test's own PATH, or followed by an empty PATH when
  // none is set. Mode 600 shows the file was made private although it was 0644 beforehand.
  const std::string expected = fmt::format(
      "-D\n{}\n-U\npos_local\n--pwfile\n{}\n--auth=scram-sha-256\n--encoding=UTF8\n--no-locale\n"
      "cwd={}\npath={}:{}\nmode=600\n",
      supervisor::cluster_staging_dir(data()).string(), password_file().string(), bin().string(), bin().string(), std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  EXPECT_EQ(read_file(seen), expected);
  // The older password was replaced, not appended to: the file holds only the new password and a
  // newline.
  EXPECT_EQ(read_file(seen_password), password_ + "\n");
}

TEST_F(PgClusterTest, InitdbFailingOnBothStreamsReportsStandardError) {
  // The progress line on standard output is ignored, and the standard error line is reported
  // without its leading and trailing spaces.
  write_script(bin() / "initdb.exe", "echo 'creating directories ... ok'\necho '  initdb: error: invalid locale settings  ' >&2\nexit 2");
  auto failed = ensure_postgres(paths(), password_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to initialize local PostgreSQL cluster: initdb: error: invalid locale settings");
  EXPECT_EQ(read_file(paths().logs_dir / "initdb-failure.log"), "status=exit status: 2\ninitdb: error: invalid locale settings\n");
  EXPECT_FALSE(fs::exists(password_file()));
}

// An initdb that cannot be spawned gives a "failed to start" text. No failure log is written,
// because it never ran, and the data folder exists but stays empty.
TEST_F(PgClusterTest, InitdbThatCannotStartLeavesAnEmptyFolder) {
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

// The flush of the folder after the password file was renamed into place fails (the folder can
// be written and entered, not read): the file with the password in clear is deleted again.
TEST_F(PgClusterTest, PasswordFileThatCannotBeFlushedIsDeleted) {
  const fs::path config = password_file().parent_path();
  // Mode 0300 lets the password file be created and renamed in the folder, but the folder cannot
  // be opened for reading to flush it.
  ASSERT_EQ(::chmod(config.c_str(), 0300), 0);
  auto failed = ensure_postgres(paths(), password_);
  ::chmod(config.c_str(), 0700);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(password_file()));
  // The temporary file written before the rename is gone as well as the password file.
  EXPECT_TRUE(fs::is_empty(config)) << "no temporary file either";
  EXPECT_TRUE(fs::is_empty(data()));
}

TEST_F(PgClusterTest, LogThatCannotBeOpenedStartsNothing) {
  rt().install_prepared_cluster();
  // With the logs folder removed, opening the server log fails with errno 2, and the server is
  // never started, so no postmaster.pid appears.
  fs::remove_all(paths().logs_dir);
  auto failed = ensure_postgres(paths(), password_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(data() / "postmaster.pid"));
}

TEST_F(PgClusterTest, ServerThatCannotStart) {
  rt().install_prepared_cluster();
  // With a complete cluster and no postgres.exe, the error comes from starting the server, not
  // from the missing-program check seen in the earlier tests.
  fs::remove(bin() / "postgres.exe");
  auto failed = ensure_postgres(paths(), password_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to start PostgreSQL: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(data() / "postmaster.pid"));
}

}  // namespace
}  // namespace tillhost::test
