// The copy engine with IBExecutor against FakeTws: real orders over the real
// protocol, including a connection that drops in the middle of placing.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "broker/ib_executor.h"
#include "engine/engine.h"
#include "engine_fakes.h"
#include "fake_clock.h"
#include "fake_tws.h"
#include "sandbox.h"
#include "test_helpers.h"

namespace corvane {
namespace {

using testing::FakeOrder;
using testing::FakeTws;
using testing::MemoryMaster;
using testing::new_order;
using testing::wait_for;

constexpr int64_t CLIENT_ID = 4242;

bool logged(const std::shared_ptr<Engine>& engine, const std::string& text);

class EngineWithTws : public ::testing::Test {
 protected:
  EngineWithTws() {
    // The client's account is the master's size: orders copy one to one.
    tws.set_accounts({"DU111111"});
    tws.set_account_value("DU111111", "NetLiquidation", "10000", "BASE");
    tws.set_account_value("DU111111", "NetLiquidation", "10000", "USD");
    tws.set_auto_fill_market(true);
    master_owned = std::make_unique<MemoryMaster>();
    master = master_owned.get();
  }
  ~EngineWithTws() override {
    if (engine) {
      engine->stop();
      EXPECT_TRUE(engine->wait_finished(15));
    }
  }

  void start(const std::string& account = "") {
    Settings s;
    s.api_key = "cv_test";
    s.master_url = "http://127.0.0.1:9";
    // State from an earlier run, so copying starts with event 1.
    std::ofstream(box / "state.json")
        << R"({"last_seq": 0, "mapping": {}, "baseline": {"date": null, "value": 0.0}})";
    EngineOptions opts;
    opts.clock = &clock;
    opts.diagnose = [](const Settings&, const std::exception& e) { return std::string(e.what()); };
    opts.sync_state = false;
    engine =
        Engine::create(s, std::make_unique<IBExecutor>("127.0.0.1", tws.port(), CLIENT_ID, account),
                       box / "state.json", std::move(master_owned), opts);
    engine->start();
  }

  bool wait_seq(int64_t seq) {
    return wait_for([&] { return engine->snapshot()["last_seq"] == seq; },
                    std::chrono::seconds(60));
  }

  // Waits until the fake holds `n` orders of ours (the last may still be on
  // the wire when the engine has moved on).
  bool wait_orders(size_t n) {
    return wait_for([&] {
      size_t count = 0;
      for (const auto& o : tws.orders()) count += o.client_id == CLIENT_ID ? 1 : 0;
      return count >= n;
    });
  }

  // Our orders at the fake, by reference; fails the test on a duplicate.
  std::map<std::string, FakeOrder> orders_by_ref() {
    std::map<std::string, FakeOrder> out;
    for (const auto& o : tws.orders()) {
      if (o.client_id != CLIENT_ID) continue;
      EXPECT_EQ(out.count(o.order_ref), 0u) << o.order_ref << " placed twice";
      out[o.order_ref] = o;
    }
    return out;
  }

