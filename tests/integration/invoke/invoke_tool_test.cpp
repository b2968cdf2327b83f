// tillhost-invoke: one answer line per call line, through the same call path as the window, and
// the end of its input when a signal asks it to end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "common/command_args.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "support/child_role.h"
#include "support/invoke_tool.h"
#include "support/temp_dir.h"

namespace tillhost::testing {
namespace {

constexpr const char* kIdle =
    R"({"ok":{"phase":"idle","detail":"","laravel_base_url":null,"postgres_port":null,"laravel_port":null,"local_runtime_healthy":false}})";

TEST(InvokeTool, AnswersEveryLineInOrder) {
  auto run = run_invoke({
      R"({"cmd":"get_runtime_status"})",
      "this is not json",
      R"([1,2])",
      R"({"cmd":"hardware_list_printers"})",
      R"({"cmd":"get_runtime_status","origin":"https://127.0.0.1:8080"})",
      R"({"cmd":"get_runtime_status","args":{"ignored":true},"origin":"http://localhost:18080"})",
      R"({"cmd":"store_central_url","args":{"url":null}})",
      R"({"cmd":"hardware_test_print","args":{"paperWidthMm":70000},"direct":true})",
      R"({"cmd":"no_such_command","direct":true})",
      // The link opener is the window's: the tool has no plug-ins, with the check or without.
      R"({"cmd":"plugin:opener|open_url","args":{"url":"https://example.com"}})",
      R"({"cmd":"plugin:opener|open_url","args":{"url":"https://example.com"},"direct":true})",
  });
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_EQ(run.lines.size(), 11u) << run.stderr_text;
  EXPECT_EQ(run.lines[0], kIdle);
  EXPECT_EQ(run.lines[1].rfind(R"({"err":"[json.exception.parse_error.101] parse error)", 0), 0u) << run.lines[1];
  EXPECT_EQ(run.lines[2].rfind(R"({"err":"a call is a JSON object)", 0), 0u) << run.lines[2];
  EXPECT_EQ(run.lines[3], R"({"err":"Command hardware_list_printers not allowed by ACL"})");
  EXPECT_EQ(run.lines[4], R"({"err":"Command get_runtime_status not allowed by ACL"})");
  EXPECT_EQ(run.lines[5], kIdle);
  EXPECT_EQ(run.lines[6],
            R"({"err":"invalid args `url` for command `store_central_url`: invalid type: null, expected a string"})");
  EXPECT_EQ(run.lines[7],
            R"({"err":"invalid args `paperWidthMm` for command `hardware_test_print`: invalid value: integer `70000`, expected u16"})");
  EXPECT_EQ(run.lines[8], R"({"err":"Command no_such_command not found"})");
  EXPECT_EQ(run.lines[9], R"({"err":"Command plugin:opener|open_url not found"})");
  EXPECT_EQ(run.lines[10], R"({"err":"Command plugin:opener|open_url not found"})");
}

TEST(InvokeTool, OriginsWithMoreThanSchemeHostAndPortAreRefused) {
  std::vector<std::string> lines;
  for (const char* origin : {"http://evil@127.0.0.1:8000", "http://evil.com\\\\@127.0.0.1", "tillhost://evil@localhost",
                             "http://localhost:18080/pos", "http://127.0.0.1:8000?x", "http://127.0.0.1:8000#x"}) {
    lines.push_back(std::string(R"({"cmd":"get_runtime_status","origin":")") + origin + R"("})");
  }
  auto run = run_invoke(lines);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_EQ(run.lines.size(), lines.size()) << run.stderr_text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(run.lines[i], R"({"err":"Command get_runtime_status not allowed by ACL"})") << lines[i];
  }
}

TEST(InvokeTool, AnOriginThatIsNoStringIsRefusedAndTheCallIsNotMade) {
  // Each would run as the default origin, which the permission list admits, were it taken for none.
  const std::vector<std::string> origins = {"null", "5", R"(["http://127.0.0.1:18080"])", R"({"origin":"tillhost://localhost"})"};
  std::vector<std::string> lines;
  for (const auto& origin : origins) lines.push_back(R"({"cmd":"get_runtime_status","origin":)" + origin + "}");
  lines.push_back(R"({"cmd":"get_runtime_status"})");
  auto run = run_invoke(lines);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_EQ(run.lines.size(), lines.size()) << run.stderr_text;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    EXPECT_EQ(run.lines[i], R"({"err":"\"origin\" is the calling page's origin as a string, for example \"http://127.0.0.1:18080\""})")
        << lines[i];
  }
  EXPECT_EQ(run.lines.back(), kIdle) << "the tool goes on after the refusals";
}

TEST(InvokeTool, DeeplyNestedArgumentsAreRefusedForEveryOriginAndTheToolGoesOn) {
  // About 100 KB of brackets inside the customer display's projection.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  const std::string call = R"({"cmd":"hardware_update_customer_display","args":{"projection":{"screen":)" + deep + "}}";
  const std::string at_limit = std::string(126, '[') + std::string(126, ']');
  auto run = run_invoke({
      call + "}",
      call + R"(,"origin":"https://evil.example"})",
      call + R"(,"origin":"http://127.0.0.1:18080"})",
      R"({"cmd":"hardware_update_customer_display","args":{"projection":{"screen":)" + at_limit + "}}}",
      R"({"cmd":"get_runtime_status"})",
  });
  ASSERT_EQ(run.exit_code, 0) << "the tool must answer, not crash: " << run.stderr_text.substr(0, 2000);
  ASSERT_EQ(run.lines.size(), 5u) << run.stderr_text.substr(0, 2000);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run.lines[i], R"({"err":"the call's arguments are nested deeper than 128 levels of arrays and objects"})");
  }
  EXPECT_EQ(run.lines[3], R"({"ok":{"ok":true,"mode":"native"}})");
  EXPECT_EQ(run.lines[4], kIdle);
}

// A display call whose arguments hold `values` values (the arguments object and the projection
// array included): the projection is `item` repeated, and the line is padded with blanks to
// `bytes` when that is larger; `members` go into the line's object after the arguments.
std::string display_line(const std::string& item, std::size_t values, std::size_t bytes = 0,
                         const std::string& members = "") {
  std::string line = R"({"cmd":"hardware_update_customer_display","args":{"projection":[)";
  for (std::size_t i = 2; i < values; ++i) {
    if (i != 2) line += ',';
    line += item;
  }
  line += "]}" + members + "}";
  if (line.size() < bytes) line += std::string(bytes - line.size(), ' ');
  return line;
}

TEST(InvokeTool, CallsOfMoreValuesThanTheLimitGetOneRefusalEachAndTheToolGoesOn) {
  constexpr const char* kTooLarge = R"({"err":"ipc: the call's body is larger than 16 MiB"})";
  constexpr const char* kShown = R"({"ok":{"ok":true,"mode":"native"}})";
  const std::size_t bytes = common::kMaxCallBytes;
  // A till's display: thousands of lines, each a small object.
  std::string cart = R"({"cmd":"hardware_update_customer_display","args":{"projection":{"screen":"cart","lines":[)";
  for (int i = 0; i < 5000; ++i) {
    cart += (i ? "," : "") + std::string(R"({"name":"Article )") + std::to_string(i) +
            R"(","qty":1,"unit_price":2.5,"total":2.5,"cost":1.1})";
  }
  cart += R"(],"cost":"private"}}})";
  auto run = run_invoke({
      display_line("{}", (bytes - 70) / 3, bytes),  // the byte limit's size of the smallest values
      display_line("0", (bytes - 70) / 2, bytes),
      display_line("0", common::kMaxValues + 1),
      display_line("0", common::kMaxValues + 1, 0, R"(,"origin":"https://evil.example","direct":true)"),
      display_line("0", common::kMaxValues),
      display_line("{}", common::kMaxValues),
      cart,
      R"({"cmd":"get_runtime_status"})",
  });
  ASSERT_EQ(run.exit_code, 0) << "the tool must answer, not crash: " << run.stderr_text.substr(0, 2000);
  ASSERT_EQ(run.lines.size(), 8u) << "one answer per line: " << run.stderr_text.substr(0, 2000);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(run.lines[i], kTooLarge) << i;
  EXPECT_EQ(run.lines[4], kShown);
  EXPECT_EQ(run.lines[5], kShown);
  EXPECT_EQ(run.lines[6], kShown);
  EXPECT_EQ(run.lines[7], kIdle);
  EXPECT_NE(run.stderr_text.find("hardware.customer_display_update screen=Some(String(\"cart\")) lines=5000"),
            std::string::npos)
      << run.stderr_text.substr(0, 2000);
}

TEST(InvokeTool, DefaultOriginAndWindowFlags) {
  auto remote = run_invoke({R"({"cmd":"get_runtime_status"})"}, {"--origin", "http://evil.example"});
  ASSERT_EQ(remote.lines.size(), 1u) << remote.stderr_text;
  EXPECT_EQ(remote.lines[0], R"({"err":"Command get_runtime_status not allowed by ACL"})");
  auto window = run_invoke({R"({"cmd":"get_runtime_status"})"}, {"--window", "other"});
  ASSERT_EQ(window.lines.size(), 1u) << window.stderr_text;
  EXPECT_EQ(window.lines[0], R"({"err":"Command get_runtime_status not allowed by ACL"})");
  auto bad_flag = run_invoke({}, {"--bogus"});
  EXPECT_EQ(bad_flag.exit_code, 2);
}

TEST(InvokeTool, AReaderThatGoesAwayEndsTheSessionInsteadOfKillingTheTool) {
  // The answers' reader ends at once; the second answer, a second later, finds nobody to read it.
  auto run = platform::Command("/bin/bash")
                 .args({"-c",
                        R"((echo '{"cmd":"get_runtime_status"}'; sleep 1; echo '{"cmd":"get_runtime_status"}') |)"
                        R"( "$0" | true; echo "tool=${PIPESTATUS[1]}")",
                        TILLHOST_INVOKE_EXE})
                 .output();
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_text, "tool=1\n") << "141 is a tool killed by SIGPIPE\n" << run->stderr_text;
  EXPECT_NE(run->stderr_text.find("tillhost-invoke: the answers cannot be written, ending: Broken pipe (os error 32)"),
            std::string::npos)
      << run->stderr_text;
}

