// A second window of the terminal on the data folder of one that is running (a double-click on
// the icon, an autostart beside a hand start): the real shell executable runs first and reaches
// "ready"; the second, the real window with the shell's own set-up hook, shows on its start-up
// page why it cannot start, and its close stops nothing. The first stays ready on its database.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/json.h"
#include "supervisor/data_root_lock.h"
#include "support/desktop_harness.h"
#include "support/pg_runtime.h"
#include "support/road.h"
#include "support/shell_process.h"

namespace tillhost::test {
namespace {

namespace fs = std::filesystem;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

std::string env_line(const fs::path& env_file, const std::string& name) {
  const std::string text = read_file(env_file);
  const auto at = text.find("\n" + name + "=");
  if (at == std::string::npos) return "";
  const auto begin = at + name.size() + 2;
  return text.substr(begin, text.find('\n', begin) - begin);
}

TEST(SecondWindow, ShowsWhyItCannotStartAndLeavesTheFirstReady) {
  if (running_as_root()) GTEST_SKIP() << "PostgreSQL refuses to run as root";
  if (!in_test_keyring()) GTEST_SKIP() << "needs the test command's throw-away keyring";
  ASSERT_FALSE(standin_runtime_error()) << *standin_runtime_error();
  RoadData data;  // XDG_DATA_HOME of this process too, so both windows share the data folder

  const auto folder = data.scratch() / "first";
  auto first = ShellProcess::start(folder, standin_runtime(), {{"XDG_DATA_HOME", data.home().string()}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE((*first)->wait_for_log("runtime.phase phase=ready", 120s)) << (*first)->log_text();
  ASSERT_TRUE((*first)->wait_for_log("window main loaded http://127.0.0.1:", 30s)) << (*first)->log_text();
  const auto record = common::Json::parse(read_file(data.runtime_json()));
  const auto postgres_port = record["postgres_port"].get<std::uint16_t>();
  const std::string password = env_line(data.data_root() / "config" / ".env", "DB_PASSWORD");
  const auto server = data.postgres_processes();
  const auto web = RoadData::frankenphp_processes(folder / "resources");
  ASSERT_EQ(server.size(), 1u);
  ASSERT_FALSE(web.empty());
  const std::size_t phases_before = occurrences((*first)->log_text(), "runtime.phase");

  TestShell::Options options;
  options.start_services = true;
  options.resource_dir = standin_runtime();
  auto second = TestShell::start(options);
  const std::string text = supervisor::another_window_text(data.data_root());
  auto shown = [&] {
    auto body = run_js(second->main(), "return document.body.innerText;");
    return body && body->is_string() && body->get<std::string>().find(text) != std::string::npos;
  };
  ASSERT_TRUE(pump_until(shown, 60s)) << get_runtime_status(second->state()).detail;
  EXPECT_EQ(get_runtime_status(second->state()).phase, state::RuntimePhase::error);
  // The page marks the step where the start stopped, the first one, and offers its retry.
  auto first_step = run_js(second->main(), "return document.querySelectorAll('#steps li')[0].className;");
  ASSERT_TRUE(first_step) << first_step.error();
  EXPECT_EQ(*first_step, "fail");
  auto later_failed = run_js(second->main(), "return document.querySelectorAll('#steps li.fail').length;");
  ASSERT_TRUE(later_failed) << later_failed.error();
  EXPECT_EQ(*later_failed, 1);
  auto shot = save_snapshot(second->main(), screenshot_dir() / "second-window.png");
  EXPECT_TRUE(shot) << shot.error();

  // Its close stops nothing of the first window's.
  second->main().close();
  ASSERT_TRUE(pump_until([&] { return !second->main().is_open(); }, 30s));
  second.reset();
  EXPECT_EQ(data.postgres_processes(), server) << "the first window's database was stopped or joined";
  EXPECT_EQ(RoadData::frankenphp_processes(folder / "resources"), web) << "the first window's web server was stopped";
  auto answered = pg_query(postgres_port, password, "pos_local", "SELECT 1");
  EXPECT_TRUE(answered) << answered.error();
  EXPECT_EQ(occurrences((*first)->log_text(), "runtime.phase"), phases_before) << "the first window's start ran again";

  ASSERT_TRUE((*first)->request_close());
  auto ended = (*first)->wait_exit(60s);
  ASSERT_TRUE(ended) << "the first window did not end after its close";
  EXPECT_EQ(ended->code, 0) << ended->text();
  EXPECT_TRUE(data.postgres_processes().empty()) << "PostgreSQL outlived the first window";
}

}  // namespace
}  // namespace tillhost::test
