// longpoll: every client holds a long poll; one `publish` must wake them
// all. Measures the time from the committed event to each answer.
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

// A round's state is shared between the io thread and the main thread. Each client index owns one
// slot in arrival and newest, written only by that client's coroutine. The main thread reads the
// slots after answered reaches its target.
struct Round {
  std::atomic<int> waiting{0};   // requests sent and now waiting
  std::atomic<int> answered{0};  // answers read (or given up on)
  std::vector<Clock::time_point> arrival;
  std::vector<int64_t> newest;  // the highest seq in each answer; 0 for none
};

struct LongPollRun {
  explicit LongPollRun(int clients, int rounds) : round(static_cast<size_t>(rounds)) {
    for (auto& r : round) {
      r.arrival.resize(static_cast<size_t>(clients));
      // newest starts at -1, so a client that gets no answer counts as missing for any published
      // seq.
      r.newest.resize(static_cast<size_t>(clients), -1);
    }
  }
  std::vector<Round> round;
  Errors errors;             // written on the io thread; read after it ends
  std::atomic<int> gone{0};  // clients that stopped after a failure
};

int64_t newest_seq(const std::string& body) {
  // Parsed with exceptions off. The result stays 0 unless an events array with integer seq members
  // is found.
  Json j = Json::parse(body, nullptr, false);
  const Json* events = member(j, "events");
  int64_t newest = 0;
  if (events != nullptr && events->is_array()) {
    for (const Json& e : *events) {
      const Json* seq = member(e, "seq");
      if (seq != nullptr && seq->is_number_integer())
        newest = std::max(newest, seq->get<int64_t>());
    }
  }
  return newest;
}

awaitable<void> longpoll_client(SimClient& c, size_t index, Clock::time_point connect_at,
                                int64_t after, LongPollRun& run) {
  co_await sleep_until(connect_at);
  for (Round& r : run.round) {
    // Each round's poll asks for events after the newest seq seen so far, so it waits for this
    // round's publish.
    auto req = events_request(c.id(), after, 25);
    std::string error;
    bool sent = co_await c.send(req, 40s, error);
    if (!sent) {
      run.errors.add(error);
      ++run.gone;
      co_return;
    }
    // counted once the request is written. The main thread therefore knows every request was sent,
    // but not that the server holds it yet.
    ++r.waiting;
    Answer a = co_await c.receive(40s);
    r.arrival[index] = Clock::now();
    if (!a.error.empty() || a.status != 200) {
      run.errors.add(a.error.empty() ? "HTTP " + std::to_string(a.status) : a.error);
      ++run.gone;
      // The release pairs with the acquire in wait_for, so the arrival and newest written above
      // are visible to the main thread.
      r.answered.fetch_add(1, std::memory_order_release);
      co_return;
    }
    r.newest[index] = newest_seq(a.body);
    after = std::max(after, r.newest[index]);
    r.answered.fetch_add(1, std::memory_order_release);
  }
  c.close();
}

// Checks every 1 ms and returns false on time-out. Clients that have gone count toward the target,
// so a failure does not stall the wait.
bool wait_for(const std::atomic<int>& counter, const std::atomic<int>& gone, int target,
              Clock::duration limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (counter.load(std::memory_order_acquire) + gone.load() >= target) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

}  // namespace

