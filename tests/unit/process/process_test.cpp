// Child processes: arguments, environment, working folder, streams, exit, kill and wait, and
// children that end with this process.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/child_role.h"

namespace tillhost::platform {
namespace {

namespace fs = std::filesystem;

// Makes a fresh folder under the system temp folder; mkdtemp replaces the six X's of the pattern
// in place, so it gets the string's writable buffer, and the returned pointer is that same buffer.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tillhost-process-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return made;
}

// Reads the whole file in binary mode, with no newline translation, so tests compare the exact
// bytes.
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
  // The streamed error text is evaluated only when the assertion fails, that is, only when out
  // holds an error.
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text.size(), 4194304u);
  EXPECT_EQ(out->stderr_text.size(), 4194304u);
  EXPECT_EQ(out->status.code, 3);
  EXPECT_FALSE(out->status.success());
  // A normal exit is rendered as "exit status: N"; compare the "signal: 9 (SIGKILL)" form for a
  // child ended by a signal.
  EXPECT_EQ(out->status.text(), "exit status: 3");
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  // printf reuses its "%s|" format for each of the four values, so each comes out followed by a
  // bar: "a b|", "$(id)|", "'\"|", and "|" for the empty one, giving the trailing "||".
  auto out = Command("printf").args({"%s|", "a b", "$(id)", "'\"", ""}).output();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "a b|$(id)|'\"||");
}

// These setenv calls change this test process's own environment, which the child inherits unless
// the command removes a name; they are not undone afterwards.
TEST(Process, EnvironmentChangesAndWorkingFolder) {
  ::setenv("TILLHOST_TEST_INHERITED", "from-parent", 1);
  ::setenv("TILLHOST_TEST_REMOVED", "should-vanish", 1);
  auto dir = make_temp_dir();
  // ${NAME-unset} expands to "unset" only when the variable is absent altogether, so it tells a
  // removed variable from an empty one.
  auto out = Command("/bin/sh")
                 .args({"-c", "pwd; echo \"$TILLHOST_TEST_INHERITED|${TILLHOST_TEST_REMOVED-unset}|$TILLHOST_TEST_SET\""})
                 .current_dir(dir)
                 .env("TILLHOST_TEST_SET", "value with = sign")
                 .env_remove("TILLHOST_TEST_REMOVED")
                 .output();
  ASSERT_TRUE(out) << out.error();
  // The expected folder goes through canonical because the child's pwd prints a resolved path, and
  // the temp folder may lie behind a symbolic link.
  EXPECT_EQ(out->stdout_text, fs::canonical(dir).string() + "\nfrom-parent|unset|value with = sign\n");
  fs::remove_all(dir);
}

TEST(Process, ProgramLookupUsesTheChildsPath) {
  auto dir = make_temp_dir();
  const auto tool = dir / "tillhost-fake-tool";
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before it is made executable.
  std::ofstream(tool) << "#!/bin/sh\necho found-me\n";
  fs::permissions(tool, fs::perms::owner_all);
  // The tool's folder is only on the PATH given to the child, so finding the tool proves the
  // lookup used the child's PATH rather than this process's.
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
  // The program exists here; the "No such file" text comes from the missing working folder.
  auto bad_dir = Command("/bin/true").current_dir("/nonexistent/dir").status();
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error(), "No such file or directory (os error 2)");
  // Started by the process-wide starter rather than on this thread: the same texts.
  auto dir = make_temp_dir();
  // A file written by ofstream has no execute bit, so exec refuses it with EACCES (13).
  std::ofstream(dir / "not-a-program") << "plain text\n";
  auto not_a_program = Command(dir / "not-a-program").end_with_parent().spawn();
  ASSERT_FALSE(not_a_program.has_value());
  EXPECT_EQ(not_a_program.error(), "Permission denied (os error 13)");
  fs::remove_all(dir);
  auto bad_dir_too = Command("/bin/true").current_dir("/nonexistent/dir").end_with_parent().output();
  ASSERT_FALSE(bad_dir_too.has_value());
  EXPECT_EQ(bad_dir_too.error(), "No such file or directory (os error 2)");
}