  testing::Sandbox box;
  testing::FakeClock clock;
  FakeTws tws;
  std::unique_ptr<MemoryMaster> master_owned;
  MemoryMaster* master;
  std::shared_ptr<Engine> engine;
};

TEST_F(EngineWithTws, CopiesABracketAndAMarketOrder) {
  master->add(new_order("p", "BUY", "SPY", 100, "LMT", 512.4));
  master->add(new_order("sl", "SELL", "SPY", 100, "STP", 0, 505.0, {{"parent_key", "p"}}));
  master->add(new_order("tp", "SELL", "SPY", 100, "LMT", 524.0, 0, {{"parent_key", "p"}}));
  master->add(new_order("m", "BUY", "AAPL", 10, "MKT"));
  start();
  ASSERT_TRUE(wait_seq(4));
  ASSERT_TRUE(wait_orders(4));
  auto orders = orders_by_ref();
  ASSERT_EQ(orders.size(), 4u) << engine->snapshot()["log"].dump(1);
  const FakeOrder& parent = orders["CV1"];
  EXPECT_EQ(parent.order_type, "LMT");
  EXPECT_EQ(parent.quantity, 100.0);
  EXPECT_EQ(parent.lmt_price, 512.4);
  EXPECT_EQ(parent.account, "DU111111");
  EXPECT_EQ(orders["CV2"].parent_id, parent.order_id);
  EXPECT_EQ(orders["CV2"].aux_price, 505.0);
  EXPECT_EQ(orders["CV3"].parent_id, parent.order_id);
  EXPECT_EQ(orders["CV3"].lmt_price, 524.0);
  EXPECT_EQ(orders["CV4"].order_type, "MKT");
  EXPECT_EQ(orders["CV4"].status, "Filled");
  EXPECT_EQ(engine->snapshot()["counts"]["placed"], 4);
}

TEST_F(EngineWithTws, ADropInTheMiddleOfAPlacementPlacesNothingTwice) {
  // TWS takes the order and the connection drops before it answers.
  master->add(new_order("m", "BUY", "AAPL", 10, "MKT"));
  tws.drop_after_next_place();
  start();
  ASSERT_TRUE(wait_seq(1));
  ASSERT_TRUE(wait_for([&] { return tws.handshakes() >= 2 && tws.live_connections() == 1; },
                       std::chrono::seconds(60)));
  // The bracket that follows goes out on the new connection.
  master->add(new_order("p", "BUY", "SPY", 100, "LMT", 512.4));
  master->add(new_order("sl", "SELL", "SPY", 100, "STP", 0, 505.0, {{"parent_key", "p"}}));
  master->add(new_order("tp", "SELL", "SPY", 100, "LMT", 524.0, 0, {{"parent_key", "p"}}));
  ASSERT_TRUE(wait_seq(4));
  ASSERT_TRUE(wait_orders(4));
  auto orders = orders_by_ref();
  ASSERT_EQ(orders.size(), 4u);
  EXPECT_EQ(orders["CV1"].quantity, 10.0);
  EXPECT_EQ(orders["CV3"].parent_id, orders["CV2"].order_id);
  EXPECT_EQ(orders["CV4"].parent_id, orders["CV2"].order_id);
  EXPECT_GT(orders["CV2"].order_id, orders["CV1"].order_id);  // ids never reused
}

TEST_F(EngineWithTws, ABracketChildWhoseParentFilledBeforeAReconnectStandsAlone) {
  master->add(new_order("p", "BUY", "SPY", 100, "LMT", 512.4));
  start();
  ASSERT_TRUE(wait_seq(1));
  ASSERT_TRUE(wait_orders(1));
  int64_t parent_id = orders_by_ref()["CV1"].order_id;
  ASSERT_TRUE(tws.fill(CLIENT_ID, parent_id));
  tws.drop_connections();
  ASSERT_TRUE(wait_for([&] { return tws.handshakes() >= 2 && tws.live_connections() == 1; },
                       std::chrono::seconds(60)));
  // The new connection knows the filled parent only from today's completed
  // orders; its old id would make TWS refuse the child.
  master->add(new_order("sl", "SELL", "SPY", 100, "STP", 0, 505.0, {{"parent_key", "p"}}));
  ASSERT_TRUE(wait_seq(2));
  ASSERT_TRUE(wait_orders(2));
  auto orders = orders_by_ref();
  ASSERT_EQ(orders.count("CV2"), 1u) << engine->snapshot()["log"].dump(1);
  EXPECT_EQ(orders["CV2"].parent_id, 0);
  EXPECT_EQ(orders["CV2"].quantity, 100.0);
}

TEST_F(EngineWithTws, CloseAllCountsOnlyWhatTwsCancelled) {
  // Two accounts on the login: TWS lets us cancel only our own orders.
  tws.set_accounts({"DU111111", "DU222222"});
  for (int64_t id : {0, 8}) {
    FakeOrder other;
    other.client_id = id == 0 ? 0 : 99;
    other.order_id = id;
    other.account = "DU111111";
    other.contract.symbol = "IBM";
    other.quantity = 1;
    other.lmt_price = 10;
    tws.add_open_order(other);
  }
  master->add(new_order("p", "BUY", "SPY", 100, "LMT", 512.4));
  start("DU111111");
  ASSERT_TRUE(wait_seq(1));
  ASSERT_TRUE(wait_orders(1));
  engine->command("close_all");
  ASSERT_TRUE(wait_for(
      [&] {
        return logged(engine,
                      "Close all: cancelled 1 orders, sent 0 closing orders. Copying is paused.");
      },
      std::chrono::seconds(60)))
      << engine->snapshot()["log"].dump(1);
  EXPECT_TRUE(logged(engine, "2 orders placed outside Corvane are still open in TWS"));
  EXPECT_EQ(orders_by_ref()["CV1"].status, "Cancelled");
}

TEST_F(EngineWithTws, AReconnectAfterAFillDoesNotRepeatTheOrder) {
  master->add(new_order("m", "BUY", "AAPL", 10, "MKT"));
  start();
  ASSERT_TRUE(wait_seq(1));
  // The engine starts over from event 1 on a new connection, as after a
  // crash that lost the state file: the fill is known only from today's
  // completed orders.
  engine->stop();
  ASSERT_TRUE(engine->wait_finished(15));
  engine.reset();
  master_owned = std::make_unique<MemoryMaster>();
  master = master_owned.get();
  master->add(new_order("m", "BUY", "AAPL", 10, "MKT"));
  master->add(new_order("n", "BUY", "MSFT", 5, "MKT"));
  start();
  ASSERT_TRUE(wait_seq(2));
  ASSERT_TRUE(wait_orders(2));
  auto orders = orders_by_ref();
  EXPECT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders["CV1"].quantity, 10.0);
  EXPECT_EQ(orders["CV2"].contract.symbol, "MSFT");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

bool logged(const std::shared_ptr<Engine>& engine, const std::string& text) {
  Json snap = engine->snapshot();
  for (const auto& e : snap["log"])
    if (e["text"] == text) return true;
  return false;
}

TEST_F(EngineWithTws, TellsTheUserWhatTwsReportsInPlainWords) {
  master->add(new_order("p", "BUY", "SPY", 100, "LMT", 512.4));
  start();
  ASSERT_TRUE(wait_seq(1));
  ASSERT_TRUE(wait_orders(1));
  auto orders = orders_by_ref();
  ASSERT_TRUE(tws.reject(CLIENT_ID, orders["CV1"].order_id, "Insufficient margin"));
  tws.send_error(-1, 1100, "Connectivity between IB and Trader Workstation has been lost.");
  ASSERT_TRUE(wait_for([&] {
    return logged(engine,
                  "TWS lost its connection to Interactive Brokers. Orders wait in TWS "
                  "until it is back.");
  }));
  EXPECT_TRUE(
      logged(engine, "TWS refused CV1 (BUY 100 SPY): Order rejected - reason:Insufficient margin"))
      << engine->snapshot()["log"].dump(1);
  tws.send_error(-1, 1102, "Connectivity between IB and Trader Workstation has been restored.");
  ASSERT_TRUE(
      wait_for([&] { return logged(engine, "TWS is connected to Interactive Brokers again."); }));
  // Still connected and copying; the refusal counts nowhere else.
  EXPECT_EQ(engine->status(), "running");
  EXPECT_EQ(engine->snapshot()["counts"]["placed"], 1);
}

}  // namespace
}  // namespace corvane
