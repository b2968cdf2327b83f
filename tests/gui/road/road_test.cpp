// The whole road in the real window under Xvfb: the set-up hook starts the services on the
// development stand-ins, the start-up page follows the phases and moves to the application, the
// application prints a receipt through the bridge to a printer on loopback, and the window's
// close stops FrankenPHP first and PostgreSQL second. Also the close hook on its own: a close
// during a start, a close without a runtime, and the events that must stop nothing.

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "supervisor/lifecycle.h"
#include "support/desktop_harness.h"
#include "support/pg_runtime.h"
#include "support/printing_loopback_printer.h"
#include "support/redirected_descriptor.h"
#include "support/road.h"

namespace tillhost::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kOrder = {"idle",           "resolving_paths", "starting_postgres", "migrating",
                                         "starting_laravel", "waiting_health", "ready",             "error"};

// Whether the phases come in the order of the road (each later than the one before).
bool in_road_order(const std::vector<std::string>& phases) {
  std::ptrdiff_t last = -1;
  for (const auto& phase : phases) {
    auto at = std::find(kOrder.begin(), kOrder.end(), phase) - kOrder.begin();
    if (at <= last) return false;
    last = at;
  }
  return true;
}

// What reaches this process's standard output, the shell's own here, while `body` runs. It is
// printed afterwards too, so that a check that failed inside still shows its message.
std::string stdout_during(const std::function<void()>& body) {
  TempDir dir;
  {
    RedirectedDescriptor out(STDOUT_FILENO, dir / "stdout");
    body();
  }
  std::string text = read_file(dir / "stdout");
  std::fputs(text.c_str(), stdout);
  return text;
}

void expect_nothing_of_pg_ctl(const std::string& text) {
  for (const char* printed : {"waiting for server to shut down", "server stopped"}) {
    EXPECT_EQ(text.find(printed), std::string::npos) << "pg_ctl printed on the shell's standard output: " << printed;
  }
}

platform::Child sleeper() {
  auto child = platform::Command("sleep").arg("300").spawn();
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

class WholeRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (running_as_root()) GTEST_SKIP() << "PostgreSQL refuses to run as root";
    if (!in_test_keyring()) GTEST_SKIP() << "needs the test command's throw-away keyring (scripts/with-keyring.sh)";
    ASSERT_FALSE(standin_runtime_error()) << *standin_runtime_error();
  }

  std::unique_ptr<TestShell> open_shell(const fs::path& runtime) {
    TestShell::Options options;
    options.start_services = true;
    options.resource_dir = runtime;
    return TestShell::start(options);
  }

  // Waits until the window shows the application at the status's base URL.
  bool wait_for_application(TestShell& shell) {
    bool moved = pump_until(
        [&] {
          auto status = get_runtime_status(shell.state());
          return status.laravel_base_url && shell.main().url().starts_with(*status.laravel_base_url);
        },
        120s);
    return moved && wait_loaded(shell.main(), *get_runtime_status(shell.state()).laravel_base_url);
  }

  RoadData data;
};

