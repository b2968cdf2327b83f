// The judgement of the process that a server's lock file names: gone, a zombie, another user's,
// a process working in another folder (whatever its program is called), the server (by its
// working folder, the data folder, whatever its program is called; or, where the working folder
// cannot be read, by its program's file name or as the very file of the runtime, links followed,
// also once replaced on disk), or an entry that cannot be read. And the hand-over of a child that
// keeps running untracked, which is reaped when it ends.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/liveness.h"
#include "platform/process.h"
#include "support/child_role.h"
#include "support/temp_dir.h"

namespace tillhost::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string holder_text(LockHolder holder) {
  switch (holder) {
    case LockHolder::none: return "none";
    case LockHolder::zombie: return "zombie";
    case LockHolder::other_user: return "other_user";
    case LockHolder::other_program: return "other_program";
    case LockHolder::server: return "server";
    case LockHolder::cannot_tell: return "cannot_tell";
  }
  return "?";
}

std::string proc_state(pid_t pid) {
  const std::string status = test::read_file(fmt::format("/proc/{}/status", pid));
  const auto at = status.find("State:\t");
  return at == std::string::npos ? "" : status.substr(at + 7, 1);
}

// A running program of this user, ended and reaped when the test is done.
class Running {
 public:
  explicit Running(const fs::path& program, const std::optional<fs::path>& working_dir = std::nullopt) {
    Command command(program);
    if (working_dir) command.current_dir(*working_dir);
    auto child = command.arg("300").spawn();
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));  // spawn answers once the program runs
  }
  ~Running() {
    (void)child_->kill();
    (void)child_->wait();
  }
  std::uint32_t id() const { return static_cast<std::uint32_t>(child_->id()); }

 private:
  std::optional<Child> child_;
};

// An id that no process has: that of a child that has been started and reaped.
std::uint32_t pid_of_ended_process() {
  auto child = Command("/bin/true").spawn();
  if (!child) throw std::runtime_error(child.error());
  (void)child->wait();
  return static_cast<std::uint32_t>(child->id());
}

// A command line as /proc shows it: each argument ended by a NUL.
std::string command_line(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text.append(a).push_back('\0');
  return text;
}

// A copy of the sleep program under a name of the test's choosing.
fs::path program_copy(const test::TempDir& dir, const std::string& name) {
  const fs::path copy = dir / name;
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  return copy;
}

