// A Clock for tests: virtual time that moves only when told to.
//
// In auto mode every wait and sleep moves time forward at once by its
// length (a stop flag still ends a wait), so loops that wait for seconds
// run at full speed. In manual mode waits block until advance() moves
// time past their end, which lets a test act in the middle of a wait.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "common/clock.h"

namespace corvane::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(double start = 1'780'000'000.0, bool auto_advance = true)
      : now_(start), auto_(auto_advance) {}

  [[nodiscard]] double now() const override;
  // Moves with advance() and with every wait and sleep, never with set().
  [[nodiscard]] double monotonic() const override;
  bool wait(const StopFlag& stop, double seconds) override;
  void sleep(double seconds) override;
  // Auto mode: a set signal ends the wait at once, else time moves on by
  // `seconds`. Manual mode: blocks until advance() passes the end or the
  // signal is set.
  bool wait_wake(WakeSignal& wake, double seconds) override;

  void advance(double seconds);
  // Steps the wall clock (forwards or back); the steady clock stays.
  void set(double t);
  void set_auto(bool on);
  // Number of threads blocked in a manual-mode wait right now.
  [[nodiscard]] int waiters() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  double now_;
  double mono_ = 1000.0;
  bool auto_;
  int waiters_ = 0;
};

}  // namespace corvane::testing
