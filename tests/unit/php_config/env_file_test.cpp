// ".env": the 29 lines, the APP_KEY taken over from the previous file, the copy in the web
// application's folder, and the modes of both files.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "supervisor/php_config.h"
#include "support/pg_runtime.h"
#include "support/web_support.h"

namespace tillhost {
namespace {
namespace fs = std::filesystem;
using supervisor::write_env_file;

// A fixed key is put into the previous env_file so that the written file is deterministic and can
// equal the golden fixture byte for byte.
constexpr const char* kGoldenKey = "base64:Z29sZGVuLWtleS1mb3ItdGhlLWVudi1maWxlLXRlc3Q=";

class EnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own TempDir, so files one test leaves behind never reach another.
    paths = test::web_paths(temp.path() / "data", temp.path() / "runtime");
    fs::create_directories(paths.laravel_root);
  }

  // Splits on '\n' and drops the separators; a file that ends in '\n' yields no empty last entry,
  // so a 29-line file gives 29 entries.
  std::vector<std::string> lines_of_env() const {
    std::vector<std::string> lines;
    std::string text = test::read_file(paths.env_file);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // The written file holds APP_KEY on its third line, index 2; at() throws if the file has fewer
  // than three lines.
  std::string key_line() const { return lines_of_env().at(2); }

  test::TempDir temp;
  supervisor::RuntimePaths paths;
};

TEST_F(EnvFileTest, MatchesTheGoldenFileByteForByte) {
  // The previous file holds only the key line. The key is taken over and every other line comes
  // from the arguments, and the password's space, quote, '#', '$' and '=' go through the
  // byte-for-byte comparison.
  test::write_file(paths.env_file, std::string("APP_KEY=") + kGoldenKey + "\n");
  ASSERT_TRUE(write_env_file(paths, 15432, "pW d#\"$x=1", 18080, "https://central.example.test"));
  const std::string golden = test::read_file(fs::path(test::source_dir()) / "tests/fixtures/web/golden.env");
  EXPECT_EQ(test::read_file(paths.env_file), golden);
  // The copy in the application's folder must be identical to the data-folder file.
  EXPECT_EQ(test::read_file(paths.laravel_root / ".env"), golden);
}

TEST_F(EnvFileTest, NewKeyIsBase64Of32RandomBytes) {
  ASSERT_TRUE(write_env_file(paths, 15432, "pw", 18080, "https://c.example.test"));
  const std::string first = key_line();
  // 32 bytes make 44 base64 characters: 10 full groups plus one of two bytes, padded with a single
  // '='. That gives 43 alphabet characters and the '='.
  EXPECT_TRUE(std::regex_match(first, std::regex("APP_KEY=base64:[A-Za-z0-9+/]{43}=")));
  // "base64:" is 7 characters and the encoding 44, so the value is 51.
  EXPECT_EQ(first.size(), std::string("APP_KEY=").size() + 51);

  // With the file gone there is nothing to take over, so the second write must draw a new key; an
  // equal key would mean the draw repeats.
  fs::remove(paths.env_file);
  ASSERT_TRUE(write_env_file(paths, 15432, "pw", 18080, "https://c.example.test"));
  EXPECT_NE(key_line(), first) << "a new key must be drawn afresh";
}

// kept holds the expected key text exactly as taken over; std::nullopt means a freshly drawn key
// is expected instead.
struct KeyCase {
  const char* name;
  std::string previous;  // content of the previous env_file
  std::optional<std::string> kept;  // the key taken over, or nothing for a new key
};

class EnvKeyTakeover : public EnvFileTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(EnvKeyTakeover, TakesOverOrDrawsTheKey) {
  const KeyCase& c = GetParam();
  test::write_file(paths.env_file, c.previous);
  ASSERT_TRUE(write_env_file(paths, 15432, "pw", 18080, "https://c.example.test"));
  if (c.kept) {
    EXPECT_EQ(key_line(), "APP_KEY=" + *c.kept);
  } else {
    EXPECT_TRUE(std::regex_match(key_line(), std::regex("APP_KEY=base64:[A-Za-z0-9+/]{43}="))) << key_line();
  }
}

// From these cases, the key is the value of the first line that starts exactly with "APP_KEY=" in
// column 0 and is not blank once trimmed of white space, Unicode spaces and '\r' included. Quotes
// and later '=' signs stay in the value, and invalid UTF-8 anywhere in the file means a new key is
// drawn. The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvKeyTakeover,
    ::testing::Values(
        KeyCase{"EmptyFirstValuedLater", "APP_NAME=x\nAPP_KEY=\nAPP_KEY=base64:later\n", "base64:later"},
        KeyCase{"BlankFirstValuedLater", "APP_KEY=   \t\nAPP_KEY=second\n", "second"},
        KeyCase{"SurroundingBlanks", "APP_KEY=  base64:abc \t\n", "base64:abc"},
        KeyCase{"UnicodeBlanks", "APP_KEY=\u00a0base64:abc\u3000\n", "base64:abc"},
        KeyCase{"CarriageReturnBeforeLineFeed", "APP_ENV=x\r\nAPP_KEY=base64:crlf\r\nAPP_DEBUG=false\r\n",
                "base64:crlf"},
        KeyCase{"QuotedValueKeepsQuotes", "APP_KEY=\"base64:quoted\"\n", "\"base64:quoted\""},
        KeyCase{"LastLineWithoutLineFeed", "APP_NAME=x\nAPP_KEY=base64:last", "base64:last"},
        KeyCase{"FirstValuedLineWins", "APP_KEY=one\nAPP_KEY=two\n", "one"},
        KeyCase{"ValueWithEqualsSign", "APP_KEY=a=b==\n", "a=b=="},
        KeyCase{"IndentedKeyNotRecognised", " APP_KEY=base64:indented\n", std::nullopt},
        KeyCase{"LowerCaseKeyNotRecognised", "app_key=base64:lower\n", std::nullopt},
        KeyCase{"KeyWithSpaceBeforeEquals", "APP_KEY =base64:spaced\n", std::nullopt},
        KeyCase{"OnlyEmptyKeyLines", "APP_KEY=\nAPP_KEY=  \n", std::nullopt},
        KeyCase{"EmptyFile", "", std::nullopt},
        KeyCase{"InvalidUtf8", "APP_KEY=base64:valid\n\xff\xfe broken\n", std::nullopt}),
    [](const ::testing::TestParamInfo<KeyCase>& case_info) { return std::string(case_info.param.name); });

