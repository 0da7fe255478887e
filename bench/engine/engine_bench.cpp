// How long a snapshot with a full log takes, and what one state save costs
// with a full order mapping, with and without flushing to the disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "broker/dry_run_executor.h"
#include "common/atomic_file.h"
#include "engine/engine.h"

namespace corvane {
namespace {

// A master whose log holds `n` option orders: each is skipped and logged,
// which fills the engine's log.
class OptionsMaster : public MasterFeed {
 public:
  explicit OptionsMaster(int n) : n_(n) {}
  EventsResponse events(int64_t after, int64_t limit) override {
    Json list = Json::array();
    for (int64_t s = after + 1; s <= n_ && static_cast<int64_t>(list.size()) < limit; ++s) {
      list.push_back({{"seq", s},
                      {"type", "order_new"},
                      {"order_key", "k" + std::to_string(s)},
                      {"symbol", "SPY"},
                      {"action", "BUY"},
                      {"order_type", "LMT"},
                      {"quantity", 100},
                      {"limit_price", 512.4},
                      {"stop_price", 0.0},
                      {"sec_type", "OPT"},
                      {"master_netliq", 10000.0}});
    }
    return EventsResponse(Json{{"events", list}, {"head", n_}});
  }
  void heartbeat(const HeartbeatPayload&) override {}

 private:
  int64_t n_;
};

std::filesystem::path temp_folder() {
  std::string t = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

void BM_SnapshotWithFullLog(benchmark::State& state) {
  auto dir = temp_folder();
  write_file_atomic(dir / "state.json",
                    R"({"last_seq":0,"mapping":{},"baseline":{"date":null,"value":0.0}})");
  Settings s;
  s.api_key = "bench";
  auto engine = Engine::create(s, std::make_unique<DryRunExecutor>(), dir / "state.json",
                               std::make_unique<OptionsMaster>(400));
  engine->start();
  while (engine->snapshot()["last_seq"] != 400)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  engine->stop();
  for (auto _ : state) benchmark::DoNotOptimize(engine->snapshot());
  state.counters["log_entries"] = static_cast<double>(engine->snapshot()["log"].size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SnapshotWithFullLog)->Unit(benchmark::kMicrosecond);

void BM_SaveFullMapping(benchmark::State& state) {
  bool sync = state.range(0) != 0;
  auto dir = temp_folder();
  EngineState st;
  st.last_seq = 123456;
  st.baseline = {"2026-12-16", 100000.0};
  for (int i = 0; i < static_cast<int>(MAX_MAPPING); ++i) {
    st.mapping.put("mgr-order-" + std::to_string(100000 + i),
                   {1000 + i, "CV" + std::to_string(100000 + i), 100.0, 10, "BUY", "AAPL"});
  }
  size_t bytes = 0;
  for (auto _ : state) {
    // What a save does: serialise the whole state and replace the file.
    std::string text = st.to_json().dump();
    bytes = text.size();
    write_file_atomic(dir / "state.json", text, 0644, sync);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveFullMapping)->Arg(1)->Arg(0)->ArgName("fsync")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
