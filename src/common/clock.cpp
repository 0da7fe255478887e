/*
 * Provides the real clock behind the Clock interface and the two signals waited on through it.
 * StopFlag stays set once set, while WakeSignal is spent by the wait or take() that sees it. Both
 * change their flag under their mutex before notifying, so a waiter that has just checked the flag
 * cannot miss the change. SystemClock forwards its waits to these signals and reads the wall and
 * steady clocks as seconds.
 */
#include "common/clock.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <utility>

namespace corvane {

void StopFlag::set() {
  {
    std::scoped_lock lock(mu_);
    // Set under the mutex so a waiter between its check and its sleep still sees it when notified.
    set_.store(true);
  }
  cv_.notify_all();
}

bool StopFlag::wait_for(double seconds) const {
  // Zero, negative or NaN seconds do not wait and just report the flag.
  if (!(seconds > 0)) return is_set();
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_.load(); });
}

void WakeSignal::notify() {
  {
    std::scoped_lock lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool WakeSignal::take() {
  std::scoped_lock lock(mu_);
  return std::exchange(set_, false);
}

bool WakeSignal::wait_for(double seconds) {
  std::unique_lock lock(mu_);
  // A wait of zero or less does not block and only takes the signal.
  if (seconds > 0) {
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
  }
  return std::exchange(set_, false);
}

std::string local_date(double epoch_seconds) {
  // floor() keeps times before the epoch on the right day: -0.5 becomes -1, not 0.
  std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string Clock::today() const { return local_date(now()); }

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool SystemClock::wait(const StopFlag& stop, double seconds) { return stop.wait_for(seconds); }

void SystemClock::sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool SystemClock::wait_wake(WakeSignal& wake, double seconds) { return wake.wait_for(seconds); }

Clock& system_clock() {
  // Stateless, so sharing one instance is harmless.
  static SystemClock clock;
  return clock;
}

}  // namespace corvane
