/*
 * Tests common::Mutex poisoning: a guard released while an exception escapes its critical section
 * marks the mutex poisoned for good, with the value still reachable. Exceptions caught inside the
 * section, or unwinding that begins elsewhere, leave it clean. try_lock fails while another holder
 * has the lock.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/mutex.h"

namespace tillhost {
namespace {

template <class M>
void poison(M& m) {
  try {
    // The guard is destroyed while the throw unwinds out of its own scope.
    auto guard = m.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(Mutex, AnExceptionThroughTheCriticalSectionPoisonsForGood) {
  common::Mutex<int> m(5);
  EXPECT_FALSE(m.lock().poisoned());
  poison(m);
  EXPECT_TRUE(m.is_poisoned());
  {
    auto guard = m.lock();
    EXPECT_TRUE(guard.poisoned());
    EXPECT_EQ(*guard, 5);  // the value stays reachable
  }
  EXPECT_TRUE(m.lock().poisoned());  // never cleared
}

TEST(Mutex, ACaughtExceptionInsideTheSectionDoesNotPoison) {
  common::Mutex<int> m;
  {
    auto guard = m.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(Mutex, GuardTakenWhileAnotherExceptionUnwindsIsNotBlamed) {
  common::Mutex<int> m;
  struct Probe {
    common::Mutex<int>* m;
    ~Probe() {
      // The guard lives entirely inside the unwinding, so poisoning depends on an exception
      // escaping while the guard was held, not merely on unwinding being under way at release.
      auto guard = m->lock();  // locked and released inside a destructor during unwinding
    }
  };
  try {
    Probe p{&m};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(Mutex, TryLockFailsWhileHeld) {
  common::Mutex<void> start_lock;
  auto held = start_lock.try_lock();
  ASSERT_TRUE(held);
  // Tried from another thread, while this thread still holds the lock.
  std::thread other([&] { EXPECT_FALSE(start_lock.try_lock().has_value()); });
  other.join();
  // Releasing the held guard makes the next try_lock succeed.
  held.reset();
  EXPECT_TRUE(start_lock.try_lock().has_value());
  poison(start_lock);
  EXPECT_TRUE(start_lock.is_poisoned());
}

}  // namespace
}  // namespace tillhost