TEST(JudgeLockHolder, RealProcesses) {
  test::TempDir dir;
  const fs::path unrelated_server = dir / "no-such-server";
  // The data folder of the lock file; the processes below work elsewhere unless a case says so.
  const fs::path data_dir = dir / "data";
  fs::create_directories(data_dir);
  fs::create_directory_symlink(data_dir, dir / "data-link");

  struct Case {
    std::string name;
    std::function<std::uint32_t()> pid;  // the process the lock file names, made for the case
    fs::path server_program;
    LockHolder expected;
  };
  std::vector<std::unique_ptr<Running>> running;
  auto run = [&](const fs::path& program, const std::optional<fs::path>& working_dir = std::nullopt) {
    running.push_back(std::make_unique<Running>(program, working_dir));
    return running.back()->id();
  };

  // A child that has ended and that nobody has reaped.
  auto zombie = Command("/bin/true").spawn();
  ASSERT_TRUE(zombie) << zombie.error();
  ASSERT_TRUE(test::eventually([&] { return proc_state(zombie->id()) == "Z"; }, 5s));
  // A program file replaced while it runs, as an update of the server programs does.
  const fs::path replaced = program_copy(dir, "postgres");
  const fs::path linked_target = program_copy(dir, "pg-server-15");
  fs::create_symlink(linked_target, dir / "postgres-link.exe");

  // Working elsewhere, a process is not the server of the data folder, whatever its program.
  const std::vector<Case> cases = {
      {"this user's process running another program", [&] { return run("/bin/sleep"); }, unrelated_server,
       LockHolder::other_program},
      {"a zombie", [&] { return static_cast<std::uint32_t>(zombie->id()); }, unrelated_server, LockHolder::zombie},
      {"an id whose process has ended and been reaped", [] { return pid_of_ended_process(); },
       unrelated_server, LockHolder::none},
      {"a program named postgres working in another folder", [&] { return run(replaced); }, unrelated_server,
       LockHolder::other_program},
      {"a program named postgres.exe working in another folder", [&] { return run(program_copy(dir, "postgres.exe")); },
       unrelated_server, LockHolder::other_program},
      {"the runtime's very server program working in another folder", [&] { return run(linked_target); },
       dir / "postgres-link.exe", LockHolder::other_program},
      {"the same program judged against another runtime", [&] { return run(linked_target); }, unrelated_server,
       LockHolder::other_program},
      {"a program named postgres working in the folder beside the data folder",
       [&] { return run(replaced, dir.path()); }, unrelated_server, LockHolder::other_program},
      {"the runtime's server program working in the data folder", [&] { return run(linked_target, data_dir); },
       dir / "postgres-link.exe", LockHolder::server},
      // A server started through a script, or renamed by its packaging, still works in its folder.
      {"this user's process working in the data folder, under another program name",
       [&] { return run(program_copy(dir, "pg-server-renamed"), data_dir); }, unrelated_server, LockHolder::server},
      {"working in the data folder reached through a link", [&] { return run("/bin/sleep", dir / "data-link"); },
       unrelated_server, LockHolder::server},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t pid = c.pid();
    EXPECT_EQ(holder_text(judge_lock_holder(pid, c.server_program, data_dir)), holder_text(c.expected));
    const bool live = c.expected == LockHolder::server;
    EXPECT_EQ(server_is_live(pid, c.server_program, data_dir), live);
  }

  // A process named postgres whose working folder was removed while it ran, and a folder made
  // anew under the same name: the name is the same, the folder is not.
  const fs::path remade = dir / "remade";
  fs::create_directories(remade);
  const std::uint32_t in_removed = run(replaced, remade);
  fs::remove(remade);
  fs::create_directories(remade);
  ASSERT_TRUE(fs::read_symlink(fmt::format("/proc/{}/cwd", in_removed)).string().ends_with(" (deleted)"));
  EXPECT_EQ(holder_text(judge_lock_holder(in_removed, unrelated_server, remade)), "other_program");
  EXPECT_FALSE(server_is_live(in_removed, unrelated_server, remade));

  // The program file named postgres removed from the disk while it runs in the data folder: still
  // the server.
  const std::uint32_t still_running = run(replaced, data_dir);
  fs::remove(replaced);
  ASSERT_TRUE(fs::read_symlink(fmt::format("/proc/{}/exe", still_running)).string().ends_with(" (deleted)"));
  EXPECT_EQ(holder_text(judge_lock_holder(still_running, unrelated_server, data_dir)), "server");

  (void)zombie->wait();
}

TEST(JudgeLockHolder, AnotherUsersProcess) {
  if (::geteuid() == 0) GTEST_SKIP() << "every process answers signal 0 for root";
  // Init is root's: signal 0 answers EPERM.
  EXPECT_EQ(holder_text(judge_lock_holder(1, "/nonexistent", "/")), "other_user");
  EXPECT_FALSE(server_is_live(1, "/nonexistent", "/")) << "init works in the root folder, but is root's";
}

TEST(JudgeLockHolder, IdsThatNameNoSingleProcess) {
  for (std::uint32_t pid : {0u, 2147483648u, 4294967295u}) {
    EXPECT_EQ(holder_text(judge_lock_holder(pid, "/nonexistent", "/")), "none") << pid;
  }
}

