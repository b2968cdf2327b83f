// The names downloads are saved under: what is kept of a page's suggestion, and the row of
// numbered names a taken name moves on to.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/download_names.h"

namespace tillhost::desktop {
namespace {

using namespace std::string_literals;

// Only what follows the last '/' or '\' is kept. White space at both ends and leading dots and
// spaces are then dropped, and nothing left, or only dots, gives none. Control characters, NUL
// included, become '_', and each undecodable byte here becomes one replacement character.
TEST(DownloadNames, SuggestionsBecomePlainNamesOrNone) {
  struct Case {
    const char* what;
    std::string suggested;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"a plain name stays", "report.csv", "report.csv"},
      {"letters of any script stay", "Kassenbericht März – día.csv", "Kassenbericht März – día.csv"},
      {"inner spaces and dots stay", "day 12.03.2026 report.tar.gz", "day 12.03.2026 report.tar.gz"},
      {"a path keeps its last component", "../../.config/autostart/evil.desktop", "evil.desktop"},
      {"an absolute path too", "/home/till/.bashrc", "bashrc"},
      {"a Windows path too", "C:\\Users\\till\\report.csv", "report.csv"},
      {"a path ending in a separator leaves nothing", "reports/", std::nullopt},
      {"empty", "", std::nullopt},
      {"white space only", " \t ", std::nullopt},
      {"a dot", ".", std::nullopt},
      {"two dots", "..", std::nullopt},
      {"dots only", "....", std::nullopt},
      {"dots after a path", "a/..", std::nullopt},
      {"a hidden name loses its dots", ".profile", "profile"},
      {"dots and spaces before it go together", ". . .hidden.txt", "hidden.txt"},
      {"white space at the ends goes", "  report.csv \n", "report.csv"},
      {"a NUL becomes an underscore", "report\0.csv\0.desktop"s, "report_.csv_.desktop"},
      {"so do other control characters", "a\tb\x1b[31m\x7f.txt", "a_b_[31m_.txt"},
      {"invalid UTF-8 is replaced", "bad\xff\xfe.txt", "bad\uFFFD\uFFFD.txt"},
  };
  // SCOPED_TRACE labels each failure with its case description.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plain_download_name(c.suggested), c.kept);
  }
}

// A 300-byte stem plus ".csv" is cut to kMaxDownloadNameBytes: the stem keeps
// kMaxDownloadNameBytes - 4 bytes and the four-byte extension stays.
TEST(DownloadNames, LongNamesAreCutOnACharacterBoundaryAndKeepTheirExtension) {
  const std::string stem(300, 'a');
  auto kept = plain_download_name(stem + ".csv");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::string(kMaxDownloadNameBytes - 4, 'a') + ".csv");

  // Two-byte characters: the cut never splits one.
  std::string umlauts;
  // 150 two-byte characters make 300 bytes. The stem keeps the largest even byte count within
  // kMaxDownloadNameBytes - 4, so when that room is odd, one more byte is dropped rather than half
  // a character.
  for (int i = 0; i < 150; ++i) umlauts += "ä";
  kept = plain_download_name(umlauts + ".txt");
  ASSERT_TRUE(kept);
  EXPECT_LE(kept->size(), kMaxDownloadNameBytes);
  EXPECT_TRUE(kept->ends_with(".txt"));
  const std::string stem_kept = kept->substr(0, kept->size() - 4);
  EXPECT_EQ(stem_kept.size() % 2, 0u);
  EXPECT_EQ(stem_kept, umlauts.substr(0, stem_kept.size()));
  EXPECT_EQ(stem_kept.size(), kMaxDownloadNameBytes - 4 - (kMaxDownloadNameBytes - 4) % 2);

  // An "extension" as long as the name is cut with it.
  kept = plain_download_name("x." + std::string(300, 'e'));
  // When the extension alone is longer than the limit, it is not kept whole. The name is simply
  // cut to exactly the limit from its start.
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), kMaxDownloadNameBytes);
  EXPECT_TRUE(kept->starts_with("x.eee"));

  // The longest numbered name still fits a file name.
  EXPECT_LE(numbered_download_name(*plain_download_name(stem + ".csv"), 9999).size(), 255u);
}

// The number goes before the last dot, so "archive.tar.gz" gives "archive.tar (1).gz", and a
// trailing dot stays last. A name with no dot gets the number appended. n = 0 leaves the name
// unchanged. A name that is already numbered gets a second number rather than a higher one.
TEST(DownloadNames, TakenNamesMoveOnToNumberedOnes) {
  struct Case {
    const char* name;
    unsigned n;
    const char* expected;
  };
  const Case cases[] = {
      {"report.csv", 0, "report.csv"},
      {"report.csv", 1, "report (1).csv"},
      {"report.csv", 12, "report (12).csv"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {"README", 1, "README (1)"},
      {"trailing.", 2, "trailing (2)."},
      {"report (1).csv", 1, "report (1) (1).csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(numbered_download_name(c.name, c.n), c.expected);
  }
}

}  // namespace
}  // namespace tillhost::desktop
