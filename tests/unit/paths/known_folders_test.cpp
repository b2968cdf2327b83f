/*
 * Checks the Linux known-folder lookups against XDG_DATA_HOME and HOME, which ScopedEnv sets or
 * clears for each case and restores afterwards. It also checks that resources_folder finds the
 * folder of the running test program. Per the cases, roaming_app_data_folder and data_folder give
 * an absolute XDG_DATA_HOME, and otherwise HOME/.local/share, while user_profile_folder gives
 * HOME. An empty or relative XDG_DATA_HOME is passed over, and an empty HOME counts as absent.
 */
#include "platform/known_folders.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "support/paths_testing.h"

namespace tillhost::platform {
namespace {

using tillhost::testing::ScopedEnv;

struct Case {
  const char* name;
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::optional<std::string> roaming;
  std::optional<std::string> profile;
  std::optional<std::string> data;
};

TEST(KnownFolders, FollowTheXdgDataHomeThenHome) {
  const Case cases[] = {
      {"xdg wins", "/x/data", "/home/u", "/x/data", "/home/u", "/x/data"},
      {"no xdg", std::nullopt, "/home/u", "/home/u/.local/share", "/home/u", "/home/u/.local/share"},
      {"empty xdg", "", "/home/u", "/home/u/.local/share", "/home/u", "/home/u/.local/share"},
      {"relative xdg ignored", "rel/data", "/home/u", "/home/u/.local/share", "/home/u", "/home/u/.local/share"},
      {"xdg without home", "/x/data", std::nullopt, "/x/data", std::nullopt, "/x/data"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"empty home", std::nullopt, "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    // Compares folders by their text, so an unset folder and an absent expectation both become
    // std::nullopt and match.
    auto as_text = [](const std::optional<std::filesystem::path>& p) -> std::optional<std::string> {
      if (!p) return std::nullopt;
      return p->string();
    };
    EXPECT_EQ(as_text(roaming_app_data_folder()), c.roaming) << c.name;
    EXPECT_EQ(as_text(user_profile_folder()), c.profile) << c.name;
    EXPECT_EQ(as_text(data_folder()), c.data) << c.name;
  }
}

TEST(KnownFolders, ResourcesFolderHoldsTheRunningExecutable) {
  auto dir = resources_folder();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_TRUE(dir->is_absolute());
  // program_invocation_name is how this test program was started; it must name a file in the
  // folder we found.
  const auto started_as = std::filesystem::canonical(program_invocation_name);
  EXPECT_TRUE(std::filesystem::equivalent(*dir / started_as.filename(), started_as));
}

}  // namespace
}  // namespace tillhost::platform
