// Order copying through a real engine thread: sizing, the rules that skip or
// cap an order, brackets, modifications, cancellations and failures.
#include <gtest/gtest.h>

#include "engine_rig.h"
#include "test_helpers.h"

namespace corvane {
namespace {

using testing::EngineRig;
using testing::new_order;
using testing::order_event;
using testing::wait_for;

TEST(CopyNewOrder, APlacedOrderIsLoggedMappedAndSentWithItsReference) {
  EngineRig rig;
  rig.write_state(0);
  // At the rig's default sizing, 100 master shares become 10 (see the qty checks below).
  rig.master->add(new_order("m1", "BUY", "SPY", 100, "LMT", 512.4));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(1));
  rig.stop();
  Json entry = rig.order_log().at(0);
  EXPECT_EQ(entry["text"], "placed BUY SPY");
  std::vector<std::string> keys;
  for (auto& [k, v] : entry.items()) keys.push_back(k);
  // The expected list is not alphabetical, so this pins the order in which the log entry's fields
  // are written.
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "kind", "text", "result", "action", "symbol",
                                            "master_qty", "qty", "order_type", "price", "reason",
                                            "delay_ms"}));
  EXPECT_EQ(entry["price"], 512.4);
  EXPECT_EQ(entry["master_qty"], 100.0);
  EXPECT_EQ(entry["order_type"], "LMT");
  // The broker keys orders by id starting at 1, and here the reference CV1 carries the same
  // number.
  const Json& order = rig.ex->orders().at(1);
  EXPECT_EQ(order["ref"], "CV1");
  EXPECT_EQ(order["qty"], 10);
  // The mapping is keyed by the master's order key and holds both sides' quantities, so later
  // changes can be scaled.
  Json mapping = rig.state_file()["mapping"]["m1"];
  EXPECT_EQ(mapping, (Json{{"oid", 1},
                           {"ref", "CV1"},
                           {"master_qty", 100.0},
                           {"qty", 10},
                           {"action", "BUY"},
                           {"symbol", "SPY"}}));
}

TEST(CopyNewOrder, SkipsCapsAndFailuresReachTheMasterAsIssues) {
  EngineRig rig;
  // The manager's control caps every copy at 3 shares.
  rig.master->set_control({{"max_shares", 3}});
  // With one retry per order, a's two attempts both fail; b then places on its first attempt.
  rig.ex->place_failures = 2;
  rig.write_state(0);
  rig.master->add(new_order("a", "BUY", "SPY", 100, "LMT", 500));  // fails twice
  rig.master->add(new_order("b", "BUY", "QQQ", 100, "LMT", 400));  // capped
  rig.master->add(new_order("c", "BUY", "NVDA", 4, "MKT"));        // too small
  rig.start();
  ASSERT_TRUE(rig.wait_seq(3));
  ASSERT_TRUE(wait_for([&] { return rig.sent_issues().size() >= 4; }));
  rig.stop();
  auto issues = rig.sent_issues();
  ASSERT_EQ(issues.size(), 4u);
  // The capped issue for SPY precedes its failure, so the cap is applied and reported before
  // placement is tried.
  EXPECT_EQ(issues[0].kind, "capped");
  EXPECT_EQ(issues[0].text, "BUY SPY capped at 3 shares (was 10)");
  EXPECT_EQ(issues[1].kind, "failed");
  EXPECT_EQ(issues[1].text, "Could not place BUY SPY: order rejected: margin");
  EXPECT_EQ(issues[2].kind, "capped");
  EXPECT_EQ(issues[2].text, "BUY QQQ capped at 3 shares (was 10)");
  EXPECT_EQ(issues[3].kind, "skipped");
  // 4 × 0.1 = 0.40 shares is below one share, so nothing is placed.
  EXPECT_EQ(issues[3].text, "Skipped BUY NVDA: too small for this account (0.40 shares)");
  EXPECT_TRUE(rig.logged("Size capped at 3 shares by your manager (was 10)"));
  auto log = rig.order_log();
  EXPECT_EQ(log[0]["result"], "failed");
  EXPECT_EQ(log[0]["qty"], 3);
  EXPECT_EQ(log[0]["reason"], "order rejected: margin");
  Json counts = rig.snap()["counts"];
  // The capped QQQ copy counts as placed; capping has no count of its own.
  EXPECT_EQ(counts, (Json{{"received", 3}, {"placed", 1}, {"skipped", 1}, {"failed", 1}}));
}