TEST_F(WholeRoad, StartsPrintsClosesAndStartsAgain) {
  testing::LoopbackPrinter printer;
  ASSERT_TRUE(printer.ok());
  ScopedEnv mode("POS_HW_MODE", "escpos_tcp");
  ScopedEnv host("POS_PRINTER_HOST", printer.address());

  auto shell = open_shell(standin_runtime());
  ASSERT_TRUE(wait_for_application(*shell)) << shell->main().url() << " / " << get_runtime_status(shell->state()).detail;
  const state::RuntimeStatus status = get_runtime_status(shell->state());
  ASSERT_EQ(status.phase, state::RuntimePhase::ready);
  const auto seen = shell->seen_phases();
  EXPECT_TRUE(in_road_order(seen)) << fmt::format("{}", fmt::join(seen, ","));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "ready");
  auto title = run_js(shell->main(), "return document.title;");
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(*title, "Tillhost POS (development stand-in)");
  auto shot = save_snapshot(shell->main(), screenshot_dir() / "road-application.png");
  EXPECT_TRUE(shot) << shot.error();

  // The application's own button prints through the bridge.
  ASSERT_TRUE(click_element(shell->main(), "#print"));
  auto print_answer = [&] {
    auto answer = run_js(shell->main(), "const e = document.querySelector('pre[data-answer=print]');"
                                        " return [e.className, e.textContent];");
    return answer ? *answer : common::Json::array({"", answer.error()});
  };
  ASSERT_TRUE(pump_until([&] { return print_answer()[0] != ""; }, 20s)) << "the page got no answer";
  EXPECT_EQ(print_answer()[0], "ok") << print_answer()[1];
  EXPECT_EQ(common::Json::parse(print_answer()[1].get<std::string>()), common::Json::parse(R"({"ok":true,"mode":"native"})"));
  const testing::ByteStream receipt = printer.wait_for_stream(5s);
  ASSERT_FALSE(receipt.empty()) << "the printer received nothing";
  const std::string bytes(receipt.begin(), receipt.end());
  EXPECT_NE(bytes.find("TOTAL             2.50"), std::string::npos);
  EXPECT_EQ(bytes.substr(0, 2), "\x1b@") << "the stream begins by initialising the printer";

  auto record = common::OrderedJson::parse(read_file(data.runtime_json()));
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"laravel_base_url", "laravel_port", "postgres_port", "started_at"}));

  // The user closes the window.
  expect_nothing_of_pg_ctl(stdout_during([&] {
    Watcher watcher(shell->state(), data, standin_runtime());
    shell->main().close();
    EXPECT_TRUE(pump_until([&] { return !shell->main().is_open(); }, 60s));
    watcher.stop();
    EXPECT_FALSE(watcher.saw_web_without_database()) << "PostgreSQL was stopped before FrankenPHP";
  }));
  EXPECT_TRUE(data.postgres_processes().empty()) << "PostgreSQL outlived the close";
  EXPECT_TRUE(eventually([] { return RoadData::frankenphp_processes(standin_runtime()).empty(); }, 2s))
      << "FrankenPHP outlived the close";
  const std::string initialised = read_file(data.pg_data() / ".pos_initialized");
  shell.reset();

  // The next start of the shell on the same data folder reuses the cluster.
  auto again = open_shell(standin_runtime());
  ASSERT_TRUE(wait_for_application(*again)) << get_runtime_status(again->state()).detail;
  EXPECT_EQ(read_file(data.pg_data() / ".pos_initialized"), initialised);
  again->main().close();
  EXPECT_TRUE(pump_until([&] { return !again->main().is_open(); }, 60s));
  EXPECT_TRUE(data.postgres_processes().empty());
}

TEST_F(WholeRoad, PageFollowsAFailingMigrationAndItsRetry) {
  const fs::path runtime = data.scratch() / "runtime";
  copy_runtime(runtime);
  // The migration takes its time, then fails, for as long as the variable is set.
  fs::rename(runtime / "laravel" / "artisan", runtime / "laravel" / "artisan-real");
  write_file(runtime / "laravel" / "artisan", R"(<?php
if (getenv('ROAD_MIGRATION_FAILS') === '1') {
    sleep(3);
    fwrite(STDERR, "SQLSTATE[42P07]: Duplicate table: relation \"sales\" already exists");
    exit(1);
}
require __DIR__ . '/artisan-real';
)");
  auto failing = std::make_unique<ScopedEnv>("ROAD_MIGRATION_FAILS", "1");

  auto shell = open_shell(runtime);
  auto step_class = [&](int i) {
    auto cls = run_js(shell->main(), "return document.querySelectorAll('#steps li')[" + std::to_string(i) + "].className;");
    return cls ? cls->dump() : cls.error();
  };
  ASSERT_TRUE(pump_until([&] { return step_class(2) == "\"active\""; }, 60s)) << step_class(2);
  auto shot = save_snapshot(shell->main(), screenshot_dir() / "road-migrating.png");
  EXPECT_TRUE(shot) << shot.error();

  // The page names the failed step from the text: "Database migration failed." speaks of the database.
  ASSERT_TRUE(pump_until([&] { return step_class(1) == "\"fail\""; }, 60s)) << step_class(1);
  EXPECT_TRUE(data.postgres_processes().empty()) << "PostgreSQL is stopped after a failed migration";
  const state::RuntimeStatus status = get_runtime_status(shell->state());
  EXPECT_EQ(status.phase, state::RuntimePhase::error);
  EXPECT_EQ(status.detail.rfind("Database migration failed. ", 0), 0u) << status.detail;
  EXPECT_NE(status.detail.find("SQLSTATE[42P07]"), std::string::npos) << status.detail;
  ASSERT_TRUE(click_element(shell->main(), "#diag"));
  ASSERT_TRUE(pump_until([&] {
    auto text = run_js(shell->main(), "return document.getElementById('diagBox').classList.contains('hidden') ? '' : "
                                      "document.getElementById('diagText').textContent;");
    return text && text->get<std::string>().starts_with("STARTUP_STARTING_POSTGRES\nDatabase migration failed.");
  }));
  ASSERT_TRUE(click_element(shell->main(), "#diagBox summary"));
  ASSERT_TRUE(pump_until([&] {
    auto open = run_js(shell->main(), "return document.getElementById('diagBox').open;");
    return open && *open == true;
  }));
  shot = save_snapshot(shell->main(), screenshot_dir() / "road-error.png");
  EXPECT_TRUE(shot) << shot.error();

  // Mended, the page's retry brings the application up.
  failing.reset();
  ASSERT_TRUE(click_element(shell->main(), "#retry"));
  ASSERT_TRUE(wait_for_application(*shell)) << get_runtime_status(shell->state()).detail;
  shell->main().close();
  EXPECT_TRUE(pump_until([&] { return !shell->main().is_open(); }, 60s));
  EXPECT_TRUE(data.postgres_processes().empty());
}

