// What a poisoned lock does to the sequence and the stop, the health wait that runs out, and the
// one that ends with its web server.

#include <fmt/format.h>

#include "common/json.h"
#include "road_fixture.h"
#include "support/web_support.h"
#include "supervisor/commands.h"
#include "supervisor/ports.h"

namespace tillhost::roadtest {
namespace {

// The guard is still held when the exception is thrown, so it is released during unwinding; the
// assertion then requires the lock to report itself poisoned. A failed ASSERT here returns only
// from this helper, not from the calling test.
template <class M>
void poison(M& lock) {
  try {
    auto held = lock.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(lock.is_poisoned());
}

// Spawns `sleep 300`, a real process that lives long enough to be stored as a tracked server
// handle and checked for later. A spawn failure is thrown with the spawner's error text.
platform::Child sleeper() {
  auto child = platform::Command("sleep").arg("300").spawn();
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// With the start lock poisoned, start() must give up before its first phase: no phase is recorded,
// the status stays default-constructed and no data folder is created.
TEST_F(Road, PoisonedStartLockEndsTheSequenceWithNothingChanged) {
  poison(state->start_lock);
  start();
  EXPECT_TRUE(phases().empty());
  EXPECT_EQ(get_runtime_status(*state), state::RuntimeStatus{});
  EXPECT_FALSE(fs::exists(data.data_root())) << "not even the data folder was made";
}

TEST_F(Road, HeldStartLockEndsTheSequenceWithNothingChanged) {
  // The guard `held` lives until the test ends, so start() finds the lock taken and must leave
  // without a phase.
  auto held = state->start_lock.try_lock();
  ASSERT_TRUE(held);
  start();
  EXPECT_TRUE(phases().empty());
  EXPECT_EQ(get_runtime_status(*state), state::RuntimeStatus{});
}

TEST_F(Road, PoisonedProcessesLockStopsNothingAndStoresNothing) {
  platform::Child web = sleeper();
  platform::Child pg = sleeper();
  const pid_t web_pid = web.id(), pg_pid = pg.id();
  {
    auto processes = state->processes.lock();
    processes->frankenphp = std::move(web);
    processes->postgres = std::move(pg);
  }
  poison(state->processes);
  // stop_local_services cannot reach the stored handles through the poisoned lock, so both
  // sleepers are expected to stay alive.
  supervisor::stop_local_services(*state, std::nullopt);
  EXPECT_TRUE(test::process_alive(web_pid));
  EXPECT_TRUE(test::process_alive(pg_pid));

  // The sequence runs on and reaches ready; its servers run untracked.
  start();
  const state::RuntimeStatus status = get_runtime_status(*state);
  EXPECT_EQ(status.phase, state::RuntimePhase::ready) << status.detail;
  EXPECT_FALSE(data.postgres_processes().empty());
  EXPECT_FALSE(test::RoadData::frankenphp_processes(test::standin_runtime()).empty());
  {
    // The poisoned lock still hands out its contents here. The stored handle is still the
    // sleeper's, which shows the start's new FrankenPHP was not written over it, and laravel_port
    // was never set.
    auto processes = state->processes.lock();
    EXPECT_EQ(processes->frankenphp->id(), web_pid) << "nothing was stored";
    EXPECT_FALSE(processes->laravel_port);
  }
  app::stop_services_at_close(*state, state::AppHandle{test::standin_runtime()});
  // Because the start's servers were never stored, the close has no handle to stop them, and
  // PostgreSQL keeps running.
  EXPECT_FALSE(data.postgres_processes().empty()) << "the close cannot stop untracked servers";
  ::kill(web_pid, SIGKILL);
  ::kill(pg_pid, SIGKILL);
  // The sleepers were killed just above. Resetting the state lets its remaining handles go before
  // the fixture ends the untracked servers.
  state.reset();  // the poisoned record lets its handles go; RoadData ends the servers
}

TEST_F(Road, PoisonedStatusLockSkipsEveryWriteAndTheSequenceRunsOn) {
  // Only status writes are blocked. The phase log still shows the whole road, runtime.json is
  // still written and both processes are stored, while the status read back stays default.
  poison(state->status);
  start();
  EXPECT_EQ(phases(), kWholeRoad) << log_tails(data);
  EXPECT_EQ(get_runtime_status(*state), state::RuntimeStatus{});
  EXPECT_TRUE(fs::exists(data.runtime_json()));
  auto processes = state->processes.lock();
  EXPECT_TRUE(processes->postgres && processes->frankenphp);
}

// --- an exception that escapes a step -----------------------------------------------------------

// Throws once, at the beginning of the named phase's step, what a failing library would throw.
class ThrowingStep {
 public:
  // The shared flag makes the hook throw only the first time the phase is entered: exchange(true)
  // returns false once, then true. The later retry therefore passes the same phase and can reach
  // ready.
  explicit ThrowingStep(state::RuntimePhase phase) {
    supervisor::test_hooks::set_phase_hook([phase, thrown = std::make_shared<std::atomic<bool>>(false)](state::RuntimePhase now) {
      if (now == phase && !thrown->exchange(true)) throw std::runtime_error("the disk went away");
    });
  }
  // Clears the global hook so that later retries and tests run without it.
  ~ThrowingStep() { supervisor::test_hooks::set_phase_hook(nullptr); }
  // A copy would clear the hook in its own destructor while the original still expected it to be
  // set.
  ThrowingStep(const ThrowingStep&) = delete;
  ThrowingStep& operator=(const ThrowingStep&) = delete;
};

TEST_F(Road, AnExceptionInAStepIsPublishedAsAnErrorAfterItsServersStopAndTheRetryRuns) {
  struct Case {
    state::RuntimePhase phase;
    const char* text;
  };
  for (const Case& c : {
           Case{state::RuntimePhase::migrating,
                "Unexpected failure while migrating: the disk went away. Press Retry; if it happens again, contact support."},
           Case{state::RuntimePhase::waiting_health,
                "Unexpected failure while waiting_health: the disk went away. Press Retry; if it happens again, contact "
                "support."},
       }) {
    SCOPED_TRACE(std::string(state::phase_text(c.phase)));
    // Empties the phase log so that phases().back() reports this round's last phase, not the
    // previous round's.
    clear_phases();
    {
      // Scoped so the hook and the watcher are gone before the second retry below.
      ThrowingStep throwing(c.phase);
      test::Watcher watcher(*state, data, test::standin_runtime());
      // retry_runtime only launches the sequence; wait_for_start_sequences blocks until it has
      // ended, so the status read afterwards is final.
      ASSERT_TRUE(supervisor::commands::retry_runtime(state::AppHandle{test::standin_runtime()}, state));
      supervisor::wait_for_start_sequences();
      watcher.stop();
      const state::RuntimeStatus status = get_runtime_status(*state);
      EXPECT_EQ(status.phase, state::RuntimePhase::error) << "the page would spin on " << test::phase_now(*state);
      EXPECT_EQ(status.detail, c.text);
      EXPECT_EQ(phases().back(), "error");
      // The watcher counts the servers it saw running when "error" was published; both counts must
      // be zero, so the stop has to finish before the error is published.
      EXPECT_EQ(watcher.postgres_at_error(), 0) << "PostgreSQL still ran when the error was published";
      EXPECT_EQ(watcher.frankenphp_at_error(), 0) << "FrankenPHP still ran when the error was published";
      EXPECT_FALSE(watcher.saw_web_without_database()) << "PostgreSQL was stopped before FrankenPHP";
      EXPECT_TRUE(data.postgres_processes().empty()) << "the sequence's PostgreSQL was left running";
      // An exception thrown inside a step must leave none of the three locks poisoned, or the
      // retry below could not run.
      EXPECT_FALSE(state->start_lock.is_poisoned());
      EXPECT_FALSE(state->status.is_poisoned());
      EXPECT_FALSE(state->processes.is_poisoned());
    }
    // The page's retry runs the whole road again.
    ASSERT_TRUE(supervisor::commands::retry_runtime(state::AppHandle{test::standin_runtime()}, state));
    supervisor::wait_for_start_sequences();
    const state::RuntimeStatus again = get_runtime_status(*state);
    EXPECT_EQ(again.phase, state::RuntimePhase::ready) << again.detail;
    // Stops this round's servers, so that the next case starts from nothing running.
    app::stop_services_at_close(*state, state::AppHandle{test::standin_runtime()});
    EXPECT_TRUE(data.postgres_processes().empty());
  }
}

// --- the health wait that runs out (about 40 s), or ends with its server ------------------------

void expect_health_failure(Road& road, const std::vector<std::string>& phases, const state::RuntimeStatus& status,
                           const test::Watcher& watcher, const test::RoadData& data, const fs::path& runtime) {
  (void)road;
  // The whole road up to the health wait, then "error": the failure must come from waiting_health
  // and from no earlier step.
  EXPECT_EQ(phases, (std::vector<std::string>{"resolving_paths", "starting_postgres", "migrating", "starting_laravel",
                                              "waiting_health", "error"}));
  EXPECT_EQ(status.phase, state::RuntimePhase::error);
  // rfind with position 0 tests for a prefix. For example, "Local services did not become ready
  // (HTTP 503 Service Unavailable)" passes here and at the closing-parenthesis check below.
  EXPECT_EQ(status.detail.rfind("Local services did not become ready (", 0), 0u) << status.detail;
  EXPECT_EQ(status.detail.back(), ')');
  EXPECT_EQ(watcher.frankenphp_at_error(), 0) << "FrankenPHP still ran when the error was published";
  EXPECT_EQ(watcher.postgres_at_error(), 0) << "PostgreSQL still ran when the error was published";
  EXPECT_FALSE(watcher.saw_web_without_database()) << "PostgreSQL was stopped before FrankenPHP";
  EXPECT_TRUE(data.postgres_processes().empty());
  EXPECT_TRUE(test::RoadData::frankenphp_processes(runtime).empty());
}

// The rewritten index.php answers 503 to every request, so the health wait can only run out; the
// exact detail is checked after the shared checks.
TEST_F(Road, SlowHealthThatNeverTurnsReady) {
  const fs::path runtime = runtime_copy();
  // The application answers, but never as ready.
  test::write_file(runtime / "laravel" / "public" / "index.php",
                   "<?php\nhttp_response_code(503);\nheader('Content-Type: application/json');\n"
                   "echo '{\"ok\":false,\"status\":\"booting\"}';\n");
  test::Watcher watcher(*state, data, runtime);
  start(runtime);
  watcher.stop();
  const state::RuntimeStatus status = get_runtime_status(*state);
  expect_health_failure(*this, phases(), status, watcher, data, runtime);
  EXPECT_EQ(status.detail, "Local services did not become ready (HTTP 503 Service Unavailable)");
}

// Someone takes the chosen port just before the server binds it: the server exits at once, and
// the wait ends with that exit and its log at once. Whatever answers on the port is another
// program's and is never taken for the server's own, nor waited for through all 90 tries. The
// holder answers "ready" only once the server has ended, so that the answer always meets a server
// that has gone, however slowly the machine notices the failed bind.
TEST_F(Road, WebPortTakenBetweenChoiceAndBindEndsWithTheServersExit) {
  const fs::path runtime = runtime_copy();
  // The real binary is moved aside so that the script written below runs first and then execs into
  // it.
  fs::rename(runtime / "bin" / "frankenphp.exe", runtime / "bin" / "frankenphp-real");
  // For php-server, the port is taken from the third argument after its last colon. Perl binds
  // that port, writes its own pid to port-held through a rename so the file is never seen half
  // written, and answers a request only once /proc/<server>/stat is gone or shows state Z or X.
  // The server pid is the shell's $$, which exec keeps. The wait loop makes sure the bind happens
  // before the exec.
  test::write_script(runtime / "bin" / "frankenphp.exe", R"SH(#!/usr/bin/env bash
here=$(cd "$(dirname "$0")" && pwd)
if [ "$1" = php-server ]; then
  port=${3##*:}
  # Listening, so that the server's bind fails; every request is answered as ready once the
  # server (this process, after the exec below) has ended. The holder is no process of the
  # runtime's bin folder: its marker, which holds its id, lies beside that folder.
  held="$(dirname "$here")/port-held"
  perl -MIO::Socket::INET -e '
    my ($port, $held, $server) = @ARGV;
    my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $port, Listen => 5, ReuseAddr => 1) or die;
    open(F, ">", "$held.new") && print(F "$$\n") && close(F) && rename("$held.new", $held) or die;
    sub ended { open(my $st, "<", "/proc/$server/stat") or return 1; my $line = <$st>; return $line =~ /\)\s+[ZX]/; }
    while (my $c = $s->accept) {
      select(undef, undef, undef, 0.02) until ended();
      print $c "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";
      close $c;
    }' "$port" "$held" "$$" &
  while [ ! -e "$held" ]; do sleep 0.05; done
fi
exec "$here/frankenphp-real" "$@"
)SH");
  test::Watcher watcher(*state, data, runtime);
  start(runtime);
  watcher.stop();
  const state::RuntimeStatus status = get_runtime_status(*state);
  // Kills the listener by the pid in its marker file; it is not a child of the sequence, so
  // nothing else would end it. If the marker is empty, nothing is killed.
  if (const std::string holder = test::read_file(runtime / "port-held"); !holder.empty()) ::kill(std::stoi(holder), SIGKILL);
  EXPECT_EQ(phases(), (std::vector<std::string>{"resolving_paths", "starting_postgres", "migrating", "starting_laravel",
                                                "waiting_health", "error"}));
  EXPECT_EQ(status.phase, state::RuntimePhase::error);
  const fs::path log = data.data_root() / "logs" / "frankenphp.log";
  EXPECT_EQ(status.detail,
            fmt::format("FrankenPHP exited during start-up (exit status: 1). See {} for the reason, then press Retry.",
                        log.string()));
  // The log must show the failed bind, which proves the exit came from the taken port and not from
  // some other start-up failure.
  EXPECT_NE(test::read_file(log).find("Address already in use"), std::string::npos) << test::read_file(log);
  EXPECT_EQ(watcher.frankenphp_at_error(), 0) << "FrankenPHP still ran when the error was published";
  EXPECT_EQ(watcher.postgres_at_error(), 0) << "PostgreSQL still ran when the error was published";
  EXPECT_TRUE(data.postgres_processes().empty());
}

}  // namespace
}  // namespace tillhost::roadtest
