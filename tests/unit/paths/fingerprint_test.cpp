/*
 * Checks how bundle_fingerprint picks its text from a bundle folder: first the bundle_fingerprint
 * file, then .bundle_fingerprint, then a hash of public/build/manifest.json, and the fixed text
 * "missing-fingerprint" when none of them gives anything. Each case writes only the files it names
 * into a fresh TempDir, so an absent optional means the file does not exist at all. A fingerprint
 * file counts only when it reads, is valid UTF-8 and is not blank once white space, Unicode spaces
 * included, is trimmed from both ends. The manifest counts even when it is empty. The later tests
 * pin the hash format and show that unreadable or missing paths fall through to the next source
 * rather than fail.
 */
#include <gtest/gtest.h>

#include "support/paths_testing.h"
#include "supervisor/paths.h"

namespace tillhost::supervisor {
namespace {

using tillhost::testing::TempDir;
using tillhost::testing::write_text;

// std::nullopt leaves that file unwritten, while an engaged empty string writes an empty file; for
// the manifest the two give different results.
struct Files {
  std::optional<std::string> primary;    // bundle_fingerprint
  std::optional<std::string> secondary;  // .bundle_fingerprint
  std::optional<std::string> manifest;   // public/build/manifest.json
};

struct Case {
  const char* name;
  Files files;
  std::string expected;
};

TEST(BundleFingerprint, PicksTheFirstUsableSource) {
  const Case cases[] = {
      {"primary file", {"release-42", "other", "{}"}, "release-42"},
      {"primary trimmed of blank lines", {"\n\n  release-42 \r\n\n", std::nullopt, std::nullopt}, "release-42"},
      {"unicode white space trimmed", {"\u00a0\u2003release-42\u3000", std::nullopt, std::nullopt}, "release-42"},
      {"inner white space kept", {" a b\tc \n", std::nullopt, std::nullopt}, "a b\tc"},
      {"blank primary passed over", {" \n\t \r\n", "dot-file", std::nullopt}, "dot-file"},
      {"empty primary passed over", {"", "dot-file", std::nullopt}, "dot-file"},
      {"invalid UTF-8 passed over", {"abc\xff\xfe", "dot-file", std::nullopt}, "dot-file"},
      {"both blank: manifest", {"  ", "\n", "{}"}, "manifest-557a7b12513fca99"},
      {"manifest only", {std::nullopt, std::nullopt, "{}"}, "manifest-557a7b12513fca99"},
      {"empty manifest", {std::nullopt, std::nullopt, ""}, "manifest-bd60acb658c79e45"},
      {"nothing", {std::nullopt, std::nullopt, std::nullopt}, "missing-fingerprint"},
      {"blank files, no manifest", {"\n", " ", std::nullopt}, "missing-fingerprint"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.files.primary) write_text(dir / "bundle_fingerprint", *c.files.primary);
    if (c.files.secondary) write_text(dir / ".bundle_fingerprint", *c.files.secondary);
    if (c.files.manifest) write_text(dir / "public/build/manifest.json", *c.files.manifest);
    EXPECT_EQ(bundle_fingerprint(dir.path()), c.expected) << c.name;
  }
}

TEST(BundleFingerprint, HashIsOfTheWholeManifestInLowerCaseHex) {
  TempDir dir;
  // A 200,000-byte manifest that differs only at offset 150,000 must hash differently, so the hash
  // covers content far past any short prefix.
  std::string big(200'000, 'x');
  write_text(dir / "public/build/manifest.json", big);
  const std::string a = bundle_fingerprint(dir.path());
  big[150'000] = 'y';
  write_text(dir / "public/build/manifest.json", big);
  const std::string b = bundle_fingerprint(dir.path());
  EXPECT_NE(a, b);
  for (const auto& f : {a, b}) {
    ASSERT_TRUE(f.starts_with("manifest-")) << f;
    const std::string hex = f.substr(9);
    EXPECT_FALSE(hex.empty());
    EXPECT_LE(hex.size(), 16u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << f;
    // The hex is an unpadded number, so it may be shorter than 16 digits, and only the value zero
    // may start with '0'.
    EXPECT_TRUE(hex == "0" || hex[0] != '0') << f;
  }
}

TEST(BundleFingerprint, UnreadableSourcesArePassedOver) {
  TempDir dir;
  // A folder where a file is expected cannot be read as one: passed over, never a failure.
  std::filesystem::create_directories(dir / "bundle_fingerprint");
  std::filesystem::create_directories(dir / "public/build/manifest.json");
  EXPECT_EQ(bundle_fingerprint(dir.path()), "missing-fingerprint");
  // The primary is still an unreadable folder, so this shows the search goes on to the secondary
  // past a source that failed to read.
  write_text(dir / ".bundle_fingerprint", "v7");
  EXPECT_EQ(bundle_fingerprint(dir.path()), "v7");
}

TEST(BundleFingerprint, MissingFolderGivesTheFixedText) {
  TempDir dir;
  EXPECT_EQ(bundle_fingerprint(dir / "no-such-bundle"), "missing-fingerprint");
}

}  // namespace
}  // namespace tillhost::supervisor
