// A private folder in a folder others write to, the one move out of it that never replaces an
// entry, and the sweep of folders a crash left: no link is followed, nothing outside the folder's
// own is removed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/staging_folder.h"
#include "support/temp_dir.h"

namespace tillhost::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr std::string_view kPrefix = ".stage-";

std::size_t contents_count(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

std::string row(unsigned n) { return n == 0 ? "report.csv" : fmt::format("report ({}).csv", n); }

TEST(StagingFolder, IsMadePrivateAndHidden) {
  TempDir dir;
  const mode_t old_mask = ::umask(0277);  // would take the owner's write bit too
  auto folder = StagingFolder::make(dir.path(), kPrefix);
  ::umask(old_mask);
  ASSERT_TRUE(folder) << folder.error();
  const fs::path path = folder->path();
  EXPECT_EQ(path.parent_path(), dir.path());
  EXPECT_TRUE(is_staging_name(path.filename().string(), kPrefix)) << path;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Its mark is there from the start, and nothing else.
  EXPECT_EQ(contents_count(path), 1u);
  ASSERT_EQ(::lstat((path / std::string(kStagingMark)).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  auto second = StagingFolder::make(dir.path(), kPrefix);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->path(), path);
  ASSERT_TRUE(folder->remove());
  ASSERT_TRUE(second->remove());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(StagingFolder, MovesOutUnderTheFirstFreeNameAndReplacesNothing) {
  TempDir dir;
  write_file(dir / "target.csv", "kept");
  write_file(dir / "report.csv", "yesterday");
  fs::create_symlink(dir / "nowhere.csv", dir / "report (1).csv");  // dangling
  fs::create_symlink(dir / "target.csv", dir / "report (2).csv");
  fs::create_directory(dir / "report (3).csv");
  auto folder = StagingFolder::make(dir.path(), kPrefix);
  ASSERT_TRUE(folder) << folder.error();
  write_file(folder->path() / "staged", "today");
  auto moved = folder->move_out("staged", row, 100);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, dir / "report (4).csv");
  EXPECT_EQ(read_file(*moved), "today");
  EXPECT_EQ(read_file(dir / "report.csv"), "yesterday");
  EXPECT_EQ(read_file(dir / "target.csv"), "kept");
  EXPECT_FALSE(fs::exists(dir / "nowhere.csv")) << "a dangling link is not followed";
  EXPECT_EQ(fs::read_symlink(dir / "report (2).csv"), dir / "target.csv");
  EXPECT_TRUE(fs::is_directory(dir / "report (3).csv"));
  EXPECT_EQ(contents_count(folder->path()), 1u) << "only the mark is left";
  ASSERT_TRUE(folder->remove());
}

TEST(StagingFolder, WhatIsNoRegularFileAndARowTakenToItsEndStay) {
  TempDir dir;
  write_file(dir / "victim.txt", "the user's own");
  write_file(dir / "report.csv", "0");
  write_file(dir / "report (1).csv", "1");
  auto folder = StagingFolder::make(dir.path(), kPrefix);
  ASSERT_TRUE(folder) << folder.error();
  fs::create_symlink(dir / "victim.txt", folder->path() / "link");
  auto moved = folder->move_out("link", row, 5);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "link is not a regular file");
  write_file(folder->path() / "staged", "today");
  moved = folder->move_out("staged", row, 1);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "every name from report.csv to report (1).csv is taken");
  moved = folder->move_out("missing", row, 5);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "No such file or directory (os error 2)");
  // Removing the folder removes the link, never what it points to.
  const fs::path path = folder->path();
  ASSERT_TRUE(folder->remove());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(read_file(dir / "victim.txt"), "the user's own");
  EXPECT_EQ(read_file(dir / "report.csv"), "0");
  EXPECT_EQ(read_file(dir / "report (1).csv"), "1");
}

TEST(StagingFolder, AParentThatIsMissingOrCannotBeWrittenGetsNone) {
  TempDir dir;
  auto folder = StagingFolder::make(dir / "missing", kPrefix);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  folder = StagingFolder::make(dir / "locked", kPrefix);
  fs::permissions(dir / "locked", fs::perms::owner_all);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Permission denied (os error 13)");
  EXPECT_TRUE(fs::is_empty(dir / "locked"));
}