// Lines of white space alone are no calls and get no answer, whichever white space they hold;
// every other line gets exactly one, so a script can pair the answers with its calls.
TEST(InvokeTool, LinesOfWhiteSpaceAloneGetNoAnswerAndEveryOtherLineGetsOne) {
  struct Line {
    const char* name;
    std::string text;
    bool answered;
  };
  const Line table[] = {
      {"empty", "", false},
      {"blanks", "   ", false},
      {"a tab", "\t", false},
      {"a carriage return (a CR LF line end)", "\r", false},
      {"a form feed", "\f", false},
      {"a line tabulation", "\v", false},
      {"every kind together", " \t\r\f\v \v\f", false},
      {"a no-break space", "\xc2\xa0", true},
      {"an information separator", "\x1c", true},
      {"a NUL", std::string(1, '\0'), true},
      {"form feeds around a call", "\f{\"cmd\":\"get_runtime_status\"}\f", true},
      {"blanks around a call", " \t{\"cmd\":\"get_runtime_status\"}\r", true},
  };
  std::vector<std::string> input;
  for (std::size_t i = 0; i < std::size(table); ++i) {
    input.push_back(table[i].text);
    input.push_back(R"({"cmd":"marker_)" + std::to_string(i) + R"(","direct":true})");
  }
  auto run = run_invoke(input);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  std::size_t at = 0;
  for (std::size_t i = 0; i < std::size(table); ++i) {
    SCOPED_TRACE(table[i].name);
    const std::string marker = R"({"err":"Command marker_)" + std::to_string(i) + R"( not found"})";
    if (table[i].answered) {
      ASSERT_LT(at, run.lines.size());
      EXPECT_NE(run.lines[at], marker) << "the line got no answer";
      ++at;
    }
    ASSERT_LT(at, run.lines.size());
    EXPECT_EQ(run.lines[at], marker) << (table[i].answered ? "" : "the line got an answer");
    if (run.lines[at] != marker) return;  // out of step; the rest says nothing more
    ++at;
  }
  EXPECT_EQ(at, run.lines.size());
  // A blank last line without a line end is no call either.
  auto last = platform::Command("/bin/sh")
                  .args({"-c", R"(printf '{"cmd":"get_runtime_status"}\n \f\v' | "$0")", TILLHOST_INVOKE_EXE})
                  .output();
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->stdout_text, std::string(kIdle) + "\n") << last->stderr_text;
}

