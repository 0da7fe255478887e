// Benchmarks of the whole app, run as a process in browser mode:
//   - start-up: from starting the process to the first answered GET /api/state;
//   - resident memory idle, and after CORVANE_BENCH_DEMO_SECONDS (default 120)
//     of demo, with the CPU the demo used over its last 60 s;
//   - GET /api/state latency (p50, p99) and rate with 8 clients, each on its
//     own keep-alive connection, for 10 s while the demo runs.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_process.h"
#include "sandbox.h"

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Port 0 lets each run bind any free port, and the config directory sits inside the sandbox, so
// every run has its own configuration.
std::vector<std::string> browser_args(const Sandbox& box) {
  return {"--browser", "--port", "0", "--config-dir", (box / "conf").string()};
}

// Resident memory in KiB, from /proc.
double rss_kib(pid_t pid) {
  // Returns 0 when the file cannot be read or has no VmRSS line. stod skips the spaces after the
  // name and stops at the unit, so "VmRSS:   51200 kB" gives 51200.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

// User plus system CPU time of the process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces, so fields are found after the last ')'. The
  // +2 skips ") ", which makes the first field read field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double utime = 0, stime = 0;
  // Fields are counted from 3 so that i matches the field number. utime (14) and stime (15) are in
  // clock ticks, so 250 ticks at 100 ticks per second is 2.5 s.
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Each of the 10 runs is timed by hand from just before the process starts to the first answered
// state. Sandbox setup comes before the clock starts and shutdown comes after it stops, so neither
// is counted.
void BM_StartupToFirstState(benchmark::State& state) {
  for (auto _ : state) {
    Sandbox box;
    auto t0 = Clock::now();
    AppProcess app(box.path(), browser_args(box));
    auto url = app.wait_for_url();
    if (!url) {
      state.SkipWithError("no start-up URL");
      return;
    }
    PageClient page(*url);
    (void)page.state();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    app.stop_with(SIGINT);
  }
}
BENCHMARK(BM_StartupToFirstState)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_DemoMemoryAndCpu(benchmark::State& state) {
  const char* env = std::getenv("CORVANE_BENCH_DEMO_SECONDS");
  // The demo lasts at least 60 s because its last 60 s are the CPU window. Unset gives 120: 60 s
  // of demo, then 60 s measured. "30", or text that atof reads as 0, gives 60 and no demo before
  // the window.
  const double demo_seconds = std::max(60.0, env != nullptr ? std::atof(env) : 120.0);
  for (auto _ : state) {
    Sandbox box;
    AppProcess app(box.path(), browser_args(box));
    auto url = app.wait_for_url();
    if (!url) {
      state.SkipWithError("no start-up URL");
      return;
    }
    PageClient page(*url);
    // The app gets two seconds to settle before the idle reading.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["rss_idle_MiB"] = rss_kib(app.pid()) / 1024.0;
    page.post("/api/demo/start");
    std::this_thread::sleep_for(std::chrono::duration<double>(demo_seconds - 60.0));
    double cpu0 = cpu_seconds(app.pid());
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // CPU seconds over measured wall seconds, as a percentage. The wall time is measured rather
    // than taken as 60, so an oversleep does not skew the figure. Above 100 means more than one
    // core was busy.
    state.counters["cpu_pct_last_60s"] = 100.0 * (cpu_seconds(app.pid()) - cpu0) / wall;
    state.counters["rss_demo_MiB"] = rss_kib(app.pid()) / 1024.0;
    state.counters["demo_s"] = demo_seconds;
    state.counters["placed"] = page.state()["counts"]["placed"].get<double>();
    app.stop_with(SIGINT);
  }
}
BENCHMARK(BM_DemoMemoryAndCpu)->Iterations(1)->Unit(benchmark::kSecond);

void BM_StateUnderLoad(benchmark::State& state) {
  constexpr int CLIENTS = 8;
  constexpr double SECONDS = 10.0;
  for (auto _ : state) {
    Sandbox box;
    AppProcess app(box.path(), browser_args(box));
    auto url = app.wait_for_url();
    if (!url) {
      state.SkipWithError("no start-up URL");
      return;
    }
    PageClient page(*url);
    page.post("/api/demo/start");
    // Let the log fill a little, as on a page that has been open a while.
    std::this_thread::sleep_for(std::chrono::seconds(12));

    // Each thread writes only its own vector, found by its index, so the vectors need no lock.
    // Only the failure count is shared, so it is atomic.
    std::vector<std::vector<double>> latencies(CLIENTS);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // One shared deadline, so all clients stop at the same moment.
    auto end = Clock::now() + std::chrono::duration<double>(SECONDS);
    for (int c = 0; c < CLIENTS; ++c) {
      // c is captured by value so each thread keeps its own index. Everything else is shared by
      // reference.
      threads.emplace_back([&, c] {
        httplib::Client client("127.0.0.1", page.port());
        client.set_keep_alive(true);
        httplib::Headers headers = {{"Cookie", page.cookie()}};
        while (Clock::now() < end) {
          auto t0 = Clock::now();
          auto r = client.Get("/api/state", headers);
          double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          // Failed or non-200 requests are counted but not timed, and the loop retries at once.
          if (!r || r->status != 200) {
            ++failures;
            continue;
          }
          latencies[c].push_back(ms);
        }
      });
    }
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    if (all.empty()) {
      state.SkipWithError("no answers");
      return;
    }
    // With n sorted samples, p50 is at index n/2 and p99 at min(n-1, n*99/100). For n=1000 that is
    // index 990; for n=50 it is 49.
    state.counters["p50_ms"] = all[all.size() / 2];
    state.counters["p99_ms"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    // The rate divides by the nominal 10 s, not by the measured time.
    state.counters["req_per_s"] = static_cast<double>(all.size()) / SECONDS;
    state.counters["failures"] = failures.load();
    // The body size comes from one more state call after the load has ended.
    state.counters["body_bytes"] = static_cast<double>(page.state().dump().size());
    app.stop_with(SIGINT);
  }
}
BENCHMARK(BM_StateUnderLoad)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace corvane::testing

BENCHMARK_MAIN();
