// No child gets this process's standard input or output, whichever way it is started, and the two
// ways a process keeps its own: the shell's (both lead nowhere) and tillhost-invoke's (both kept
// for itself, descriptor 1 writing into the log).

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/standard_streams.h"
#include "support/child_role.h"
#include "support/redirected_descriptor.h"
#include "support/temp_dir.h"

namespace tillhost::platform {
namespace {

namespace fs = std::filesystem;

std::string pending_bytes(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string bytes;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
}

TEST(ChildStreams, NoChildReadsThisProcesssInputOrWritesItsOutput) {
  test::TempDir dir;
  // This process's input holds a call and stays open, as a script's pipe does; its output and
  // error stream are files of the test's.
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::write(input[1], "a call\n", 7), 7);

  // Four megabytes on standard output, then a read of standard input: on this process's pipe it
  // would take the call and then wait until the time-out ends it (exit 9).
  const std::string hostile = "head -c 4194304 /dev/zero; timeout 3 cat > \"$1\" || exit 9; echo finished-$2 >&2";
  auto hostile_child = [&](const std::string& name) {
    return Command("/bin/sh").args({"-c", hostile, "sh", (dir / ("read-" + name)).string(), name});
  };
  std::vector<std::pair<std::string, common::Result<ExitStatus>>> runs;
  {
    test::RedirectedDescriptor in(STDIN_FILENO, input[0]);
    test::RedirectedDescriptor out(STDOUT_FILENO, dir / "stdout");
    test::RedirectedDescriptor err(STDERR_FILENO, dir / "stderr");
    runs.emplace_back("status", hostile_child("status").status());
    auto spawned = hostile_child("spawn").spawn();
    runs.emplace_back("spawn", spawned ? spawned->wait() : common::Result<ExitStatus>(common::fail(spawned.error())));
    auto ending = hostile_child("ends-with-parent").end_with_parent().spawn();
    runs.emplace_back("ends-with-parent", ending ? ending->wait() : common::Result<ExitStatus>(common::fail(ending.error())));
    // Asked for, a child's output goes to the log, never to this process's output.
    runs.emplace_back("to-the-log", Command("/bin/sh")
                                        .args({"-c", "echo output-to-the-log; echo finished-to-the-log >&2"})
                                        .stdout_(Stdio::shell_stderr())
                                        .status());
  }
  for (auto& [name, status] : runs) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->success()) << status->text() << ": the child waited on this process's input";
    if (name != "to-the-log") {
      EXPECT_EQ(test::read_file(dir / ("read-" + name)), "") << "the child read this process's input";
    }
  }
  EXPECT_EQ(fs::file_size(dir / "stdout"), 0u) << "a child wrote into this process's output";
  const std::string log = test::read_file(dir / "stderr");
  for (const char* line : {"finished-status\n", "finished-spawn\n", "finished-ends-with-parent\n", "output-to-the-log\n",
                           "finished-to-the-log\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << "the error stream is this process's own: " << line;
  }
  EXPECT_EQ(pending_bytes(input[0]), "a call\n") << "the call is still there for this process to read";
  ::close(input[0]);
  ::close(input[1]);
}

TEST(ChildStreams, InputCannotBeTheLog) {
  auto refused = Command("/bin/true").stdin_(Stdio::shell_stderr()).status();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Invalid argument (os error 22)");
}

TEST(ChildStreams, ANullDeviceThatCannotBeOpenedFailsTheStartWithTheOsText) {
  // Every descriptor taken: the child's null input is the first thing that cannot be opened.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) >= 0;) taken.push_back(fd);
  auto started = Command("/bin/true").status();
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(started.has_value()) << "started without its null input";
  EXPECT_EQ(started.error(), "Too many open files (os error 24)");
  EXPECT_TRUE(Command("/bin/true").status()) << "starts again once descriptors are free";
}

// --- a process's own streams, in a process of their own ---------------------------------------

constexpr const char* kRole = "TILLHOST_TEST_STREAMS_ROLE";

// Runs this test again as a child with `call` on its input; answers what it left on its
// standard output and standard error.
common::Result<Output> run_role(const std::string& role, const std::string& call) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  auto child = Command(fs::read_symlink("/proc/self/exe"))
                   .arg(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name())
                   .env(kRole, role)
                   .stdin_(Stdio::piped())
                   .stdout_(Stdio::piped())
                   .stderr_(Stdio::piped())
                   .spawn();
  if (!child) return common::fail(child.error());
  (void)write_all(child->stdin_fd(), call);
  return child->wait_with_output();
}

std::string role() {
  const char* value = std::getenv(kRole);
  return value ? value : "";
}

TEST(OwnStreams, TakenStandardStreamsKeepTheAnswersApartFromEverythingElse) {
  if (role() == "take") {
    auto own = take_standard_streams();
    if (!own) {
      std::fprintf(stderr, "take failed: %s\n", own.error().c_str());
      std::_Exit(3);
    }
    std::printf("STRAY-PRINT\n");
    std::fflush(stdout);
    // A library's child with the descriptors it finds: no input to take, output into the log.
    if (std::system("cat; echo STRAY-CHILD") != 0) std::_Exit(4);
    std::string call;
    if (!read_to_end(own->input.get(), call)) std::_Exit(5);
    if (!write_all(own->output.get(), "ANSWER to " + call)) std::_Exit(6);
    std::_Exit(0);
  }
  auto run = run_role("take", "the call\n");
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success()) << run->status.text() << "\n" << run->stderr_text;
  EXPECT_NE(run->stdout_text.find("ANSWER to the call\n"), std::string::npos) << run->stdout_text;
  EXPECT_EQ(run->stdout_text.find("STRAY"), std::string::npos) << run->stdout_text;
  EXPECT_NE(run->stderr_text.find("STRAY-PRINT\n"), std::string::npos) << run->stderr_text;
  EXPECT_NE(run->stderr_text.find("STRAY-CHILD\n"), std::string::npos) << run->stderr_text;
}

TEST(OwnStreams, DetachedStandardStreamsLeadNowhere) {
  if (role() == "detach") {
    if (auto detached = detach_standard_streams(); !detached) {
      std::fprintf(stderr, "detach failed: %s\n", detached.error().c_str());
      std::_Exit(3);
    }
    std::printf("STRAY-PRINT\n");
    std::fflush(stdout);
    if (std::system("cat; echo STRAY-CHILD; echo LOG-LINE >&2") != 0) std::_Exit(4);
    std::_Exit(0);
  }
  auto run = run_role("detach", "the call\n");
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success()) << run->status.text() << "\n" << run->stderr_text;
  EXPECT_EQ(run->stdout_text.find("STRAY"), std::string::npos) << run->stdout_text;
  EXPECT_EQ(run->stdout_text.find("the call"), std::string::npos) << "a child read the input: " << run->stdout_text;
  EXPECT_NE(run->stderr_text.find("LOG-LINE\n"), std::string::npos) << "the error stream stays";
}

TEST(OwnStreams, ClosedStandardOutputIsRefusedWithTheOsText) {
  if (role() == "closed") {
    ::close(STDOUT_FILENO);
    auto own = take_standard_streams();
    std::fprintf(stderr, "%s\n", own ? "taken" : own.error().c_str());
    std::_Exit(own ? 1 : 0);
  }
  auto run = run_role("closed", "");
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success()) << run->stderr_text;
  EXPECT_NE(run->stderr_text.find("Bad file descriptor (os error 9)"), std::string::npos) << run->stderr_text;
}

}  // namespace
}  // namespace tillhost::platform
