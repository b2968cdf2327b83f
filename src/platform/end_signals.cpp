#include "platform/end_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/fd.h"

namespace tillhost::platform {
namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Lock-free, and so usable from a handler: the first signal's number, 0 until one comes.
std::atomic<int> first_signal{0};
std::atomic<int> notify_read{-1};
std::atomic<int> notify_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_end_signal(int signal_number) {
  const int saved_errno = errno;
  int none = 0;
  (void)first_signal.compare_exchange_strong(none, signal_number);
  // The pipe does not block: when it is full it is readable already, which is all it is for.
  const char byte = 1;
  (void)!::write(notify_write.load(), &byte, 1);
  errno = saved_errno;
}

}  // namespace

common::Result<void> catch_end_signals() {
  if (notify_write.load() >= 0) return {};
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return common::fail(os_error_text(errno));
  notify_read.store(ends[0]);
  notify_write.store(ends[1]);

  struct sigaction action {};
  action.sa_handler = on_end_signal;
  // Restarted, so that no other thread's read or write breaks off because a signal came.
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  for (int signal_number : kEndSignals) ::sigaddset(&action.sa_mask, signal_number);
  sigset_t caught;
  ::sigemptyset(&caught);
  for (int signal_number : kEndSignals) {
    if (ignored_by_caller(signal_number)) continue;
    if (::sigaction(signal_number, &action, nullptr) != 0) return common::fail(os_error_text(errno));
    ::sigaddset(&caught, signal_number);
  }
  // A blocked signal mask outlives exec: a caller that blocks these signals for a thread of its
  // own (to take them with sigwait or a signalfd) hands the block on to what that thread starts,
  // and a blocked signal stays pending for good. Let through here, before any other thread
  // exists, they reach the handler in every thread made afterwards, which inherits this mask.
  if (const int failed = ::pthread_sigmask(SIG_UNBLOCK, &caught, nullptr); failed != 0) {
    return common::fail(os_error_text(failed));
  }
  return {};
}

bool ignored_by_caller(int signal_number) {
  struct sigaction current {};
  if (::sigaction(signal_number, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

int end_signal_fd() { return notify_read.load(); }

std::optional<int> end_signal() {
  const int signal_number = first_signal.load();
  if (signal_number == 0) return std::nullopt;
  return signal_number;
}

std::string end_signal_name(int signal_number) {
  switch (signal_number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal_number);
  }
}

}  // namespace tillhost::platform