TEST(CopyNewOrder, OneFailedAttemptIsRetriedOnce) {
  EngineRig rig;
  // A single failure is absorbed by the retry, so the order is placed.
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
  // The broker connection drops while the order is being placed.
  rig.ex->drop_on_place = true;
  rig.write_state(0);
  rig.master->add(new_order("a", "BUY", "SPY", 100, "LMT", 500));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(1));
  rig.stop();
  EXPECT_TRUE(rig.logged("CV1 was already placed, not repeating"));
  EXPECT_EQ(rig.ex->orders().size(), 1u);
  // One connection at start and one reconnect.
  EXPECT_EQ(rig.ex->connects, 2);
  Json counts = rig.snap()["counts"];
  // The event counts as received twice but placed zero times, and the mapping stays empty.
  EXPECT_EQ(counts, (Json{{"received", 2}, {"placed", 0}, {"skipped", 0}, {"failed", 0}}));
  EXPECT_TRUE(rig.state_file()["mapping"].empty());
}

TEST(CopyBracket, ChildrenFollowTheirParentsSize) {
  EngineRig rig;
  rig.write_state(0);
  rig.master->add(new_order("p", "BUY", "SPY", 100, "LMT", 512.4));
  rig.master->add(new_order("sl", "SELL", "SPY", 100, "STP", 0, 505.0,
                            {{"parent_key", "p"}, {"master_netliq", nullptr}}));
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
  // Five broker orders result: p, sl, tp, fp and fc; tiny (0.40 shares) and orphan are both
  // skipped.
  ASSERT_EQ(orders.size(), 5u);
  EXPECT_EQ(orders.at(2)["parent"], 1);
  EXPECT_EQ(orders.at(2)["qty"], 10);
  EXPECT_EQ(orders.at(3)["parent"], 1);
  EXPECT_EQ(orders.at(3)["qty"], 10);
  EXPECT_TRUE(orders.at(5)["parent"].is_null());  // its parent had filled
  // Without a live parent, 50 × 0.1 = 5 shares is sized on its own.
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
  // 3 × 150 / 100 = 4.5, rounded down to 4.
  EXPECT_EQ(log[1]["qty"], 4);
  // Scaled from the last applied pair (150, 4): 4 × 300 / 150 = 8, whereas the first pair (100, 3)
  // would give 9.
  EXPECT_EQ(log[2]["qty"], 8);
  EXPECT_EQ(rig.ex->orders().at(1)["qty"], 8);
  EXPECT_EQ(rig.ex->orders().at(1)["limit_price"], 512.9);  // 0 left the price alone
  Json entry = rig.state_file()["mapping"]["a"];
  EXPECT_EQ(entry["qty"], 8);
  // The mapping keeps the pair from the latest change.
  EXPECT_EQ(entry["master_qty"], 300.0);
}

TEST(CopyModify, BelowOneShareCancelsTheCopy) {
  EngineRig rig;
  rig.write_state(0);
  rig.master->add(new_order("a", "BUY", "SPY", 100, "LMT", 512.4));
  // The change carries no action or symbol, and 10 × 5 / 100 = 0.5 share.
  rig.master->add(order_event("order_modify", "a", "", "", 5, "LMT", 512.9, 0,
                              {{"action", nullptr}, {"symbol", nullptr}}));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(2));
  rig.stop();
  Json last = rig.order_log().back();
  EXPECT_EQ(last["result"], "cancelled");
  EXPECT_TRUE(last["qty"].is_null());
  EXPECT_EQ(last["reason"], "modified below 1 share");
  EXPECT_EQ(last["text"],
            "cancelled BUY SPY: modified below 1 share");  // completed from the mapping
  EXPECT_EQ(rig.ex->orders().at(1)["status"], "Cancelled");
  // The mapping keeps the last applied quantity of 10.
  EXPECT_EQ(rig.state_file()["mapping"]["a"]["qty"], 10);
}

