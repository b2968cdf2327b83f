// copy_dir_all on real trees.
#include <sys/stat.h>

#include "fixture.h"

namespace tillhost::supervisor {
namespace {

class CopyTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  fs::path src_ = tmp_ / "src";
  fs::path dst_ = tmp_ / "dst";
};

// The payload is three bytes including a NUL and 0xff, so its length is given explicitly; matching
// trees then shows the copy is byte-exact, not text-based.
TEST_F(CopyTest, CopiesTheWholeTreeWithFileModes) {
  write_text(src_ / "a.txt", "alpha");
  write_text(src_ / "nested/deeper/b.bin", std::string("\x00\xff\x10", 3));
  write_text(src_ / "tool.sh", "#!/bin/sh\n");
  fs::permissions(src_ / "tool.sh", fs::perms(0755));
  fs::create_directories(src_ / "empty");
  ASSERT_TRUE(copy_dir_all(src_, dst_).has_value());
  EXPECT_EQ(tree_of(dst_), tree_of(src_));
  // The 0755 set on the source must arrive on the copy, not the mode a newly created file would
  // get.
  EXPECT_EQ(mode_of(dst_ / "tool.sh"), 0755u);
}

// The target already has content: files with matching names are overwritten, and nothing else in
// it is deleted.
TEST_F(CopyTest, ReplacesFilesAndLeavesTheRestOfTheTarget) {
  write_text(src_ / "same.txt", "new");
  write_text(src_ / "sub/f.txt", "new sub");
  // The old content is longer than the new, so reading back exactly "new" shows the file is
  // truncated, not just written over from the start.
  write_text(dst_ / "same.txt", "old content that is longer than the new one");
  // The target's 0600 differs from the source's 0640, so the mode check below shows the source
  // mode replaces the existing one.
  fs::permissions(dst_ / "same.txt", fs::perms(0600));
  fs::permissions(src_ / "same.txt", fs::perms(0640));
  write_text(dst_ / "only-in-target.txt", "kept");
  write_text(dst_ / "sub/also-kept.txt", "kept too");
  ASSERT_TRUE(copy_dir_all(src_, dst_).has_value());
  EXPECT_EQ(read_text(dst_ / "same.txt"), "new");
  EXPECT_EQ(mode_of(dst_ / "same.txt"), 0640u);
  EXPECT_EQ(read_text(dst_ / "sub/f.txt"), "new sub");
  EXPECT_EQ(read_text(dst_ / "only-in-target.txt"), "kept");
  EXPECT_EQ(read_text(dst_ / "sub/also-kept.txt"), "kept too");
}

// There are four links: to a file, to a folder outside the tree, one that dangles, and one back to
// src_ that forms a loop. None may reach the target, and the loop must not make the copy recurse,
// so only the regular file survives.
TEST_F(CopyTest, SymbolicLinksAreNeitherCopiedNorFollowed) {
  write_text(src_ / "real.txt", "real");
  write_text(tmp_ / "outside/secret.txt", "secret");
  fs::create_symlink(src_ / "real.txt", src_ / "link-to-file");
  fs::create_directory_symlink(tmp_ / "outside", src_ / "link-to-dir");
  fs::create_symlink(tmp_ / "missing", src_ / "dangling");
  fs::create_directory_symlink(src_, src_ / "loop");
  ASSERT_TRUE(copy_dir_all(src_, dst_).has_value());
  EXPECT_EQ(tree_of(dst_), (std::map<std::string, std::string>{{"real.txt", "real"}}));
}

TEST_F(CopyTest, DestinationThatCannotBeReplacedEndsTheCopyAndKeepsWhatWasCopied) {
  write_text(src_ / "one.txt", "1");
  write_text(src_ / "two.txt", "2");
  write_text(src_ / "three.txt", "3");
  write_text(src_ / "four.txt", "4");
  // The copy goes in listing order; the last listed entry meets a folder where its file would go.
  std::vector<std::string> order;
  // Listing order is whatever the directory iterator yields, not name order, so the test reads it
  // back instead of assuming one.
  for (const auto& e : fs::directory_iterator(src_)) order.push_back(e.path().filename().string());
  // Blocking the last listed name means every earlier file is copied before the failure.
  fs::create_directories(dst_ / order.back());
  auto r = copy_dir_all(src_, dst_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  // Files copied before the failure stay in place; the copy is not rolled back.
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_EQ(read_text(dst_ / order[i]), read_text(src_ / order[i])) << order[i];
  }
}

TEST_F(CopyTest, ReadOnlyDestinationFileGivesThePermissionText) {
  if (running_as_root()) GTEST_SKIP() << kSkipAsRoot;
  write_text(src_ / "f.txt", "new");
  write_text(dst_ / "f.txt", "old");
  // With the file read-only, the copy fails rather than changing its mode, and the old content is
  // untouched.
  fs::permissions(dst_ / "f.txt", fs::perms(0444));
  auto r = copy_dir_all(src_, dst_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  EXPECT_EQ(read_text(dst_ / "f.txt"), "old");
}

TEST_F(CopyTest, UnreadableSourceFolderGivesThePermissionText) {
  if (running_as_root()) GTEST_SKIP() << kSkipAsRoot;
  write_text(src_ / "closed/f.txt", "x");
  // With no permissions the folder cannot be listed, so descending into it fails with the OS text.
  fs::permissions(src_ / "closed", fs::perms::none);
  auto r = copy_dir_all(src_, dst_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
}

TEST_F(CopyTest, MissingSourceAndBlockedTargetGiveTheirOsTexts) {
  auto missing = copy_dir_all(tmp_ / "nothing-here", dst_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(dst_));  // the target is made before the source is listed

  write_text(src_ / "f.txt", "x");
  write_text(tmp_ / "blocker", "a file where the target folder would go");
  // A file standing at the target path makes creating the folder fail; a path beneath that file
  // fails differently, as the next call shows.
  auto blocked = copy_dir_all(src_, tmp_ / "blocker");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "File exists (os error 17)");
  auto under_file = copy_dir_all(src_, tmp_ / "blocker/inner");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error(), "Not a directory (os error 20)");
}

TEST_F(CopyTest, NamedPipeIsRefusedWithoutBlocking) {
  fs::create_directories(src_);
  // Opening the pipe for reading would wait for a writer that never comes; the copy must fail with
  // its own text instead, so the test finishes.
  ASSERT_EQ(::mkfifo((src_ / "pipe").c_str(), 0600), 0);
  auto r = copy_dir_all(src_, dst_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the source is not a regular file");
}

TEST_F(CopyTest, NewFoldersArePrivate) {
  write_text(src_ / "a/b/c.txt", "x");
  fs::permissions(src_ / "a", fs::perms(0755));
  fs::permissions(src_ / "a/b", fs::perms(0775));
  // Umask 0 means modes are exactly what the copy requests. Every folder it creates, including the
  // intermediate made and made/here, must be 0700 whatever the source's 0755 or 0775.
  ScopedUmask umask(0);
  ASSERT_TRUE(copy_dir_all(src_, dst_ / "made/here").has_value());
  for (const char* rel : {"made", "made/here", "made/here/a", "made/here/a/b"}) {
    EXPECT_EQ(mode_of(dst_ / rel), 0700u) << rel;
  }
}

}  // namespace
}  // namespace tillhost::supervisor