// A previous file that is there but cannot be read holds a key the application may have
// encrypted with: the write fails with the OS text and the file keeps its key, and the next
// write, once the file reads again, takes the key over.
TEST_F(EnvFileTest, UnreadablePreviousFileFailsTheWriteAndKeepsItsKey) {
  // The DB_PORT line shows that the whole previous file, not just its key, must be left as it was.
  const std::string previous = "APP_KEY=base64:hidden\nDB_PORT=1\n";
  test::write_file(paths.env_file, previous);
  test::write_file(paths.laravel_root / ".env", "the copy before\n");
  ::chmod(paths.env_file.c_str(), 0);
  if (::access(paths.env_file.c_str(), R_OK) == 0) GTEST_SKIP() << "this user reads files of mode 0000 (root)";
  auto written = write_env_file(paths, 15432, "pw", 18080, "https://c.example.test");
  ::chmod(paths.env_file.c_str(), 0600);
  ASSERT_FALSE(written);
  // The error text is the system message followed by the errno, here 13 for a denied permission.
  EXPECT_EQ(written.error(), "Permission denied (os error 13)");
  EXPECT_EQ(test::read_file(paths.env_file), previous);
  // The copy is untouched too, so a failed read stops the write before either file changes.
  EXPECT_EQ(test::read_file(paths.laravel_root / ".env"), "the copy before\n");

  ASSERT_TRUE(write_env_file(paths, 15432, "pw", 18080, "https://c.example.test"));
  EXPECT_EQ(key_line(), "APP_KEY=base64:hidden");
}

// A folder that denies the user stands between the shell and the file: whether a key is there
// cannot be told, so no new one is made.
TEST_F(EnvFileTest, PreviousFileThatCannotBeExaminedFailsTheWrite) {
  test::write_file(paths.env_file, "APP_KEY=base64:hidden\n");
  const fs::path config = paths.env_file.parent_path();
  ::chmod(config.c_str(), 0);
  // A normal user cannot see through a folder of mode 0000, so F_OK fails; if it succeeds, the
  // folder's mode is restored before skipping.
  if (::access(paths.env_file.c_str(), F_OK) == 0) {
    ::chmod(config.c_str(), 0700);
    GTEST_SKIP() << "this user enters folders of mode 0000 (root)";
  }
  auto written = write_env_file(paths, 15432, "pw", 18080, "https://c.example.test");
  ::chmod(config.c_str(), 0700);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Permission denied (os error 13)");
  EXPECT_EQ(test::read_file(paths.env_file), "APP_KEY=base64:hidden\n");
}