TEST(CopyCancel, OnlyWorkingCopiesAreCancelledAndLogged) {
  EngineRig rig;
  rig.write_state(0);
  rig.master->add(new_order("lmt", "BUY", "SPY", 100, "LMT", 512.4));
  rig.master->add(new_order("mkt", "BUY", "AAPL", 50, "MKT"));
  rig.master->add(order_event("order_cancel", "lmt", "", "", 0, ""));
  rig.master->add(order_event("order_cancel", "mkt", "", "", 0, ""));    // filled: nothing
  rig.master->add(order_event("order_cancel", "never", "", "", 0, ""));  // never copied
  rig.start();
  ASSERT_TRUE(rig.wait_seq(5));
  rig.stop();
  auto log = rig.order_log();
  // Two placements and one cancellation; neither the filled market order nor the never-copied key
  // adds a line.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2]["result"], "cancelled");
  EXPECT_EQ(log[2]["qty"], 10);
  EXPECT_EQ(log[2]["symbol"], "SPY");
  Json counts = rig.snap()["counts"];
  // Cancellations are not counted as received.
  EXPECT_EQ(counts["received"], 2);
}

TEST(CopyMapping, KeepsOnlyTheNewest500Entries) {
  EngineRig rig;
  // An earlier run left 499 entries; two more placements make 501.
  Json mapping = Json::object();
  for (int i = 1; i <= 499; ++i) {
    mapping["k" + std::to_string(i)] = {{"oid", 1000 + i},   {"ref", "CV" + std::to_string(i)},
                                        {"master_qty", 100}, {"qty", 10},
                                        {"action", "BUY"},   {"symbol", "SPY"}};
  }
  write_file_atomic(rig.state_path, Json{{"last_seq", 499},
                                         {"mapping", mapping},
                                         {"baseline", {{"date", nullptr}, {"value", 0.0}}}}
                                        .dump());
  for (int i = 500; i <= 501; ++i)
    rig.master->add(
        new_order("k" + std::to_string(i), "BUY", "SPY", 100, "LMT", 500, 0, {{"seq", i}}));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(501));
  rig.stop();
  Json state = rig.state_file();
  std::vector<std::string> keys;
  for (auto& [k, v] : state["mapping"].items()) keys.push_back(k);
  ASSERT_EQ(keys.size(), 500u);
  // 499 + 2 = 501, so the oldest entry, k1, is dropped; the keys keep their insertion order.
  EXPECT_EQ(keys.front(), "k2");
  EXPECT_EQ(keys[497], "k499");
  EXPECT_EQ(keys.back(), "k501");
}

TEST(CopyLiveSettings, ANewMultiplierIsUsedByTheNextOrder) {
  EngineRig rig;
  rig.write_state(0);
  rig.start();
  // Wait until the engine has polled a few times, so the new multiplier reaches an engine that is
  // already running.
  ASSERT_TRUE(wait_for([&] { return rig.master->call_count() > 2; }));
  rig.engine->update_settings({2.0, std::nullopt, std::nullopt});
  rig.master->add(new_order("a", "BUY", "SPY", 100, "LMT", 500));
  ASSERT_TRUE(rig.wait_seq(1));
  rig.stop();
  // 100 × 0.1 × 2 = 20 shares.
  EXPECT_EQ(rig.order_log().back()["qty"], 20);
}

TEST(CopyMalformed, ABadEventIsReportedOnceAndNeverHoldsUpTheRest) {
  EngineRig rig;
  rig.write_state(0);
  // A SELL LMT without a price would have been a market sell.
  rig.master->add(new_order("bad", "SELL", "SPY", 100, "LMT", 0));
  rig.master->add(new_order("b", "BUY", "QQQ", 100, "LMT", 400));
  Json change = order_event("order_modify", "b", "BUY", "QQQ", 150, "LMT", 401);
  // The quantity field is removed entirely, not set to zero.
  change.erase("quantity");
  rig.master->add(change);
  rig.master->add(order_event("order_cancel", "b", "", "", 0, ""));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(4));
  // More polls return nothing new and must not report anything again.
  size_t calls = rig.master->call_count();
  // Five more polls return nothing new; any repeat report would show up in the issues.
  ASSERT_TRUE(wait_for([&] { return rig.master->call_count() > calls + 5; }));
  ASSERT_TRUE(wait_for([&] { return rig.sent_issues().size() >= 2; }));
  rig.stop();

  auto log = rig.order_log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["result"], "failed");
  EXPECT_EQ(log[0]["text"], "failed SELL SPY: the master sent it without a limit price");
  EXPECT_EQ(log[1]["result"], "placed");
  EXPECT_EQ(log[2]["result"], "failed");
  EXPECT_EQ(log[2]["reason"], "the master sent the change without a valid quantity");
  EXPECT_EQ(log[3]["result"], "cancelled");  // the cancellation behind it still went through
  auto issues = rig.sent_issues();
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].kind, "failed");
  EXPECT_EQ(issues[0].text, "Could not place SELL SPY: the master sent it without a limit price");
  EXPECT_EQ(issues[1].text,
            "Could not change BUY QQQ: the master sent the change without a valid quantity");
  // received counts only bad and b; the failed change adds to failed, not to received.
  EXPECT_EQ(rig.snap()["counts"],
            (Json{{"received", 2}, {"placed", 1}, {"skipped", 0}, {"failed", 2}}));
  ASSERT_EQ(rig.ex->orders().size(), 1u);
  EXPECT_EQ(rig.ex->orders().at(1)["symbol"], "QQQ");
}

