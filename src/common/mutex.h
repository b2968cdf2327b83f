#pragma once
// A mutex that owns the value it guards and carries a poisoned mark: a guard destroyed while an
// exception unwinds through its critical section marks the lock poisoned, and the mark is never
// cleared. Locking answers the guard together with whether the lock was poisoned, so every user
// decides for itself what a poisoned lock means to it.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tillhost::common {

namespace internal {

class PoisonFlag {
 public:
  bool is_set() const { return poisoned_.load(std::memory_order_acquire); }
  void set() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> poisoned_{false};
};

// Unlocks on destruction and poisons when an exception is unwinding out of the critical section.
class GuardBase {
 public:
  GuardBase(std::mutex& m, PoisonFlag& flag, std::adopt_lock_t)
      : mutex_(&m), flag_(&flag), exceptions_(std::uncaught_exceptions()), poisoned_(flag.is_set()) {}
  GuardBase(GuardBase&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)),
        flag_(other.flag_),
        exceptions_(other.exceptions_),
        poisoned_(other.poisoned_) {}
  GuardBase& operator=(GuardBase&&) = delete;
  GuardBase(const GuardBase&) = delete;
  GuardBase& operator=(const GuardBase&) = delete;
  ~GuardBase() {
    if (mutex_ == nullptr) return;
    if (std::uncaught_exceptions() > exceptions_) flag_->set();
    mutex_->unlock();
  }

  // Whether the lock was already poisoned when this guard took it.
  bool poisoned() const { return poisoned_; }

 private:
  std::mutex* mutex_;
  PoisonFlag* flag_;
  int exceptions_;
  bool poisoned_;
};

}  // namespace internal

template <class T>
class Mutex {
 public:
  class Guard : public internal::GuardBase {
   public:
    Guard(Mutex& owner, std::adopt_lock_t tag) : GuardBase(owner.mutex_, owner.poison_, tag), value_(&owner.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    T* value_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock() {
    mutex_.lock();
    return Guard(*this, std::adopt_lock);
  }
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return std::optional<Guard>(std::in_place, *this, std::adopt_lock);
  }
  bool is_poisoned() const { return poison_.is_set(); }

 private:
  std::mutex mutex_;
  internal::PoisonFlag poison_;
  T value_{};
};

// A lock that guards no data: holding its guard is what it means.
template <>
class Mutex<void> {
 public:
  using Guard = internal::GuardBase;

  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock() {
    mutex_.lock();
    return Guard(mutex_, poison_, std::adopt_lock);
  }
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return std::optional<Guard>(std::in_place, mutex_, poison_, std::adopt_lock);
  }
  bool is_poisoned() const { return poison_.is_set(); }

 private:
  std::mutex mutex_;
  internal::PoisonFlag poison_;
};

}  // namespace tillhost::common
