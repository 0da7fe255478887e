/*
 * Tests DryRunExecutor, which simulates a broker on a FakeClock. The tests check which orders fill
 * at once and which stay working, how positions move, that finished or unknown orders refuse
 * changes, that ids count up per executor, and that sleep advances the clock only up to a cap.
 */
#include "broker/dry_run_executor.h"

#include <gtest/gtest.h>

#include "engine_fakes.h"
#include "fake_clock.h"
#include "test_helpers.h"

namespace corvane {
namespace {

using testing::FakeClock;
using testing::new_order;

// This is a market order for key "k"; with no parent it fills as soon as it is placed.
Json mkt(const std::string& action, const std::string& symbol, double qty = 5) {
  return new_order("k", action, symbol, qty, "MKT");
}
// This is a limit buy of 10 at 512.4; its price keeps it working instead of filling.
Json lmt(const std::string& symbol) { return new_order("k", "BUY", symbol, 10, "LMT", 512.4); }

OrderId place(DryRunExecutor& ex, const Json& event, int64_t qty, const std::string& ref,
              std::optional<OrderId> parent) {
  return ex.place(testing::order_request(event, qty, ref, parent));
}

class DryRun : public ::testing::Test {
 protected:
  FakeClock clock{0.0};
  DryRunExecutor ex{1000.0, "USD", "DRYRUN", clock};
};

TEST_F(DryRun, MarketOrdersFillAtOnceAndMovePositions) {
  OrderId buy = place(ex, mkt("BUY", "AAPL"), 5, "CV1", std::nullopt);
  EXPECT_TRUE(ex.is_filled(buy));
  place(ex, mkt("SELL", "AAPL"), 5, "CV2", std::nullopt);
  place(ex, mkt("SELL", "TSLA"), 3, "CV3", std::nullopt);
  Positions pos = ex.positions();
  // AAPL is bought 5 and sold 5, which leaves it at zero.
  ASSERT_EQ(pos.count("AAPL"), 1u);  // back at zero, still listed
  EXPECT_EQ(pos["AAPL"], 0.0);
  EXPECT_EQ(pos["TSLA"], -3.0);
  CloseReport closing;
  ex.close_all_positions(closing);
  // Both listed positions are counted as sent, AAPL at zero included, and closing empties the
  // list.
  EXPECT_EQ(closing.sent, 2);
  EXPECT_TRUE(ex.positions().empty());
  // Simulated fills leave the net liquidation at the value the executor was built with.
  EXPECT_EQ(ex.netliq().value, 1000.0);
  EXPECT_EQ(ex.netliq().currency, "USD");
}

TEST_F(DryRun, OrdersWithAParentOrAPriceStayWorking) {
  OrderId parent = place(ex, lmt("SPY"), 10, "CV1", std::nullopt);
  OrderId child = place(ex, mkt("SELL", "SPY"), 10, "CV2", parent);
  EXPECT_FALSE(ex.is_filled(parent));
  EXPECT_FALSE(ex.is_filled(child));
  EXPECT_TRUE(ex.positions().empty());
  const Json& rec = ex.orders().at(child);
  // A child order stays working even when its own type is market.
  EXPECT_EQ(rec["parent"], parent);
  EXPECT_EQ(rec["status"], "Submitted");
  EXPECT_EQ(rec["ref"], "CV2");
  EXPECT_EQ(rec["qty"], 10);
  EXPECT_EQ(rec["symbol"], "SPY");  // every event field is kept
  EXPECT_EQ(rec["order_key"], "k");
}

TEST_F(DryRun, ModifyChangesOnlyWhatIsGiven) {
  OrderId id = place(ex, lmt("SPY"), 10, "CV1", std::nullopt);
  // A zero price leaves the stored limit price unchanged, while the quantity is still replaced.
  EXPECT_TRUE(ex.modify(id, 12, 0.0, 0.0));
  EXPECT_EQ(ex.orders().at(id)["qty"], 12);
  EXPECT_EQ(ex.orders().at(id)["limit_price"], 512.4);
  EXPECT_TRUE(ex.modify(id, 12, 512.9, 0.0));
  EXPECT_EQ(ex.orders().at(id)["limit_price"], 512.9);
}

TEST_F(DryRun, FinishedOrUnknownOrdersRefuseChanges) {
  OrderId filled = place(ex, mkt("BUY", "AAPL"), 5, "CV1", std::nullopt);
  OrderId cancelled = place(ex, lmt("SPY"), 10, "CV2", std::nullopt);
  ASSERT_TRUE(ex.cancel(cancelled));
  // Id 99 was never placed, so it stands for an unknown order.
  for (OrderId id : {filled, cancelled, OrderId{99}}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(ex.modify(id, 1, 1.0, 1.0));
    EXPECT_FALSE(ex.cancel(id));
  }
  EXPECT_EQ(ex.orders().at(filled)["qty"], 5);
  // References are remembered for finished orders too.
  EXPECT_TRUE(ex.has_ref("CV1"));
  EXPECT_TRUE(ex.has_ref("CV2"));
  EXPECT_FALSE(ex.has_ref("CV3"));
}

TEST_F(DryRun, CancelAllCountsWorkingOrdersOnceAndIdsKeepCounting) {
  place(ex, lmt("SPY"), 10, "CV1", std::nullopt);
  place(ex, lmt("QQQ"), 10, "CV2", std::nullopt);
  place(ex, mkt("BUY", "AAPL"), 5, "CV3", std::nullopt);
  CancelReport first, second;
  ex.cancel_all(first);
  ex.cancel_all(second);
  // Only the two limit orders were working; the filled market order is not counted, and the second
  // call finds nothing left.
  EXPECT_EQ(first.cancelled, 2);
  EXPECT_EQ(second.cancelled, 0);
  CloseReport closing;
  ex.close_all_positions(closing);
  // Three orders came before, so the next id is 4; cancelling and closing do not reset the count,
  // while a new executor starts again at 1.
  EXPECT_EQ(place(ex, lmt("SPY"), 1, "CV4", std::nullopt), 4);
  DryRunExecutor fresh(1000.0, "USD", "DRYRUN", clock);
  EXPECT_EQ(place(fresh, lmt("SPY"), 1, "CV1", std::nullopt), 1);
}

TEST_F(DryRun, SleepIsCappedAndConnectionIsAFlag) {
  ex.sleep(1.0);
  // A 1.0 s sleep moves the fake clock only 0.05 s; the 0.01 s sleep below is under the cap and is
  // taken in full, giving 0.06.
  EXPECT_DOUBLE_EQ(clock.now(), 0.05);
  ex.sleep(0.01);
  EXPECT_DOUBLE_EQ(clock.now(), 0.06);
  EXPECT_FALSE(ex.is_connected());
  ex.connect();
  EXPECT_TRUE(ex.is_connected());
  ex.disconnect();
  EXPECT_FALSE(ex.is_connected());
}

}  // namespace
}  // namespace corvane
