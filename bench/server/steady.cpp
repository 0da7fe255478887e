// poll and mixed: every client polls once a second at its own moment (and,
// in mixed, posts a heartbeat every 10 s) on its keep-alive connection.
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "common/json.h"
#include "master_process.h"
#include "scenario.h"

namespace corvane::bench {
namespace {

namespace fs = std::filesystem;
using asio::awaitable;
using namespace std::chrono_literals;

// One timeline that every client coroutine reads, filled in by run_steady. Connections spread out
// from start over ramp, pacing begins a second after the ramp, counting begins three seconds after
// that, and end closes the last slot.
struct SteadyPlan {
  Clock::time_point start;     // the first connection
  Clock::duration ramp{};      // connections are spread over this
  Clock::time_point paced;     // paced requests begin
  Clock::time_point measured;  // samples count from here
  Clock::time_point end;
  bool heartbeats = false;
  int64_t head = 0;
};

// All client coroutines add to this one instance. They all run on the single io thread, and
// run_steady reads it only after that thread is joined.
struct SteadyResults {
  Samples first;      // the first answer of each client (its key not yet cached)
  Samples poll;       // from the moment a poll was due to its answer
  Samples heartbeat;  // the same for heartbeats
  Samples late;       // from the moment a request was due to its sending
  Samples service;    // from sending a poll to its answer
  Errors errors;
  int64_t polls = 0;
  int64_t heartbeats = 0;
  int64_t skipped = 0;  // slots passed over because the previous answer came too late
};

// Records one error per bad answer. It checks, in order, the transport error, the status and, for
// an expected 200, the X-Master-Wait header.
bool answer_ok(const Answer& a, int expected, SteadyResults& out) {
  if (!a.error.empty()) {
    out.errors.add(a.error);
    return false;
  }
  if (a.status != expected) {
    out.errors.add("HTTP " + std::to_string(a.status));
    return false;
  }
  if (expected == 200 && !a.master_wait) {
    out.errors.add("no X-Master-Wait");
    return false;
  }
  return true;
}

awaitable<void> steady_client(SimClient& c, Clock::time_point connect_at,
                              Clock::duration poll_phase, Clock::duration beat_phase,
                              const SteadyPlan& plan, SteadyResults& out) {
  co_await sleep_until(connect_at);
  auto first_sent = Clock::now();
  Answer first = co_await c.ask(events_request(c.id(), plan.head, 0), 10s);
  if (answer_ok(first, 200, out)) out.first.add(Clock::now() - first_sent);

  int64_t k = 0, j = 0;
  for (;;) {
    // Two schedules merge here: polls at paced + poll_phase + k s and heartbeats at paced +
    // beat_phase + 10 j s. A heartbeat goes first only when it is strictly earlier. Example:
    // phases of 0.3 s and 2.7 s give polls at 0.3, 1.3 and 2.3, the heartbeat at 2.7, then the
    // poll at 3.3.
    auto next_poll = plan.paced + poll_phase + k * 1s;
    auto next_beat = plan.heartbeats ? plan.paced + beat_phase + j * 10s : Clock::time_point::max();
    bool beat = next_beat < next_poll;
    auto due = beat ? next_beat : next_poll;
    // No request is sent for a slot due at or after end. One sent just before end may still be
    // answered later, so the loop can outlast end by up to the 5 s timeout.
    if (due >= plan.end) break;
    co_await sleep_until(due);
    auto sent = Clock::now();
    // (No co_await inside ?: here: GCC 12 miscompiles that.)
    auto req = beat ? heartbeat_request(c.id(), plan.head) : events_request(c.id(), plan.head, 0);
    Answer a = co_await c.ask(std::move(req), 5s);
    auto done = Clock::now();
    (beat ? j : k)++;
    // Requests due in the three warm-up seconds are sent but not counted.
    if (due >= plan.measured) {
      (beat ? out.heartbeats : out.polls)++;
      out.late.add(sent - due);
      if (answer_ok(a, beat ? 204 : 200, out)) {
        (beat ? out.heartbeat : out.poll).add(done - due);
        if (!beat) out.service.add(done - sent);
      }
    }
    // A client never sends a backlog of polls: slots more than a second
    // gone are passed over (and counted).
    while (plan.paced + poll_phase + k * 1s + 1s < done) {
      ++k;
      ++out.skipped;
    }
  }
  c.close();
}

}  // namespace

void run_steady(const Options& o, const std::vector<Identity>& ids, bool heartbeats) {
  const fs::path& binary = o.master;
  fs::path db = o.work / "bench.db";
  const char* name = heartbeats ? "mixed" : "poll";
  std::printf("\n== %s: %d clients polling once a second%s, %d s measured ==\n", name, o.clients,
              heartbeats ? " and sending a heartbeat every 10 s" : "", o.seconds);
  std::fflush(stdout);
  // The head is read before the server opens the file, and every request asks for events after it.
  int64_t head = head_of(db);
  MasterServer server(binary, db, o.threads);
  std::this_thread::sleep_for(500ms);
  Memory idle = memory_of(server.pid());

  asio::io_context ioc;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                         static_cast<unsigned short>(server.port()));
  SteadyPlan plan;
  plan.start = Clock::now() + 100ms;
  plan.ramp = std::chrono::seconds(o.ramp_seconds);
  plan.paced = plan.start + plan.ramp + 1s;
  plan.measured = plan.paced + 3s;
  plan.end = plan.measured + std::chrono::seconds(o.seconds);
  plan.heartbeats = heartbeats;
  plan.head = head;
  SteadyResults out;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int64_t> poll_us(0, 999'999), beat_us(0, 9'999'999);
  // unique_ptr keeps each SimClient at one address while the vector grows, since the coroutines
  // hold references to them.
  std::vector<std::unique_ptr<SimClient>> clients;
  for (int i = 0; i < o.clients; ++i) {
    clients.push_back(std::make_unique<SimClient>(ioc, endpoint, ids[static_cast<size_t>(i)]));
    // Client i connects at start + ramp·i/clients, with the product taken before the division.
    // With 10,000 clients over 5 s, that is one connection every 0.5 ms.
    auto connect_at = plan.start + plan.ramp * i / o.clients;
    asio::co_spawn(
        ioc,
        steady_client(*clients.back(), connect_at, std::chrono::microseconds(poll_us(rng)),
                      std::chrono::microseconds(beat_us(rng)), plan, out),
        asio::detached);
  }
  // All coroutines run on this one thread. run returns once the last coroutine ends, so the join
  // below waits for the final answers.
  std::thread io([&ioc] { ioc.run(); });

  // Memory and CPU as the load runs.
  std::this_thread::sleep_until(plan.measured);
  double server_cpu0 = cpu_seconds_of(server.pid());
  double own_cpu0 = own_cpu_seconds();
  auto t0 = Clock::now();
  int64_t rss_max = 0;
  while (Clock::now() < plan.end) {
    rss_max = std::max(rss_max, memory_of(server.pid()).rss_kib);
    std::this_thread::sleep_for(1s);
  }
  double wall = seconds_between(t0, Clock::now());
  // CPU seconds divided by the wall seconds of the measured window give the fraction of a core.
  double server_cpu = (cpu_seconds_of(server.pid()) - server_cpu0) / wall;
  double own_cpu = (own_cpu_seconds() - own_cpu0) / wall;
  Memory loaded = memory_of(server.pid());
  // The io thread is joined before SIGTERM, so no request is in flight when the server stops. The
  // clients are freed only after the coroutines using them have finished.
  io.join();
  int status = server.stop();
  clients.clear();

  std::printf("polls            %lld in the measured time (%.0f/s)\n",
              static_cast<long long>(out.polls), static_cast<double>(out.polls) / o.seconds);
  std::printf("poll latency     %s (from the moment it was due)\n", out.poll.summary().c_str());
  std::printf("  from sending   %s\n", out.service.summary().c_str());
  if (heartbeats) {
    std::printf("heartbeats       %lld (%.0f/s)\n", static_cast<long long>(out.heartbeats),
                static_cast<double>(out.heartbeats) / o.seconds);
    std::printf("heartbeat lat.   %s\n", out.heartbeat.summary().c_str());
  }
  std::printf("errors           %s\n", out.errors.summary().c_str());
  std::printf("skipped slots    %lld\n", static_cast<long long>(out.skipped));
  std::printf("sent late by     %s (load generator's own delay)\n", out.late.summary().c_str());
  std::printf("first answer     %s (each client's first poll, key not yet cached)\n",
              out.first.summary().c_str());
  std::printf(
      "server memory    %.1f MiB idle, %.1f MiB under load (max sampled %.1f), peak %.1f MiB\n",
      mib(idle.rss_kib), mib(loaded.rss_kib), mib(rss_max), mib(loaded.peak_kib));
  std::printf("CPU              server %.0f %% of a core, load generator %.0f %%\n",
              server_cpu * 100, own_cpu * 100);
  std::printf("server exit      %d\n", status);
  // Peak memory here is VmHWM, the highest resident size the server reached, not the maximum
  // sampled above.
  std::printf("goals            p99 < 20 ms: %s; no errors: %s; memory < 200 MiB: %s\n",
              out.poll.at(0.99) < 20 ? "met" : "MISSED", out.errors.total() == 0 ? "met" : "MISSED",
              mib(loaded.peak_kib) < 200 ? "met" : "MISSED");
  std::fflush(stdout);
}

}  // namespace corvane::bench
