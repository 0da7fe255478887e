// Time and waiting. Everything in the engine and the demo master that looks
// at the time or waits does so through a Clock, so tests run in virtual time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace corvane {

// A one-way signal that threads can wait on with a time-out.
class StopFlag {
 public:
  void set();
  [[nodiscard]] bool is_set() const noexcept { return set_.load(); }
  // Real-time wait: returns true as soon as the flag is set, false when the
  // time ran out first.
  bool wait_for(double seconds) const;

 private:
  std::atomic<bool> set_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// A signal that wakes one waiter early and is then spent: a waiter that
// comes later finds it set and does not wait at all. Any thread may notify.
class WakeSignal {
 public:
  void notify();
  // True (and spends the signal) when it was set.
  bool take();
  // Real-time wait: true as soon as the signal is set (spending it), false
  // when the time ran out first.
  bool wait_for(double seconds);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch.
  [[nodiscard]] virtual double now() const = 0;
  // Seconds on a clock that only moves forward, whatever is done to the wall
  // clock: for intervals. Its zero means nothing.
  [[nodiscard]] virtual double monotonic() const = 0;
  // Today's local calendar date as YYYY-MM-DD.
  [[nodiscard]] virtual std::string today() const;
  // Waits `seconds`, ending early when `stop` is set. True when stopped.
  virtual bool wait(const StopFlag& stop, double seconds) = 0;
  // Waits `seconds` without looking at any flag.
  virtual void sleep(double seconds) = 0;
  // Waits `seconds`, ending early when `wake` is notified. True when woken.
  virtual bool wait_wake(WakeSignal& wake, double seconds) = 0;
};

// The local date of a point in time, YYYY-MM-DD.
std::string local_date(double epoch_seconds);

class SystemClock : public Clock {
 public:
  [[nodiscard]] double now() const override;
  [[nodiscard]] double monotonic() const override;
  bool wait(const StopFlag& stop, double seconds) override;
  void sleep(double seconds) override;
  bool wait_wake(WakeSignal& wake, double seconds) override;
};

// The process-wide real clock for call sites that take none explicitly.
Clock& system_clock();

}  // namespace corvane
