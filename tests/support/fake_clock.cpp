/*
 * A clock that tests move by hand. now_ and mono_ live behind mu_, and only advance, set, or the
 * waits themselves in auto mode change them; set moves now_ alone. In manual mode, wait, sleep and
 * wait_wake count themselves in waiters_ and notify cv_. They then poll every millisecond until
 * time reaches their end, auto mode turns on, or their stop or wake fires.
 */
#include "fake_clock.h"

#include <chrono>

namespace corvane::testing {

double FakeClock::now() const {
  std::scoped_lock lock(mu_);
  return now_;
}

double FakeClock::monotonic() const {
  std::scoped_lock lock(mu_);
  return mono_;
}

bool FakeClock::wait(const StopFlag& stop, double seconds) {
  std::unique_lock lock(mu_);
  if (stop.is_set()) return true;
  if (auto_) {
    if (seconds > 0) {
      now_ += seconds;
      mono_ += seconds;
    }
    return stop.is_set();
  }
  double end = now_ + seconds;
  ++waiters_;
  cv_.notify_all();
  // The stop flag has its own condition variable; poll it briefly in real time.
  while (!stop.is_set() && now_ < end && !auto_) {
    cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  // Auto mode switched on mid-wait finishes the wait at once, moving both clocks on to its end.
  if (auto_ && now_ < end) {
    mono_ += end - now_;
    now_ = end;
  }
  --waiters_;
  return stop.is_set();
}

void FakeClock::sleep(double seconds) {
  std::unique_lock lock(mu_);
  if (auto_) {
    if (seconds > 0) {
      now_ += seconds;
      mono_ += seconds;
    }
    return;
  }
  double end = now_ + seconds;
  ++waiters_;
  cv_.notify_all();
  while (now_ < end && !auto_) cv_.wait_for(lock, std::chrono::milliseconds(1));
  --waiters_;
}

bool FakeClock::wait_wake(WakeSignal& wake, double seconds) {
  // A pending wake is taken before any time passes, and in auto mode after time jumps.
  if (wake.take()) return true;
  std::unique_lock lock(mu_);
  if (auto_) {
    if (seconds > 0) {
      now_ += seconds;
      mono_ += seconds;
    }
    lock.unlock();
    return wake.take();
  }
  double end = now_ + seconds;
  ++waiters_;
  cv_.notify_all();
  bool woken = false;
  while (now_ < end && !auto_) {
    lock.unlock();
    woken = wake.take();
    lock.lock();
    if (woken) break;
    cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  --waiters_;
  return woken;
}

void FakeClock::advance(double seconds) {
  {
    std::scoped_lock lock(mu_);
    now_ += seconds;
    mono_ += seconds;
  }
  cv_.notify_all();
}

void FakeClock::set(double t) {
  {
    std::scoped_lock lock(mu_);
    now_ = t;
  }
  cv_.notify_all();
}

void FakeClock::set_auto(bool on) {
  {
    std::scoped_lock lock(mu_);
    auto_ = on;
  }
  cv_.notify_all();
}

int FakeClock::waiters() const {
  std::scoped_lock lock(mu_);
  return waiters_;
}

}  // namespace corvane::testing