// A NUL would end the C string that exec takes: the child would run with the value cut short
// ("dev" for "dev\0ice"). Such a command is refused by name, and nothing runs.
TEST(Process, AValueWithANulIsRefusedByNameAndNothingRuns) {
  const auto dir = make_temp_dir();
  const fs::path ran = dir / "ran";
  const std::string script = "touch '" + ran.string() + "'";
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would
  // stop at "dev".
  const std::string with_nul("dev\0ice", 7);
  // The table holds each command before it is started, and each command is copied before use, so
  // every case can run through all three entry points with both settings.
  const struct {
    const char* name;
    Command command;
    std::string expected;
  } cases[] = {
      {"argument", Command("/bin/sh").args({"-c", script, with_nul}),
       "Argument 3 of /bin/sh contains a NUL character; it was not started."},
      {"variable_value", Command("/bin/sh").args({"-c", script}).env("POS_DEVICE_ID", with_nul),
       "The environment variable POS_DEVICE_ID of /bin/sh contains a NUL character; it was not started."},
      {"variable_name", Command("/bin/sh").args({"-c", script}).env(std::string("POS\0X", 5), "value"),
       "The environment variable POS\\0X of /bin/sh contains a NUL character; it was not started."},
      {"working_folder", Command("/bin/sh").args({"-c", script}).current_dir(dir.string() + with_nul),
       "The working folder of /bin/sh contains a NUL character; it was not started."},
      {"program", Command(fs::path(std::string("/bin/sh\0x", 9))).args({"-c", script}),
       "The program path contains a NUL character; it was not started."},
  };
  // An ASSERT here returns from the whole test, so the first failing case hides the later ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are tried because a child that ends with its parent is started by another
    // route, and both routes must refuse the NUL.
    for (bool with_parent : {false, true}) {
      // Working on a copy keeps one iteration's end_with_parent setting out of the next.
      Command command = c.command;
      command.end_with_parent(with_parent);
      auto spawned = command.spawn();
      ASSERT_FALSE(spawned.has_value());
      EXPECT_EQ(spawned.error(), c.expected);
      auto output = command.output();
      ASSERT_FALSE(output.has_value());
      EXPECT_EQ(output.error(), c.expected);
      auto status = command.status();
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error(), c.expected);
    }
  }
  // The same command without the NUL runs: the refusal above is the NUL's alone.
  ASSERT_TRUE(Command("/bin/sh").args({"-c", script, "device"}).env("POS_DEVICE_ID", "device").status());
  EXPECT_TRUE(fs::exists(ran));
  fs::remove(ran);
  EXPECT_FALSE(fs::exists(ran));
  fs::remove_all(dir);
}

// Both streams are appended to one file: each write lands at the file's current end, so the
// earlier line survives and "out" and "err" follow it in the order they were written.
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
  // The child is given a null input, so cat reads end of file at once and exits 0 instead of
  // waiting on this process's input.
  auto out = Command("/bin/cat").output();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_TRUE(out->status.success());
}

TEST(Child, KillWaitAndTryWait) {
  auto child = Command("/bin/sleep").arg("30").stdout_(Stdio::null()).spawn();
  ASSERT_TRUE(child) << child.error();
  // The outer result says whether the check itself worked; an empty inner optional means the child
  // is still running.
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
  // After wait, try_wait answers the status kept from the reaping instead of an empty optional.
  EXPECT_TRUE(child->try_wait()->has_value());
}

TEST(Child, DroppingAChildDoesNotSignalIt) {
  auto dir = make_temp_dir();
  const auto marker = dir / "survived";
  pid_t pid = -1;
  {
    auto child = Command("/bin/sh").args({"-c", "sleep 0.3; touch '" + marker.string() + "'"}).spawn();
    ASSERT_TRUE(child) << child.error();
    // The id is kept before the Child goes out of scope, since it is needed to reap the process
    // afterwards.
    pid = child->id();
  }
  // Reap it here, as nobody owns it any more.
  int status = 0;
  // waitpid can reap the child only if the dropped Child left it unreaped; WIFEXITED shows it
  // ended normally rather than by a signal, and the marker shows it finished its sleep.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(fs::exists(marker));
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- children that end with the shell

TEST(EndWithParent, AChildStartedFromAShortLivedThreadLivesAsLongAsTheProcess) {
  // A start-up sequence runs on a thread of its own that ends long before the web server does.
  std::optional<common::Result<Child>> started;
  // join completes before started is read, so the value written on the short-lived thread is
  // visible here.
  std::thread([&] { started = Command("/bin/sleep").arg("30").end_with_parent().spawn(); }).join();
  ASSERT_TRUE(*started) << started->error();
  Child& child = **started;
  // Ten polls, 50 ms apart, check for about half a second that the child is still running after
  // the thread that started it has ended.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto ended = child.try_wait();
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_FALSE(ended->has_value()) << "ended with the thread that asked for it: " << (*ended)->text();
  }
  ASSERT_TRUE(child.kill());
  EXPECT_EQ(child.wait()->signal, SIGKILL);
}