// The tool with its input and output piped, its standard error kept in a file; `wrapper` is a
// command line that ends by running the tool, which is appended to it.
class PipedTool {
 public:
  explicit PipedTool(const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(TILLHOST_INVOKE_EXE);
    platform::Command command(argv.front());
    command.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
    auto spawned = command.stdin_(platform::Stdio::piped())
                       .stdout_(platform::Stdio::piped())
                       .stderr_(platform::Stdio::append_to(dir_ / "stderr"))
                       .spawn();
    if (spawned) {
      child.emplace(std::move(*spawned));
    } else {
      ADD_FAILURE() << spawned.error();
    }
  }
  ~PipedTool() {
    if (child) {
      (void)child->kill();
      (void)child->wait();
    }
  }
  PipedTool(const PipedTool&) = delete;
  PipedTool& operator=(const PipedTool&) = delete;

  std::string stderr_text() const { return test::read_file(dir_ / "stderr"); }
  // At least `bytes` more bytes of the output, or all of it up to its end when `bytes` is 0.
  std::string read(std::size_t bytes = 0) {
    std::string out;
    char chunk[65536];
    while (bytes == 0 || out.size() < bytes) {
      const ssize_t n = ::read(child->stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::optional<platform::Child> child;

 private:
  test::TempDir dir_;
};

struct EndSignal {
  int number;
  const char* name;
};
constexpr EndSignal kEndSignals[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}};

TEST(InvokeTool, ASignalThatAsksTheToolToEndIsTheEndOfItsInputAndItsStatusSaysWhich) {
  for (const EndSignal& signal : kEndSignals) {
    SCOPED_TRACE(signal.name);
    auto tool = std::make_unique<PipedTool>();
    ASSERT_TRUE(tool->child);
    // Answered, so the tool is surely reading when the signal comes.
    ASSERT_EQ(call_running_tool(*tool->child, R"({"cmd":"get_runtime_status"})"), common::Json::parse(kIdle));
    ASSERT_EQ(::kill(tool->child->id(), signal.number), 0);
    EXPECT_EQ(tool->read(), "") << "nothing after the last answer";
    auto status = tool->child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->code, 128 + signal.number) << status->text() << "\n" << tool->stderr_text();
    EXPECT_NE(tool->stderr_text().find(std::string(signal.name) + ": no further call is read"), std::string::npos)
        << tool->stderr_text();
  }
}

TEST(InvokeTool, ASignalThatTheCallerLeftBlockedStillEndsTheTool) {
  // Started as a program that takes its signals with sigwait or a signalfd starts its children
  // when it forgets to unblock them: the block survives exec.
  const std::vector<std::string> blocking = {
      "/usr/bin/perl", "-MPOSIX", "-e",
      "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM, SIGINT, SIGHUP)) or die $!; exec { $ARGV[0] } @ARGV or die $!"};
  for (const EndSignal& signal : kEndSignals) {
    SCOPED_TRACE(signal.name);
    auto tool = std::make_unique<PipedTool>(blocking);
    ASSERT_TRUE(tool->child);
    ASSERT_EQ(call_running_tool(*tool->child, R"({"cmd":"get_runtime_status"})"), common::Json::parse(kIdle));
    ASSERT_EQ(::kill(tool->child->id(), signal.number), 0);
    // Its input stays open: only the signal can end it.
    std::optional<platform::ExitStatus> status;
    test::eventually(
        [&] {
          auto ended = tool->child->try_wait();
          if (ended && *ended) status = **ended;
          return status.has_value();
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(status) << "the signal never reached the tool\n" << tool->stderr_text();
    EXPECT_EQ(status->code, 128 + signal.number) << status->text() << "\n" << tool->stderr_text();
    EXPECT_EQ(tool->read(), "") << "nothing after the last answer";
  }
}

TEST(InvokeTool, AHangUpThatTheCallerIgnoresStaysIgnored) {
  // As nohup(1) starts a program: the tool goes on reading after the terminal has gone.
  auto tool = std::make_unique<PipedTool>(std::vector<std::string>{"/bin/sh", "-c", R"(trap '' HUP; exec "$0")"});
  ASSERT_TRUE(tool->child);
  ASSERT_TRUE(call_running_tool(*tool->child, R"({"cmd":"get_runtime_status"})").is_object());
  ASSERT_EQ(::kill(tool->child->id(), SIGHUP), 0);
  EXPECT_EQ(call_running_tool(*tool->child, R"({"cmd":"get_runtime_status"})"), common::Json::parse(kIdle));
  tool->child->close_stdin();
  EXPECT_EQ(tool->read(), "");
  auto status = tool->child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 0) << status->text() << "\n" << tool->stderr_text();
}

TEST(InvokeTool, SignalsWhileAnAnswerIsWrittenLeaveItWholeAndNoFurtherCallIsAnswered) {
  // An answer of a mebibyte fills the pipe many times over; the reader takes a first part of it,
  // the signals come while the tool is still writing the rest, and the call behind it, sent
  // along, is one the tool must no longer answer.
  const std::string name(std::size_t{1} << 20, 'x');
  const std::string answer = R"({"err":"Command )" + name + R"( not found"})" "\n";
  auto tool = std::make_unique<PipedTool>();
  ASSERT_TRUE(tool->child);
  const std::string input = R"({"cmd":")" + name + R"(","direct":true})" "\n" R"({"cmd":"get_runtime_status"})" "\n";
  ASSERT_TRUE(platform::write_all(tool->child->stdin_fd(), input));
  std::string output = tool->read(65536);
  ASSERT_LT(output.size(), answer.size()) << "the answer was written before any signal came";
  for (int signal_number : {SIGTERM, SIGTERM, SIGINT}) ASSERT_EQ(::kill(tool->child->id(), signal_number), 0);
  output += tool->read();
  EXPECT_EQ(output.size(), answer.size());
  EXPECT_TRUE(output == answer) << "the answer was cut short or another followed it: " << output.size() << " bytes, ending "
                                << output.substr(output.size() > 100 ? output.size() - 100 : 0);
  auto status = tool->child->wait();
  ASSERT_TRUE(status) << status.error();
  // Signals that are pending together are taken lowest number first, whatever order they were
  // sent in: the status names one of them, the one the tool says it took.
  ASSERT_TRUE(status->code) << status->text();
  const int taken = *status->code - 128;
  EXPECT_TRUE(taken == SIGTERM || taken == SIGINT) << status->text();
  const std::string taken_name = taken == SIGTERM ? "SIGTERM" : "SIGINT";
  EXPECT_NE(tool->stderr_text().find(taken_name + ": no further call is read"), std::string::npos)
      << tool->stderr_text().substr(0, 2000);
}

}  // namespace
}  // namespace tillhost::testing
