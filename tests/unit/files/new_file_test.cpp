// Files made anew in a folder others write to: the first free name of a row, never an entry that
// is there, even when many race for one name; removed again only while the name still holds the
// file that was made.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/new_file.h"
#include "support/temp_dir.h"

namespace tillhost::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The row of names: 0 gives report.csv, and n gives report (n).csv, so 4 gives report (4).csv.
std::string row(unsigned n) { return n == 0 ? "report.csv" : fmt::format("report ({}).csv", n); }

// Indices 0 to 3 are taken by a file, a folder, a dangling link and a link to a file: any entry at
// a name, link or not, makes it taken, and none is changed, so the new file is report (4).csv,
// empty.
TEST(NewFile, PassesOverEveryTakenNameAndTouchesNoneOfThem) {
  TempDir dir;
  write_file(dir / "report.csv", "yesterday");
  fs::create_directory(dir / "report (1).csv");
  fs::create_symlink(dir / "elsewhere.csv", dir / "report (2).csv");  // dangling
  write_file(dir / "target.csv", "kept");
  fs::create_symlink(dir / "target.csv", dir / "report (3).csv");

  auto made = create_new_file(dir.path(), row, 100);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path, dir / "report (4).csv");
  EXPECT_TRUE(made->fd.valid());
  EXPECT_EQ(fs::file_size(made->path), 0u);
  EXPECT_EQ(read_file(dir / "report.csv"), "yesterday");
  EXPECT_TRUE(fs::is_directory(dir / "report (1).csv"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere.csv")) << "a dangling link is not followed";
  EXPECT_EQ(read_file(dir / "target.csv"), "kept");
  EXPECT_TRUE(fs::is_symlink(dir / "report (3).csv"));
}

TEST(NewFile, ARowTakenToItsEndAndAFolderThatCannotBeWrittenAreRefused) {
  TempDir dir;
  write_file(dir / "report.csv", "0");
  write_file(dir / "report (1).csv", "1");
  // The last argument is the last index tried: with 1, only report.csv and report (1).csv are
  // tried, and both are taken.
  auto made = create_new_file(dir.path(), row, 1);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "every name from report.csv to report (1).csv is taken");

  // A missing folder gives the OS text, not the row message.
  made = create_new_file(dir / "missing", row, 5);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "No such file or directory (os error 2)");

  // Skipped as root only after the checks above have run.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  made = create_new_file(dir / "locked", row, 5);
  fs::permissions(dir / "locked", fs::perms::owner_all);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Permission denied (os error 13)");
  EXPECT_TRUE(fs::is_empty(dir / "locked"));
}

// Sixteen threads wait on go and then ask for a name together; each must get its own path and none
// may fail, so names 0 to 15 are all filled.
TEST(NewFile, WritersRacingForOneNameEachGetAFileOfTheirOwn) {
  TempDir dir;
  constexpr int kWriters = 16;
  std::vector<std::string> paths(kWriters);
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto made = create_new_file(dir.path(), row, 100);
      // A failed attempt leaves an empty path, which the set then catches.
      if (made) paths[i] = made->path.string();
    });
  }
  go = true;
  for (auto& t : writers) t.join();
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kWriters));
  EXPECT_FALSE(distinct.contains(""));
  for (int n = 0; n < kWriters; ++n) EXPECT_TRUE(fs::exists(dir / row(n))) << row(n);
}

// The name is removed only while it still holds the very file made; a second call finds nothing
// there and answers false, not an error.
TEST(NewFile, RemovedOnlyWhileTheNameHoldsTheFileThatWasMade) {
  TempDir dir;
  {
    auto made = create_new_file(dir.path(), row, 5);
    ASSERT_TRUE(made);
    auto removed = remove_if_same_file(*made);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(fs::exists(made->path));
    removed = remove_if_same_file(*made);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed) << "a name that holds nothing any more";
  }
  {
    // Another file took the name since (written beside it and renamed over it, as an editor
    // saves): it stays.
    auto made = create_new_file(dir.path(), row, 5);
    ASSERT_TRUE(made);
    write_file(dir / "other", "someone else's");
    fs::rename(dir / "other", made->path);
    auto removed = remove_if_same_file(*made);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(*removed);
    EXPECT_EQ(read_file(made->path), "someone else's");
  }
  {
    // A link to the file that was made is no longer the file itself.
    fs::remove(dir / "report.csv");
    // With report.csv removed, this file takes that name again; once it is moved away and a link
    // to it is put in its place, the name holds a link, not the file, so it stays.
    auto made = create_new_file(dir.path(), row, 5);
    ASSERT_TRUE(made);
    fs::rename(made->path, dir / "moved.csv");
    fs::create_symlink(dir / "moved.csv", made->path);
    auto removed = remove_if_same_file(*made);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(*removed);
    EXPECT_TRUE(fs::exists(dir / "moved.csv"));
    EXPECT_TRUE(fs::is_symlink(made->path));
  }
}

}  // namespace
}  // namespace tillhost::platform
