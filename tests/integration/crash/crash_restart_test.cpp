// The shell's start-up cut off by SIGKILL at many moments, as a power cut or a crash cuts it:
// inside initdb, inside the migration, inside the refresh of the working copy, in every phase,
// on first starts and on warm ones. After each kill the next start on the same data folder must
// reach "ready" by itself, with the database password and the APP_KEY of the last complete start,
// and with every sale written after a complete start still there.
//
// The moments are drawn from a seed (printed; TILLHOST_CRASH_SEED picks another), so a run can
// be repeated. Where a kill lands still depends on the machine's speed: the table printed at the
// end tells, for every kill, the phase the shell was in, the children it had and what the data
// folder held afterwards.

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "process_tree.h"
#include "support/pg_runtime.h"
#include "terminal.h"

namespace tillhost::crashtest {
namespace {

constexpr std::uint64_t kDefaultSeed = 17;
constexpr int kTerminals = 8;                 // each begins with a first start that is killed
constexpr int kWarmKillsPerTerminal = 4;      // then warm starts, each killed, each followed by a complete one
constexpr double kBundleChangeChance = 0.25;  // of a warm start not aimed at the refresh

enum class Aim {
  after_spawn,    // some time after the shell was started, wherever that is
  after_phase,    // some time after the phase's log line
  inside_child,   // some time after a child of that kind appeared
  inside_refresh  // some time after the refresh of the working copy began
};

struct Moment {
  Aim aim;
  std::string target;  // the phase or the kind of child
  int range_ms;        // the delay is drawn below this; the refresh's own length for inside_refresh
};

// First starts: three aims at initdb, as an interrupted first initialisation is the hardest case.
const std::vector<Moment> kFirstStartMoments = {
    {Aim::inside_child, "initdb", 900},   {Aim::inside_child, "initdb", 900},
    {Aim::inside_child, "initdb", 900},   {Aim::after_spawn, "", 1500},
    {Aim::inside_refresh, "", 0},         {Aim::after_phase, "starting_postgres", 1200},
    {Aim::inside_child, "migration", 40}, {Aim::after_phase, "waiting_health", 400},
};
const std::vector<Moment> kWarmMoments = {
    {Aim::after_spawn, "", 1800},           {Aim::after_phase, "resolving_paths", 40},
    {Aim::inside_refresh, "", 0},           {Aim::after_phase, "starting_postgres", 300},
    {Aim::inside_child, "migration", 40},   {Aim::after_phase, "starting_laravel", 60},
    {Aim::inside_child, "FrankenPHP", 300}, {Aim::after_phase, "waiting_health", 450},
};

struct Plan {
  Moment moment;
  double fraction = 0;         // of the moment's range
  bool change_bundle = false;  // a new build of the web application before this start
  bool first_start = false;
  bool kill_when_ready = false;  // how the complete start after it ends: killed, or its window closed
};

std::string aim_text(const Plan& plan, std::int64_t delay_us) {
  const std::string ms = fmt::format("+{} ms", delay_us / 1000);
  switch (plan.moment.aim) {
    case Aim::after_spawn:
      return "spawn " + ms;
    case Aim::after_phase:
      return plan.moment.target + " " + ms;
    case Aim::inside_child:
      return plan.moment.target + " " + ms;
    case Aim::inside_refresh:
      return "refresh " + ms;
  }
  return ms;
}

std::uint64_t seed() {
  if (const char* text = std::getenv("TILLHOST_CRASH_SEED"); text != nullptr && *text != '\0') {
    return std::strtoull(text, nullptr, 10);
  }
  return kDefaultSeed;
}

std::vector<std::vector<Plan>> make_plans(std::uint64_t seed_value) {
  std::mt19937_64 random(seed_value);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Moment> first = kFirstStartMoments;
  std::vector<Moment> warm;
  while (warm.size() < static_cast<std::size_t>(kTerminals * kWarmKillsPerTerminal)) {
    warm.insert(warm.end(), kWarmMoments.begin(), kWarmMoments.end());
  }
  std::shuffle(first.begin(), first.end(), random);
  std::shuffle(warm.begin(), warm.end(), random);
  std::vector<std::vector<Plan>> plans(kTerminals);
  for (int t = 0; t < kTerminals; ++t) {
    for (int k = 0; k <= kWarmKillsPerTerminal; ++k) {
      Plan plan;
      plan.first_start = k == 0;
      plan.moment = plan.first_start ? first[static_cast<std::size_t>(t) % first.size()]
                                     : warm[static_cast<std::size_t>(t * kWarmKillsPerTerminal + k - 1)];
      plan.fraction = unit(random);
      const bool bundle_draw = unit(random) < kBundleChangeChance;
      plan.change_bundle = !plan.first_start && (plan.moment.aim == Aim::inside_refresh || bundle_draw);
      plan.kill_when_ready = unit(random) < 0.5;
      plans[static_cast<std::size_t>(t)].push_back(plan);
    }
  }
  return plans;
}

// The time stamp of the first log line holding `needle`.
std::optional<std::int64_t> line_time(const std::string& log, const std::string& needle) {
  const auto at = log.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = log.rfind('\n', at);
  return test::log_time_us(log.substr(begin == std::string::npos ? 0 : begin + 1));
}

// How long the last refresh of the working copy took: from its line to the next one.
std::optional<std::int64_t> refresh_length_us(const std::string& log) {
  const std::string needle = "Refreshing laravel-runtime";
  const auto at = log.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const auto next = log.find('\n', at);
  if (next == std::string::npos) return std::nullopt;
  auto begin = line_time(log, needle);
  auto end = test::log_time_us(log.substr(next + 1));
  if (!begin || !end) return std::nullopt;
  return *end - *begin;
}

bool start_finished(const std::string& log) {
  const auto phase = last_phase(log);
  return phase == "ready" || phase == "error";
}

std::vector<ProcessInfo> children_of(pid_t pid) { return descendants(all_processes(), pid); }

// Stops the shell where it is, notes the children it has at that moment, and kills it.
std::vector<ProcessInfo> kill_shell(test::ShellProcess& shell) {
  ::kill(shell.pid(), SIGSTOP);
  test::eventually(
      [&] {
        const std::string stat = test::read_file("/proc/" + std::to_string(shell.pid()) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
      },
      2s);
  auto children = children_of(shell.pid());
  ::kill(shell.pid(), SIGKILL);
  (void)shell.wait_exit(10s);
  return children;
}

struct Kill {
  std::int64_t delay_us = 0;
  bool missed = false;  // the start ended before the aimed moment came
  std::vector<ProcessInfo> children;
  std::string log;
};

// Waits for the plan's moment, then for its delay, and kills the shell.
Kill kill_at(test::ShellProcess& shell, const Plan& plan, std::int64_t refresh_us) {
  Kill kill;
  const int range_ms =
      plan.moment.aim == Aim::inside_refresh ? static_cast<int>(refresh_us / 1000) : plan.moment.range_ms;
  kill.delay_us = static_cast<std::int64_t>(plan.fraction * range_ms * 1000);
  std::optional<std::int64_t> from;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!from && std::chrono::steady_clock::now() < deadline) {
    const std::string log = shell.log_text();
    switch (plan.moment.aim) {
      case Aim::after_spawn:
        from = shell.spawned_at_us();
        break;
      case Aim::after_phase:
        from = line_time(log, "runtime.phase phase=" + plan.moment.target);
        break;
      case Aim::inside_refresh:
        from = line_time(log, "Refreshing laravel-runtime");
        break;
      case Aim::inside_child:
        for (const auto& child : children_of(shell.pid())) {
          if (child_kind(child) == plan.moment.target) from = test::now_us();
        }
        break;
    }
    if (!from && start_finished(log)) {
      kill.missed = true;
      from = test::now_us();
      kill.delay_us = 0;
    }
    if (!from) std::this_thread::sleep_for(1ms);
  }
  const std::int64_t wait = (from ? *from : test::now_us()) + kill.delay_us - test::now_us();
  if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
  kill.children = kill_shell(shell);
  kill.log = shell.log_text();
  return kill;
}

// What a killed shell leaves that must not go on without it. The programs the shell itself
// started must end with it; what they started in turn (initdb's server runs, the stand-in web
// server's workers and its watcher) ends once they are gone, at the pace the machine reaps
// orphans, so the test ends those itself. The placeholders of reused servers are kept in
// `placeholders` for the end of the test. Answers what outlived the shell.
std::vector<std::string> end_leftovers(const std::vector<ProcessInfo>& children,
                                       std::vector<ProcessInfo>& placeholders) {
  std::set<pid_t> below;
  for (const auto& child : children) below.insert(child.pid);
  std::vector<ProcessInfo> started_by_shell, leftovers;
  const auto kinds = kinds_in_tree(children);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const ProcessInfo& child = children[i];
    const std::string& kind = kinds[i];
    if (kind == "placeholder") placeholders.push_back(child);
    if (!ends_with_the_shell(kind)) continue;
    leftovers.push_back(child);
    if (!below.contains(child.ppid)) started_by_shell.push_back(child);
  }
  auto any_running = [](const std::vector<ProcessInfo>& processes) {
    return std::any_of(processes.begin(), processes.end(), [](const auto& p) { return still_running(p); });
  };
  std::vector<std::string> problems;
  if (!test::eventually([&] { return !any_running(started_by_shell); }, 5s)) {
    for (const auto& p : started_by_shell) {
      if (still_running(p)) {
        problems.push_back(fmt::format("{} (pid {}) outlived the killed shell", child_kind(p), p.pid));
      }
    }
  }
  for (const auto& p : leftovers) kill_if_running(p);
  test::eventually([&] { return !any_running(leftovers); }, 5s);
  return problems;
}

// Where a kill landed: the phase, the children at work, the state of the refresh. `key` is the
// phase with the one step inside it that the kill cut (initdb, the migration, the refresh).
struct Landing {
  std::string key;
  std::string children;
};

Landing landing(const Kill& kill, const Terminal& terminal) {
  const auto phase = last_phase(kill.log);
  Landing where{phase ? *phase : "window set-up", ""};
  std::vector<std::string> kinds;
  for (const auto& kind : kinds_in_tree(kill.children)) {
    if (kind == "web view" || kind == "(ended)") continue;
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  auto has = [&](const char* kind) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); };
  if (phase == "resolving_paths" && kill.log.find("Refreshing laravel-runtime") != std::string::npos) {
    where.key += terminal.working_copy_current() ? ", after the refresh" : ", inside the refresh";
  } else if (has("initdb")) {
    where.key += ", inside initdb";
  } else if (phase == "starting_postgres" && terminal.staged_cluster_present()) {
    where.key += ", after initdb, before the rename";
  } else if (has("migration")) {
    where.key += ", inside the migration";
  }
  if (kill.missed) where.key += " (start had ended)";
  where.children = fmt::format("{}", fmt::join(kinds, ", "));
  return where;
}

