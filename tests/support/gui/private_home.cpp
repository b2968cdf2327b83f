// Linked into each GUI suite (its area.cmake adds it): every test of the suite keeps what the toolkit and the web engine write (caches, settings,
// recent files, downloads) inside a temporary home of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "support/temp_dir.h"

namespace {

class PrivateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<tillhost::test::TempDir>();
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
      auto sub = dir_->path() / name;
      std::filesystem::create_directories(sub);
      setenv(name, sub.c_str(), 1);
    }
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<tillhost::test::TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const kPrivateHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

}  // namespace
