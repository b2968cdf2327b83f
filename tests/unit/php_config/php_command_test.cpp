// "php.ini", the environment that configure_php_command puts on a PHP command, and the six
// database variables.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "supervisor/php_config.h"
#include "support/pg_runtime.h"
#include "support/web_support.h"

namespace tillhost {
namespace {
namespace fs = std::filesystem;
using supervisor::configure_php_command;

using ::tillhost::test::ScopedEnv;

// Returns the value the command will set for key, std::nullopt when the command removes the
// variable, and "<unchanged>" when it leaves it alone, so the three outcomes compare as distinct
// values.
std::optional<std::string> change(const platform::Command& c, const std::string& key) {
  auto it = c.env_changes().find(key);
  if (it == c.env_changes().end()) return std::string("<unchanged>");
  return it->second;
}

class PhpCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { paths = test::web_paths(temp.path() / "data", temp.path() / "runtime"); }
  test::TempDir temp;
  supervisor::RuntimePaths paths;
};

TEST_F(PhpCommandTest, PhpIniMatchesTheGoldenFileByteForByte) {
  // The path is fixed because php.ini embeds an extension folder derived from the executable's
  // folder, and the golden fixture holds that text.
  paths.frankenphp_exe = "/opt/tillhost-golden/bin/frankenphp.exe";
  platform::Command command(paths.frankenphp_exe);
  ASSERT_TRUE(configure_php_command(command, paths));
  EXPECT_EQ(test::read_file(paths.data_root / "config" / "php.ini"),
            test::read_file(fs::path(test::source_dir()) / "tests/fixtures/web/golden-php.ini"));
}

TEST_F(PhpCommandTest, ExtensionFolderIsWrittenWithForwardSlashesOnly) {
  // The backslash is part of a POSIX file name. php.ini turns it into '/', giving
  // "/opt/till/host/bin/ext", while PATH keeps it; rfind(text, 0) == 0 tests that PATH starts with
  // the text.
  paths.frankenphp_exe = "/opt/till\\host/bin/frankenphp.exe";
  platform::Command command(paths.frankenphp_exe);
  ASSERT_TRUE(configure_php_command(command, paths));
  const std::string ini = test::read_file(paths.data_root / "config" / "php.ini");
  EXPECT_NE(ini.find("\nextension_dir=\"/opt/till/host/bin/ext\"\n"), std::string::npos) << ini;
  EXPECT_EQ(change(command, "PATH")->rfind("/opt/till\\host/bin:", 0), 0u) << "PATH keeps the native text";
}

TEST_F(PhpCommandTest, PhpIniIsWrittenAnewOnEveryCallAndItsFolderMadeWhenMissing) {
  // Removing the config folder shows it is recreated, and the later hand edit shows php.ini is
  // overwritten rather than kept.
  fs::remove_all(paths.data_root / "config");
  platform::Command first(paths.frankenphp_exe);
  ASSERT_TRUE(configure_php_command(first, paths));
  const fs::path ini = paths.data_root / "config" / "php.ini";
  const std::string content = test::read_file(ini);
  test::write_file(ini, "edited by hand\n");
  platform::Command second(paths.frankenphp_exe);
  ASSERT_TRUE(configure_php_command(second, paths));
  EXPECT_EQ(test::read_file(ini), content);
}

TEST_F(PhpCommandTest, SetsPhprcToTheConfigFolderAndTheNoConsoleFlag) {
  platform::Command command(paths.frankenphp_exe);
  ASSERT_TRUE(configure_php_command(command, paths));
  // PHPRC names the config folder, not the php.ini file inside it.
  EXPECT_EQ(change(command, "PHPRC"), (paths.data_root / "config").string());
  EXPECT_TRUE(command.no_console_flag());
}

TEST_F(PhpCommandTest, PathPutsThePackagedFoldersAheadOfTheShellPath) {
  ScopedEnv shell_path("PATH", "/usr/local/bin:/usr/bin");
  platform::Command command(paths.frankenphp_exe);
  ASSERT_TRUE(configure_php_command(command, paths));
  // The order is the FrankenPHP folder, then the PostgreSQL bin folder, then the inherited PATH,
  // joined by ':'.
  EXPECT_EQ(change(command, "PATH"),
            paths.frankenphp_exe.parent_path().string() + ":" + paths.postgres_bin_dir.string() + ":/usr/local/bin:/usr/bin");
}

TEST_F(PhpCommandTest, PathWithoutAShellPathEndsWithTheSeparator) {
  // PATH is unset for the test and restored afterwards.
  ScopedEnv shell_path("PATH", std::nullopt);
  platform::Command command(paths.frankenphp_exe);
  ASSERT_TRUE(configure_php_command(command, paths));
  EXPECT_EQ(change(command, "PATH"),
            paths.frankenphp_exe.parent_path().string() + ":" + paths.postgres_bin_dir.string() + ":");
}

TEST_F(PhpCommandTest, InheritedOpensslConfIsRemovedWhenThePackagedFileIsMissing) {
  ScopedEnv conf("OPENSSL_CONF", "/etc/ssl/from-the-shell.cnf");
  platform::Command command(paths.frankenphp_exe);
  ASSERT_TRUE(configure_php_command(command, paths));
  // std::nullopt from change means the command removes the variable, which differs from leaving it
  // unchanged.
  EXPECT_EQ(change(command, "OPENSSL_CONF"), std::nullopt);

  // The child really starts without it.
  platform::Command env_child("/usr/bin/env");
  ASSERT_TRUE(configure_php_command(env_child, paths));
  auto out = env_child.output();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text.find("OPENSSL_CONF="), std::string::npos);
  EXPECT_NE(out->stdout_text.find("PHPRC=" + (paths.data_root / "config").string() + "\n"), std::string::npos);
}

