// The pure parts of the cluster module: path forms, the tool command, bin listing names, the
// lock-file rules, the output text of a failed program, and the liveness test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "platform/liveness.h"
#include "platform/process.h"
#include "supervisor/postgres.h"
#include "support/pg_runtime.h"

namespace tillhost::supervisor {
namespace {

namespace fs = std::filesystem;

using ::tillhost::test::ScopedEnv;

TEST(SimplifyPgPath, DropsExtendedLengthPrefixesOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"(\\?\UNC\server\share\pg\data)", R"(\\server\share\pg\data)"},
      {R"(\\?\C:\Users\pos\data)", R"(C:\Users\pos\data)"},
      {R"(\\?\UNC\)", R"(\\)"},
      {R"(\\?\)", ""},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(\\?UNC\x)", R"(\\?UNC\x)"},
      {"/home/pos/.local/share/com.brennock.pos/postgres/data", "/home/pos/.local/share/com.brennock.pos/postgres/data"},
      {"relative/dir", "relative/dir"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(simplify_pg_path(c.in).string(), c.out) << c.in;
}

TEST(SimplifyPgPath, ReplacesInvalidBytesOnlyWhenItRewrites) {
  // A prefixed path is rebuilt from its text, so bytes that are not UTF-8 become U+FFFD there;
  // a path without a prefix comes back byte for byte.
  EXPECT_EQ(simplify_pg_path(std::string("\\\\?\\C:\\d\xff")).string(), "C:\\d\xEF\xBF\xBD");
  EXPECT_EQ(simplify_pg_path(std::string("/data/\xff")).string(), std::string("/data/\xff"));
}

TEST(InitdbPath, IsTheExeInTheBinFolder) {
  EXPECT_EQ(initdb_path("/opt/runtime/postgres/bin").string(), "/opt/runtime/postgres/bin/initdb.exe");
  EXPECT_EQ(initdb_path(R"(\\?\C:\rt\postgres\bin)").string(), R"(C:\rt\postgres\bin/initdb.exe)");
}

RuntimePaths paths_with_bin(const fs::path& bin) {
  RuntimePaths p;
  p.postgres_bin_dir = bin;
  return p;
}

TEST(PgToolCommand, ProgramWorkingFolderAndPath) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv root("SystemRoot", std::nullopt);
  ScopedEnv root_upper("SYSTEMROOT", std::nullopt);
  const auto command = pg_tool_command(paths_with_bin("/rt/postgres/bin"), "pg_ctl", true);
  EXPECT_EQ(command.program().string(), "/rt/postgres/bin/pg_ctl.exe");
  ASSERT_TRUE(command.working_dir().has_value());
  EXPECT_EQ(command.working_dir()->string(), "/rt/postgres/bin");
  EXPECT_TRUE(command.arguments().empty());
  EXPECT_TRUE(command.no_console_flag());
  const auto& env = command.env_changes();
  ASSERT_TRUE(env.contains("PATH"));
  EXPECT_EQ(env.at("PATH"), "/rt/postgres/bin:/usr/bin:/bin");
  EXPECT_FALSE(env.contains("COMSPEC"));
  EXPECT_FALSE(env.contains("SystemRoot"));

  EXPECT_FALSE(pg_tool_command(paths_with_bin("/rt/postgres/bin"), "postgres", false).no_console_flag());
}

TEST(PgToolCommand, PathEndsWithTheSeparatorWhenTheShellHasNone) {
  ScopedEnv path("PATH", std::nullopt);
  const auto command = pg_tool_command(paths_with_bin("/rt/bin"), "initdb", false);
  EXPECT_EQ(command.env_changes().at("PATH"), "/rt/bin:");
}

TEST(PgToolCommand, PrefixedBinFolderIsSimplifiedEverywhere) {
  ScopedEnv path("PATH", "/bin");
  const auto command = pg_tool_command(paths_with_bin(R"(\\?\C:\rt\bin)"), "postgres", false);
  EXPECT_EQ(command.program().string(), R"(C:\rt\bin/postgres.exe)");
  EXPECT_EQ(command.working_dir()->string(), R"(C:\rt\bin)");
  EXPECT_EQ(command.env_changes().at("PATH"), R"(C:\rt\bin:/bin)");
}

TEST(PgToolCommand, ComspecOnlyWhenTheSystemRootsCmdExists) {
  // The system root's cmd.exe is formed with backslashes; here that is one file name, which the
  // test can create inside its own folder.
  test::TempDir dir;
  const std::string with_cmd = (dir.path() / "win").string();
  const std::string without_cmd = (dir.path() / "other").string();
  const fs::path cmd = with_cmd + "\\System32\\cmd.exe";
  test::write_file(cmd, "");

  struct Case {
    std::optional<std::string> system_root;
    std::optional<std::string> system_root_upper;
    std::optional<std::string> comspec;
  };
  const Case cases[] = {
      {with_cmd, std::nullopt, cmd.string()},
      {std::nullopt, with_cmd, cmd.string()},
      {with_cmd, without_cmd, cmd.string()},   // SystemRoot wins
      {without_cmd, with_cmd, std::nullopt},   // found, but its cmd.exe does not exist
      {std::string("\xff"), with_cmd, cmd.string()},  // not Unicode counts as missing
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv a("SystemRoot", c.system_root);
    ScopedEnv b("SYSTEMROOT", c.system_root_upper);
    const auto command = pg_tool_command(paths_with_bin("/rt/bin"), "postgres", false);
    const auto& env = command.env_changes();
    if (c.comspec) {
      ASSERT_TRUE(env.contains("COMSPEC")) << c.system_root.value_or("-") << " / " << c.system_root_upper.value_or("-");
      EXPECT_EQ(env.at("COMSPEC"), *c.comspec);
    } else {
      EXPECT_FALSE(env.contains("COMSPEC")) << c.system_root.value_or("-");
    }
    EXPECT_FALSE(env.contains("SystemRoot"));
  }
}

TEST(BinEntryName, NameOfReadableEntriesNothingForFailures) {
  test::TempDir dir;
  test::write_file(dir.path() / "initdb.exe", "");
  test::write_file(dir.path() / std::string("odd\xfe.dll"), "");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    auto name = bin_entry_name(entry);
    ASSERT_TRUE(name.has_value());
    names.push_back(*name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"initdb.exe", "odd\xEF\xBF\xBD.dll"}));
  EXPECT_EQ(bin_entry_name(common::fail("Permission denied (os error 13)")), std::nullopt);
}

