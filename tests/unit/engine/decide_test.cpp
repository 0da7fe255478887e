// The copy decision for a new master order, without an engine: sizing, the
// rules that skip or cap an order, brackets, and events the master sent
// without what an order needs.
#include "engine/decide.h"

#include <gtest/gtest.h>

#include "engine_fakes.h"
#include "test_helpers.h"

namespace corvane {
namespace {

using testing::new_order;
using testing::order_event;

// A new order as decide_new sees it: numbered by the master (7 unless the
// event carries its own seq).
OrderEvent numbered(Json e) {
  // Adds seq only when the event lacks one, so a case that brings its own (17 or 9 below) keeps
  // it, and the expected refs "CV17" and "CV9" depend on that.
  if (!e.contains("seq")) e["seq"] = 7;
  return OrderEvent(std::move(e));
}

// Takes the event by value and erases one key, so a case can drop exactly one field while the
// original, such as ok in the modify test, stays whole for the next case.
Json without(Json e, const char* key) {
  e.erase(key);
  return e;
}

// A mapping holding one copied parent: 10 shares for the master's 100.
OrderMapping parent_mapping() {
  OrderMapping m;
  // The entry pairs 100 master shares with 10 copied shares and id 41; the bracket test expects
  // placed children to carry quantity 10 and parent 41, both taken from here.
  m.put("p", MappingEntry{41, "CV6", 100.0, 10, "BUY", "SPY"});
  return m;
}

// Flattens a Decision into plain fields so each table row can be checked with EXPECT_EQ; every
// outcome but "placed" reports qty 0, which is why the tables use 0 there.
struct Outcome {
  std::string result;  // "placed", "skipped", "failed" or "already"
  int64_t qty = 0;
  std::string reason;
  std::optional<OrderId> parent;
};

// Skip, Reject and AlreadyPlaced are tested first; any other alternative goes to std::get<Place>,
// which throws std::bad_variant_access if it is not a Place.
Outcome outcome(const Decision& d) {
  if (const auto* s = std::get_if<Skip>(&d)) return {"skipped", 0, s->reason, std::nullopt};
  if (const auto* r = std::get_if<Reject>(&d)) return {"failed", 0, r->reason, std::nullopt};
  if (std::get_if<AlreadyPlaced>(&d)) return {"already", 0, "", std::nullopt};
  const Place& p = std::get<Place>(d);
  return {"placed", p.order.quantity, "", p.order.parent_id};
}

// The rows imply one tenth of the master's size for this account: 100 gives 10, 50 gives 5, and 4
// gives 0.40, which is under one share and is skipped. Both multipliers stack (10 × 1.5 × 2 = 30).
// A fractional cap rounds down (2.7 gives 2). A long-only sell of 10 is cut to the 4 shares held.
TEST(DecideNew, SizesAndAppliesTheRules) {
  // Defaults describe a 1000 USD account with no manager control and no position, although every
  // row still spells out each field.
  struct Case {
    const char* name;
    Json event;
    double client_netliq = 1000.0;
    std::string currency = "USD";
    double multiplier = 1.0;
    Json control = nullptr;
    bool long_only = false;
    double position = 0.0;  // AAPL held; 0 means none
    std::string result;
    int64_t qty;  // 0 where none applies
    std::string reason;
  };
  const Case cases[] = {
      {"ten percent of a limit order", new_order("a", "BUY", "SPY", 100, "LMT", 512.4), 1000, "USD",
       1.0, nullptr, false, 0, "placed", 10, ""},
      {"fifty AAPL at market", new_order("a", "BUY", "AAPL", 50, "MKT"), 1000, "USD", 1.0, nullptr,
       false, 0, "placed", 5, ""},
      {"too small", new_order("a", "BUY", "NVDA", 4, "MKT"), 1000, "USD", 1.0, nullptr, false, 0,
       "skipped", 0, "too small for this account (0.40 shares)"},
      {"both multipliers", new_order("a", "BUY", "SPY", 100, "LMT", 500), 1000, "USD", 1.5,
       Json{{"multiplier", 2}}, false, 0, "placed", 30, ""},
      {"manager multiplier 0 means 1", new_order("a", "BUY", "SPY", 100, "LMT", 500), 1000, "USD",
       1.0, Json{{"multiplier", 0}}, false, 0, "placed", 10, ""},
      {"manager cap", new_order("a", "BUY", "SPY", 100, "LMT", 500), 1000, "USD", 1.0,
       Json{{"max_shares", 3}}, false, 0, "placed", 3, ""},
      {"fractional cap", new_order("a", "BUY", "SPY", 100, "LMT", 500), 1000, "USD", 1.0,
       Json{{"max_shares", 2.7}}, false, 0, "placed", 2, ""},
      {"long only sell reduces a long", new_order("a", "SELL", "AAPL", 100, "LMT", 180), 1000,
       "USD", 1.0, nullptr, true, 4.0, "placed", 4, ""},
      {"long only sell without position", new_order("a", "SELL", "AAPL", 100, "LMT", 180), 1000,
       "USD", 1.0, nullptr, true, 0.0, "skipped", 0, "long only mode: would open a short"},
      {"long only buy unaffected", new_order("a", "BUY", "AAPL", 100, "LMT", 180), 1000, "USD", 1.0,
       nullptr, true, 0.0, "placed", 10, ""},
      {"currencies differ", new_order("a", "BUY", "SPY", 100, "LMT", 500), 1000, "EUR", 1.0,
       nullptr, false, 0, "skipped", 0, "master is in USD, this account is in EUR"},
      {"base currency differs", new_order("a", "BUY", "SPY", 100, "LMT", 500), 1000, "BASE", 1.0,
       nullptr, false, 0, "skipped", 0, "master is in USD, this account is in BASE"},
      {"no master currency",
       new_order("a", "BUY", "SPY", 100, "LMT", 500, 0, {{"master_currency", nullptr}}), 1000,
       "EUR", 1.0, nullptr, false, 0, "placed", 10, ""},
      {"no master netliq",
       new_order("a", "BUY", "SPY", 100, "LMT", 500, 0, {{"master_netliq", nullptr}}), 1000, "USD",
       1.0, nullptr, false, 0, "skipped", 0, "account values not available yet"},
      {"no account values yet", new_order("a", "BUY", "SPY", 100, "LMT", 500), 0, "", 1.0, nullptr,
       false, 0, "skipped", 0, "account values not available yet"},
      {"an option", new_order("a", "BUY", "SPY", 1, "LMT", 5, 0, {{"sec_type", "OPT"}}), 1000,
       "USD", 1.0, nullptr, false, 0, "skipped", 0, "only stocks are copied"},
      {"a null security type",
       new_order("a", "BUY", "SPY", 1, "LMT", 5, 0, {{"sec_type", nullptr}}), 1000, "USD", 1.0,
       nullptr, false, 0, "skipped", 0, "only stocks are copied"},
      {"no security type is a stock",
       without(new_order("a", "BUY", "SPY", 100, "LMT", 500), "sec_type"), 1000, "USD", 1.0,
       nullptr, false, 0, "placed", 10, ""},
      {"a trailing stop", new_order("a", "BUY", "SPY", 100, "TRAIL"), 1000, "USD", 1.0, nullptr,
       false, 0, "skipped", 0, "TRAIL orders are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh AccountFigures for each row, so positions and netliq from one case never leak into
    // the next.
    AccountFigures figures;
    figures.netliq = {c.client_netliq, c.currency};
    // Only a positive position creates an entry, so 0 leaves no AAPL key at all rather than a zero
    // holding.
    if (c.position > 0) figures.positions["AAPL"] = c.position;
    Settings settings;
    settings.multiplier = c.multiplier;
    settings.long_only = c.long_only;
    // A null control passes nullptr to from_json, not a pointer to a null Json; the "manager
    // multiplier 0 means 1" row shows that 0 sizes the same as no multiplier.
    ManagerControl control = ManagerControl::from_json(c.control.is_null() ? nullptr : &c.control);
    // The mapping argument is empty, so none of these orders is treated as a bracket child.
    Outcome got = outcome(decide_new(numbered(c.event), figures, settings, control, {}));
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.qty, c.qty);
    EXPECT_EQ(got.reason, c.reason);
  }
}

// The sizing rules would give 10 shares, and max_shares 4 cuts that to 4; p.cap records both
// numbers as cap 4 and was 10.
TEST(DecideNew, ThePlacedOrderCarriesEveryFieldTheBrokerNeeds) {
  Json e = new_order("m1", "SELL", "SPY", 100, "STP LMT", 512.4, 510.0,
                     {{"tif", "GTC"},
                      {"outside_rth", true},
                      {"exchange", "ARCA"},
                      {"oca_group", "g1"},
                      {"seq", 17}});
  AccountFigures figures;
  figures.netliq = {1000.0, "USD"};
  ManagerControl control = ManagerControl::from_json(nullptr);
  // Sets the cap directly on a control built from no JSON, so the cap is tested without from_json
  // parsing.
  control.max_shares = 4;
  Decision d = decide_new(numbered(e), figures, Settings{}, control, {});
  ASSERT_TRUE(std::holds_alternative<Place>(d));
  const Place& p = std::get<Place>(d);
  const OrderRequest& o = p.order;
  EXPECT_EQ(o.action, "SELL");
  EXPECT_EQ(o.symbol, "SPY");
  EXPECT_EQ(o.quantity, 4);
  EXPECT_EQ(o.order_type, "STP LMT");
  EXPECT_EQ(o.limit_price, 512.4);
  EXPECT_EQ(o.stop_price, 510.0);
  EXPECT_EQ(o.tif, "GTC");
  EXPECT_TRUE(o.outside_rth);
  EXPECT_EQ(o.exchange, "ARCA");
  EXPECT_EQ(o.currency, "USD");
  EXPECT_EQ(o.oca_group, "g1");
  // The event has no parent_key, so no parent id is set.
  EXPECT_FALSE(o.parent_id);
  // The ref is "CV" followed by the event's own seq of 17, which numbered leaves in place.
  EXPECT_EQ(o.ref, "CV17");
  // The request keeps the whole master event as its source, extra fields included.
  EXPECT_EQ(o.source, e);
  ASSERT_TRUE(p.cap);
  EXPECT_EQ(p.cap->cap, 4);
  EXPECT_EQ(p.cap->was, 10);
  EXPECT_EQ(p.order_key, "m1");
  EXPECT_EQ(p.master_qty, 100.0);

  // A price the order type does not use is never sent.
  Json mkt = new_order("m2", "BUY", "SPY", 100, "MKT", 512.4, 510.0);
  // {} here is a default-built ManagerControl, so no cap or manager multiplier applies.
  Decision market = decide_new(numbered(mkt), figures, Settings{}, {}, {});
  const Place& m = std::get<Place>(market);
  // The MKT event carries both prices, yet the request has 0 for each, because a market order uses
  // neither.
  EXPECT_EQ(m.order.limit_price, 0.0);
  EXPECT_EQ(m.order.stop_price, 0.0);
}

// Every row must end as Reject ("failed") rather than Skip, even with a funded USD account.
TEST(DecideNew, AnEventWithoutWhatAnOrderNeedsIsNeverPlaced) {
  // A SELL LMT at 0 would be a market sell; a missing field must never
  // become a default inside the broker layer.
  struct Case {
    const char* name;
    Json event;
    std::string reason;
  };
  // A negative limit counts as missing. For STP LMT, the limit 0 with stop 490 row gives the limit
  // reason and the 500 with 0 row gives the stop reason, so each price is checked on its own. The
  // quantity "100" as text is invalid, and an empty symbol or currency counts as missing.
  const Case cases[] = {
      {"limit order without a limit price", new_order("a", "SELL", "SPY", 100, "LMT", 0),
       "the master sent it without a limit price"},
      {"limit order with a null limit price",
       new_order("a", "SELL", "SPY", 100, "LMT", 0, 0, {{"limit_price", nullptr}}),
       "the master sent it without a limit price"},
      {"limit order with a negative price", new_order("a", "BUY", "SPY", 100, "LMT", -5),
       "the master sent it without a limit price"},
      {"stop order without a stop price", new_order("a", "SELL", "SPY", 100, "STP", 0, 0),
       "the master sent it without a stop price"},
      {"stop limit without a stop price", new_order("a", "SELL", "SPY", 100, "STP LMT", 500, 0),
       "the master sent it without a stop price"},
      {"stop limit without a limit price", new_order("a", "SELL", "SPY", 100, "STP LMT", 0, 490),
       "the master sent it without a limit price"},
      {"no currency", without(new_order("a", "BUY", "SPY", 100, "MKT"), "currency"),
       "the master sent it without a currency"},
      {"empty currency", new_order("a", "BUY", "SPY", 100, "MKT", 0, 0, {{"currency", ""}}),
       "the master sent it without a currency"},
      {"no order type", without(new_order("a", "BUY", "SPY", 100, "MKT"), "order_type"),
       "the master sent it without an order type"},
      {"no quantity", without(new_order("a", "BUY", "SPY", 100, "MKT"), "quantity"),
       "the master sent it without a valid quantity"},
      {"a quantity of text", new_order("a", "BUY", "SPY", 0, "MKT", 0, 0, {{"quantity", "100"}}),
       "the master sent it without a valid quantity"},
      {"no action", without(new_order("a", "BUY", "SPY", 100, "MKT"), "action"),
       "the master sent it without an action"},
      {"an unknown action", new_order("a", "SSHORT", "SPY", 100, "MKT"),
       "the master sent it with the action SSHORT, not BUY or SELL"},
      {"no symbol", new_order("a", "BUY", "", 100, "MKT"), "the master sent it without a symbol"},
      {"no order key", without(new_order("a", "BUY", "SPY", 100, "MKT"), "order_key"),
       "the master sent it without an order key"},
  };
  AccountFigures figures;
  // A 1000 USD account in the same currency as the master, so any failure below comes from the
  // event itself.
  figures.netliq = {1000.0, "USD"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // numbered always supplies a seq, so a missing seq never causes these rejections.
    Outcome got = outcome(decide_new(numbered(c.event), figures, Settings{}, {}, {}));
    EXPECT_EQ(got.result, "failed");
    EXPECT_EQ(got.reason, c.reason);
  }
}

TEST(DecideNew, AKnownReferenceIsNotPlacedAgain) {
  AccountFigures figures;
  figures.netliq = {1000.0, "USD"};
  // With the fake reporting the ref as already known, decide_new returns AlreadyPlaced instead of
  // a second Place.
  figures.ref_known = true;
  Decision d = decide_new(numbered(new_order("a", "BUY", "SPY", 100, "LMT", 500, 0, {{"seq", 9}})),
                          figures, Settings{}, {}, {});
  ASSERT_TRUE(std::holds_alternative<AlreadyPlaced>(d));
  // The ref is built from seq 9 of the event.
  EXPECT_EQ(std::get<AlreadyPlaced>(d).ref, "CV9");
}

// Working and Pending keep the mapped parent id 41. Filled places the child with no parent.
// Cancelled and Unknown skip it, each with its own reason.
TEST(DecideNew, ABracketChildFollowsWhatBecameOfItsParent) {
  struct Case {
    const char* name;
    std::optional<OrderFate> fate;
    std::string result;
    std::optional<OrderId> parent;
    std::string reason;
  };
  const Case cases[] = {
      {"parent working", OrderFate::Working, "placed", OrderId{41}, ""},
      {"parent on its way", OrderFate::Pending, "placed", OrderId{41}, ""},
      {"parent filled: the child stands alone", OrderFate::Filled, "placed", std::nullopt, ""},
      {"parent cancelled", OrderFate::Cancelled, "skipped", std::nullopt,
       "its parent order was cancelled"},
      {"parent unknown to TWS after a reconnect", OrderFate::Unknown, "skipped", std::nullopt,
       "its parent order is not known to TWS"},
  };
  // Child sizes follow the parent's ratio, not the account: no master
  // net liquidation is needed, and the currency rule does not apply.
  Json child = new_order("sl", "SELL", "SPY", 100, "STP", 0, 505,
                         {{"parent_key", "p"}, {"master_netliq", nullptr}});
  // Every case uses a default AccountFigures with no netliq, apart from the fate, which shows that
  // child sizing needs no account values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountFigures figures;
    figures.parent_fate = c.fate;
    // parent_mapping maps "p" to id 41 at 100:10; the child's parent_key "p" finds it.
    Outcome got = outcome(decide_new(numbered(child), figures, Settings{}, {}, parent_mapping()));
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.parent, c.parent);
    EXPECT_EQ(got.reason, c.reason);
    if (c.result == "placed") {
      // 100 × 10 / 100 = 10, taken from the mapping's ratio and not from the account.
      EXPECT_EQ(got.qty, 10);
    }
  }
  // "nope" is not in the mapping, so the child is not placed; only the reason is checked, not
  // whether the result is a skip or a failure.
  Json orphan = new_order("x", "SELL", "SPY", 100, "STP", 0, 505, {{"parent_key", "nope"}});
  EXPECT_EQ(outcome(decide_new(numbered(orphan), {}, Settings{}, {}, parent_mapping())).reason,
            "its parent order was not copied");
}

