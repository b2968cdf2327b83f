// Whether an entry is there, for the steps that delete, initialise or make something anew when it
// is not: only "no such file or folder" is absence; a folder on the way that denies the user is
// an answer of its own, the OS text.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/private_fs.h"
#include "support/temp_dir.h"

namespace tillhost::platform {
namespace {

namespace fs = std::filesystem;

// The text expected whenever denial stops a check, whichever of the three it is.
constexpr const char* kDenied = "Permission denied (os error 13)";

// Root passes permission bits, so the denial tests skip when run as root.
bool denied_folders_stop_this_user() { return ::geteuid() != 0; }

// Each answer as one text, so that a table can name it.
std::string type_answer(const fs::path& p) {
  // The type check's result as one string: the error text when the entry cannot be examined, else
  // its type; absence comes back as not_found, a value, not an error.
  auto type = examine_entry(p);
  if (!type) return type.error();
  switch (*type) {
    case fs::file_type::not_found: return "absent";
    case fs::file_type::regular: return "file";
    case fs::file_type::directory: return "folder";
    case fs::file_type::fifo: return "fifo";
    default: return "other";
  }
}

// Vacant means missing or an empty folder; any entry that is there and is not an empty folder, a
// file included, is occupied.
std::string emptiness_answer(const fs::path& p) {
  auto empty = is_absent_or_empty_folder(p);
  if (!empty) return empty.error();
  return *empty ? "vacant" : "occupied";
}

// The outer result carries the error, and the inner optional is empty when the file is absent; an
// empty file reads as text: with nothing after it.
std::string read_answer(const fs::path& p) {
  auto text = read_file_if_present(p);
  if (!text) return text.error();
  return *text ? "text:" + **text : "absent";
}

// ENOTDIR counts as absence because a name under a file can hold nothing; zero and every other
// error do not.
TEST(IsAbsence, OnlyNoSuchEntryAndAPathThroughAFile) {
  EXPECT_TRUE(is_absence(ENOENT));
  EXPECT_TRUE(is_absence(ENOTDIR));
  for (int err : {EACCES, EPERM, EIO, ELOOP, ENAMETOOLONG, EISDIR, 0}) EXPECT_FALSE(is_absence(err)) << err;
}

// Expected answers for root/e; a null read leaves that case unread.
struct Case {
  const char* name;
  std::function<void(const fs::path& root)> make;  // lays out root/"e" (or not)
  const char* type;
  const char* emptiness;
  const char* read;
};

TEST(EntryStatus, PresentAbsentOrWhyItCannotBeTold) {
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, "absent", "vacant", "absent"},
      {"a file", [](const fs::path& r) { test::write_file(r / "e", "bytes"); }, "file", "occupied", "text:bytes"},
      {"an empty file", [](const fs::path& r) { test::write_file(r / "e", ""); }, "file", "occupied", "text:"},
      {"an empty folder", [](const fs::path& r) { fs::create_directory(r / "e"); }, "folder", "vacant",
       "Is a directory (os error 21)"},
      {"a folder with a hidden file",
       [](const fs::path& r) {
         fs::create_directory(r / "e");
         // A hidden entry counts like any other: the folder is occupied.
         test::write_file(r / "e" / ".pos_initialized", "1");
       },
       "folder", "occupied", "Is a directory (os error 21)"},
      {"a folder with an empty folder",
       [](const fs::path& r) { fs::create_directories(r / "e" / "base"); }, "folder", "occupied",
       "Is a directory (os error 21)"},
      {"a dangling link", [](const fs::path& r) { fs::create_symlink(r / "gone", r / "e"); }, "absent", "vacant", "absent"},
      {"a link to a folder with a file",
       [](const fs::path& r) {
         fs::create_directories(r / "target");
         test::write_file(r / "target" / "f", "x");
         // The link to a folder is followed: the answers are those of its target.
         fs::create_directory_symlink(r / "target", r / "e");
       },
       "folder", "occupied", "Is a directory (os error 21)"},
      {"a named pipe", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "e").c_str(), 0600), 0); }, "fifo", "occupied",
       nullptr},
  };
  // Each case gets a fresh TempDir and its own numbered root under it.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path root = tmp / std::to_string(i++);
    fs::create_directories(root);
    c.make(root);
    EXPECT_EQ(type_answer(root / "e"), c.type);
    EXPECT_EQ(emptiness_answer(root / "e"), c.emptiness);
    if (c.read != nullptr) {
      EXPECT_EQ(read_answer(root / "e"), c.read);
    }
  }
}

// Every check reads the ENOTDIR of a name under a regular file as absence.
TEST(EntryStatus, APathThroughAFileIsAbsent) {
  test::TempDir tmp;
  test::write_file(tmp / "file", "x");
  EXPECT_EQ(type_answer(tmp / "file" / "e"), "absent");
  EXPECT_EQ(emptiness_answer(tmp / "file" / "e"), "vacant");
  EXPECT_EQ(read_answer(tmp / "file" / "e"), "absent");
}

TEST(EntryStatus, AFolderOnTheWayThatDeniesTheUserIsNoAnswer) {
  if (!denied_folders_stop_this_user()) GTEST_SKIP() << "permission bits do not stop root";
  test::TempDir tmp;
  fs::create_directories(tmp / "locked" / "e");
  test::write_file(tmp / "locked" / "e" / "f", "x");
  // Mode 0 on the parent denies the lookup of every name in it, the file's as well as the missing
  // one.
  ASSERT_EQ(::chmod((tmp / "locked").c_str(), 0), 0);
  const std::string type = type_answer(tmp / "locked" / "e");
  const std::string emptiness = emptiness_answer(tmp / "locked" / "e");
  const std::string read = read_answer(tmp / "locked" / "e" / "f");
  const std::string missing = type_answer(tmp / "locked" / "nothing");
  ::chmod((tmp / "locked").c_str(), 0700);
  EXPECT_EQ(type, kDenied);
  EXPECT_EQ(emptiness, kDenied);
  EXPECT_EQ(read, kDenied);
  EXPECT_EQ(missing, kDenied) << "what a denied folder holds cannot be told, even for a name it lacks";
}

// Mode 0300 lets names inside be reached but not listed: the folder's type is known, but whether
// it is empty is not; a file of mode 0 denies the read in the same text.
TEST(EntryStatus, AFolderThatCannotBeListedOrAFileThatCannotBeReadIsNoAnswer) {
  if (!denied_folders_stop_this_user()) GTEST_SKIP() << "permission bits do not stop root";
  test::TempDir tmp;
  fs::create_directories(tmp / "unlisted");
  test::write_file(tmp / "unlisted" / "f", "x");
  test::write_file(tmp / "sealed", "APP_KEY=base64:kept\n");
  ASSERT_EQ(::chmod((tmp / "unlisted").c_str(), 0300), 0);  // entries reached by name, not listed
  ASSERT_EQ(::chmod((tmp / "sealed").c_str(), 0), 0);
  const std::string type = type_answer(tmp / "unlisted");
  const std::string emptiness = emptiness_answer(tmp / "unlisted");
  const std::string read = read_answer(tmp / "sealed");
  ::chmod((tmp / "unlisted").c_str(), 0700);
  EXPECT_EQ(type, "folder");
  EXPECT_EQ(emptiness, kDenied);
  EXPECT_EQ(read, kDenied);
}

}  // namespace
}  // namespace tillhost::platform
