/*
 * Small measuring helpers that the scenarios share: unit conversion, elapsed seconds, this
 * process's CPU time from getrusage, the log head read through a Store opened only for that, and a
 * wait that samples another process's CPU until it goes quiet.
 */
#include "scenario.h"

#include <sys/resource.h>

#include <thread>

#include "master_process.h"
#include "store/store.h"

namespace corvane::bench {

using namespace std::chrono_literals;

double mib(int64_t kib) { return static_cast<double>(kib) / 1024.0; }

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double own_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Ten thousand connections need as many descriptors here and in the server,
// which inherits this limit.
int64_t head_of(const std::filesystem::path& db) {
  Store store(db.string());
  return store.head();
}

void wait_until_idle(pid_t pid, Clock::duration limit) {
  auto end = Clock::now() + limit;
  double before = cpu_seconds_of(pid);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(250ms);
    double now = cpu_seconds_of(pid);
    // Less than 5 ms of CPU across a 250 ms sleep is the 2 % threshold. When limit passes first,
    // the function just returns.
    if (now - before < 0.005) return;
    before = now;
  }
}

}  // namespace corvane::bench
