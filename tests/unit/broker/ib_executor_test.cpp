// IBExecutor, connect_any and pick_netliq against FakeTws.
#include "broker/ib_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "broker/ib_util.h"
#include "engine_fakes.h"
#include "fake_tws.h"
#include "held_port.h"
#include "sandbox.h"
#include "test_helpers.h"

namespace corvane {
namespace {

using testing::error_of;
using testing::FakeContract;
using testing::FakeOrder;
using testing::FakeTws;
using testing::HeldPort;
using testing::new_order;
using testing::wait_for;

// Fake orders are looked up by this client id together with their order id.
constexpr int64_t CLIENT_ID = 7;

// A limit order to buy AAPL that leaves the time in force and the exchange
// to the executor's defaults.
Json event(Json extra = Json::object()) {
  Json e = new_order("k1", "BUY", "AAPL", 5, "LMT", 150.5);
  // Both keys are removed so the executor must fill in its own defaults, which the tests then
  // check.
  e.erase("tif");
  e.erase("exchange");
  // Extra keys overwrite the event's, e.g. {"order_type", "MKT"} turns it into a market order.
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

OrderId place(IBExecutor& ex, const Json& e, int64_t qty, const std::string& ref,
              std::optional<OrderId> parent) {
  return ex.place(testing::order_request(e, qty, ref, parent));
}

class IBExecutorTest : public ::testing::Test {
 protected:
  // With a single managed account, an executor with no configured account picks that one.
  IBExecutorTest() { tws.set_accounts({"DU111111"}); }
  std::unique_ptr<IBExecutor> connected(std::string account = "") {
    // An empty account lets the executor choose from the login.
    auto ex = std::make_unique<IBExecutor>("127.0.0.1", tws.port(), CLIENT_ID, account);
    ex->connect();
    return ex;
  }
  // Lets the executor process messages until `pred` holds.
  static bool settle(IBExecutor& ex, const std::function<bool()>& pred) {
    return wait_for([&] {
      // The short sleep is what lets the executor take in messages between polls; wait_for alone
      // would not.
      ex.sleep(0.02);
      return pred();
    });
  }

  FakeTws tws;
};

TEST_F(IBExecutorTest, AccountIsChosenFromTheLoginOrChecked) {
  struct Case {
    const char* name;
    std::vector<std::string> managed;
    std::string configured;
    std::string error;  // empty: connects
    std::string account;
  };
  // A configured account that is not managed still shows in account() after the failed connect.
  const Case cases[] = {
      {"one account, none configured", {"DU111111"}, "", "", "DU111111"},
      {"configured among several", {"DU1", "DU2"}, "DU2", "", "DU2"},
      {"two accounts, none configured",
       {"DU1", "DU2"},
       "",
       "Several accounts found ['DU1', 'DU2']. Choose one in Settings.",
       ""},
      {"configured account not managed",
       {"DU1", "DU2"},
       "U9",
       "Account U9 not found. Available: ['DU1', 'DU2']",
       "U9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTws fake;
    fake.set_accounts(c.managed);
    IBExecutor ex("127.0.0.1", fake.port(), CLIENT_ID, c.configured);
    if (c.error.empty()) {
      ex.connect();
      EXPECT_TRUE(ex.is_connected());
    } else {
      EXPECT_EQ(error_of([&] { ex.connect(); }), c.error);
      EXPECT_FALSE(ex.is_connected());
      // A failed account check must also close the socket, which is seen from the fake's side.
      EXPECT_TRUE(wait_for([&] { return fake.live_connections() == 0; }));
    }
    EXPECT_EQ(ex.account(), c.account);
  }
}

TEST_F(IBExecutorTest, AccountLearntOnceMustStillBeManagedAfterReconnect) {
  auto ex = connected();
  EXPECT_EQ(ex->account(), "DU111111");
  ex->disconnect();
  EXPECT_FALSE(ex->is_connected());
  tws.set_accounts({"DU999"});
  // The account learnt on the first connect is kept and checked after the reconnect, even though
  // none was configured.
  EXPECT_EQ(error_of([&] { ex->connect(); }), "Account DU111111 not found. Available: ['DU999']");
  EXPECT_FALSE(ex->is_connected());
}

TEST_F(IBExecutorTest, PortsAreTriedInOrderAndFailuresExplained) {
  IBExecutor paper("127.0.0.1", std::vector<int>{7497, 4002}, CLIENT_ID);
  // With several ports, the message lists every port tried, in order.
  EXPECT_EQ(error_of([&] { paper.connect(); }),
            "Could not reach Trader Workstation or IB Gateway (tried 7497, 4002). Open it, "
            "log in, and turn on API access.");
  HeldPort refusing;
  int port = refusing.port();
  IBExecutor single("127.0.0.1", port, CLIENT_ID);
  // With one port, the message names host and port and adds the system's reason.
  EXPECT_EQ(error_of([&] { single.connect(); }),
            "Could not connect to Trader Workstation or IB Gateway at 127.0.0.1:" +
                std::to_string(port) + ": Connection refused");
  // The first port refuses, so connect moves on to the second.
  IBExecutor second("127.0.0.1", std::vector<int>{port, tws.port()}, CLIENT_ID);
  second.connect();
  EXPECT_TRUE(second.is_connected());
  // With a 10 s budget, the first attempt gets 10 s and the second gets 6 s.
  EXPECT_EQ(attempt_timeout(1, 10.0), 10.0);
  EXPECT_EQ(attempt_timeout(2, 10.0), 6.0);
}

TEST(PickNetliq, ChoosesBaseValueAndItsRealCurrency) {
  using V = tws::AccountValue;
  struct Case {
    const char* name;
    std::vector<V> values;
    double value;
    std::string currency;
  };
  const Case cases[] = {
      {"base matches USD",
       {{"NetLiquidation", "1000.00", "BASE"}, {"NetLiquidation", "1000.004", "USD"}},
       1000.0,
       "USD"},
      {"base apart from EUR",
       {{"NetLiquidation", "1000.00", "BASE"}, {"NetLiquidation", "1002.00", "EUR"}},
       1000.0,
       "BASE"},
      {"no base: first real",
       {{"NetLiquidation", "900", "EUR"}, {"NetLiquidation", "1000", "USD"}},
       900.0,
       "EUR"},
      {"no net liquidation", {{"TotalCashValue", "5", "USD"}}, 0.0, ""},
      {"other tags ignored, empty currency ignored",
       {{"TotalCashValue", "5", "BASE"},
        {"NetLiquidation", "7", ""},
        {"NetLiquidation", "8", "CHF"}},
       8.0,
       "CHF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetLiq n = pick_netliq(c.values);
    EXPECT_DOUBLE_EQ(n.value, c.value);
    EXPECT_EQ(n.currency, c.currency);
  }
}

TEST_F(IBExecutorTest, NetliqAndPositionsComeFromTheOwnAccountOnly) {
  tws.set_accounts({"DU111111", "DU222222"});
  // The BASE and USD values are equal, so the result is 25000.5 in USD, and DU222222's value is
  // ignored.
  tws.set_account_value("DU111111", "NetLiquidation", "25000.5", "BASE");
  tws.set_account_value("DU111111", "NetLiquidation", "25000.5", "USD");
  tws.set_account_value("DU222222", "NetLiquidation", "1", "USD");
  FakeContract aapl, msft, msft2, ibm;
  aapl.symbol = "AAPL";
  aapl.con_id = 1;
  msft.symbol = "MSFT";
  msft.con_id = 2;
  msft2 = msft;
  msft2.con_id = 3;
  ibm.symbol = "IBM";
  ibm.con_id = 4;
  tws.set_position("DU111111", aapl, 10);
  // A zero position is left out of positions().
  tws.set_position("DU111111", ibm, 0);
  tws.set_position("DU222222", aapl, 99);
  tws.set_position("DU111111", msft, 4);
  // Positions are not summed per symbol; the later MSFT entry replaces the earlier one, giving -2
  // rather than 4 - 2 = 2.
  tws.set_position("DU111111", msft2, -2);  // same symbol, reported later
  auto ex = connected("DU111111");
  NetLiq n = ex->netliq();
  EXPECT_EQ(n.value, 25000.5);
  EXPECT_EQ(n.currency, "USD");
  EXPECT_EQ(ex->positions(), (Positions{{"AAPL", 10.0}, {"MSFT", -2.0}}));
}

TEST_F(IBExecutorTest, PlacedOrdersCarryTheEventsFields) {
  struct Case {
    const char* name;
    Json extra;
    std::optional<OrderId> parent;
    std::function<void(const FakeOrder&)> check;
  };
  // All cases are placed on one connection and share the reference "CV1".
  const Case cases[] = {
      {"limit with defaults", Json::object(), std::nullopt,
       [](const FakeOrder& o) {
         EXPECT_EQ(o.order_type, "LMT");
         EXPECT_EQ(o.lmt_price, 150.5);
         // An unset price reaches the fake as its unset marker rather than zero.
         EXPECT_EQ(o.aux_price, testing::FAKE_UNSET_DOUBLE);
         EXPECT_EQ(o.tif, "DAY");
         EXPECT_EQ(o.contract.exchange, "SMART");
         EXPECT_EQ(o.contract.sec_type, "STK");
         EXPECT_EQ(o.oca_group, "");
         EXPECT_EQ(o.parent_id, 0);
         EXPECT_FALSE(o.outside_rth);
       }},
      {"stop limit, GTC, outside hours, exchange",
       {{"order_type", "STP LMT"},
        {"stop_price", 151.0},
        {"tif", "GTC"},
        {"outside_rth", true},
        {"exchange", "ISLAND"}},
       std::nullopt,
       [](const FakeOrder& o) {
         // For a stop limit, the limit goes in lmt_price and the stop in aux_price.
         EXPECT_EQ(o.lmt_price, 150.5);
         EXPECT_EQ(o.aux_price, 151.0);
         EXPECT_EQ(o.tif, "GTC");
         EXPECT_TRUE(o.outside_rth);
         EXPECT_EQ(o.contract.exchange, "ISLAND");
       }},
      {"stop child in an OCA group",
       {{"order_type", "STP"}, {"stop_price", 140.0}, {"oca_group", "g0"}},
       OrderId{3},
       [](const FakeOrder& o) {
         EXPECT_EQ(o.lmt_price, testing::FAKE_UNSET_DOUBLE);
         EXPECT_EQ(o.aux_price, 140.0);
         // The account is appended to the OCA group: "g0" becomes "g0-DU111111".
         EXPECT_EQ(o.oca_group, "g0-DU111111");
         EXPECT_EQ(o.parent_id, 3);
       }},
      {"market, empty OCA group and null tif",
       {{"order_type", "MKT"}, {"oca_group", ""}, {"tif", nullptr}},
       std::nullopt,
       [](const FakeOrder& o) {
         // An empty OCA group stays empty, and a null tif falls back to DAY.
         EXPECT_EQ(o.lmt_price, testing::FAKE_UNSET_DOUBLE);
         EXPECT_EQ(o.oca_group, "");
         EXPECT_EQ(o.tif, "DAY");
       }},
  };
  auto ex = connected();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderId id = place(*ex, event(c.extra), 5, "CV1", c.parent);
    ASSERT_TRUE(wait_for([&] { return tws.order(CLIENT_ID, id).has_value(); }));
    FakeOrder o = *tws.order(CLIENT_ID, id);
    EXPECT_EQ(o.account, "DU111111");
    EXPECT_EQ(o.order_ref, "CV1");
    EXPECT_EQ(o.quantity, 5.0);
    EXPECT_EQ(o.action, "BUY");
    c.check(o);
  }
  // A symbol with an embedded NUL byte (a 5-byte string) is refused with ValidationError.
  EXPECT_THROW(place(*ex, event({{"symbol", std::string("AA\0PL", 5)}}), 1, "CV2", std::nullopt),
               ValidationError);
}

// The order belongs to another client id and another account, yet its reference is still found.
TEST_F(IBExecutorTest, ReferencesAreFoundAcrossClientIdsAndAccounts) {
  FakeOrder other;
  other.client_id = 9;
  other.order_id = 1;
  other.account = "DU555";
  other.contract.symbol = "IBM";
  other.quantity = 1;
  other.lmt_price = 10;
  other.order_ref = "CV77";
  tws.add_open_order(other);
  auto ex = connected();
  EXPECT_TRUE(ex->has_ref("CV77"));
  EXPECT_FALSE(ex->has_ref("CV78"));
}

TEST_F(IBExecutorTest, ModifyAndCancelTouchOnlyOwnWorkingOrders) {
  FakeOrder foreign;
  foreign.client_id = 9;
  foreign.order_id = 50;
  foreign.account = "DU111111";
  foreign.contract.symbol = "IBM";
  foreign.quantity = 1;
  foreign.lmt_price = 10;
  tws.add_open_order(foreign);
  // The next order id is set to the foreign order's id, so the first own order gets 50 under a
  // different client id.
  tws.set_next_order_id(50);
  auto ex = connected();
  OrderId working = place(*ex, event(), 5, "CV1", std::nullopt);
  OrderId filled = place(*ex, event(), 5, "CV2", std::nullopt);
  OrderId cancelled = place(*ex, event(), 5, "CV3", std::nullopt);
  EXPECT_EQ(working, 50);  // same id as the foreign order, but another client id
  // The cancel is sent only after the fake has the order.
  ASSERT_TRUE(wait_for([&] { return tws.order(CLIENT_ID, cancelled).has_value(); }));
  ASSERT_TRUE(tws.fill(CLIENT_ID, filled));
  ASSERT_TRUE(ex->cancel(cancelled));
  ASSERT_TRUE(settle(*ex, [&] { return ex->is_filled(filled); }));
  ASSERT_TRUE(settle(*ex, [&] { return ex->client()->find(CLIENT_ID, cancelled)->finished; }));

  // Filled, cancelled and never-placed ids all refuse modify and cancel.
  EXPECT_FALSE(ex->modify(filled, 9, 1, 0));
  EXPECT_FALSE(ex->modify(cancelled, 9, 1, 0));
  EXPECT_FALSE(ex->cancel(filled));
  EXPECT_FALSE(ex->modify(999, 9, 1, 0));
  EXPECT_FALSE(ex->cancel(999));
  EXPECT_FALSE(ex->is_filled(999));
  EXPECT_FALSE(ex->is_filled(working));

  EXPECT_TRUE(ex->modify(working, 8, 149.0, 0));
  ASSERT_TRUE(wait_for([&] { return tws.order(CLIENT_ID, working)->quantity == 8.0; }));
  EXPECT_EQ(tws.order(CLIENT_ID, working)->lmt_price, 149.0);
  // A modify keeps the order's reference.
  EXPECT_EQ(tws.order(CLIENT_ID, working)->order_ref, "CV1");
  EXPECT_EQ(tws.order(9, 50)->quantity, 1.0);  // the foreign order is untouched
  EXPECT_TRUE(ex->cancel(working));
  ASSERT_TRUE(wait_for([&] { return tws.order(CLIENT_ID, working)->status == "Cancelled"; }));
  EXPECT_EQ(tws.order(9, 50)->status, "Submitted");
}

// Orders of the account placed elsewhere: by hand in TWS (order id 0,
// client id 0) and by another API client, plus one of another account.
void add_foreign_orders(FakeTws& tws) {
  FakeOrder manual;
  manual.account = "DU111111";
  manual.contract.symbol = "IBM";
  manual.quantity = 1;
  manual.lmt_price = 10;
  tws.add_open_order(manual);
  // Copies share the manual order's fields; only the client id, order id and then the account are
  // changed.
  FakeOrder foreign = manual;
  foreign.client_id = 9;
  foreign.order_id = 4;
  tws.add_open_order(foreign);
  FakeOrder elsewhere = foreign;
  elsewhere.order_id = 5;
  elsewhere.account = "DU222222";
  tws.add_open_order(elsewhere);
}

TEST_F(IBExecutorTest, CancelAllWithSeveralAccountsCancelsOnlyOwnOrdersAndCountsTheRest) {
  tws.set_accounts({"DU111111", "DU222222"});
  add_foreign_orders(tws);
  auto ex = connected("DU111111");
  OrderId own = place(*ex, event(), 1, "CV1", std::nullopt);
  ASSERT_TRUE(
      settle(*ex, [&] { return ex->client()->find(CLIENT_ID, own)->status == "Submitted"; }));
  CancelReport report;
  ex->cancel_all(report);
  // TWS refuses a cancel from any client but the one that placed the order,
  // so asking for the others would only have been counted, not done.
  ASSERT_EQ(tws.received(4).size(), 1u);
  // The single per-order cancel names the own order.
  EXPECT_EQ(tws.received(4)[0].fields[2], std::to_string(own));
  // With several accounts no global cancel is sent, so orders of DU222222 are not touched.
  EXPECT_TRUE(tws.received(58).empty());
  EXPECT_EQ(report.cancelled, 1);
  EXPECT_EQ(report.pending, 0);
  // The hand-placed order and client 9's order belong to this account but were not cancelled, so
  // they count as outside.
  EXPECT_EQ(report.outside, 2);
  EXPECT_EQ(tws.order(9, 4)->status, "Submitted");
}

TEST_F(IBExecutorTest, CancelAllWithOneAccountCancelsEveryOrderAndCountsWhatTwsConfirms) {
  add_foreign_orders(tws);
  auto ex = connected();
  OrderId own = place(*ex, event(), 1, "CV1", std::nullopt);
  ASSERT_TRUE(
      settle(*ex, [&] { return ex->client()->find(CLIENT_ID, own)->status == "Submitted"; }));
  CancelReport report;
  ex->cancel_all(report);
  // With one account, a single global cancel is sent instead of per-order cancels.
  EXPECT_EQ(tws.received(58).size(), 1u);
  EXPECT_TRUE(tws.received(4).empty());
  // Own, by hand and another client's; the other account's order is not
  // this account's and not counted.
  EXPECT_EQ(report.cancelled, 3);
  EXPECT_EQ(report.pending, 0);
  EXPECT_EQ(report.outside, 0);
  // The global cancel reaches every order in the fake, the other account's included.
  for (const auto& o : tws.orders()) EXPECT_EQ(o.status, "Cancelled") << o.contract.symbol;
}

TEST_F(IBExecutorTest, CloseAllSendsMarketOrdersAgainstEachPosition) {
  FakeContract a, b, z;
  a.symbol = "AAPL";
  a.con_id = 1;
  a.exchange = "";  // positions come without an exchange
  b.symbol = "MSFT";
  b.con_id = 2;
  z.symbol = "IBM";
  z.con_id = 3;
  tws.set_position("DU111111", a, 10);
  tws.set_position("DU111111", b, -5);
  // A zero position gets no closing order, so total is 2, not 3.
  tws.set_position("DU111111", z, 0);
  auto ex = connected();
  CloseReport closing;
  ex->close_all_positions(closing);
  EXPECT_EQ(closing.total, 2);
  EXPECT_EQ(closing.sent, 2);
  // Two place messages must reach the fake before the orders are inspected.
  ASSERT_TRUE(wait_for([&] { return tws.received(3).size() == 2; }));
  std::map<std::string, FakeOrder> by_symbol;
  for (const auto& o : tws.orders()) by_symbol[o.contract.symbol] = o;
  // A long 10 is closed with SELL 10 and a short -5 with BUY 5.
  EXPECT_EQ(by_symbol["AAPL"].action, "SELL");
  EXPECT_EQ(by_symbol["AAPL"].quantity, 10.0);
  EXPECT_EQ(by_symbol["AAPL"].contract.con_id, 1);
  // The missing exchange from the position is filled with SMART, and the contract id is kept.
  EXPECT_EQ(by_symbol["AAPL"].contract.exchange, "SMART");
  EXPECT_EQ(by_symbol["MSFT"].action, "BUY");
  EXPECT_EQ(by_symbol["MSFT"].quantity, 5.0);
  for (const auto& [sym, o] : by_symbol) {
    SCOPED_TRACE(sym);
    EXPECT_EQ(o.order_type, "MKT");
    EXPECT_EQ(o.tif, "DAY");
    EXPECT_EQ(o.account, "DU111111");
    EXPECT_EQ(o.order_ref, "");
  }
}

TEST_F(IBExecutorTest, OrderSentJustBeforeTheDropIsFoundAfterReconnecting) {
  auto ex = connected();
  tws.drop_after_next_place();
  OrderId id = place(*ex, event(), 5, "CV9", std::nullopt);
  // place returns the id before the connection drops.
  EXPECT_GT(id, 0);
  ASSERT_TRUE(settle(*ex, [&] { return !ex->is_connected(); }));
  ex->connect();
  // After the reconnect, the order is found by its reference and is still working.
  EXPECT_TRUE(ex->has_ref("CV9"));
  EXPECT_FALSE(ex->is_filled(id));
}

TEST_F(IBExecutorTest, MarketOrderFilledBeforeTheReconnectIsFoundThroughCompletedOrders) {
  tws.set_auto_fill_market(true);
  auto ex = connected();
  OrderId id = place(*ex, event({{"order_type", "MKT"}}), 5, "CV10", std::nullopt);
  ASSERT_TRUE(settle(*ex, [&] { return ex->is_filled(id); }));
  tws.drop_connections();
  ASSERT_TRUE(settle(*ex, [&] { return !ex->is_connected(); }));
  ex->connect();
  EXPECT_TRUE(ex->has_ref("CV10"));
  // The new connection knows the finished order only by its reference.
  EXPECT_FALSE(ex->cancel(id));
  // fate still finds the order as filled through its reference.
  EXPECT_EQ(ex->fate(id, "CV10"), OrderFate::Filled);
}

TEST_F(IBExecutorTest, FateTellsPendingWorkingFinishedAndNeverReceived) {
  FakeOrder cancelled_today;
  cancelled_today.client_id = CLIENT_ID;
  cancelled_today.order_id = 3;
  cancelled_today.account = "DU111111";
  cancelled_today.contract.symbol = "IBM";
  cancelled_today.quantity = 1;
  cancelled_today.order_ref = "CV3";
  cancelled_today.status = "Cancelled";
  // This order is known only as a completed order, with id 3 under this client.
  tws.add_completed_order(cancelled_today);
  // Own orders start at 20, so id 15 was never sent.
  tws.set_next_order_id(20);
  auto ex = connected();
  OrderId id = place(*ex, event(), 5, "CV4", std::nullopt);
  // On its way, TWS has said nothing yet.
  EXPECT_EQ(ex->fate(id, "CV4"), OrderFate::Pending);
  ASSERT_TRUE(settle(*ex, [&] { return ex->fate(id, "CV4") == OrderFate::Working; }));
  EXPECT_EQ(ex->fate(3, "CV3"), OrderFate::Cancelled);
  // Id 15 appears nowhere, so its fate is Unknown.
  EXPECT_EQ(ex->fate(15, "CV15"), OrderFate::Unknown);
}

TEST_F(IBExecutorTest, RejectedOrderIsFinishedNotFilled) {
  auto ex = connected();
  OrderId id = place(*ex, event(), 5, "CV11", std::nullopt);
  ASSERT_TRUE(wait_for([&] { return tws.order(CLIENT_ID, id).has_value(); }));
  ASSERT_TRUE(tws.reject(CLIENT_ID, id, "not allowed"));
  ASSERT_TRUE(settle(*ex, [&] { return ex->client()->find(CLIENT_ID, id)->finished; }));
  EXPECT_FALSE(ex->modify(id, 1, 0, 0));
  // A rejected order counts as finished but not filled, and its reference stays known.
  EXPECT_FALSE(ex->is_filled(id));
  EXPECT_TRUE(ex->has_ref("CV11"));
}

TEST_F(IBExecutorTest, WithoutAConnectionNothingIsSentAndNothingBreaks) {
  IBExecutor ex("127.0.0.1", tws.port(), CLIENT_ID);
  EXPECT_FALSE(ex.is_connected());
  // Queries without a connection return empty values instead of throwing.
  EXPECT_EQ(ex.netliq().currency, "");
  EXPECT_TRUE(ex.positions().empty());
  EXPECT_FALSE(ex.has_ref("CV1"));
  EXPECT_THROW(place(ex, event(), 1, "CV1", std::nullopt), ConnectionLost);
  CancelReport report;
  EXPECT_THROW(ex.cancel_all(report), ConnectionLost);
  // The failed cancel_all leaves the report marked as not sent.
  EXPECT_FALSE(report.sent);
  EXPECT_EQ(ex.fate(1, "CV1"), OrderFate::Unknown);
  // Disconnecting when never connected does not stop a later connect.
  ex.disconnect();
  ex.connect();
  tws.drop_connections();
  ASSERT_TRUE(settle(ex, [&] { return !ex.is_connected(); }));
  // Once the connection drops, placing throws again instead of sending.
  EXPECT_THROW(place(ex, event(), 1, "CV1", std::nullopt), ConnectionLost);
}

}  // namespace
}  // namespace corvane