void run_longpoll(const Options& o, const std::vector<Identity>& ids) {
  const fs::path& binary = o.master;
  fs::path db = o.work / "bench.db";
  std::printf("\n== longpoll: %d held polls (wait=25), then one publish; %d rounds ==\n", o.clients,
              o.rounds);
  std::fflush(stdout);
  // The head is read before the server starts, and the first polls ask for events after it, so
  // only new events answer them.
  int64_t head = head_of(db);
  MasterServer server(binary, db, o.threads);
  std::this_thread::sleep_for(500ms);
  Memory idle = memory_of(server.pid());

  asio::io_context ioc;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                         static_cast<unsigned short>(server.port()));
  LongPollRun run(o.clients, o.rounds);
  std::vector<std::unique_ptr<SimClient>> clients;
  auto start = Clock::now() + 100ms;
  for (int i = 0; i < o.clients; ++i) {
    clients.push_back(std::make_unique<SimClient>(ioc, endpoint, ids[static_cast<size_t>(i)]));
    // The starts are spread over ramp_seconds in whole seconds, since the arithmetic stays in
    // std::chrono::seconds. With a 10 s ramp and 10000 clients, client 999 starts at 0 s and
    // client 1000 at 1 s.
    auto connect_at = start + std::chrono::seconds(o.ramp_seconds) * i / o.clients;
    asio::co_spawn(ioc,
                   longpoll_client(*clients.back(), static_cast<size_t>(i), connect_at, head, run),
                   asio::detached);
  }
  // One thread runs every coroutine. The main thread only watches the atomics and reads the
  // round's slots.
  std::thread io([&ioc] { ioc.run(); });

  Samples all_from_commit, all_from_start;
  Memory held{};
  for (int r = 0; r < o.rounds; ++r) {
    Round& round = run.round[static_cast<size_t>(r)];
    bool all_sent = wait_for(round.waiting, run.gone, o.clients, 60s);
    wait_until_idle(server.pid(), 10s);
    // Answers that came before the publish, such as expired polls.
    int early = round.answered.load();
    if (r == 0) held = memory_of(server.pid());
    // The order key holds this process's id and the round, so each publish makes a new key.
    std::string line = R"({"type":"order_new","order_key":"bench-)" + std::to_string(::getpid()) +
                       "-" + std::to_string(r) +
                       R"(","symbol":"SPY","action":"BUY","order_type":"LMT","quantity":100,)"
                       R"("limit_price":512.4,"currency":"USD"})"
                       "\n";
    // The CPU figures cover the time from launching the publish until the last answer or the 30 s
    // limit.
    double server_cpu0 = cpu_seconds_of(server.pid());
    double own_cpu0 = own_cpu_seconds();
    PublishRun p = run_publish(binary, db, line);
    bool all_answered = wait_for(round.answered, run.gone, o.clients, 30s);
    double server_cpu = cpu_seconds_of(server.pid()) - server_cpu0;
    double own_cpu = own_cpu_seconds() - own_cpu0;
    // A failed publish ends the rounds early; the loop stops below as usual.
    if (p.seqs.empty()) {
      std::printf("round %d: publish failed (status %d)\n", r + 1, p.status);
      break;
    }
    int64_t seq = p.seqs.front();
    Samples from_commit, from_start;
    int missing = 0;
    for (size_t i = 0; i < static_cast<size_t>(o.clients); ++i) {
      // An answer without this round's seq counts as missing and is not timed.
      if (round.newest[i] < seq) {
        ++missing;
        continue;
      }
      // Timed from first_seq, when the publish process printed its first seq, and also from
      // launching that process.
      from_commit.add(round.arrival[i] - p.first_seq);
      from_start.add(round.arrival[i] - p.started);
      all_from_commit.add(round.arrival[i] - p.first_seq);
      all_from_start.add(round.arrival[i] - p.started);
    }
    std::printf(
        "round %d: seq %lld, %d waiting%s, %d answered before the publish, %d without the "
        "event%s\n",
        r + 1, static_cast<long long>(seq), round.waiting.load(), all_sent ? "" : " (not all sent)",
        early, missing, all_answered ? "" : " (some never answered)");
    std::printf("  from the commit  %s\n", from_commit.summary().c_str());
    std::printf("  from the start   %s (the publish process started, %.1f ms before its commit)\n",
                from_start.summary().c_str(),
                std::chrono::duration<double, std::milli>(p.first_seq - p.started).count());
    std::printf("  CPU until the last answer: server %.0f ms, load generator %.0f ms\n",
                server_cpu * 1000, own_cpu * 1000);
    std::fflush(stdout);
  }
  // The io loop stops after the rounds, abandoning any polls still held. The clients are destroyed
  // only after the server has stopped.
  ioc.stop();
  io.join();
  Memory end = memory_of(server.pid());
  int status = server.stop();
  clients.clear();
  std::printf("all rounds       from the commit %s\n", all_from_commit.summary().c_str());
  std::printf("errors           %s\n", run.errors.summary().c_str());
  std::printf("server memory    %.1f MiB idle, %.1f MiB with %d polls held, peak %.1f MiB\n",
              mib(idle.rss_kib), mib(held.rss_kib), o.clients, mib(end.peak_kib));
  std::printf("server exit      %d\n", status);
  // The goal is judged on the p99 across all rounds, measured from the commit.
  std::printf("goals            p99 < 200 ms from the publish: %s\n",
              all_from_commit.size() > 0 && all_from_commit.at(0.99) < 200 ? "met" : "MISSED");
  std::fflush(stdout);
}

}  // namespace corvane::bench
