// One loop of the demo through a real engine and the dry-run executor:
// what a new user sees when trying Corvane without a broker or a master.
#include <gtest/gtest.h>

#include "broker/dry_run_executor.h"
#include "demo/demo_master.h"
#include "engine/engine.h"
#include "fake_clock.h"
#include "sandbox.h"

namespace corvane {
namespace {

using testing::FakeClock;
using testing::wait_for;

struct LoopResult {
  Json counts;
  std::vector<std::string> refs;  // of the orders that reached the broker
  Positions positions;
  Json entry;  // the broker's copy of the bracket entry, if placed
};

LoopResult run_one_loop(double multiplier) {
  testing::Sandbox box;
  FakeClock engine_clock;                        // runs freely with the engine
  FakeClock demo_clock(1'780'000'000.0, false);  // moved by the test only
  Settings s;
  s.api_key = "demo";
  s.master_url = "http://127.0.0.1";
  s.multiplier = multiplier;
  auto executor = std::make_unique<DryRunExecutor>(1000.0, "USD", "DRYRUN", engine_clock);
  DryRunExecutor* ex = executor.get();
  EngineOptions opts;
  opts.clock = &engine_clock;
  opts.sync_state = false;
  auto engine = Engine::create(s, std::move(executor), box / "demo-state.json",
                               std::make_unique<DemoMaster>(demo_clock), opts);
  engine->start();
  EXPECT_TRUE(wait_for([&] { return engine->snapshot()["last_seq"] == 0; }));
  // One virtual second at a time, until the whole script of six is out.
  for (int second = 1; second <= 30; ++second) {
    demo_clock.advance(1.0);
    int64_t due = second < 4 ? 0 : std::min<int64_t>(6, (second - 4) / 5 + 1);
    EXPECT_TRUE(wait_for([&] { return engine->snapshot()["last_seq"] == due; })) << second;
  }
  engine->stop();
  EXPECT_TRUE(engine->wait_finished(10));

  LoopResult r;
  r.counts = engine->snapshot()["counts"];
  for (const auto& [id, order] : ex->orders()) r.refs.push_back(order["ref"]);
  r.positions = ex->positions();
  if (!ex->orders().empty() && ex->orders().begin()->second["symbol"] == "SPY")
    r.entry = ex->orders().begin()->second;
  return r;
}

TEST(DemoThroughEngine, OneLoopCopiesWhatFitsTheAccount) {
  LoopResult r = run_one_loop(1.0);
  EXPECT_EQ(r.counts, (Json{{"received", 5}, {"placed", 4}, {"skipped", 1}, {"failed", 0}}));
  EXPECT_EQ(r.refs, (std::vector<std::string>{"CV1", "CV2", "CV3", "CV5"}));
  EXPECT_EQ(r.positions, (Positions{{"AAPL", 5.0}}));
  EXPECT_EQ(r.entry["qty"], 10);
  EXPECT_EQ(r.entry["limit_price"], 512.9);
}

TEST(DemoThroughEngine, ClientMultipliersScaleTheLoop) {
  struct Case {
    double multiplier;
    Json counts;
    Positions positions;
    Json entry_qty;  // null when the entry was too small
  };
  const Case cases[] = {
      {0.05, {{"received", 5}, {"placed", 0}, {"skipped", 5}, {"failed", 0}}, {}, nullptr},
      {0.2, {{"received", 5}, {"placed", 4}, {"skipped", 1}, {"failed", 0}}, {{"AAPL", 1.0}}, 2},
      {2.5,
       {{"received", 5}, {"placed", 5}, {"skipped", 0}, {"failed", 0}},
       {{"AAPL", 12.0}, {"NVDA", 1.0}},
       25},
      {10,
       {{"received", 5}, {"placed", 5}, {"skipped", 0}, {"failed", 0}},
       {{"AAPL", 50.0}, {"NVDA", 4.0}},
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.multiplier);
    LoopResult r = run_one_loop(c.multiplier);
    EXPECT_EQ(r.counts, c.counts);
    EXPECT_EQ(r.positions, c.positions);
    if (c.entry_qty.is_null()) {
      EXPECT_TRUE(r.entry.is_null());
    } else {
      EXPECT_EQ(r.entry["qty"], c.entry_qty);
      EXPECT_EQ(r.entry["limit_price"], 512.9);
    }
  }
}

}  // namespace
}  // namespace corvane