// What a writer in another process sees: it opens by path, after the folder was renamed away
// and a link put in its place, and after the folder was removed and its descriptor's number
// might have gone to another folder.
TEST(StagingFolder, TheWritersPathLeadsOnlyToTheFolderItWasMadeFor) {
  TempDir dir;
  fs::create_directory(dir / "elsewhere");
  auto folder = StagingFolder::make(dir.path(), kPrefix);
  ASSERT_TRUE(folder) << folder.error();
  const fs::path named = folder->path();
  fs::rename(named, dir / "moved-away");
  fs::create_symlink(dir / "elsewhere", named);
  const fs::path through = folder->writer_path("report.csv");
  EXPECT_NE(through.string().find("/proc/"), std::string::npos) << through;
  write_file(through, "today");
  EXPECT_EQ(read_file(dir / "moved-away" / "report.csv"), "today");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  auto moved = folder->move_out("report.csv", row, 5);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, dir / "report.csv");
  EXPECT_EQ(read_file(dir / "report.csv"), "today");
  ASSERT_TRUE(folder->remove());
  EXPECT_TRUE(fs::is_symlink(named)) << "the link in the folder's place is not the folder's to remove";
  fs::remove(dir / "moved-away");
  // Folders opened after the removal, one of which may get the descriptor's old number.
  std::vector<Fd> opened;
  for (int i = 0; i < 8; ++i) opened.emplace_back(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int made = ::open(through.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const int error = errno;
  if (made >= 0) ::close(made);
  EXPECT_LT(made, 0) << "a file was made through the path of a removed folder";
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(contents_count(dir.path()), 3u);  // report.csv, elsewhere, the link
}

TEST(StagingFolder, NamesOfTheRow) {
  EXPECT_TRUE(is_staging_name(".stage-aB3xY9", kPrefix));
  EXPECT_TRUE(is_staging_name(".stage-000000", kPrefix));
  for (const char* name : {".stage-", ".stage-abc12", ".stage-abc1234", "stage-abc123", ".stage-ab.123", ".stage-ab/123",
                           ".Stage-abc123", ".stage-abc12\xC3\xA9"}) {
    EXPECT_FALSE(is_staging_name(name, kPrefix)) << name;
  }
}

// The sweep removes a folder only where all of it is what a StagingFolder left: its mark and one
// staged name's files. Everything else stays whole and is named with why.
TEST(StagingFolder, TheSweepRemovesOnlyWhatAStagingFolderLeft) {
  TempDir dir;
  write_file(dir / "victim.txt", "the user's own");
  auto left_behind = [&](const std::vector<std::string>& files) {
    auto folder = StagingFolder::make(dir.path(), kPrefix);
    EXPECT_TRUE(folder) << folder.error();
    for (const auto& name : files) write_file(folder->path() / name, "part");
    return folder->path().filename().string();
  };  // the object goes without a removal, as in a crash
  const std::string only_mark = left_behind({});
  const std::string engine = left_behind({"report.csv", "report.csv.wkdownload"});
  const std::string backups = left_behind({"report.csv.wkdownload", "report.csv.wkdownload~", "report.csv~"});
  const std::string two = left_behind({"report.csv", "ledger.csv"});
  const std::string inner = left_behind({"report.csv"});
  fs::create_directories(dir / inner / "inner");
  const std::string linked = left_behind({});
  fs::create_symlink(dir / "victim.txt", dir / linked / "report.csv");
  // Folders of the name the sweep did not make, and entries of the name that are no folders.
  fs::create_directories(dir / ".stage-nomark" / "deeper");
  write_file(dir / ".stage-nomark" / "notes.txt", "notes");
  fs::create_directories(dir / ".stage-lnkmrk");
  fs::create_symlink(dir / "victim.txt", dir / ".stage-lnkmrk" / std::string(kStagingMark));
  fs::create_directories(dir / ".stage-dirmrk" / std::string(kStagingMark));
  fs::create_symlink(dir / ".stage-nomark", dir / ".stage-link01");
  // The user's own folders with a file of the mark's name in them, as a copy of some other tool's
  // folder or a hand-made one may hold: the name alone is no mark of the host's.
  for (const auto& [folder, text] : {std::pair{".stage-ownmrk", "my own marker"}, std::pair{".stage-nilmrk", ""}}) {
    fs::create_directories(dir / folder);
    write_file(dir / folder / std::string(kStagingMark), text);
    write_file(dir / folder / "notes.txt", "the user's notes");
  }
  write_file(dir / ".stage-file01", "a file");
  fs::create_directory(dir / ".stage-near1");
  // One still in use by its maker, which holds its lock.
  auto in_use = StagingFolder::make(dir.path(), kPrefix);
  ASSERT_TRUE(in_use) << in_use.error();
  write_file(in_use->path() / "part", "under way");
  const std::string used = in_use->path().filename().string();

  auto swept = remove_left_staging_folders(dir.path(), kPrefix);
  ASSERT_TRUE(swept) << swept.error();
  EXPECT_EQ(swept->removed, 3u);
  for (const auto& gone : {only_mark, engine, backups}) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / gone))) << gone;
  std::map<std::string, std::string> kept(swept->kept.begin(), swept->kept.end());
  const std::map<std::string, std::string> expected = {
      {two, "it holds the files of more than one download"},
      {inner, "it holds a folder, inner"},
      {linked, "it holds report.csv, which is not a regular file"},
      {".stage-nomark", "it holds a folder, deeper"},
      {".stage-lnkmrk", "its .staging-mark is not a regular file"},
      {".stage-dirmrk", "its .staging-mark is not a regular file"},
      {".stage-ownmrk", "its .staging-mark is not the one the host writes"},
      {".stage-nilmrk", "its .staging-mark is not the one the host writes"},
      {".stage-link01", "it is a link, not a folder"},
      {".stage-file01", "it is not a folder"},
      {used, "a running program still uses it"},
  };
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(swept->kept.size(), expected.size()) << "each is named once";
  EXPECT_EQ(read_file(dir / "victim.txt"), "the user's own");
  EXPECT_EQ(read_file(dir / ".stage-nomark" / "notes.txt"), "notes");
  EXPECT_TRUE(fs::is_directory(dir / ".stage-nomark" / "deeper"));
  EXPECT_TRUE(fs::is_symlink(dir / ".stage-lnkmrk" / std::string(kStagingMark)));
  for (const char* folder : {".stage-ownmrk", ".stage-nilmrk"}) {
    EXPECT_EQ(read_file(dir / folder / "notes.txt"), "the user's notes") << folder;
    EXPECT_TRUE(fs::exists(dir / folder / std::string(kStagingMark))) << folder;
  }
  EXPECT_EQ(read_file(dir / two / "ledger.csv"), "part");
  EXPECT_TRUE(fs::is_directory(dir / inner / "inner"));
  EXPECT_TRUE(fs::is_symlink(dir / linked / "report.csv"));
  EXPECT_EQ(read_file(dir / ".stage-file01"), "a file");
  EXPECT_TRUE(fs::is_directory(dir / ".stage-near1"));
  EXPECT_EQ(read_file(in_use->path() / "part"), "under way");
  ASSERT_TRUE(in_use->remove());

  auto none = remove_left_staging_folders(dir / "missing", kPrefix);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->removed, 0u);
  EXPECT_TRUE(none->kept.empty());
}