struct Row {
  int terminal = 0;
  std::string start;
  std::string aim;
  Landing landed;
  std::string disk;
  std::string next;
};

void print_table(const std::vector<Row>& rows, std::uint64_t seed_value, int ready_kills) {
  fmt::print("\ncrash-restart: {} kills of the shell's start-up, seed {}\n", rows.size(), seed_value);
  fmt::print(
      "(t: the terminal, a data folder of its own; pg up: a server was left running on it; new build: the\n"
      " packaged application changed, so the start refreshes its working copy)\n");
  const auto line = [](auto n, auto t, auto start, auto aim, auto key, auto children, auto disk, auto next) {
    fmt::print("{:>3} {:>2}  {:<22} {:<26} {:<38} {:<40} {:<44} {}\n", n, t, start, aim, key, children, disk, next);
  };
  line("#", "t", "start", "aimed at", "landed in", "children of the shell then", "data folder after the kill",
       "next start");
  int n = 0;
  std::map<std::string, int> by_landing;
  int refused = 0;
  for (const auto& row : rows) {
    line(++n, row.terminal, row.start, row.aim, row.landed.key, row.landed.children, row.disk, row.next);
    ++by_landing[row.landed.key];
    if (!row.next.starts_with("ready")) ++refused;
  }
  fmt::print("\nkills by landing:\n");
  for (const auto& [where, count] : by_landing) fmt::print("{:>4}  {}\n", count, where);
  fmt::print("next start reached ready after {} of {} kills; {} shells were also killed once ready\n",
             static_cast<int>(rows.size()) - refused, rows.size(), ready_kills);
}

class CrashRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = cannot_run_reason()) GTEST_SKIP() << *reason;
    ASSERT_FALSE(test::standin_runtime_error()) << *test::standin_runtime_error();
  }
  void TearDown() override {
    for (const auto& p : placeholders_) kill_if_running(p);  // they would sleep for a day
    forget_keyring_password();
  }

  // Starts the shell and waits for "ready"; then runs the checks and ends the shell, by a kill or
  // by closing its window. Answers the outcome: "ready", or the error and what was wrong.
  std::string complete_start(Terminal& terminal, bool kill_when_ready, const std::string& context) {
    auto shell = terminal.start_shell();
    if (!shell) {
      ADD_FAILURE() << context << ": the shell did not start: " << shell.error();
      return "shell did not start";
    }
    const auto outcome = Terminal::wait_outcome(**shell, 120s);
    if (outcome != "ready") {
      // Closed first, so that the second start that reads the detail has the data folder alone.
      if (!(*shell)->request_close() || !(*shell)->wait_exit(60s)) (void)kill_shell(**shell);
      const std::string detail = terminal.error_detail();
      ADD_FAILURE() << context << ": the next start did not reach ready (" << outcome.value_or("no outcome")
                    << "): " << detail << "\n"
                    << terminal.disk_state();
      return fmt::format("{}: {}", outcome ? "error" : "no outcome",
                         detail == "ready" ? "a second start reached ready" : detail);
    }
    const std::string log = (*shell)->log_text();
    const auto ready_at = line_time(log, "runtime.phase phase=ready");
    const std::string took =
        ready_at ? fmt::format(" in {:.1f} s", static_cast<double>(*ready_at - (*shell)->spawned_at_us()) / 1e6) : "";
    note_refresh_length(log);
    auto problems = terminal.check_complete_start(log);
    if (kill_when_ready) {
      ++ready_kills_;
      auto left = end_leftovers(kill_shell(**shell), placeholders_);
      problems.insert(problems.end(), left.begin(), left.end());
    } else if (!(*shell)->request_close() || !(*shell)->wait_exit(60s)) {
      problems.push_back("the shell did not end when its window was closed");
      (void)end_leftovers(kill_shell(**shell), placeholders_);
    }
    for (const auto& problem : problems) ADD_FAILURE() << context << ": " << problem;
    return problems.empty() ? "ready" + took : "ready" + took + ", but " + fmt::format("{}", fmt::join(problems, "; "));
  }

  // The range of the kills aimed inside the refresh: as long as the last refresh seen took.
  void note_refresh_length(const std::string& log) {
    if (auto length = refresh_length_us(log)) refresh_us_ = std::max<std::int64_t>(*length, 20000);
  }

  std::int64_t refresh_us_ = 150000;
  int ready_kills_ = 0;
  std::vector<ProcessInfo> placeholders_;
};

