// The opener's system path: a URL goes through GIO to the default handler of its scheme. The
// test installs its own handler in a private set of desktop folders; nothing else is launched.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/opener.h"

namespace tillhost::desktop {
namespace {

namespace fs = std::filesystem;

TEST(GioLauncher, HandsTheUrlToTheSchemesDefaultHandler) {
  std::string pattern = (fs::temp_directory_path() / "tillhost-gio-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  fs::path root = pattern;
  fs::create_directories(root / "data/applications");
  fs::create_directories(root / "config");
  fs::path record = root / "opened.txt";
  fs::path script = root / "record.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (root / "partial").string() << "' && mv '"
                        << (root / "partial").string() << "' '" << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(root / "data/applications/tillhost-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/tel;\nNoDisplay=true\n";
  std::ofstream(root / "config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/tel=tillhost-recorder.desktop\n";
  // GIO reads these on first use; no other test of this suite touches it before.
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);

  auto launched = launch_with_default_handler("tel:+441234567890");
  ASSERT_TRUE(launched) << launched.error();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::stringstream seen;
  seen << std::ifstream(record).rdbuf();
  EXPECT_EQ(seen.str(), "tel:+441234567890");

  auto unknown = launch_with_default_handler("x-tillhost-none:thing");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("Failed to open x-tillhost-none:thing: ")) << unknown.error();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace tillhost::desktop