TEST(ParsePostmasterPid, LinesOneAndFour) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint16_t> port;
    bool single_user = false;
  };
  const Case cases[] = {
      // the server's own layout
      {"4242\n/var/lib/data\n1700000000\n15432\n\n127.0.0.1\n  5432001  98307\nready   \n", 4242, 15432},
      {"4242\r\n/d\r\n1\r\n15433\r\n", 4242, 15433},
      {"4242\n/d\n1\n15434", 4242, 15434},          // last line without a line feed
      {"  4242 \n/d\n1\n\t15435  \n", 4242, 15435},  // trimmed
      {"+4242\n/d\n1\n+15436\n", 4242, 15436},       // one plus sign allowed
      {"0004242\n/d\n1\n015437\n", 4242, 15437},     // leading zeros
      {"4294967295\n/d\n1\n65535\n", 4294967295u, 65535},
      {"4294967296\n/d\n1\n15432\n", std::nullopt, std::nullopt},  // beyond 32 bits
      {"4242\n/d\n1\n65536\n", std::nullopt, std::nullopt},        // beyond 16 bits
      {"4242\n/d\n1\n", std::nullopt, std::nullopt},               // three lines
      {"4242\n/d\n1\n\n", std::nullopt, std::nullopt},             // empty line 4
      {"4242\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"4242x\n/d\n1\n15432\n", std::nullopt, std::nullopt},
      // a backend in single-user mode negates its own id; its lock as PostgreSQL 15 writes it
      {"-4242\n/var/lib/data\n1797496338\n5432\n\n\n 10977341         4\n", 4242, 5432, true},
      {"  -4242 \r\n/d\r\n1\r\n15432\r\n", 4242, 15432, true},
      {"-0\n/d\n1\n15432\n", 0, 15432, true},
      {"-4294967295\n/d\n1\n15432\n", 4294967295u, 15432, true},
      {"-4294967296\n/d\n1\n15432\n", std::nullopt, std::nullopt},
      {"--4242\n/d\n1\n15432\n", std::nullopt, std::nullopt},
      {"-+4242\n/d\n1\n15432\n", std::nullopt, std::nullopt},
      {"+-4242\n/d\n1\n15432\n", std::nullopt, std::nullopt},
      {"- 4242\n/d\n1\n15432\n", std::nullopt, std::nullopt},
      {"-\n/d\n1\n15432\n", std::nullopt, std::nullopt},
      {"4242\n/d\n1\n-15432\n", std::nullopt, std::nullopt},  // only the id may be negated
      {"++4242\n/d\n1\n15432\n", std::nullopt, std::nullopt},
      {"+\n/d\n1\n15432\n", std::nullopt, std::nullopt},
      {"4242\n/d\n1\nport\n", std::nullopt, std::nullopt},
      {"42 42\n/d\n1\n15432\n", std::nullopt, std::nullopt},
      {"\xd9\xa4\n/d\n1\n15432\n", std::nullopt, std::nullopt},  // Arabic-Indic digit four
      {"4242\r\r\n/d\n1\n15432\n", 4242, 15432},  // a lone carriage return is white space, trimmed
  };
  for (const auto& c : cases) {
    auto parsed = parse_postmaster_pid(c.text);
    if (c.pid) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->pid, *c.pid) << c.text;
      EXPECT_EQ(parsed->port, *c.port) << c.text;
      EXPECT_EQ(parsed->single_user, c.single_user) << c.text;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    }
  }
}