TEST_F(CrashRestart, EveryInterruptedStartIsFollowedByACompleteOneThatKeepsKeyPasswordAndData) {
  const std::uint64_t seed_value = seed();
  std::cout << "crash-restart seed " << seed_value << " (TILLHOST_CRASH_SEED=N runs another)" << std::endl;
  RecordProperty("seed", std::to_string(seed_value));
  PackagedRuntime runtime;
  std::vector<Row> rows;

  for (const auto& plans : make_plans(seed_value)) {
    const int t = static_cast<int>(rows.size()) / (kWarmKillsPerTerminal + 1) + 1;
    auto terminal = std::make_unique<Terminal>(runtime);
    for (const auto& plan : plans) {
      if (!plan.first_start && !terminal->kept()) {
        // The data folder was given up after a failed start: a new terminal, started once whole.
        terminal = std::make_unique<Terminal>(runtime);
        complete_start(*terminal, false, fmt::format("terminal {}: fresh start after a failure", t));
      }
      if (plan.change_bundle) runtime.change_bundle();
      const bool postgres_running = !terminal->data().postgres_processes().empty();
      Row row;
      row.terminal = t;
      row.start = plan.first_start ? "first"
                                   : fmt::format("warm{}{}", postgres_running ? ", pg up" : "",
                                                 plan.change_bundle ? ", new build" : "");

      auto shell = terminal->start_shell();
      ASSERT_TRUE(shell) << shell.error();
      const Kill kill = kill_at(**shell, plan, refresh_us_);
      note_refresh_length(kill.log);
      row.aim = aim_text(plan, kill.delay_us);
      row.landed = landing(kill, *terminal);
      for (const auto& problem : end_leftovers(kill.children, placeholders_)) {
        ADD_FAILURE() << row.landed.key << ": " << problem;
      }
      row.disk = terminal->disk_state();

      const std::string context = fmt::format("kill {} ({}, aimed at {}, landed in {} [{}]; then {})", rows.size() + 1,
                                              row.start, row.aim, row.landed.key, row.landed.children, row.disk);
      row.next = complete_start(*terminal, plan.kill_when_ready, context);
      if (!row.next.starts_with("ready")) {
        // Locked out: later kills on this terminal would only show the same refusal.
        terminal = std::make_unique<Terminal>(runtime);
      }
      rows.push_back(std::move(row));
    }
  }
  print_table(rows, seed_value, ready_kills_);
}

}  // namespace
}  // namespace tillhost::crashtest
