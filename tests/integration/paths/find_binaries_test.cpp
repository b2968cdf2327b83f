// The search for the packaged runtime among its three candidate folders.
#include "fixture.h"

namespace tillhost::supervisor {
namespace {

class FindBinariesTest : public PathsTest {
 protected:
  // These are the two roots handed to the search. They start absent and each test fills in what it
  // needs.
  fs::path res_ = tmp_ / "res";
  fs::path dev_ = tmp_ / "dev";
};

// Candidates go in order: the resources folder, its resources subfolder, then the development
// folder's resources subfolder. Removing frankenphp from each earlier candidate moves the result
// to the next.
TEST_F(FindBinariesTest, TakesTheFirstAcceptedCandidate) {
  make_runtime(res_);
  make_runtime(res_ / "resources");
  make_runtime(dev_ / "resources");
  EXPECT_EQ(find_runtime_binaries(res_, dev_), common::Result<fs::path>(res_));

  fs::remove(res_ / "bin/frankenphp.exe");
  EXPECT_EQ(find_runtime_binaries(res_, dev_), common::Result<fs::path>(res_ / "resources"));

  fs::remove(res_ / "resources/bin/frankenphp.exe");
  EXPECT_EQ(find_runtime_binaries(res_, dev_), common::Result<fs::path>(dev_ / "resources"));
  // With no resources folder, only the development candidate remains.
  EXPECT_EQ(find_runtime_binaries(std::nullopt, dev_), common::Result<fs::path>(dev_ / "resources"));
}

TEST_F(FindBinariesTest, OneOfTheTwoPostgresProgramsIsEnough) {
  struct Case {
    bool pg_ctl, postgres, accepted;
  };
  // A candidate needs at least one of pg_ctl or postgres, so only the case with neither is
  // rejected.
  for (const Case c : {Case{true, true, true}, Case{true, false, true}, Case{false, true, true}, Case{false, false, false}}) {
    // A fresh folder for each case keeps earlier layouts from leaking into the next.
    TempDir dir;
    make_runtime(dir / "res", RuntimeLayout{.pg_ctl = c.pg_ctl, .postgres = c.postgres});
    auto r = find_runtime_binaries(dir / "res", dir / "dev");
    EXPECT_EQ(r.has_value(), c.accepted) << "pg_ctl=" << c.pg_ctl << " postgres=" << c.postgres;
  }
}

TEST_F(FindBinariesTest, AnyKindOfEntryCounts) {
  // Folders named like the programs are accepted: the search checks existence, not file type.
  fs::create_directories(res_ / "bin/frankenphp.exe");
  fs::create_directories(res_ / "postgres/bin/postgres.exe");
  EXPECT_EQ(find_runtime_binaries(res_, dev_), common::Result<fs::path>(res_));
}

TEST_F(FindBinariesTest, NoAcceptedCandidateListsEveryNote) {
  // The text lists each candidate in order with its three flags, joined by " | ". For example,
  // res_ has pg_ctl but neither of the others, giving "frankenphp=false pg_ctl=true
  // postgres=false".
  make_runtime(res_, RuntimeLayout{.frankenphp = false, .postgres = false});
  make_runtime(dev_ / "resources", RuntimeLayout{.pg_ctl = false, .postgres = false});
  auto r = find_runtime_binaries(res_, dev_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Desktop runtime binaries not found (looked for frankenphp.exe / pg_ctl.exe). Tried: " +
                           res_.string() + " (frankenphp=false pg_ctl=true postgres=false) | " + res_.string() +
                           "/resources (frankenphp=false pg_ctl=false postgres=false) | " + dev_.string() +
                           "/resources (frankenphp=true pg_ctl=false postgres=false). Run npm run "
                           "desktop:sidecars:windows on Windows packaging hosts.");
}

TEST_F(FindBinariesTest, WithoutAResourcesFolderOnlyTheDevelopmentFolderIsTried) {
  auto r = find_runtime_binaries(std::nullopt, dev_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Desktop runtime binaries not found (looked for frankenphp.exe / pg_ctl.exe). Tried: " +
                           dev_.string() +
                           "/resources (frankenphp=false pg_ctl=false postgres=false). Run npm run "
                           "desktop:sidecars:windows on Windows packaging hosts.");
}

// The handle form: an empty resources folder means the lookup failed; the last candidate is the
// source tree's resources folder, whatever it holds on this machine.
TEST_F(FindBinariesTest, HandleFormEndsWithTheSourceTreesResourcesFolder) {
  const fs::path source_resources = fs::path(TILLHOST_SOURCE_DIR) / "resources";
  EXPECT_EQ(development_dir(), fs::path(TILLHOST_SOURCE_DIR));
  // A default handle has an empty resource_dir, so only the source-tree candidate is tried for it.
  for (const state::AppHandle& app : {state::AppHandle{res_}, state::AppHandle{}}) {
    auto r = find_runtime_binaries(app);
    // Either outcome is accepted, since the source tree may or may not hold a runtime on this
    // machine.
    if (r) {
      EXPECT_EQ(*r, source_resources);
      continue;
    }
    const std::string& text = r.error();
    const std::string last_note = " " + source_resources.string() + " (frankenphp=";
    EXPECT_NE(text.find(last_note), std::string::npos) << text;
    const bool with_resource_dir = !app.resource_dir.empty();
    // res_ appears in the error text only when the handle carried it.
    EXPECT_EQ(text.find(res_.string()) != std::string::npos, with_resource_dir) << text;
  }

  // Once res_ holds a complete runtime, it is found before the source tree.
  make_runtime(res_);
  EXPECT_EQ(find_runtime_binaries(state::AppHandle{res_}), common::Result<fs::path>(res_));
}

TEST_F(FindBinariesTest, ChosenCandidateWithoutPgCtlFailsTheResolution) {
  // postgres alone satisfies the search, so res_ is chosen and its complete subfolder is never
  // reached. The resolution, though, needs pg_ctl in particular and fails.
  make_runtime(res_, RuntimeLayout{.pg_ctl = false, .manifest = "{}"});
  make_runtime(res_ / "resources");  // complete, but never reached
  auto found = find_runtime_binaries(res_, dev_);
  ASSERT_EQ(found, common::Result<fs::path>(res_));
  auto r = resolve_runtime_paths(*found);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "PostgreSQL binaries missing at " + (res_ / "postgres" / "bin").string() +
                           ". Run npm run desktop:sidecars (or desktop:sidecars:windows).");
}

}  // namespace
}  // namespace tillhost::supervisor