// What a lock file cut short, or written by hand, still tells: each line on its own.
TEST(ParsePostmasterLines, EachLineWhereItReads) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> data_dir;
    std::optional<std::uint16_t> port;
    bool single_user = false;
  };
  const Case cases[] = {
      {"4242\n/var/lib/data\n1700000000\n15432\n\n127.0.0.1\n", 4242, "/var/lib/data", 15432},
      {"4242\r\n/d\r\n1\r\n15433\r\n", 4242, "/d", 15433},
      {"", std::nullopt, std::nullopt, std::nullopt},           // empty: a power cut before the first write
      {"\n", std::nullopt, std::nullopt, std::nullopt},         // one empty line
      {"4242", 4242, std::nullopt, std::nullopt},               // one line without its line feed
      {"4242\n", 4242, std::nullopt, std::nullopt},             // one line
      {"4242\n/d\n1\n", 4242, "/d", std::nullopt},              // three lines
      {"4242\n\n1\n15432\n", 4242, std::nullopt, 15432},        // an empty data-folder line names none
      {"42x\n/d\n1\n15432\n", std::nullopt, "/d", 15432},       // line 1 not a number
      {"4242\n/d\n1\nport\n", 4242, "/d", std::nullopt},        // line 4 not a number
      {"4294967296\n/d\n1\n15432\n", std::nullopt, "/d", 15432},  // beyond 32 bits
      {"4242\n/data folder \n1\n15432\n", 4242, "/data folder ", 15432},  // the folder as written
      {"4242\n/d\xff\n1\n15432\n", 4242, "/d\xff", 15432},    // a folder name that is not UTF-8
      {"\xff\xfe\x00", std::nullopt, std::nullopt, std::nullopt},
      {"-4242\n/d\n1\n5432\n\n\n 10977341         4\n", 4242, "/d", 5432, true},  // single-user mode
      {"-4242\n", 4242, std::nullopt, std::nullopt, true},
      {"-42x\n/d\n1\n5432\n", std::nullopt, "/d", 5432},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto lines = parse_postmaster_lines(c.text);
    EXPECT_EQ(lines.pid, c.pid);
    EXPECT_EQ(lines.data_dir, c.data_dir);
    EXPECT_EQ(lines.port, c.port);
    EXPECT_EQ(lines.single_user, c.single_user);
  }
}

TEST(ProgramOutputText, StandardErrorThenOutputThenLastChoice) {
  struct Case {
    std::string out;
    std::string err;
    std::string expected;
  };
  const Case cases[] = {
      {"out text\n", "  err text \n", "err text"},
      {"  out text\n", " \n\t", "out text"},
      {"", "", "(no initdb output)"},
      {" \n", "\u3000", "(no initdb output)"},  // ideographic space is white space too
      {"", "bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
      {"", "line one\nline two\n", "line one\nline two"},
      // each maximal invalid sequence is one replacement character
      {"", "a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},
      {"", "a\xED\xA0\x80" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"", "\xF0\x9F\x98\x80 \xC3\xA9", "\xF0\x9F\x98\x80 \xC3\xA9"},
      {"", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    platform::Output output;
    output.stdout_text = c.out;
    output.stderr_text = c.err;
    EXPECT_EQ(program_output_text(output, "(no initdb output)"), c.expected);
  }
}

TEST(PgHbaConf, ThreeLinesWithColumnsAt0_8_24_40_64) {
  ASSERT_EQ(kPgHbaConf.size(), 227u);
  std::vector<std::string> lines;
  std::string_view rest = kPgHbaConf;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    ASSERT_NE(end, std::string_view::npos);
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::vector<std::string>> words = {
      {"# TYPE", "DATABASE", "USER", "ADDRESS", "METHOD"},
      {"host", "all", "all", "127.0.0.1/32", "scram-sha-256"},
      {"host", "all", "all", "::1/128", "scram-sha-256"},
  };
  const std::size_t columns[] = {0, 8, 24, 40, 64};
  for (std::size_t l = 0; l < 3; ++l) {
    std::string expected;
    for (std::size_t w = 0; w < 5; ++w) {
      expected.resize(columns[w], ' ');
      expected += words[l][w];
    }
    EXPECT_EQ(lines[l], expected);
  }
}

TEST(ProcessIsLive, OwnLiveAndEndedProcesses) {
  EXPECT_TRUE(platform::process_is_live(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(platform::process_is_live(1));  // init: another user's process when not root
  auto child = platform::Command("sleep").arg("30").spawn();
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto pid = static_cast<std::uint32_t>(child->id());
  EXPECT_TRUE(platform::process_is_live(pid));
  (void)child->kill();
  (void)child->wait();
  EXPECT_FALSE(platform::process_is_live(pid));
}

TEST(ProcessIsLive, IdsThatNameNoSingleProcess) {
  EXPECT_FALSE(platform::process_is_live(0));           // would ask about our process group
  EXPECT_FALSE(platform::process_is_live(4294967295u));  // would be -1: every process
  EXPECT_FALSE(platform::process_is_live(2147483648u));
}

}  // namespace
}  // namespace tillhost::supervisor
