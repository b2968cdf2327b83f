// Resolutions started at the same moment, as a window close and a start-up sequence can.
#include <atomic>
#include <thread>

#include "fixture.h"

namespace tillhost::supervisor {
namespace {

constexpr int kThreads = 4;

// A bundle large enough that a copy takes a while, so that unserialised resolutions would meet.
void fill_bundle(const fs::path& laravel, const std::string& release) {
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 25; ++f) {
      write_text(laravel / "vendor" / ("pkg" + std::to_string(d)) / ("File" + std::to_string(f) + ".php"),
                 "<?php // " + release + " " + std::string(2000, static_cast<char>('a' + f % 26)) + "\n");
    }
  }
  write_text(laravel / "bundle_fingerprint", release);
}

// Runs kThreads resolutions at once and answers their results.
std::vector<common::Result<RuntimePaths>> resolve_together(const fs::path& runtime) {
  std::vector<common::Result<RuntimePaths>> results(kThreads, common::fail("not run"));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      results[i] = resolve_runtime_paths(runtime);
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

std::map<std::string, std::string> bundle_files(const fs::path& root) {
  auto tree = tree_of(root);
  std::erase_if(tree, [](const auto& kv) {
    return kv.first == ".bundle_ready" || kv.first.starts_with("storage") || kv.first.starts_with("bootstrap");
  });
  return tree;
}

TEST_F(PathsTest, ResolutionsAtOnceLeaveOneCompleteWorkingCopy) {
  make_runtime(runtime_);
  for (const std::string release : {"r1", "r2", "r3"}) {
    fill_bundle(runtime_ / "laravel", release);
    LogCapture log(common::log::kPaths);
    for (const auto& r : resolve_together(runtime_)) ASSERT_TRUE(r.has_value()) << r.error();
    const fs::path copy = data_root_ / "laravel-runtime";
    EXPECT_EQ(bundle_files(copy), tree_of(runtime_ / "laravel")) << release;
    EXPECT_EQ(read_text(copy / ".bundle_ready"), release);
    // One of them refreshed; the others found the copy current.
    EXPECT_EQ(log.lines().size(), 1u) << release;
  }
}

TEST_F(PathsTest, ResolutionsAtOnceMigrateOnce) {
  make_default_runtime();
  make_legacy_cluster();
  for (int t = 0; t < 30; ++t) {
    write_text(legacy_ / "postgres/data/base/1" / ("rel" + std::to_string(t)), std::string(4000, 'x'));
  }
  LogCapture log(common::log::kPaths);
  for (const auto& r : resolve_together(runtime_)) ASSERT_TRUE(r.has_value()) << r.error();
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Migrating"); }), 1);
  auto migrated = tree_of(data_root_ / "postgres");
  EXPECT_EQ(migrated, tree_of(legacy_ / "postgres"));
}

}  // namespace
}  // namespace tillhost::supervisor
