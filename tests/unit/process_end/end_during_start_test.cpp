// The end of the process while a start-up sequence still runs on its own thread, which nobody
// waits for: the sequence goes on logging and reading the credential store while the process
// ends, and the process still ends cleanly with its status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.h"
#include "platform/credential_store.h"
#include "platform/process_end.h"
#include "state/app_state.h"
#include "supervisor/lifecycle.h"
#include "support/child_role.h"
#include "support/temp_dir.h"

namespace tillhost {
namespace {

constexpr const char* kRole = "TILLHOST_END_DURING_START_ROLE";
constexpr const char* kStderrVariable = "TILLHOST_END_DURING_START_STDERR";
constexpr std::string_view kRoundRecord = "end-during-start round";

using namespace std::chrono_literals;

// What the held sequence and the ending process tell each other. Never destroyed: the sequence
// and the exit handler use it while the process ends.
struct Meeting {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;       // the sequence has reached its first phase and waits there
  bool released = false;   // the sequence may go on
  long rounds = 0;         // log records written and store reads made since it went on

  template <class Done>
  bool wait(Done done, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return done(*this); });
  }
};

Meeting& meeting() {
  static auto* shared = new Meeting();
  return *shared;
}

// Runs only when the process ends through its exit handlers. It was registered before the logger
// and the credential store were first used, so it runs after whatever of them is torn down at
// exit, and holds the exit until the sequence has logged and read the store a few more times.
void let_the_sequence_run_on() {
  auto& m = meeting();
  long seen = 0;
  {
    std::lock_guard lock(m.mutex);
    seen = m.rounds;
  }
  (void)m.wait([seen](const Meeting& now) { return now.rounds >= seen + 3; }, 10s);
}

[[noreturn]] void give_up(const char* why) {
  std::fprintf(stderr, "end-during-start role: %s\n", why);
  std::fflush(stderr);
  ::_exit(3);
}

// The process whose end is tested: a start-up sequence is held in its first phase, then let go
// into a loop that logs and reads the credential store without end, and the process ends as the
// shell's main ends it.
[[noreturn]] void play_the_ending_process() {
  // Everything this process writes on standard error, the sanitizers' reports included, goes
  // where the test reads it.
  const char* stderr_file = std::getenv(kStderrVariable);
  if (stderr_file == nullptr) give_up("no file named for standard error");
  const int fd = ::open(stderr_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::dup2(fd, 2) < 0) give_up("standard error cannot be redirected");
  ::close(fd);

  if (std::atexit(let_the_sequence_run_on) != 0) give_up("the exit handler cannot be registered");

  common::log::init();
  auto& store = platform::default_credential_store();
  auto entry = store.open("com.brennock.pos.end-during-start", "probe");
  if (!entry) give_up("the probe entry cannot be formed");

  supervisor::test_hooks::set_phase_hook([&store, probe = *entry](state::RuntimePhase) {
    auto& m = meeting();
    {
      std::unique_lock lock(m.mutex);
      m.held = true;
      m.changed.notify_all();
      m.changed.wait(lock, [&m] { return m.released; });
    }
    for (long round = 1;; ++round) {
      common::log::get(common::log::kLifecycle).info("{} {}", kRoundRecord, round);
      (void)store.read(probe);
      {
        std::lock_guard lock(m.mutex);
        m.rounds = round;
      }
      m.changed.notify_all();
    }
  });
  supervisor::spawn_local_runtime(state::AppHandle{"/nonexistent"}, std::make_shared<state::AppState>());

  auto& m = meeting();
  if (!m.wait([](const Meeting& now) { return now.held; }, 30s)) give_up("the sequence never reached its first phase");
  {
    std::lock_guard lock(m.mutex);
    m.released = true;
  }
  m.changed.notify_all();
  // Ended while the sequence is inside its loop, between a record and a read.
  if (!m.wait([](const Meeting& now) { return now.rounds >= 2; }, 30s)) give_up("the sequence never ran its loop");
  platform::end_process(0);
}

TEST(ProcessEnd, StartSequenceThatLogsAndReadsTheStoreMeetsNothingTornDown) {
  if (test::in_child_role(kRole)) play_the_ending_process();

  test::TempDir dir;
  const auto stderr_file = dir / "child-stderr.txt";
  auto child = test::start_child_role(kRole, {{kStderrVariable, stderr_file.string()}});
  ASSERT_TRUE(child) << child.error();
  test::KillOnExit reap(*child);

  std::optional<platform::ExitStatus> status;
  const bool ended = test::eventually(
      [&] {
        auto polled = child->try_wait();
        if (polled && *polled) status = **polled;
        return status.has_value();
      },
      60s);
  const std::string errors = test::read_file(stderr_file);
  ASSERT_TRUE(ended) << "the process did not end\n" << errors;

  EXPECT_TRUE(status->success()) << status->text() << "\n" << errors;
  EXPECT_NE(errors.find(std::string(kRoundRecord) + " 2"), std::string::npos)
      << "the sequence did not log while the process ended\n" << errors;
  for (const std::string_view report : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "pure virtual",
                                        "terminate called", "end-during-start role:"}) {
    EXPECT_EQ(errors.find(report), std::string::npos) << "the ending process reported \"" << report << "\"\n" << errors;
  }
}

}  // namespace
}  // namespace tillhost
