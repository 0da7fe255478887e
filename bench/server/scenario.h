// What the server benchmark's scenarios share: the options of a run and
// small measuring helpers. The scenarios themselves are in steady.cpp
// (poll, mixed) and longpoll.cpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "load.h"

namespace corvane::bench {

struct Options {
  int clients = 10000;
  int seconds = 30;      // measured time of poll and mixed
  int rounds = 3;        // publishes in longpoll
  int threads = 2;       // the server's --threads
  int ramp_seconds = 5;  // new connections are spread over this time
  std::filesystem::path work;
  std::filesystem::path master = CORVANE_MASTER_BINARY;  // the corvane-master to measure
  std::string scenario = "all";
};

double mib(int64_t kib);
double seconds_between(Clock::time_point a, Clock::time_point b);
// User plus system CPU time of this process, in seconds.
double own_cpu_seconds();
// The log's head in the database file (read before a server starts).
int64_t head_of(const std::filesystem::path& db);
// Waits until the server has used under 2 % of a core for a quarter of a
// second (it has taken every request in), at most `limit`.
void wait_until_idle(pid_t pid, Clock::duration limit);

// poll (heartbeats false) and mixed (heartbeats true).
void run_steady(const Options& o, const std::vector<Identity>& ids, bool heartbeats);
void run_longpoll(const Options& o, const std::vector<Identity>& ids);

}  // namespace corvane::bench