// check_modify returns a reason string, and an empty string means the change is acceptable.
TEST(CheckModify, AChangeNeedsAQuantityAndBothPrices) {
  struct Case {
    const char* name;
    Json event;
    std::string reason;
  };
  // The baseline change: removing a price key is rejected, but setting it to null is accepted and
  // leaves the broker's price alone. A zero quantity is invalid, and a negative price gets
  // "impossible" rather than "without".
  Json ok = order_event("order_modify", "a", "BUY", "SPY", 150, "LMT", 512.9);
  const Case cases[] = {
      {"complete", ok, ""},
      {"null prices leave the broker's alone",
       order_event("order_modify", "a", "BUY", "SPY", 150, "LMT", 0, 0,
                   {{"limit_price", nullptr}, {"stop_price", nullptr}}),
       ""},
      {"no quantity", without(ok, "quantity"),
       "the master sent the change without a valid quantity"},
      {"zero quantity", order_event("order_modify", "a", "BUY", "SPY", 0, "LMT", 512.9),
       "the master sent the change without a valid quantity"},
      {"no limit price", without(ok, "limit_price"),
       "the master sent the change without a limit price"},
      {"no stop price", without(ok, "stop_price"),
       "the master sent the change without a stop price"},
      {"a negative price", order_event("order_modify", "a", "BUY", "SPY", 150, "LMT", -1),
       "the master sent the change with an impossible limit price"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // OrderEvent is built directly, with no seq added, since check_modify is not expected to need
    // one.
    EXPECT_EQ(check_modify(OrderEvent(c.event)), c.reason);
  }
}

}  // namespace
}  // namespace corvane
