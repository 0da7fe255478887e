// Order copying through a real engine thread: sizing, the rules that skip or
// cap an order, brackets, modifications, cancellations and failures.
#include <gtest/gtest.h>

#include "engine_rig.h"

namespace corvane {
namespace {

using testing::EngineRig;
using testing::order_event;
using testing::wait_for;

Json new_order(const std::string& key, const std::string& action, const std::string& symbol,
               double qty, const std::string& type, double limit = 0, double stop = 0,
               Json extra = Json::object()) {
  return order_event("order_new", key, action, symbol, qty, type, limit, stop, std::move(extra));
}


TEST(CopyNewOrder, SizesAndAppliesTheRules) {
  struct Case {
    const char* name;
    Json event;
    double client_netliq = 1000.0;
    std::string currency = "USD";
    double multiplier = 1.0;
    Json control = nullptr;
    bool long_only = false;
    double position = 0.0;  // AAPL held before the event; 0 means none
    std::string result;
    Json qty;  // integer or null
    std::string reason;
  };
  const Case cases[] = {
      {"ten percent of a limit order", new_order("a", "BUY", "SPY", 100, "LMT", 512.4), 1000,
       "USD", 1.0, nullptr, false, 0, "placed", 10, ""},
      {"fifty AAPL at market", new_order("a", "BUY", "AAPL", 50, "MKT"), 1000, "USD", 1.0,
       nullptr, false, 0, "placed", 5, ""},
      {"too small", new_order("a", "BUY", "NVDA", 4, "MKT"), 1000, "USD", 1.0, nullptr, false, 0,
       "skipped", nullptr, "too small for this account (0.40 shares)"},
      {"both multipliers", new_order("a", "BUY", "SPY", 100, "LMT", 500), 1000, "USD", 1.5,
       Json{{"multiplier", 2}}, false, 0, "placed", 30, ""},
      {"manager multiplier 0 means 1", new_order("a", "BUY", "SPY", 100, "LMT", 500), 1000,
       "USD", 1.0, Json{{"multiplier", 0}}, false, 0, "placed", 10, ""},
      {"manager cap", new_order("a", "BUY", "SPY", 100, "LMT", 500), 1000, "USD", 1.0,
       Json{{"max_shares", 3}}, false, 0, "placed", 3, ""},
      {"fractional cap", new_order("a", "BUY", "SPY", 100, "LMT", 500), 1000, "USD", 1.0,
       Json{{"max_shares", 2.7}}, false, 0, "placed", 2, ""},
      {"long only sell reduces a long", new_order("a", "SELL", "AAPL", 100, "LMT", 180), 1000,
       "USD", 1.0, nullptr, true, 4.0, "placed", 4, ""},
      {"long only sell without position", new_order("a", "SELL", "AAPL", 100, "LMT", 180), 1000,
       "USD", 1.0, nullptr, true, 0.0, "skipped", nullptr, "long only mode: would open a short"},
      {"long only buy unaffected", new_order("a", "BUY", "AAPL", 100, "LMT", 180), 1000, "USD",
       1.0, nullptr, true, 0.0, "placed", 10, ""},
      {"currencies differ", new_order("a", "BUY", "SPY", 100, "LMT", 500), 1000, "EUR", 1.0,
       nullptr, false, 0, "skipped", nullptr, "master is in USD, this account is in EUR"},
      {"base currency differs", new_order("a", "BUY", "SPY", 100, "LMT", 500), 1000, "BASE", 1.0,
       nullptr, false, 0, "skipped", nullptr, "master is in USD, this account is in BASE"},
      {"no master currency", new_order("a", "BUY", "SPY", 100, "LMT", 500, 0,
                                       {{"master_currency", nullptr}}),
       1000, "EUR", 1.0, nullptr, false, 0, "placed", 10, ""},
      {"no master netliq", new_order("a", "BUY", "SPY", 100, "LMT", 500, 0,
                                     {{"master_netliq", nullptr}}),
       1000, "USD", 1.0, nullptr, false, 0, "skipped", nullptr,
       "account values not available yet"},
      {"an option", new_order("a", "BUY", "SPY", 1, "LMT", 5, 0, {{"sec_type", "OPT"}}), 1000,
       "USD", 1.0, nullptr, false, 0, "skipped", nullptr, "only stocks are copied"},
      {"a null security type", new_order("a", "BUY", "SPY", 1, "LMT", 5, 0,
                                         {{"sec_type", nullptr}}),
       1000, "USD", 1.0, nullptr, false, 0, "skipped", nullptr, "only stocks are copied"},
      {"no security type is a stock", [] {
         Json e = new_order("a", "BUY", "SPY", 100, "LMT", 500);
         e.erase("sec_type");
         return e;
       }(),
       1000, "USD", 1.0, nullptr, false, 0, "placed", 10, ""},
      {"a trailing stop", new_order("a", "BUY", "SPY", 100, "TRAIL"), 1000, "USD", 1.0, nullptr,
       false, 0, "skipped", nullptr, "TRAIL orders are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig(c.client_netliq, c.currency);
    rig.settings.multiplier = c.multiplier;
    rig.settings.long_only = c.long_only;
    if (c.position > 0) {
      rig.ex->place(OrderEvent(new_order("pre", "BUY", "AAPL", 1, "MKT")),
                    static_cast<int64_t>(c.position), "PRE", std::nullopt);
    }
    rig.master->set_control(c.control);
    rig.write_state(0);
    int64_t seq = rig.master->add(c.event);
    rig.start();
    ASSERT_TRUE(rig.wait_seq(seq));
    rig.stop();
    auto log = rig.order_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["result"], c.result);
    EXPECT_EQ(log[0]["qty"], c.qty);
    EXPECT_EQ(log[0]["reason"], c.reason);
    Json counts = rig.snap()["counts"];
    EXPECT_EQ(counts["received"], 1);
    EXPECT_EQ(counts["placed"], c.result == "placed" ? 1 : 0);
    EXPECT_EQ(counts["skipped"], c.result == "skipped" ? 1 : 0);
  }
}

TEST(CopyNewOrder, APlacedOrderIsLoggedMappedAndSentWithItsReference) {
  EngineRig rig;
  rig.write_state(0);
  rig.master->add(new_order("m1", "BUY", "SPY", 100, "LMT", 512.4));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(1));
  rig.stop();
  Json entry = rig.order_log().at(0);
  EXPECT_EQ(entry["text"], "placed BUY SPY");
  std::vector<std::string> keys;
  for (auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "kind", "text", "result", "action", "symbol",
                                            "master_qty", "qty", "order_type", "price",
                                            "reason"}));
  EXPECT_EQ(entry["price"], 512.4);
  EXPECT_EQ(entry["master_qty"], 100.0);
  EXPECT_EQ(entry["order_type"], "LMT");
  const Json& order = rig.ex->orders().at(1);
  EXPECT_EQ(order["ref"], "CV1");
  EXPECT_EQ(order["qty"], 10);
  Json mapping = rig.state_file()["mapping"]["m1"];
  EXPECT_EQ(mapping, (Json{{"oid", 1}, {"ref", "CV1"}, {"master_qty", 100.0}, {"qty", 10},
                           {"action", "BUY"}, {"symbol", "SPY"}}));
}

