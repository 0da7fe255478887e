// Store throughput and latency: appends on a file database with a commit per
// write, one client poll (events_after with limit 200) against a log of a
// million events, and how many such polls one store serves to 8 threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "store/store.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr int64_t BIG_LOG = 1'000'000;
constexpr int64_t PAGE = 200;

// A typical order event: what a master stores for one order action.
Json sample_payload(int64_t i) {
  return {{"sec_type", "STK"},        {"exchange", "SMART"},
          {"currency", "USD"},        {"tif", "DAY"},
          {"outside_rth", false},     {"oca_group", ""},
          {"parent_key", nullptr},    {"limit_price", 512.4},
          {"stop_price", 0.0},        {"master_netliq", 10000.0},
          {"master_currency", "USD"}, {"symbol", "SPY"},
          {"action", "BUY"},          {"order_type", "LMT"},
          {"quantity", 100 + i % 7}};
}

// A folder of our own under the system's temp folder, removed at exit.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

TempDir& temp_dir() {
  static TempDir dir;
  return dir;
}

// A file store holding BIG_LOG events, built once per process. The rows go
// in through one transaction on a side connection, which takes seconds
// instead of the hours a commit per row would.
Store& big_store() {
  static std::unique_ptr<Store> store = [] {
    std::string path = temp_dir().file("big.db");
    { Store schema(path); }
    Database raw(path);
    Transaction tx(raw);
    Statement insert(raw, "INSERT INTO events (ts, type, order_key, payload) VALUES (?,?,?,?)");
    for (int64_t i = 0; i < BIG_LOG; ++i) {
      // Appended, not `"k" + ...`: GCC 12 at -O3 raises a false -Wrestrict on that form.
      std::string key = "k";
      key += std::to_string(i);
      insert.reset();
      insert.bind_all(1'780'000'000.0 + static_cast<double>(i), std::string("order_new"), key,
                      sample_payload(i).dump());
      insert.run();
    }
    tx.commit();
    return std::make_unique<Store>(path);
  }();
  return *store;
}

void BM_AddEventFile(benchmark::State& state) {
  std::string path = temp_dir().file("append.db");
  fs::remove(path);
  Store store(path);
  Json payload = sample_payload(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.add_event("order_new", "k", payload));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddEventFile)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EventsAfterMillion(benchmark::State& state) {
  Store& store = big_store();
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int64_t> after(0, BIG_LOG - PAGE);
  for (auto _ : state) {
    auto events = store.events_after(after(rng), PAGE);
    if (static_cast<int64_t>(events.size()) != PAGE) state.SkipWithError("short page");
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventsAfterMillion)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Polls per second that one store serves to `threads` reader threads asking
// at once (8 in the reported figure). Each iteration lets every thread make
// POLLS_PER_THREAD polls and waits for all of them, so items per second is
// the store's total over the wall-clock time.
constexpr int POLLS_PER_THREAD = 25;

void readers(benchmark::State& state, bool up_to_date) {
  Store& store = big_store();
  const int threads = static_cast<int>(state.range(0));
  uint64_t seed = 1000;
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&store, up_to_date, s = seed++] {
        std::mt19937_64 rng(s);
        std::uniform_int_distribution<int64_t> after(0, BIG_LOG - PAGE);
        for (int i = 0; i < POLLS_PER_THREAD; ++i) {
          auto events = store.events_after(up_to_date ? BIG_LOG : after(rng), PAGE);
          benchmark::DoNotOptimize(events);
        }
      });
    }
    for (auto& t : pool) t.join();
  }
  state.SetItemsProcessed(state.iterations() * threads * POLLS_PER_THREAD);
}

void BM_EventsAfterReaders(benchmark::State& state) { readers(state, false); }
BENCHMARK(BM_EventsAfterReaders)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same with nothing new to send: every client is up to date.
void BM_EventsAfterHeadReaders(benchmark::State& state) { readers(state, true); }
BENCHMARK(BM_EventsAfterHeadReaders)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
