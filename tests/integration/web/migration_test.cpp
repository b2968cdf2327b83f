// The schema migration through the FrankenPHP stand-in: the command and environment it gets, its
// success, its failures and the failure log.
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "supervisor/php_config.h"
#include "web_fixture.h"

namespace tillhost::webtest {
namespace {
namespace fs = std::filesystem;
using supervisor::run_migrations;

// Each test may call use_artisan before run_migrations; tests that don't call it run the
// application folder that test::web_paths gives for the assembled runtime.
class MigrationTest : public StandinRuntime {
 protected:
  // An application folder of the test's own whose artisan is `script`.
  void use_artisan(const std::string& script) {
    // The folder sits in the test's own data directory, so the dump.json and .env written below
    // are gone after the test.
    paths.laravel_root = data.path() / "app";
    fs::create_directories(paths.laravel_root);
    test::write_file(paths.laravel_root / "artisan", script);
  }
};

constexpr const char* kDumpingArtisan = R"(<?php
$names = ['TILLHOST_LOCAL', 'APP_ENV', 'APP_DEBUG', 'APP_URL', 'CACHE_STORE', 'QUEUE_CONNECTION',
  'SESSION_DRIVER', 'SYNC_LOCAL_RUNTIME_ENABLED', 'CENTRAL_SYNC_BASE_URL', 'DB_CONNECTION', 'DB_HOST',
  'DB_PORT', 'DB_DATABASE', 'DB_USERNAME', 'DB_PASSWORD', 'APP_ENV_FILE', 'POS_DEVICE_ID',
  'POS_DEVICE_CREDENTIAL', 'PHPRC', 'PATH'];
$env = [];
foreach ($names as $name) { $value = getenv($name); $env[$name] = $value === false ? null : $value; }
file_put_contents('dump.json', json_encode(['env' => $env, 'argv' => $argv, 'cwd' => getcwd(),
  'stdin' => stream_get_contents(STDIN), 'pdo_pgsql' => extension_loaded('pdo_pgsql')]));
fwrite(STDERR, "warning on standard error\n");
echo "Nothing to migrate.\n";
)";

// Port 15433 with nothing listening is enough here, because the dumping artisan never connects to
// a database.
TEST_F(MigrationTest, SucceedsWithTheCommandAndEnvironmentOfAMigration) {
  use_artisan(kDumpingArtisan);
  test::write_file(paths.env_file, "APP_KEY=base64:k\n");
  // The password's space and semicolon check that it reaches DB_PASSWORD byte for byte, without
  // quoting or splitting.
  auto migrated = run_migrations(paths, 15433, "pass word;1");
  ASSERT_TRUE(migrated) << migrated.error();
  // A run that succeeds writes no failure log, although the artisan wrote to standard error.
  EXPECT_FALSE(fs::exists(paths.logs_dir / "migrate-failure.log"));

  // The artisan writes dump.json by a relative name, so it lands in its working directory, which
  // is checked to be the application root.
  const common::Json dump = common::Json::parse(test::read_file(paths.laravel_root / "dump.json"));
  EXPECT_EQ(dump["argv"], common::Json::array({"artisan", "migrate", "--force"}));
  // Both sides are canonicalised so that a temporary path that goes through a symbolic link still
  // compares equal to what getcwd reports.
  EXPECT_EQ(fs::canonical(dump["cwd"].get<std::string>()), fs::canonical(paths.laravel_root));
  // An empty string means standard input was at its end at once, so the child got no input to
  // read.
  EXPECT_EQ(dump["stdin"], "");
  EXPECT_EQ(dump["pdo_pgsql"], true) << "the php.ini that PHPRC names loads the database driver";
  const common::Json& env = dump["env"];
  const common::Json expected = {
      {"TILLHOST_LOCAL", "true"}, {"APP_ENV", "production"}, {"APP_DEBUG", "false"},
      {"CACHE_STORE", "file"},    {"QUEUE_CONNECTION", "sync"}, {"SESSION_DRIVER", "file"},
      {"DB_CONNECTION", "pgsql"}, {"DB_HOST", "127.0.0.1"},  {"DB_PORT", "15433"},
      {"DB_DATABASE", "pos_local"}, {"DB_USERNAME", "pos_local"}, {"DB_PASSWORD", "pass word;1"},
      {"APP_ENV_FILE", paths.env_file.string()}, {"PHPRC", (paths.data_root / "config").string()},
  };
  for (const auto& [name, value] : expected.items()) EXPECT_EQ(env[name], value) << name;
  // These three are set for the web server but must be absent for a migration.
  for (const char* unset : {"APP_URL", "SYNC_LOCAL_RUNTIME_ENABLED", "CENTRAL_SYNC_BASE_URL"}) {
    EXPECT_TRUE(env[unset].is_null()) << unset;
  }
  // rfind(..., 0) == 0 is a prefix test: PATH must start with the FrankenPHP folder and then the
  // PostgreSQL bin folder, ahead of what was inherited.
  EXPECT_EQ(env["PATH"].get<std::string>().rfind(paths.frankenphp_exe.parent_path().string() + ":" +
                                                     paths.postgres_bin_dir.string() + ":",
                                                 0),
            0u);
  // The application reads its .env at its root: the copy is there, readable by the user alone.
  EXPECT_EQ(test::read_file(paths.laravel_root / ".env"), "APP_KEY=base64:k\n");
  EXPECT_EQ(test::file_mode(paths.laravel_root / ".env"), 0600u);
}

TEST_F(MigrationTest, WithoutAnEnvFileNoVariableIsSetAndNothingCopied) {
  use_artisan(kDumpingArtisan);
  // No env file was written in this test's fresh data directory, so paths.env_file does not exist.
  ASSERT_TRUE(run_migrations(paths, 15433, "pw"));
  const common::Json dump = common::Json::parse(test::read_file(paths.laravel_root / "dump.json"));
  EXPECT_TRUE(dump["env"]["APP_ENV_FILE"].is_null());
  EXPECT_FALSE(fs::exists(paths.laravel_root / ".env"));
}

TEST_F(MigrationTest, LongFailureAnswersTheFirst400CharactersAndLogsTheWhole) {
  // 10,000 characters of 1 to 4 bytes each on standard output, more on standard error.
  use_artisan(R"(<?php
fwrite(STDOUT, str_repeat("a\u{e9}\u{20ac}\u{1f600}", 2500));
fwrite(STDERR, "  error: \u{fc}berlauf\n");
exit(3);
)");
  // The older content must not survive: the log is checked below to hold exactly this failure's
  // text.
  test::write_file(paths.logs_dir / "migrate-failure.log", "an older failure");
  auto migrated = run_migrations(paths, 15433, "pw");
  ASSERT_FALSE(migrated);

  // One unit is 4 characters in 10 bytes, so 2500 units are 10,000 characters and 25,000 bytes.
  std::string unit = "a\u00e9\u20ac\U0001F600";
  std::string output;
  for (int i = 0; i < 2500; ++i) output += unit;
  // Standard error's text starts with two spaces, yet three appear after the output: the answer is
  // the prefix, standard output, one space, then standard error.
  const std::string whole = "Database migration failed. " + output + "   error: \u00fcberlauf\n";
  // "Database migration failed. " is 27 characters; 373 more are 93 whole units and an "a".
  std::string first400 = "Database migration failed. ";
  for (int i = 0; i < 93; ++i) first400 += unit;
  first400 += "a";
  // The cut is counted in characters; counted in bytes, 373 would stop after 37 units and "aé".
  EXPECT_EQ(migrated.error(), first400);
  EXPECT_EQ(test::read_file(paths.logs_dir / "migrate-failure.log"), whole);
  EXPECT_EQ(test::file_mode(paths.logs_dir / "migrate-failure.log"), 0600u);
}

TEST_F(MigrationTest, InvalidUtf8IsReplacedAndShortOutputIsAnsweredUntrimmed) {
  use_artisan(R"(<?php
fwrite(STDOUT, "\xffok\xe2\x82x\xf0\x9f\x98");
exit(1);
)");
  auto migrated = run_migrations(paths, 15433, "pw");
  ASSERT_FALSE(migrated);
  // Each malformed sequence shows up as one U+FFFD; the trailing space is the separator before the
  // empty standard error.
  EXPECT_EQ(migrated.error(), "Database migration failed. \uFFFDok\uFFFDx\uFFFD ");
}

// This test runs the runtime's own application, whose migration reports a connection failure when
// it is given a port that find_free_port reports free.
TEST_F(MigrationTest, StandinApplicationFailsWithAMessageWhenNoDatabaseAnswers) {
  auto closed_port = supervisor::find_free_port(1, 0);
  ASSERT_TRUE(closed_port);
  auto migrated = run_migrations(paths, *closed_port, "pw");
  ASSERT_FALSE(migrated);
  // The two spaces come from the empty standard output between the prefix and the separator.
  EXPECT_EQ(migrated.error().rfind("Database migration failed.  Migration failed: SQLSTATE[08006]", 0), 0u)
      << migrated.error();
}

TEST_F(MigrationTest, FrankenphpThatCannotStart) {
  // The runtime's bin folder exists but this file does not, so spawning fails with ENOENT.
  paths.frankenphp_exe = runtime() / "bin" / "missing-frankenphp.exe";
  auto migrated = run_migrations(paths, 15433, "pw");
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error(), "migrate failed to start: No such file or directory (os error 2)");
}

TEST_F(MigrationTest, ConfigurationFailureIsAnsweredUnchangedAndNothingRuns) {
  use_artisan(kDumpingArtisan);
  // A bare file name has an empty parent path, so the configuration step fails before any process
  // starts; the missing dump.json shows that the artisan never ran.
  paths.frankenphp_exe = "frankenphp.exe";
  auto migrated = run_migrations(paths, 15433, "pw");
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error(), "FrankenPHP binary has no parent directory.");
  EXPECT_FALSE(fs::exists(paths.laravel_root / "dump.json"));
}

}  // namespace
}  // namespace tillhost::webtest