// The /proc entry as a folder of the test's own, for what a real entry of this user never shows:
// one that cannot be read, an owner other than the effective user, a working folder that cannot
// be read while the program can, a retitled command line. The id is that of a live process of
// this user, so that signal 0 lets the judgement go on to it.
TEST(JudgeLockHolder, ProcEntries) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a folder whatever its mode";
  test::TempDir proc;
  test::TempDir data;
  test::TempDir elsewhere_dir;
  Running alive("/bin/sleep");
  const fs::path entry = proc / std::to_string(alive.id());
  const std::string uid = std::to_string(::geteuid());
  const std::string own_status = fmt::format("Name:\tpostgres\nState:\tS (sleeping)\nUid:\t{0}\t{0}\t{0}\t{0}\n", uid);
  const std::string elsewhere = elsewhere_dir.path().string();
  // The data folder reached through a link; a folder that cannot be searched, so that a working
  // folder inside it cannot be examined.
  fs::create_directory_symlink(data.path(), elsewhere_dir / "data-link");
  const fs::path closed = elsewhere_dir / "closed";
  fs::create_directories(closed / "inside");
  // A "cwd" that is no link cannot be read, as the working folder of a process that another
  // program made undumpable, while the rest of the entry still can be.
  const std::string unreadable = "\x01 not a link";

  struct Case {
    const char* name;
    std::optional<std::string> status;   // nothing: no file
    std::optional<std::string> cwd;      // the link's target; nothing: no link; `unreadable`: a file
    std::optional<std::string> cmdline;  // nothing: no file
    std::optional<std::string> exe;      // the link's target; nothing: no link
    LockHolder expected;
  };
  const std::vector<Case> cases = {
      // The working folder can be read: it alone decides.
      {"working in the data folder decides before the program", own_status, data.path().string(),
       command_line({"sleep", "300"}), std::string("/usr/bin/sleep"), LockHolder::server},
      {"working in the data folder, nothing else readable", own_status, data.path().string(), std::nullopt,
       std::nullopt, LockHolder::server},
      {"working in the data folder reached through a link", own_status, (elsewhere_dir / "data-link").string(),
       command_line({"sleep", "300"}), std::nullopt, LockHolder::server},
      {"a postmaster working in another folder", own_status, elsewhere,
       command_line({"/usr/lib/postgresql/15/bin/postgres", "-D", elsewhere}),
       std::string("/usr/lib/postgresql/15/bin/postgres"), LockHolder::other_program},
      {"a server child of another folder that retitled itself", own_status, elsewhere,
       std::string("postgres: 15/main: checkpointer   "), std::nullopt, LockHolder::other_program},
      {"another program working in another folder", own_status, elsewhere, command_line({"sleep", "300"}),
       std::nullopt, LockHolder::other_program},
      {"a postmaster working in a removed folder of the data folder's name", own_status,
       data.path().string() + " (deleted)", command_line({"postgres", "-D", data.path().string()}),
       std::string("/usr/lib/postgresql/15/bin/postgres"), LockHolder::other_program},
      {"a postmaster working in a folder that is not there", own_status, (elsewhere_dir / "gone").string(),
       command_line({"postgres"}), std::nullopt, LockHolder::other_program},
      // The working folder cannot be read, or not be examined: the program may show the server.
      {"a postmaster's command line", own_status, unreadable,
       command_line({"/usr/lib/postgresql/15/bin/postgres", "-D", "/data"}), std::nullopt, LockHolder::server},
      {"a server child that retitled itself", own_status, unreadable, std::string("postgres: 15/main: checkpointer   "),
       std::nullopt, LockHolder::server},
      {"the server's program file", own_status, unreadable, command_line({"sleep"}),
       std::string("/usr/lib/postgresql/15/bin/postgres"), LockHolder::server},
      {"the server's program file replaced while it runs", own_status, unreadable, std::nullopt,
       std::string("/usr/lib/postgresql/15/bin/postgres (deleted)"), LockHolder::server},
      {"a working folder that cannot be examined, a postmaster's command line", own_status,
       (closed / "inside").string(), command_line({"postgres", "-D", "/data"}), std::nullopt, LockHolder::server},
      {"another program's command line leaves it open", own_status, unreadable, command_line({"sleep", "300"}),
       std::nullopt, LockHolder::cannot_tell},
      {"the program link decides before the command line", own_status, unreadable, command_line({"postgres"}),
       std::string("/usr/bin/sleep"), LockHolder::cannot_tell},
      {"a working folder that cannot be examined, another program", own_status, (closed / "inside").string(),
       command_line({"sleep", "300"}), std::nullopt, LockHolder::cannot_tell},
      {"an empty command line", own_status, unreadable, std::string(), std::nullopt, LockHolder::cannot_tell},
      // Decided before the working folder is looked at.
      {"a zombie", fmt::format("State:\tZ (zombie)\nUid:\t{0}\t{0}\t{0}\t{0}\n", uid), std::nullopt, std::nullopt,
       std::nullopt, LockHolder::zombie},
      {"effective user another, working in the data folder",
       fmt::format("State:\tS (sleeping)\nUid:\t{0}\t{1}\t{0}\t{0}\n", uid, ::geteuid() + 1), data.path().string(),
       command_line({"postgres"}), std::nullopt, LockHolder::other_user},
      {"a status without a state", fmt::format("Uid:\t{0}\t{0}\t{0}\t{0}\n", uid), elsewhere, std::nullopt,
       std::nullopt, LockHolder::cannot_tell},
      {"a status whose user id is not a number", "State:\tS (sleeping)\nUid:\t1x\t1x\t1\t1\n", elsewhere,
       std::nullopt, std::nullopt, LockHolder::cannot_tell},
      {"no status: the process ended meanwhile", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       LockHolder::none},
      {"no working folder: the process ended meanwhile", own_status, std::nullopt, command_line({"postgres"}),
       std::nullopt, LockHolder::none},
  };
  fs::permissions(closed, fs::perms::none);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(entry);
    fs::create_directories(entry);
    if (c.status) test::write_file(entry / "status", *c.status);
    if (c.cwd == unreadable) {
      test::write_file(entry / "cwd", "not a link");  // readlink fails, and not because the process is gone
    } else if (c.cwd) {
      fs::create_directory_symlink(*c.cwd, entry / "cwd");
    }
    if (c.cmdline) test::write_file(entry / "cmdline", *c.cmdline);
    if (c.exe) fs::create_symlink(*c.exe, entry / "exe");
    EXPECT_EQ(holder_text(judge_lock_holder(alive.id(), "/nonexistent", data.path(), proc.path())),
              holder_text(c.expected));
  }
  fs::permissions(closed, fs::perms::owner_all);

  // Entries that cannot be read count the server live: the whole entry, the working folder (a
  // process that another program made undumpable shows it so) with a command line that cannot be
  // read either.
  fs::remove_all(entry);
  fs::create_directories(entry);
  fs::permissions(entry, fs::perms::none);
  EXPECT_EQ(holder_text(judge_lock_holder(alive.id(), "/nonexistent", data.path(), proc.path())), "cannot_tell");
  fs::permissions(entry, fs::perms::owner_all);
  test::write_file(entry / "status", own_status);
  test::write_file(entry / "cwd", "not a link");
  test::write_file(entry / "cmdline", "sleep");
  fs::permissions(entry / "cmdline", fs::perms::none);
  EXPECT_EQ(holder_text(judge_lock_holder(alive.id(), "/nonexistent", data.path(), proc.path())), "cannot_tell");
  fs::permissions(entry / "cmdline", fs::perms::owner_all);

  // A data folder that cannot be examined: only a working folder of its very name is it.
  const fs::path hidden_data = closed / "inside";
  fs::permissions(closed, fs::perms::none);
  for (const auto& [cwd, expected] : {std::pair{hidden_data.string(), "server"}, std::pair{elsewhere, "cannot_tell"}}) {
    SCOPED_TRACE(cwd);
    fs::remove(entry / "cwd");
    fs::create_directory_symlink(cwd, entry / "cwd");
    test::write_file(entry / "cmdline", command_line({"sleep", "300"}));
    EXPECT_EQ(holder_text(judge_lock_holder(alive.id(), "/nonexistent", hidden_data, proc.path())), expected);
  }
  fs::permissions(closed, fs::perms::owner_all);
}

// ---------------------------------------------------------------- children let go untracked

TEST(ReapWhenEnded, AChildLetGoIsReapedWhenItEndsAndNotBefore) {
  test::TempDir dir;
  const fs::path go = dir / "go";
  auto child = Command("/bin/sh").args({"-c", fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done", go.string())}).spawn();
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->id();
  reap_when_ended(std::move(*child));

  // Let go, it keeps running: nothing signals it.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(test::process_alive(pid));
  test::write_file(go, "");
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(fmt::format("/proc/{}", pid)); }, 5s))
      << "the child was left a zombie (state " << proc_state(pid) << ")";
}

TEST(ReapWhenEnded, AChildDroppedWithoutItStaysAZombie) {
  // The fault the hand-over mends: a dropped child that ends stays in the process table.
  pid_t pid = -1;
  {
    auto child = Command("/bin/true").spawn();
    ASSERT_TRUE(child) << child.error();
    pid = child->id();
  }
  EXPECT_TRUE(test::eventually([&] { return proc_state(pid) == "Z"; }, 5s));
  EXPECT_EQ(holder_text(judge_lock_holder(static_cast<std::uint32_t>(pid), "/bin/true", "/")), "zombie");
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

}  // namespace
}  // namespace tillhost::platform