TEST_F(PhpCommandTest, OpensslConfPointsAtThePackagedFileWhenPresent) {
  ScopedEnv conf("OPENSSL_CONF", "/etc/ssl/from-the-shell.cnf");
  // The packaged file is looked for at extras/ssl/openssl.cnf beside the executable; when it
  // exists, it replaces the shell's value.
  const fs::path cnf = paths.frankenphp_exe.parent_path() / "extras" / "ssl" / "openssl.cnf";
  fs::create_directories(cnf.parent_path());
  test::write_file(cnf, "# packaged\n");
  platform::Command command(paths.frankenphp_exe);
  ASSERT_TRUE(configure_php_command(command, paths));
  EXPECT_EQ(change(command, "OPENSSL_CONF"), cnf.string());
}

TEST_F(PhpCommandTest, ExecutableWithoutParentFolderFails) {
  // A bare file name has an empty parent_path, so there is no folder for the extensions or PATH;
  // the call fails before it changes any variable.
  paths.frankenphp_exe = "frankenphp.exe";
  platform::Command command(paths.frankenphp_exe);
  auto configured = configure_php_command(command, paths);
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error(), "FrankenPHP binary has no parent directory.");
  EXPECT_TRUE(command.env_changes().empty());
}

TEST_F(PhpCommandTest, ConfigFolderThatCannotBeMadeLeavesTheCommandAsItWas) {
  fs::remove_all(paths.data_root);
  // A file where data_root should be makes creating the config folder fail with errno 20; neither
  // the environment nor the no-console flag is applied to the command.
  test::write_file(paths.data_root, "a file where the data folder should be");
  platform::Command command(paths.frankenphp_exe);
  auto configured = configure_php_command(command, paths);
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(command.env_changes().empty());
  EXPECT_FALSE(command.no_console_flag());
}

TEST(PhpDbEnv, SixPairsInOrderWithThePasswordUnchanged) {
  const supervisor::EnvPairs expected{
      {"DB_CONNECTION", "pgsql"}, {"DB_HOST", "127.0.0.1"},     {"DB_PORT", "15433"},
      {"DB_DATABASE", "pos_local"}, {"DB_USERNAME", "pos_local"}, {"DB_PASSWORD", " p=w;\"x\" "},
  };
  // The port becomes decimal text and the password passes through verbatim, with no quoting or
  // trimming; port 0 still gives "0" in the third pair.
  EXPECT_EQ(supervisor::php_db_env(15433, " p=w;\"x\" "), expected);
  EXPECT_EQ(supervisor::php_db_env(0, "").at(2).second, "0");
}

}  // namespace
}  // namespace tillhost