TEST(EndWithParent, AKilledProcessTakesItsChildrenThatEndWithItAndNoOther) {
  constexpr const char* kRole = "TILLHOST_TEST_DYING_PARENT";
  // The same test body runs in two processes: in the role process it is the dying parent, and in
  // the runner it starts that process and watches the two children.
  if (test::in_child_role(kRole)) {
    // The dying parent: both children started from a thread that is gone before the kill.
    pid_t ends = -1, stays = -1;
    std::thread([&] {
      // No stream of this test's: a child left over must not keep the test runner waiting.
      auto quiet = [](Command c) { return c.stdin_(Stdio::null()).stdout_(Stdio::null()).stderr_(Stdio::null()); };
      auto a = quiet(Command("/bin/sleep").arg("1001")).end_with_parent().spawn();
      auto b = quiet(Command("/bin/sleep").arg("1002")).spawn();
      if (a) ends = a->id();
      if (b) stays = b->id();
      if (!a) std::fprintf(stderr, "the child that ends with its parent did not start: %s\n", a.error().c_str());
      if (!b) std::fprintf(stderr, "the child that stays did not start: %s\n", b.error().c_str());
    }).join();
    std::printf("children %d %d\n", static_cast<int>(ends), static_cast<int>(stays));
    // stdout is a pipe here and the process never exits normally, so anything still buffered would
    // be lost at the SIGKILL.
    std::fflush(stdout);
    for (;;) ::pause();
  }

  auto parent = test::start_child_role(kRole);
  ASSERT_TRUE(parent) << parent.error();
  test::KillOnExit end_parent(*parent);
  auto line = test::read_line_starting(*parent, "children ");
  ASSERT_TRUE(line) << "the dying parent printed nothing";
  int ends = -1, stays = -1;
  // Both ids must parse; a child that failed to start leaves -1, which the next two assertions
  // reject.
  ASSERT_EQ(std::sscanf(line->c_str(), "%d %d", &ends, &stays), 2) << *line;
  ASSERT_GT(ends, 0);
  ASSERT_GT(stays, 0);
  struct KillBoth {
    pid_t a, b;
    // Runs at the end of the test whatever the outcome, so neither sleep is left running after a
    // failed expectation.
    ~KillBoth() {
      ::kill(a, SIGKILL);
      ::kill(b, SIGKILL);
    }
  } cleanup{ends, stays};
  // Both children are alive before the kill, so any later difference between them comes from the
  // parent's death.
  EXPECT_TRUE(test::process_alive(ends));
  EXPECT_TRUE(test::process_alive(stays));

  ASSERT_TRUE(parent->kill());
  EXPECT_EQ(parent->wait()->signal, SIGKILL);
  // The child's end follows the parent's death asynchronously, so this polls for up to 5 seconds
  // instead of checking once.
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(ends); }, std::chrono::seconds(5)))
      << "a child that ends with its parent outlived it";
  EXPECT_TRUE(test::process_alive(stays)) << "a child without the option ended with its parent";
}

// ---------------------------------------------------------------- children apart from the job

TEST(JobSignals, WhatATerminalSendsToTheParentsGroupReachesNoChild) {
  // Ctrl-C and a hang-up go to the terminal's job, timeout(1)'s SIGTERM to its command's group:
  // the parent alone is to decide how its children end.
  constexpr const char* kRole = "TILLHOST_TEST_JOB_PARENT";
  if (test::in_child_role(kRole)) {
    auto child = Command("/bin/sleep").arg("1003").stdin_(Stdio::null()).stdout_(Stdio::null()).stderr_(Stdio::null()).spawn();
    if (!child) std::fprintf(stderr, "the child did not start: %s\n", child.error().c_str());
    std::printf("child %d\n", child ? static_cast<int>(child->id()) : -1);
    std::fflush(stdout);
    for (;;) ::pause();
  }

  // Each signal ends its parent, so every round starts a new parent and child.
  for (int signal_number : {SIGINT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    auto parent = test::start_child_role(kRole);
    ASSERT_TRUE(parent) << parent.error();
    test::KillOnExit end_parent(*parent);
    auto line = test::read_line_starting(*parent, "child ");
    ASSERT_TRUE(line) << "the parent printed nothing";
    const pid_t child = static_cast<pid_t>(std::atoi(line->c_str()));
    ASSERT_GT(child, 0);
    struct KillChild {
      pid_t pid;
      ~KillChild() { ::kill(pid, SIGKILL); }
    } cleanup{child};
    EXPECT_NE(::getpgid(child), ::getpgid(parent->id())) << "the child is in its parent's job";
    // A process whose group id equals its own id leads its group; the child is outside the
    // parent's job and in none inherited from it.
    EXPECT_EQ(::getpgid(child), child) << "the child leads no group of its own";

    // A negative id sends the signal to every member of that process group; the parent leads its
    // own group, so the group id equals its process id.
    ASSERT_EQ(::kill(-parent->id(), signal_number), 0);  // the parent's own group (it too leads one)
    EXPECT_EQ(parent->wait()->signal, signal_number);
    // The parent died of the signal, but its child, in a group of its own, received nothing.
    EXPECT_TRUE(test::process_alive(child)) << "the signal sent to the parent's job reached its child";
  }
}

}  // namespace
}  // namespace tillhost::platform