TEST(CopyNewOrder, SkipsCapsAndFailuresReachTheMasterAsIssues) {
  EngineRig rig;
  rig.master->set_control({{"max_shares", 3}});
  rig.ex->place_failures = 2;
  rig.write_state(0);
  rig.master->add(new_order("a", "BUY", "SPY", 100, "LMT", 500));   // fails twice
  rig.master->add(new_order("b", "BUY", "QQQ", 100, "LMT", 400));   // capped
  rig.master->add(new_order("c", "BUY", "NVDA", 4, "MKT"));         // too small
  rig.start();
  ASSERT_TRUE(rig.wait_seq(3));
  ASSERT_TRUE(wait_for([&] { return rig.sent_issues().size() >= 4; }));
  rig.stop();
  auto issues = rig.sent_issues();
  ASSERT_EQ(issues.size(), 4u);
  EXPECT_EQ(issues[0].kind, "capped");
  EXPECT_EQ(issues[0].text, "BUY SPY capped at 3 shares (was 10)");
  EXPECT_EQ(issues[1].kind, "failed");
  EXPECT_EQ(issues[1].text, "Could not place BUY SPY: order rejected: margin");
  EXPECT_EQ(issues[2].kind, "capped");
  EXPECT_EQ(issues[2].text, "BUY QQQ capped at 3 shares (was 10)");
  EXPECT_EQ(issues[3].kind, "skipped");
  EXPECT_EQ(issues[3].text, "Skipped BUY NVDA: too small for this account (0.40 shares)");
  EXPECT_TRUE(rig.logged("Size capped at 3 shares by your manager (was 10)"));
  auto log = rig.order_log();
  EXPECT_EQ(log[0]["result"], "failed");
  EXPECT_EQ(log[0]["qty"], 3);
  EXPECT_EQ(log[0]["reason"], "order rejected: margin");
  Json counts = rig.snap()["counts"];
  EXPECT_EQ(counts, (Json{{"received", 3}, {"placed", 1}, {"skipped", 1}, {"failed", 1}}));
}

