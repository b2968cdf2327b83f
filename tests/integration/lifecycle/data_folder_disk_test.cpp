// The data folder as a shop's terminal meets its disks, through tillhost-invoke with the real
// cluster, the stand-in web server and the test keyring: a data folder kept on another disk behind
// a link, the disk not mounted yet at one start and there at the next, a second shell started on it
// meanwhile, the earlier installation's folder beside it, and folders on the way that the user
// cannot write (a mount point, a data home managed by someone else).

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/json.h"
#include "road_fixture.h"
#include "support/child_role.h"
#include "supervisor/data_root_lock.h"
#include "support/held_moment.h"
#include "support/scripted_tool.h"

namespace tillhost::roadtest {
namespace {

common::Json status_of(const common::Json& answer) { return answer.contains("ok") ? answer["ok"] : answer; }

std::string unreachable_text(const fs::path& data_root, const fs::path& leads_to) {
  return fmt::format(
      "The data folder {} leads to {}, which is not there. Connect the disk that holds it, or restore the folder, then "
      "press Retry.",
      data_root.string(), leads_to.string());
}

// Every entry under a folder, links not followed, as "path: kind" lines.
std::vector<std::string> entries_under(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status().type();
    out.push_back(fs::relative(it->path(), root).string() + ": " +
                  (type == fs::file_type::symlink ? "link to " + fs::read_symlink(it->path()).string()
                   : type == fs::file_type::directory ? std::string("folder")
                                                      : std::string("file")));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class DataFolderDisk : public Road {
 protected:
  std::unique_ptr<test::ScriptedTool> tool(const std::map<std::string, std::string>& env = {}) {
    return std::make_unique<test::ScriptedTool>(data.scratch() / fmt::format("tool-{:02}", ++tools_), test::standin_runtime(),
                                                env);
  }

  static void close(test::ScriptedTool& tool) {
    const auto ended = tool.end_input();
    EXPECT_TRUE(ended && ended->code == 0) << (ended ? ended->text() : "the tool could not be waited for") << "\n"
                                           << tool.stderr_text();
    tool.expect_only_answers();
  }

  // The data folder's password, from the .env a start wrote into it.
  static std::string password_in(const fs::path& folder) { return env_value(folder / "config" / ".env", "DB_PASSWORD"); }

  static common::Result<std::vector<std::vector<std::string>>> query(const common::Json& ready, const std::string& password,
                                                                     const std::string& sql) {
    return test::pg_query(ready["postgres_port"].get<std::uint16_t>(), password, "pos_local", sql);
  }

  // The sales on the server of a ready status, as one text, or the client's text.
  static std::string sales_on(const common::Json& ready, const std::string& password) {
    auto rows = query(ready, password, "SELECT note FROM till_sales ORDER BY note");
    if (!rows) return rows.error();
    std::string out;
    for (const auto& row : *rows) out += row.at(0) + ";";
    return out;
  }

  // A terminal brought up once on `folder` (through the data home's link, or as the data home's
  // own folder) with one sale, then switched off.
  void terminal_with_a_sale(const std::string& sale, const std::map<std::string, std::string>& env = {}) {
    auto first = tool(env);
    const common::Json ready = status_of(first->start_to_the_end());
    ASSERT_EQ(ready["phase"], "ready") << ready.dump() << "\n" << first->stderr_text();
    const fs::path home = env.count("XDG_DATA_HOME") ? fs::path(env.at("XDG_DATA_HOME")) : data.home();
    auto sold = query(ready, password_in(home / "com.brennock.pos"),
                      "CREATE TABLE till_sales (note text); INSERT INTO till_sales VALUES ('" + sale + "')");
    ASSERT_TRUE(sold) << sold.error();
    close(*first);
  }

  int tools_ = 0;
};

// The data home's folder is a link to a folder on a disk that is not there yet. Shell A's start is
// refused with a text that says where the data folder leads, and makes nothing. The disk arrives
// and shell B starts on it. A's Retry then finds B's lock on the disk's folder: it is refused with
// the another-window text, and its end stops nothing of B's, which runs on untouched.
TEST_F(DataFolderDisk, ARetryOnADiskThatArrivedMeanwhileIsRefusedWhileAnotherShellRunsOnIt) {
  const fs::path disk = data.scratch() / "disk";
  fs::create_directories(disk);
  const fs::path folder = disk / "pos";
  fs::create_directory_symlink(folder, data.data_root());
  const auto home_before = entries_under(data.home());

  auto a = tool();
  const common::Json refused = status_of(a->start_to_the_end());
  EXPECT_EQ(refused["phase"], "error") << refused.dump();
  EXPECT_EQ(refused["detail"], unreachable_text(data.data_root(), folder));
  EXPECT_EQ(entries_under(data.home()), home_before) << "something was made or moved in the data home";
  EXPECT_TRUE(fs::is_empty(disk)) << "the data folder was made where the disk is not";

  fs::create_directory(folder);  // the disk is mounted
  auto b = tool();
  const common::Json ready = status_of(b->start_to_the_end());
  ASSERT_EQ(ready["phase"], "ready") << ready.dump() << "\n" << b->stderr_text();
  const std::string password = password_in(folder);
  auto sold = query(ready, password, "CREATE TABLE till_sales (note text); INSERT INTO till_sales VALUES ('b')");
  ASSERT_TRUE(sold) << sold.error();

  // Refused at once, A's Retry may never be seen working: its end shows as the new text.
  ASSERT_EQ(a->call(test::kRetry), common::Json::parse(R"({"ok":null})"));
  common::Json again;
  EXPECT_TRUE(test::eventually(
      [&] {
        again = status_of(a->call(R"({"cmd":"get_runtime_status"})"));
        return again.is_object() && again["detail"] != refused["detail"] && again["phase"] != "resolving_paths";
      },
      60s));
  EXPECT_EQ(again["phase"], "error") << again.dump();
  EXPECT_EQ(again["detail"], supervisor::another_window_text(data.data_root()));
  close(*a);
  EXPECT_EQ(sales_on(ready, password), "b;") << "the refused shell's end stopped the other's database";
  EXPECT_EQ(status_of(b->call(R"({"cmd":"get_runtime_status"})")), ready);
  EXPECT_EQ(data.postgres_processes().size(), 1u);
  close(*b);
  EXPECT_TRUE(data.postgres_processes().empty());
}

// The data folder sits in a folder that the user cannot write: (a) it is reached through a link
// to a folder in a mount point, (b) the data home itself is someone else's and only the data
// folder in it is the user's. Neither needs anything made beside the data folder, so both reach
// "ready", keep their sale across a second start, and nothing is made beside the data folder.
TEST_F(DataFolderDisk, ADataFolderInAFolderTheUserCannotWriteStartsAndKeepsItsSales) {
  if (test::running_as_root()) GTEST_SKIP() << "permission bits do not stop root";
  struct Case {
    const char* name;
    fs::path closed;  // the folder the user cannot write
    fs::path folder;  // the data folder in it
    std::map<std::string, std::string> env;
  };
  const fs::path mount = data.scratch() / "mnt" / "disk";
  const fs::path managed_home = data.scratch() / "managed-home";
  const Case cases[] = {
      {"a link to a folder in a mount point", mount, mount / "pos", {}},
      {"a data home that belongs to someone else", managed_home, managed_home / "com.brennock.pos",
       {{"XDG_DATA_HOME", managed_home.string()}}},
  };
  fs::create_directories(mount / "pos");
  fs::create_directory_symlink(mount / "pos", data.data_root());
  fs::create_directories(managed_home / "com.brennock.pos");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(c.closed, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string sale = std::string("sold on ") + c.name;
    terminal_with_a_sale(sale, c.env);
    if (HasFatalFailure()) return;
    auto next = tool(c.env);
    const common::Json ready = status_of(next->start_to_the_end());
    ASSERT_EQ(ready["phase"], "ready") << ready.dump() << "\n" << next->stderr_text();
    EXPECT_EQ(sales_on(ready, password_in(c.folder)), sale + ";");
    EXPECT_TRUE(fs::is_regular_file(c.folder / ".tillhost.lock"));
    close(*next);
    fs::permissions(c.closed, fs::perms::owner_all);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(c.closed)) beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{c.folder.filename().string()}) << "something was made beside the data folder";
  }
}

// The data folder is kept on another disk; the earlier installation's folder is still in the data
// home, as a migration leaves it. At a start where the disk is missing, the start is refused with
// the text that says where the data folder leads: the link stays as it was, nothing is migrated or
// made, and the legacy folder is untouched. With the disk back, the next start serves the disk's
// cluster, every sale taken before included, never the legacy data.
TEST_F(DataFolderDisk, ADataFolderWhoseDiskIsMissingIsRefusedAndNeverReplacedByTheLegacyData) {
  const fs::path disk = data.scratch() / "disk";
  const fs::path folder = disk / "pos";
  fs::create_directories(folder);
  fs::create_directory_symlink(folder, data.data_root());
  terminal_with_a_sale("on the disk");
  if (HasFatalFailure()) return;

  // The earlier installation: a terminal of its own, its folder put under the legacy name.
  const fs::path other_home = data.scratch() / "earlier-home";
  fs::create_directories(other_home);
  terminal_with_a_sale("in the legacy folder", {{"XDG_DATA_HOME", other_home.string()}});
  if (HasFatalFailure()) return;
  fs::rename(other_home / "com.brennock.pos", data.home() / "com.marlowind.pos");
  const auto legacy_before = test::snapshot_tree(data.home() / "com.marlowind.pos");

  fs::rename(folder, disk / "pos-unmounted");  // the disk is not there at this boot
  const auto home_before = entries_under(data.home());
  {
    auto boot = tool();
    const common::Json refused = status_of(boot->start_to_the_end());
    EXPECT_EQ(refused["phase"], "error") << refused.dump();
    EXPECT_EQ(refused["detail"], unreachable_text(data.data_root(), folder));
    close(*boot);
  }
  EXPECT_EQ(entries_under(data.home()), home_before) << "the link or the data home was changed";
  EXPECT_TRUE(fs::is_symlink(data.data_root()));
  EXPECT_EQ(fs::read_symlink(data.data_root()), folder);
  EXPECT_FALSE(fs::exists(folder)) << "a data folder was made where the disk is not";
  EXPECT_TRUE(test::snapshot_tree(data.home() / "com.marlowind.pos") == legacy_before) << "the legacy folder changed";
  EXPECT_TRUE(data.postgres_processes().empty());

  fs::rename(disk / "pos-unmounted", folder);  // the disk is back
  auto next = tool();
  const common::Json ready = status_of(next->start_to_the_end());
  ASSERT_EQ(ready["phase"], "ready") << ready.dump() << "\n" << next->stderr_text();
  EXPECT_EQ(sales_on(ready, password_in(folder)), "on the disk;");
  EXPECT_FALSE(fs::exists(folder / ".migrated_from_com.marlowind.pos"));
  close(*next);
}

// The data folder's link is retargeted, as a disk mounted under its path at boot retargets it,
// while a start that has taken the lock of the folder it led to is still on its way. That start
// runs its servers only where it holds the lock: on the folder the path leads to now, whose lock it
// takes again; a second shell on that folder is refused with the another-window text and never
// reaches "ready" on the first one's server.
TEST_F(DataFolderDisk, ADataFolderRetargetedDuringAStartIsServedOnlyUnderItsLock) {
  const fs::path disk = data.scratch() / "disk";
  const fs::path first = disk / "first";
  const fs::path second = disk / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  fs::create_directory_symlink(first, data.data_root());

  // Once the lock of the first folder is taken: the start then looks for the build before's lock.
  test::HeldMoment locked(data.scratch() / "hold", test::HeldMoment::Step::open, "/.first.lock");
  auto a = tool(locked.env());
  ASSERT_EQ(a->call(test::kRetry), common::Json::parse(R"({"ok":null})"));
  ASSERT_TRUE(locked.reached(60s)) << a->stderr_text();
  fs::remove(data.data_root());
  fs::create_directory_symlink(second, data.data_root());
  locked.release();
  const common::Json ready = status_of(a->wait_for_phase({"ready", "error"}, 120s));
  ASSERT_EQ(ready["phase"], "ready") << ready.dump() << "\n" << a->stderr_text();
  EXPECT_TRUE(fs::exists(second / "postgres" / "data" / "PG_VERSION"));

  auto b = tool();
  const common::Json refused = status_of(b->start_to_the_end());
  EXPECT_EQ(refused["phase"], "error") << refused.dump();
  EXPECT_EQ(refused["detail"], supervisor::another_window_text(data.data_root()));
  close(*b);
  EXPECT_EQ(status_of(a->call(R"({"cmd":"get_runtime_status"})")), ready);
  EXPECT_EQ(data.postgres_processes().size(), 1u);
  close(*a);
  EXPECT_TRUE(data.postgres_processes().empty()) << "the shell that ran the server did not stop it";
}

// A shell is ready on the folder its data home's link leads to when the link is retargeted to an
// empty folder, and the shell's Retry migrates the earlier installation's data there. Until the
// Retry has stopped what the earlier start runs, that folder's lock keeps a shell that reaches it
// by another path from taking up the server; that shell then runs a server of its own, which
// answers with the folder's sales after the Retry has gone on.
TEST_F(DataFolderDisk, ARetryAfterTheLinkWasRetargetedStopsItsServersBeforeItLetsTheirFolderGo) {
  const fs::path disk = data.scratch() / "disk";
  const fs::path first = disk / "first";
  const fs::path second = disk / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  fs::create_directory_symlink(first, data.data_root());
  terminal_with_a_sale("on the first folder");
  if (HasFatalFailure()) return;
  const fs::path earlier_home = data.scratch() / "earlier-home";
  fs::create_directories(earlier_home);
  terminal_with_a_sale("in the legacy folder", {{"XDG_DATA_HOME", earlier_home.string()}});
  if (HasFatalFailure()) return;
  fs::rename(earlier_home / "com.brennock.pos", data.home() / "com.marlowind.pos");

  test::HeldMoment migrating(data.scratch() / "hold", test::HeldMoment::Step::rename,
                             "second/.migration-staging/copy/.migrated_from_com.marlowind.pos");
  auto a = tool(migrating.env());
  const common::Json ready = status_of(a->start_to_the_end());
  ASSERT_EQ(ready["phase"], "ready") << ready.dump() << "\n" << a->stderr_text();
  fs::remove(data.data_root());
  fs::create_directory_symlink(second, data.data_root());
  ASSERT_EQ(a->call(test::kRetry), common::Json::parse(R"({"ok":null})"));
  ASSERT_TRUE(migrating.reached(120s)) << a->stderr_text();

  const fs::path other_home = data.scratch() / "other-home";
  fs::create_directories(other_home);
  fs::create_directory_symlink(first, other_home / "com.brennock.pos");
  auto c = tool({{"XDG_DATA_HOME", other_home.string()}});
  const common::Json c_ready = status_of(c->start_to_the_end());
  ASSERT_EQ(c_ready["phase"], "ready") << c_ready.dump() << "\n" << c->stderr_text();
  migrating.release();

  const common::Json again = status_of(a->wait_for_phase({"ready", "error"}, 120s));
  ASSERT_EQ(again["phase"], "ready") << again.dump() << "\n" << a->stderr_text();
  EXPECT_EQ(sales_on(again, password_in(second)), "in the legacy folder;");
  EXPECT_EQ(sales_on(c_ready, password_in(first)), "on the first folder;") << "the other shell's server was stopped";
  close(*c);
  close(*a);
}

}  // namespace
}  // namespace tillhost::roadtest