TEST_F(WholeRoad, CloseDuringAStartStopsOnlyWhatWasStored) {
  const fs::path runtime = data.scratch() / "runtime";
  copy_runtime(runtime);
  fs::rename(runtime / "laravel" / "artisan", runtime / "laravel" / "artisan-real");
  write_file(runtime / "laravel" / "artisan", R"(<?php
if (getenv('ROAD_MIGRATION_SLOW') === '1') sleep(3);
require __DIR__ . '/artisan-real';
)");
  auto shell = open_shell(runtime);
  ASSERT_TRUE(wait_for_application(*shell)) << get_runtime_status(shell->state()).detail;
  const auto first_web = RoadData::frankenphp_processes(runtime);

  // A new start stops the first one's servers with pg_ctl, then takes its time in the migration:
  // a close now finds nothing stored, and the servers the start brings up afterwards outlive it.
  ScopedEnv slow("ROAD_MIGRATION_SLOW", "1");
  expect_nothing_of_pg_ctl(stdout_during([&] {
    ASSERT_TRUE(run_js(shell->main(), "await window.tillhost.invoke('retry_runtime', {}); return true;"));
    ASSERT_TRUE(pump_until([&] { return get_runtime_status(shell->state()).phase == state::RuntimePhase::migrating; }, 60s));
    for (pid_t pid : first_web) EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 2s));
    shell->main().close();
    EXPECT_TRUE(pump_until([&] { return !shell->main().is_open(); }, 10s));
    EXPECT_FALSE(data.postgres_processes().empty()) << "the running start's server was stopped by the close";
    supervisor::wait_for_start_sequences();
  }));
  EXPECT_EQ(get_runtime_status(shell->state()).phase, state::RuntimePhase::ready) << get_runtime_status(shell->state()).detail;
  EXPECT_FALSE(RoadData::frankenphp_processes(runtime).empty()) << "the start completed after the close";
  supervisor::stop_local_services(shell->state(), std::nullopt);
}

// --- the close hook without the road ------------------------------------------------------------

class CloseHook : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(no_runtime.path() / "empty");
    TestShell::Options options;
    options.resource_dir = no_runtime.path() / "empty";
    shell = TestShell::start(options);
    ASSERT_TRUE(wait_loaded(shell->main()));
    auto processes = shell->state().processes.lock();
    processes->frankenphp = sleeper();
    processes->postgres = sleeper();
    web_pid = processes->frankenphp->id();
    pg_pid = processes->postgres->id();
  }
  void TearDown() override {
    if (shell) supervisor::stop_local_services(shell->state(), std::nullopt);
  }
  TempDir no_runtime;
  std::unique_ptr<TestShell> shell;
  pid_t web_pid = -1, pg_pid = -1;
};

TEST_F(CloseHook, OtherEventsStopNothing) {
  request_size(shell->main(), 1100, 760);
  gtk_window_move(GTK_WINDOW(shell->main().native_window()), 40, 30);
  gtk_window_present(GTK_WINDOW(shell->main().native_window()));
  EXPECT_TRUE(pump_until([&] {
    auto e = shell->window_events();
    return std::find(e.begin(), e.end(), desktop::WindowEventKind::resized) != e.end();
  }, 5s));
  // Destroyed without a close request.
  gtk_widget_destroy(GTK_WIDGET(shell->main().native_window()));
  EXPECT_TRUE(pump_until([&] {
    auto e = shell->window_events();
    return std::find(e.begin(), e.end(), desktop::WindowEventKind::destroyed) != e.end();
  }, 5s));
  auto events = shell->window_events();
  EXPECT_EQ(std::find(events.begin(), events.end(), desktop::WindowEventKind::close_requested), events.end());
  EXPECT_TRUE(process_alive(web_pid));
  EXPECT_TRUE(process_alive(pg_pid));
}

TEST_F(CloseHook, CloseWithoutARuntimeStillEndsBothServers) {
  shell->main().close();
  EXPECT_TRUE(pump_until([&] { return !shell->main().is_open(); }, 10s));
  EXPECT_FALSE(process_alive(web_pid));
  EXPECT_FALSE(process_alive(pg_pid)) << "PostgreSQL's child is ended when no paths are known";
  auto processes = shell->state().processes.lock();
  EXPECT_FALSE(processes->frankenphp || processes->postgres);
}

}  // namespace
}  // namespace tillhost::test
