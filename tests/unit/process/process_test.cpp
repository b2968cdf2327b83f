// Child processes: arguments, environment, working folder, streams, exit, kill and wait.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace tillhost::platform {
namespace {

namespace fs = std::filesystem;

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tillhost-process-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return made;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Process, OutputCapturesBothStreamsWithoutDeadlock) {
  // 4 MiB on each stream: far beyond a pipe's buffer, so reading one after the other would hang.
  auto out = Command("/bin/sh")
                 .args({"-c", "head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2; exit 3"})
                 .output();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text.size(), 4194304u);
  EXPECT_EQ(out->stderr_text.size(), 4194304u);
  EXPECT_EQ(out->status.code, 3);
  EXPECT_FALSE(out->status.success());
  EXPECT_EQ(out->status.text(), "exit status: 3");
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  auto out = Command("printf").args({"%s|", "a b", "$(id)", "'\"", ""}).output();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "a b|$(id)|'\"||");
}

TEST(Process, EnvironmentChangesAndWorkingFolder) {
  ::setenv("TILLHOST_TEST_INHERITED", "from-parent", 1);
  ::setenv("TILLHOST_TEST_REMOVED", "should-vanish", 1);
  auto dir = make_temp_dir();
  auto out = Command("/bin/sh")
                 .args({"-c", "pwd; echo \"$TILLHOST_TEST_INHERITED|${TILLHOST_TEST_REMOVED-unset}|$TILLHOST_TEST_SET\""})
                 .current_dir(dir)
                 .env("TILLHOST_TEST_SET", "value with = sign")
                 .env_remove("TILLHOST_TEST_REMOVED")
                 .output();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, fs::canonical(dir).string() + "\nfrom-parent|unset|value with = sign\n");
  fs::remove_all(dir);
}

TEST(Process, ProgramLookupUsesTheChildsPath) {
  auto dir = make_temp_dir();
  const auto tool = dir / "tillhost-fake-tool";
  std::ofstream(tool) << "#!/bin/sh\necho found-me\n";
  fs::permissions(tool, fs::perms::owner_all);
  auto out = Command("tillhost-fake-tool").env("PATH", dir.string() + ":/usr/bin:/bin").output();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "found-me\n");
  fs::remove_all(dir);
}

TEST(Process, StartFailuresAnswerTheOsText) {
  auto missing = Command("/nonexistent/program.exe").output();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto not_on_path = Command("tillhost-no-such-program").env("PATH", "/nonexistent").spawn();
  ASSERT_FALSE(not_on_path.has_value());
  EXPECT_EQ(not_on_path.error(), "No such file or directory (os error 2)");
  auto bad_dir = Command("/bin/true").current_dir("/nonexistent/dir").status();
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error(), "No such file or directory (os error 2)");
}

TEST(Process, StreamsAppendedToOneFileTwice) {
  auto dir = make_temp_dir();
  const auto log = dir / "server.log";
  std::ofstream(log) << "earlier\n";
  auto status = Command("/bin/sh")
                    .args({"-c", "echo out; echo err >&2"})
                    .stdout_(Stdio::append_to(log))
                    .stderr_(Stdio::append_to(log))
                    .status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
  EXPECT_EQ(read_file(log), "earlier\nout\nerr\n");
  fs::remove_all(dir);
}

TEST(Process, NullStdinReadsEndOfFile) {
  auto out = Command("/bin/cat").output();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_TRUE(out->status.success());
}

TEST(Child, KillWaitAndTryWait) {
  auto child = Command("/bin/sleep").arg("30").stdout_(Stdio::null()).spawn();
  ASSERT_TRUE(child) << child.error();
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
  // Once reaped, the id may belong to someone else: nothing is signalled again.
  EXPECT_TRUE(child->kill());
  EXPECT_EQ(child->wait()->signal, SIGKILL);
  EXPECT_TRUE(child->try_wait()->has_value());
}

TEST(Child, DroppingAChildDoesNotSignalIt) {
  auto dir = make_temp_dir();
  const auto marker = dir / "survived";
  pid_t pid = -1;
  {
    auto child = Command("/bin/sh").args({"-c", "sleep 0.3; touch '" + marker.string() + "'"}).spawn();
    ASSERT_TRUE(child) << child.error();
    pid = child->id();
  }
  // Reap it here, as nobody owns it any more.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(fs::exists(marker));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tillhost::platform
