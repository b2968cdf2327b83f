// Where the data root's path leads, and what may be made there: only a path that names no entry
// at all is made anew; a link that leads nowhere, or an entry on the way that is no folder, is
// refused with a text that names both ends, and nothing is made, moved or migrated.
#include <functional>

#include "fixture.h"

namespace tillhost::supervisor {
namespace {

std::string refusal(const fs::path& data_root, const fs::path& leads_to, const char* what) {
  return "The data folder " + data_root.string() + " leads to " + leads_to.string() + ", which " + what +
         ". Connect the disk that holds it, or restore the folder, then press Retry.";
}

TEST_F(PathsTest, ADataRootThatLeadsNowhereIsRefusedAndNothingIsMade) {
  make_default_runtime();
  make_legacy_cluster();
  const fs::path disk = tmp_ / "disk";
  fs::create_directories(disk);
  write_text(tmp_ / "a-file", "not a folder\n");
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path leads_to;
    const char* what;
  };
  const Case cases[] = {
      {"a link to a folder on a disk that is not there",
       [&] { fs::create_directory_symlink(disk / "pos", data_root_); }, disk / "pos", "is not there"},
      {"a link to a folder on a disk whose mount point is not there either",
       [&] { fs::create_directory_symlink(tmp_ / "mnt/usb/pos", data_root_); }, tmp_ / "mnt/usb/pos", "is not there"},
      {"a relative link that leads nowhere", [&] { fs::create_directory_symlink("../disk/pos", data_root_); },
       base_ / "../disk/pos", "is not there"},
      {"a file", [&] { write_text(data_root_, "in the way\n"); }, data_root_, "is not a folder"},
      {"a link to a file", [&] { fs::create_symlink(tmp_ / "a-file", data_root_); }, tmp_ / "a-file", "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_root_);
    c.make();
    const auto base_before = tree_of(base_);
    const auto disk_before = tree_of(tmp_ / "disk");
    const std::string expected = refusal(data_root_, c.leads_to.lexically_normal(), c.what);

    auto reach = reach_data_root(data_root_);
    ASSERT_TRUE(reach) << reach.error();
    EXPECT_EQ(reach->kind, DataRootReach::Kind::unreachable);
    EXPECT_EQ(reach->text, expected);
    auto prepared = prepare_data_root(data_root_);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), expected);
    auto r = resolve();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), expected);

    EXPECT_EQ(tree_of(base_), base_before) << "something was made, moved or migrated in the data home";
    EXPECT_EQ(tree_of(tmp_ / "disk"), disk_before) << "something was made where the link leads";
    EXPECT_FALSE(fs::exists(tmp_ / "mnt"));
  }
}

// A data home that is itself a link to a disk that is not there leads the data root nowhere too.
TEST_F(PathsTest, ADataHomeThatLeadsNowhereIsRefused) {
  make_default_runtime();
  ScopedEnv xdg("XDG_DATA_HOME", (tmp_ / "home-link").string());
  fs::create_directory_symlink(tmp_ / "usb/share", tmp_ / "home-link");
  const fs::path data_root = tmp_ / "home-link" / "com.brennock.pos";
  auto r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), refusal(data_root, tmp_ / "usb/share/com.brennock.pos", "is not there"));
  EXPECT_FALSE(fs::exists(tmp_ / "usb"));
  EXPECT_TRUE(fs::is_symlink(tmp_ / "home-link"));
}

// Only a path that names no entry at all is made: the data root, and its base folder when that is
// missing too. A link to a folder leads to that folder, which is answered with the links resolved.
TEST_F(PathsTest, OnlyADataRootThatNamesNoEntryIsMadeAnew) {
  {
    SCOPED_TRACE("the base folder missing");
    ASSERT_FALSE(fs::exists(base_));
    auto reach = reach_data_root(data_root_);
    ASSERT_TRUE(reach) << reach.error();
    EXPECT_EQ(reach->kind, DataRootReach::Kind::absent);
    auto made = prepare_data_root(data_root_);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, fs::canonical(data_root_));
    EXPECT_EQ(mode_of(data_root_), 0700u);
    EXPECT_TRUE(fs::is_empty(data_root_));
  }
  {
    SCOPED_TRACE("a link to a folder");
    fs::remove_all(data_root_);
    fs::create_directories(tmp_ / "disk/pos");
    fs::create_directory_symlink(tmp_ / "disk/pos", data_root_);
    auto made = prepare_data_root(data_root_);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, fs::canonical(tmp_ / "disk/pos"));
    EXPECT_TRUE(fs::is_symlink(data_root_));
    EXPECT_TRUE(fs::is_empty(tmp_ / "disk/pos"));
  }
}

}  // namespace
}  // namespace tillhost::supervisor