TEST(CopyNewOrder, OneFailedAttemptIsRetriedOnce) {
  EngineRig rig;
  rig.ex->place_failures = 1;
  rig.write_state(0);
  rig.master->add(new_order("a", "BUY", "SPY", 100, "LMT", 500));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(1));
  rig.stop();
  EXPECT_EQ(rig.snap()["counts"]["placed"], 1);
  EXPECT_EQ(rig.snap()["counts"]["failed"], 0);
  EXPECT_EQ(rig.ex->orders().size(), 1u);
}

TEST(CopyNewOrder, ALostConnectionDuringAPlacementNeverPlacesTwice) {
  EngineRig rig;
  rig.ex->drop_on_place = true;
  rig.write_state(0);
  rig.master->add(new_order("a", "BUY", "SPY", 100, "LMT", 500));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(1));
  rig.stop();
  EXPECT_TRUE(rig.logged("CV1 was already placed, not repeating"));
  EXPECT_EQ(rig.ex->orders().size(), 1u);
  EXPECT_EQ(rig.ex->connects, 2);
  Json counts = rig.snap()["counts"];
  EXPECT_EQ(counts, (Json{{"received", 2}, {"placed", 0}, {"skipped", 0}, {"failed", 0}}));
  EXPECT_TRUE(rig.state_file()["mapping"].empty());
}

TEST(CopyBracket, ChildrenFollowTheirParentsSize) {
  EngineRig rig;
  rig.write_state(0);
  rig.master->add(new_order("p", "BUY", "SPY", 100, "LMT", 512.4));
  rig.master->add(new_order("sl", "SELL", "SPY", 100, "STP", 0, 505.0, {{"parent_key", "p"},
                                                                       {"master_netliq", nullptr}}));
  rig.master->add(new_order("tp", "SELL", "SPY", 100, "LMT", 524.0, 0, {{"parent_key", "p"}}));
  rig.master->add(new_order("fp", "BUY", "AAPL", 50, "MKT"));  // fills at once
  rig.master->add(new_order("fc", "SELL", "AAPL", 50, "STP", 0, 170, {{"parent_key", "fp"}}));
  rig.master->add(new_order("tiny", "BUY", "NVDA", 4, "MKT"));
  rig.master->add(new_order("orphan", "SELL", "NVDA", 4, "STP", 0, 90, {{"parent_key", "tiny"}}));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(7));
  ASSERT_TRUE(wait_for([&] { return rig.sent_issues().size() >= 2; }));
  rig.stop();
  const auto& orders = rig.ex->orders();
  ASSERT_EQ(orders.size(), 5u);
  EXPECT_EQ(orders.at(2)["parent"], 1);
  EXPECT_EQ(orders.at(2)["qty"], 10);
  EXPECT_EQ(orders.at(3)["parent"], 1);
  EXPECT_EQ(orders.at(3)["qty"], 10);
  EXPECT_TRUE(orders.at(5)["parent"].is_null());  // its parent had filled
  EXPECT_EQ(orders.at(5)["qty"], 5);
  Json last = rig.order_log().back();
  EXPECT_EQ(last["reason"], "its parent order was not copied");
  EXPECT_EQ(rig.sent_issues().back().text, "Skipped SELL NVDA: its parent order was not copied");
}

TEST(CopyModify, ScalesFromThePairAsLastApplied) {
  EngineRig rig(300.0);  // 3 shares per 100 of the master
  rig.write_state(0);
  rig.master->add(new_order("a", "BUY", "SPY", 100, "LMT", 512.4));
  rig.master->add(order_event("order_modify", "a", "BUY", "SPY", 150, "LMT", 512.9));
  rig.master->add(order_event("order_modify", "a", "BUY", "SPY", 300, "LMT", 0));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(3));
  rig.stop();
  auto log = rig.order_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1]["result"], "modified");
  EXPECT_EQ(log[1]["qty"], 4);
  EXPECT_EQ(log[2]["qty"], 8);
  EXPECT_EQ(rig.ex->orders().at(1)["qty"], 8);
  EXPECT_EQ(rig.ex->orders().at(1)["limit_price"], 512.9);  // 0 left the price alone
  Json entry = rig.state_file()["mapping"]["a"];
  EXPECT_EQ(entry["qty"], 8);
  EXPECT_EQ(entry["master_qty"], 300.0);
}

