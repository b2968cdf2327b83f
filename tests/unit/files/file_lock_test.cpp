// The exclusive lock on a file of one's own: one holder at a time, whether the other would-be
// holder is another process or another lock of this one; released when its holder ends, by a
// SIGKILL too; a folder that cannot be written refused with the system's text.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/file_lock.h"
#include "support/child_role.h"
#include "support/temp_dir.h"

namespace tillhost::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHolderRole = "TILLHOST_FILE_LOCK_HOLDER";
constexpr const char* kHolderFile = "TILLHOST_FILE_LOCK_FILE";

// The child that holds the lock until it is killed: it says "lock=held" once it has it.
[[noreturn]] void hold_until_killed() {
  auto lock = try_lock_file(std::getenv(kHolderFile));
  std::printf("lock=%s\n", lock && *lock ? "held" : "not held");
  std::fflush(stdout);
  for (;;) ::pause();
}

bool held_here(const fs::path& file) {
  auto lock = try_lock_file(file);
  return lock && lock->has_value();
}

TEST(FileLock, OneHolderAtATimeWithinTheProcess) {
  test::TempDir dir;
  const fs::path file = dir / ".lock";
  auto first = try_lock_file(file);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->file(), file);
  EXPECT_TRUE(fs::is_regular_file(file));

  // A second open of the same file is another holder, even in the same process.
  auto second = try_lock_file(file);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->has_value());

  first->reset();
  EXPECT_TRUE(held_here(file)) << "the lock outlived its holder";
}

TEST(FileLock, AnotherProcessHoldsItUntilItIsKilled) {
  if (test::in_child_role(kHolderRole)) hold_until_killed();
  test::TempDir dir;
  const fs::path file = dir / ".lock";
  auto holder = test::start_child_role(kHolderRole, {{kHolderFile, file.string()}});
  ASSERT_TRUE(holder) << holder.error();
  test::KillOnExit end_holder(*holder);
  ASSERT_EQ(test::read_line_starting(*holder, "lock="), "held");

  EXPECT_FALSE(held_here(file));
  EXPECT_FALSE(held_here(file)) << "a refused attempt took the lock";

  // Killed as a power cut kills it, it holds nothing any more.
  ASSERT_TRUE(holder->kill());
  ASSERT_TRUE(holder->wait());
  EXPECT_TRUE(held_here(file));
}

TEST(FileLock, FolderThatCannotBeWrittenAnswersTheSystemText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes a folder whatever its mode";
  test::TempDir dir;
  fs::create_directory(dir / "closed");
  fs::permissions(dir / "closed", fs::perms::owner_read | fs::perms::owner_exec);
  auto lock = try_lock_file(dir / "closed" / ".lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "Permission denied (os error 13)");
  EXPECT_TRUE(fs::is_empty(dir / "closed"));

  auto missing = try_lock_file(dir / "no-such-folder" / ".lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  fs::permissions(dir / "closed", fs::perms::owner_all);
}


// Only a regular file is locked: a link at the path is never followed (its target stays unlocked,
// and a dangling link makes nothing where it leads), and a folder or a named pipe is refused,
// each as no regular file.
TEST(FileLock, AnEntryThatIsNoRegularFileIsNeverFollowedNorLocked) {
  test::TempDir dir;
  const fs::path file = dir / ".lock";
  const fs::path target = dir / "target.lock";
  struct Case {
    const char* name;
    void (*make)(const fs::path& file, const fs::path& target);
  };
  const Case cases[] = {
      {"a link to a file",
       [](const fs::path& f, const fs::path& t) {
         std::FILE* made = std::fopen(t.c_str(), "w");
         std::fclose(made);
         fs::create_symlink(t, f);
       }},
      {"a dangling link", [](const fs::path& f, const fs::path& t) { fs::create_symlink(t, f); }},
      {"a folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }},
      {"a named pipe", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    fs::remove_all(target);
    c.make(file, target);
    for (const IfMissing if_missing : {IfMissing::create, IfMissing::leave}) {
      auto attempt = lock_file(file, if_missing);
      ASSERT_FALSE(attempt);
      EXPECT_EQ(attempt.error().kind, LockFileFailure::Kind::not_regular) << attempt.error().text;
    }
    if (fs::exists(target)) {
      EXPECT_TRUE(held_here(target)) << "the link's target was locked";
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "a file was made where the link leads";
    }
  }
}

// Asked to leave a missing file alone, the lock makes nothing and says so; a file that is there is
// locked as any other.
TEST(FileLock, AMissingFileLeftAloneIsNotMade) {
  test::TempDir dir;
  const fs::path file = dir / ".lock";
  auto missing = lock_file(file, IfMissing::leave);
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_TRUE(missing->absent);
  EXPECT_FALSE(missing->lock);
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));

  std::FILE* made = std::fopen(file.c_str(), "w");
  std::fclose(made);
  auto there = lock_file(file, IfMissing::leave);
  ASSERT_TRUE(there) << there.error().text;
  EXPECT_FALSE(there->absent);
  ASSERT_TRUE(there->lock);
  EXPECT_FALSE(held_here(file)) << "the lock on a file that was there is not held";
  auto is_held = there->lock->is_held_on(file);
  ASSERT_TRUE(is_held) << is_held.error();
  EXPECT_TRUE(*is_held);
}

}  // namespace
}  // namespace tillhost::platform
