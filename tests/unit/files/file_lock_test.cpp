// The exclusive lock on a file of one's own: one holder at a time, whether the other would-be
// holder is another process or another lock of this one; released when its holder ends, by a
// SIGKILL too; a folder that cannot be written refused with the system's text.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tillhost::platform