TEST(CopyMalformed, AnEventWithoutASequenceNumberIsPassedOverOnce) {
  EngineRig rig;
  rig.write_state(0);
  Json numbered = new_order("b", "BUY", "QQQ", 100, "LMT", 400);
  numbered["seq"] = 1;
  Json bare = new_order("a", "BUY", "SPY", 100, "LMT", 500);
  // Every poll from 0 sees the event without a number first.
  for (int i = 0; i < 3; ++i) {
    // Three raw responses each hold only the unnumbered event, with head 1.
    rig.master->queue_raw(Json{{"events", Json::array({bare})},
                               {"head", 1},
                               {"master", {{"netliq", 10000.0}, {"currency", "USD"}}}});
  }
  rig.master->add(numbered);
  rig.start();
  ASSERT_TRUE(rig.wait_seq(1));
  rig.stop();
  auto log = rig.order_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["result"], "failed");
  // Logged once, although three polls served it.
  EXPECT_EQ(log[0]["reason"], "the master sent it without a sequence number");
  EXPECT_EQ(log[1]["result"], "placed");
}

TEST(CopyReconnect, AnOrderTwsNeverReceivedIsReportedFailedNotLeftLookingPlaced) {
  struct Case {
    const char* name;
    bool received;  // did the order reach the broker before the drop
  };
  for (const Case c :
       {Case{"sent as the link dropped", false}, Case{"received, then a drop", true}}) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    rig.write_state(0);
    if (c.received) {
      // The callback drops the link after the broker has taken the order, so the order exists
      // there.
      rig.ex->on_place = [ex = rig.ex](const std::string&) { ex->drop_now = true; };
    } else {
      // The next placement is lost on the way to the broker.
      rig.ex->lose_next_place = true;
    }
    rig.master->add(new_order("a", "BUY", "SPY", 100, "LMT", 500));
    rig.start();
    ASSERT_TRUE(rig.wait_seq(1));
    ASSERT_TRUE(wait_for([&] { return rig.ex->connects >= 2; }));
    // Wait for the reconnect and two heartbeats before the cancellation is queued.
    ASSERT_TRUE(wait_for([&] { return rig.master->heartbeats().size() >= 2; }));
    rig.master->add(order_event("order_cancel", "a", "", "", 0, ""));
    ASSERT_TRUE(rig.wait_seq(2));
    rig.stop();
    auto log = rig.order_log();
    Json counts = rig.snap()["counts"];
    if (c.received) {
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[1]["result"], "cancelled");
      EXPECT_EQ(counts["placed"], 1);
      EXPECT_EQ(counts["failed"], 0);
      continue;
    }
    ASSERT_EQ(log.size(), 2u);  // the cancellation finds nothing to cancel
    EXPECT_EQ(log[0]["result"], "placed");
    // A second log line turns the placement into a failure; the counts move it from placed to
    // failed, and its mapping entry is removed.
    EXPECT_EQ(log[1]["result"], "failed");
    EXPECT_EQ(log[1]["text"],
              "failed BUY SPY: TWS never received CV1; the connection was lost as it was sent");
    EXPECT_EQ(log[1]["qty"], 10);
    EXPECT_EQ(counts["placed"], 0);
    EXPECT_EQ(counts["failed"], 1);
    EXPECT_FALSE(rig.state_file()["mapping"].contains("a"));
    bool reported = false;
    for (const auto& i : rig.sent_issues())
      reported |= i.kind == "failed" && i.text.rfind("Could not place BUY SPY: TWS never", 0) == 0;
    EXPECT_TRUE(reported);
  }
}

}  // namespace
}  // namespace corvane