TEST(StagingFolder, TheSweepOfAParentThatIsNoFolderOrCannotBeReadSaysSo) {
  TempDir dir;
  write_file(dir / "file", "a file");
  auto swept = remove_left_staging_folders(dir / "file", kPrefix);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error(), "is not a folder");
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any folder";
  fs::create_directory(dir / "closed");
  fs::permissions(dir / "closed", fs::perms::none);
  swept = remove_left_staging_folders(dir / "closed", kPrefix);
  fs::permissions(dir / "closed", fs::perms::owner_all);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error(), "cannot be read: Permission denied (os error 13)");
}

// A folder of another user is never removed, whatever it holds (only root can make one here).
TEST(StagingFolder, TheSweepLeavesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  TempDir dir;
  std::string name;
  {
    auto folder = StagingFolder::make(dir.path(), kPrefix);
    ASSERT_TRUE(folder) << folder.error();
    name = folder->path().filename().string();
  }
  ASSERT_EQ(::chown((dir / name).c_str(), 65534, 65534), 0);
  auto swept = remove_left_staging_folders(dir.path(), kPrefix);
  ASSERT_TRUE(swept) << swept.error();
  EXPECT_EQ(swept->removed, 0u);
  ASSERT_EQ(swept->kept.size(), 1u);
  EXPECT_EQ(swept->kept[0].second, "it belongs to another user");
  EXPECT_TRUE(fs::exists(dir / name / std::string(kStagingMark)));
}

}  // namespace
}  // namespace tillhost::platform