TEST_F(EnvFileTest, FolderInThePlaceOfThePreviousFileFailsTheWrite) {
  // env_file itself is a directory here: the write fails with errno 21, and the directory is
  // neither removed nor replaced.
  fs::create_directories(paths.env_file);
  auto written = write_env_file(paths, 15432, "pw", 18080, "https://c.example.test");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(paths.env_file));
}

// A key found only in the application's copy is never taken over; a new key is drawn because
// paths.env_file did not exist.
TEST_F(EnvFileTest, OnlyTheDataDirectoryFileIsConsulted) {
  test::write_file(paths.laravel_root / ".env", "APP_KEY=base64:from-the-copy\n");
  ASSERT_TRUE(write_env_file(paths, 15432, "pw", 18080, "https://c.example.test"));
  EXPECT_NE(key_line(), "APP_KEY=base64:from-the-copy");
}

TEST_F(EnvFileTest, TwoWritesWithDifferentPortsKeepTheKey) {
  ASSERT_TRUE(write_env_file(paths, 15432, "pw", 18080, "https://c.example.test"));
  const auto first = lines_of_env();
  ASSERT_TRUE(write_env_file(paths, 15432, "pw", 18123, "https://c.example.test"));
  const auto second = lines_of_env();
  ASSERT_EQ(first.size(), 29u);
  ASSERT_EQ(second.size(), 29u);
  EXPECT_EQ(second[2], first[2]);
  EXPECT_EQ(first[4], "APP_URL=http://127.0.0.1:18080");
  EXPECT_EQ(second[4], "APP_URL=http://127.0.0.1:18123");
  EXPECT_EQ(first[22], "SANCTUM_STATEFUL_DOMAINS=localhost,localhost:8000,127.0.0.1,127.0.0.1:18080");
  EXPECT_EQ(second[22], "SANCTUM_STATEFUL_DOMAINS=localhost,localhost:8000,127.0.0.1,127.0.0.1:18123");
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (i != 4 && i != 22) {
      EXPECT_EQ(first[i], second[i]) << "line " << i + 1;
    }
  }
}

// Without laravel_root the copy is skipped rather than created, and the folder is not made either.
TEST_F(EnvFileTest, MissingApplicationFolderIsStillSuccess) {
  fs::remove_all(paths.laravel_root);
  ASSERT_TRUE(write_env_file(paths, 15432, "pw", 18080, "https://c.example.test"));
  EXPECT_TRUE(fs::exists(paths.env_file));
  EXPECT_FALSE(fs::exists(paths.laravel_root));
}

// The files start at modes 0644 and 0666, which shows the write sets 0600 on files that already
// exist, not only on new ones.
TEST_F(EnvFileTest, BothFilesAreReadableByTheUserAlone) {
  test::write_file(paths.env_file, "APP_KEY=k\n");
  ::chmod(paths.env_file.c_str(), 0644);
  test::write_file(paths.laravel_root / ".env", "old copy\n");
  ::chmod((paths.laravel_root / ".env").c_str(), 0666);
  ASSERT_TRUE(write_env_file(paths, 15432, "pw", 18080, "https://c.example.test"));
  EXPECT_EQ(test::file_mode(paths.env_file), 0600u);
  EXPECT_EQ(test::file_mode(paths.laravel_root / ".env"), 0600u);
  EXPECT_EQ(test::read_file(paths.laravel_root / ".env"), test::read_file(paths.env_file));
}

// With env_file's folder gone, the write fails with errno 2 and the copy keeps its old text, so
// the copy is written only after the main file succeeds.
TEST_F(EnvFileTest, UnwritableFileAnswersTheSystemTextAndLeavesTheCopy) {
  test::write_file(paths.laravel_root / ".env", "the copy before\n");
  fs::remove_all(paths.env_file.parent_path());
  auto written = write_env_file(paths, 15432, "pw", 18080, "https://c.example.test");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(test::read_file(paths.laravel_root / ".env"), "the copy before\n");
}

// After two writes the env_file folder holds only ".env", so no temporary file used for writing is
// left beside it.
TEST_F(EnvFileTest, NoTemporaryFilesAreLeftBehind) {
  ASSERT_TRUE(write_env_file(paths, 15432, "pw", 18080, "https://c.example.test"));
  ASSERT_TRUE(write_env_file(paths, 15432, "pw", 18081, "https://c.example.test"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(paths.env_file.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{".env"});
}

}  // namespace
}  // namespace tillhost