TEST(CopyModify, BelowOneShareCancelsTheCopy) {
  EngineRig rig;
  rig.write_state(0);
  rig.master->add(new_order("a", "BUY", "SPY", 100, "LMT", 512.4));
  rig.master->add(order_event("order_modify", "a", "", "", 5, "LMT", 512.9,
                              0, {{"action", nullptr}, {"symbol", nullptr}}));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(2));
  rig.stop();
  Json last = rig.order_log().back();
  EXPECT_EQ(last["result"], "cancelled");
  EXPECT_TRUE(last["qty"].is_null());
  EXPECT_EQ(last["reason"], "modified below 1 share");
  EXPECT_EQ(last["text"], "cancelled BUY SPY: modified below 1 share");  // completed from the mapping
  EXPECT_EQ(rig.ex->orders().at(1)["status"], "Cancelled");
  EXPECT_EQ(rig.state_file()["mapping"]["a"]["qty"], 10);
}

TEST(CopyCancel, OnlyWorkingCopiesAreCancelledAndLogged) {
  EngineRig rig;
  rig.write_state(0);
  rig.master->add(new_order("lmt", "BUY", "SPY", 100, "LMT", 512.4));
  rig.master->add(new_order("mkt", "BUY", "AAPL", 50, "MKT"));
  rig.master->add(order_event("order_cancel", "lmt", "", "", 0, ""));
  rig.master->add(order_event("order_cancel", "mkt", "", "", 0, ""));   // filled: nothing
  rig.master->add(order_event("order_cancel", "never", "", "", 0, ""));  // never copied
  rig.start();
  ASSERT_TRUE(rig.wait_seq(5));
  rig.stop();
  auto log = rig.order_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2]["result"], "cancelled");
  EXPECT_EQ(log[2]["qty"], 10);
  EXPECT_EQ(log[2]["symbol"], "SPY");
  Json counts = rig.snap()["counts"];
  EXPECT_EQ(counts["received"], 2);
}

TEST(CopyMapping, KeepsOnlyTheNewest500Entries) {
  EngineRig rig;
  // An earlier run left 499 entries; two more placements make 501.
  Json mapping = Json::object();
  for (int i = 1; i <= 499; ++i) {
    mapping["k" + std::to_string(i)] = {{"oid", 1000 + i}, {"ref", "CV" + std::to_string(i)},
                                        {"master_qty", 100}, {"qty", 10},
                                        {"action", "BUY"}, {"symbol", "SPY"}};
  }
  write_file_atomic(rig.state_path,
                    Json{{"last_seq", 499},
                         {"mapping", mapping},
                         {"baseline", {{"date", nullptr}, {"value", 0.0}}}}
                        .dump());
  for (int i = 500; i <= 501; ++i)
    rig.master->add(new_order("k" + std::to_string(i), "BUY", "SPY", 100, "LMT", 500, 0,
                              {{"seq", i}}));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(501));
  rig.stop();
  Json state = rig.state_file();
  std::vector<std::string> keys;
  for (auto& [k, v] : state["mapping"].items()) keys.push_back(k);
  ASSERT_EQ(keys.size(), 500u);
  EXPECT_EQ(keys.front(), "k2");
  EXPECT_EQ(keys[497], "k499");
  EXPECT_EQ(keys.back(), "k501");
}

TEST(CopyLiveSettings, ANewMultiplierIsUsedByTheNextOrder) {
  EngineRig rig;
  rig.write_state(0);
  rig.start();
  ASSERT_TRUE(wait_for([&] { return rig.master->call_count() > 2; }));
  rig.engine->update_settings({2.0, std::nullopt, std::nullopt});
  rig.master->add(new_order("a", "BUY", "SPY", 100, "LMT", 500));
  ASSERT_TRUE(rig.wait_seq(1));
  rig.stop();
  EXPECT_EQ(rig.order_log().back()["qty"], 20);
}

}  // namespace
}  // namespace corvane
