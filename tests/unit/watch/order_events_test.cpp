// translate_order: from one report of an order, and what was remembered of
// it, to the event the clients copy.
#include "server/watch/order_events.h"

#include <gtest/gtest.h>

#include <functional>

namespace corvane::server {
namespace {

// Master figures passed to every translation; a new order's payload repeats them as master_netliq
// and master_currency.
const MasterFigures FIGURES{100000.0, "USD"};

// A submitted, unfilled stock limit order with perm_id 42, so every note about it must name the
// key "P42".
OrderView working_order() {
  OrderView v;
  v.perm_id = 42;
  v.client_id = 0;
  v.order_id = 7;
  v.account = "U1";
  v.sec_type = "STK";
  v.symbol = "AAPL";
  v.exchange = "SMART";
  v.currency = "USD";
  v.action = "BUY";
  v.order_type = "LMT";
  v.quantity = 10;
  v.limit_price = 150.0;
  v.tif = "DAY";
  v.status = "Submitted";
  return v;
}

// The state of working_order() once its order_new went out.
Json published_state() { return translate_order(working_order(), nullptr, FIGURES, false).state; }

TEST(TranslateOrder, FirstSightOfAStockOrderPublishesEveryFieldAClientReads) {
  OrderView v = working_order();
  v.order_type = "STPLMT";
  v.action = "SSHORT";
  v.limit_price = 149.5;
  v.stop_price = 150.0;
  v.tif = "";
  v.exchange = "";
  v.outside_rth = true;
  v.oca_group = "g1";
  v.parent_key = "P41";
  // A null previous state means first sight, and false for record_only means the result may be
  // published.
  Decision d = translate_order(v, nullptr, FIGURES, false);
  ASSERT_EQ(d.event_type, "order_new");
  // The reported values are mapped: SSHORT becomes SELL, STPLMT becomes "STP LMT", an empty tif
  // becomes DAY and an empty exchange SMART; status, fill and order ids are left out.
  Json expected = Json::parse(R"({
    "symbol": "AAPL", "action": "SELL", "order_type": "STP LMT", "quantity": 10,
    "limit_price": 149.5, "stop_price": 150.0, "sec_type": "STK", "exchange": "SMART",
    "currency": "USD", "tif": "DAY", "outside_rth": true, "oca_group": "g1",
    "parent_key": "P41", "master_netliq": 100000.0, "master_currency": "USD"})");
  EXPECT_EQ(d.payload, expected);
  // The stored state marks the order as published and keeps the quantity as a double for later
  // comparison.
  EXPECT_TRUE(d.store_state);
  EXPECT_EQ(d.state["published"], true);
  EXPECT_EQ(d.state["quantity"], 10.0);
  // Keys are the perm id with a "P" in front.
  EXPECT_EQ(order_key(42), "P42");
  // Without a parent the key is null, not absent: the clients read it.
  Decision plain = translate_order(working_order(), nullptr, FIGURES, false);
  ASSERT_TRUE(plain.payload.contains("parent_key"));
  EXPECT_TRUE(plain.payload["parent_key"].is_null());
}

TEST(TranslateOrder, EachReportGivesTheRightEventOrNone) {
  struct Case {
    const char* name;
    std::function<void(OrderView&)> change;  // what TWS reports now
    Json previous;                           // what was remembered
    bool record_only;
    std::optional<std::string> event;
    bool store_state;
    const char* note;  // part of the note, "" for none
  };
  // State of the same order as a first run records it: stored, but never published.
  auto recorded = [] { return translate_order(working_order(), nullptr, FIGURES, true).state; };
  // State after an order_cancel went out, so repeated reports of the ended order can be checked
  // against it.
  auto cancelled = [] {
    OrderView v = working_order();
    v.status = "Cancelled";
    return translate_order(v, published_state(), FIGURES, false).state;
  };
  // Wraps each lambda in std::function so every entry of the case array has one type.
  auto set = [](auto f) { return std::function<void(OrderView&)>(f); };
  const Case cases[] = {
      // First sight.
      {"new working order", set([](OrderView&) {}), nullptr, false, "order_new", true, ""},
      {"market order filled before it was seen", set([](OrderView& v) {
         // A market order already filled on first sight is still announced, unlike orders that
         // were cancelled or went inactive before being seen.
         v.order_type = "MKT";
         v.limit_price = 0;
         v.status = "Filled";
         v.filled = 10;
       }),
       nullptr, false, "order_new", true, ""},
      {"an option", set([](OrderView& v) { v.sec_type = "OPT"; }), nullptr, false, std::nullopt,
       true, "is not a stock"},
      {"a future on the first run", set([](OrderView& v) { v.sec_type = "FUT"; }), nullptr, true,
       std::nullopt, true, "is not a stock"},
      {"first run", set([](OrderView&) {}), nullptr, true, std::nullopt, true, ""},
      {"cancelled before it was seen", set([](OrderView& v) { v.status = "Cancelled"; }), nullptr,
       false, std::nullopt, true, "had ended (Cancelled)"},
      {"rejected before it was seen", set([](OrderView& v) { v.status = "Inactive"; }), nullptr,
       false, std::nullopt, true, "had ended (Inactive)"},
      // A published order.
      {"same report again", set([](OrderView&) {}), published_state(), false, std::nullopt, false,
       ""},
      {"quantity changed", set([](OrderView& v) { v.quantity = 12; }), published_state(), false,
       "order_modify", true, ""},
      {"limit price changed", set([](OrderView& v) { v.limit_price = 151.25; }), published_state(),
       false, "order_modify", true, ""},
      {"stop price changed", set([](OrderView& v) { v.stop_price = 140; }), published_state(),
       false, "order_modify", true, ""},
      {"status only", set([](OrderView& v) { v.status = "PreSubmitted"; }), published_state(),
       false, std::nullopt, true, ""},
      {"partly filled", set([](OrderView& v) { v.filled = 4; }), published_state(), false,
       std::nullopt, true, ""},
      {"filled", set([](OrderView& v) {
         // A full fill of a published order publishes nothing but is still stored.
         v.status = "Filled";
         v.filled = 10;
       }),
       published_state(), false, std::nullopt, true, ""},
      {"cancelled", set([](OrderView& v) { v.status = "Cancelled"; }), published_state(), false,
       "order_cancel", true, ""},
      {"cancelled by the API", set([](OrderView& v) { v.status = "ApiCancelled"; }),
       published_state(), false, "order_cancel", true, ""},
      {"cancelled after a partial fill", set([](OrderView& v) {
         // A cancel after a partial fill still counts as a cancel.
         v.status = "Cancelled";
         v.filled = 4;
       }),
       published_state(), false, "order_cancel", true, ""},
      {"rejected later", set([](OrderView& v) { v.status = "Inactive"; }), published_state(), false,
       std::nullopt, true, ""},
      {"cancelled, reported again", set([](OrderView& v) { v.status = "Cancelled"; }), cancelled(),
       false, std::nullopt, false, ""},
      {"cancelled, reported again with another size", set([](OrderView& v) {
         // Once cancelled, a changed size is neither published nor stored.
         v.status = "Cancelled";
         v.quantity = 3;
       }),
       cancelled(), false, std::nullopt, false, ""},
      // Recorded without publishing: the clients never had it.
      {"recorded, then modified", set([](OrderView& v) { v.quantity = 12; }), recorded(), false,
       std::nullopt, false, ""},
      {"recorded, then cancelled", set([](OrderView& v) { v.status = "Cancelled"; }), recorded(),
       false, std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderView v = working_order();
    c.change(v);
    // Every case starts from working_order() and changes only what its lambda sets.
    Decision d = translate_order(v, c.previous, FIGURES, c.record_only);
    EXPECT_EQ(d.event_type, c.event);
    EXPECT_EQ(d.store_state, c.store_state);
    // Where a note is expected it must contain the given phrase and the order key P42.
    if (std::string(c.note).empty()) {
      EXPECT_EQ(d.note, "");
    } else {
      EXPECT_NE(d.note.find(c.note), std::string::npos) << d.note;
      EXPECT_NE(d.note.find("P42"), std::string::npos) << d.note;
    }
    // Any event, a cancel included, leaves the state marked as published.
    if (d.event_type) {
      EXPECT_EQ(d.state["published"], true);
    }
  }
}

TEST(TranslateOrder, AModificationCarriesTheNewValuesAndIsComparedWithThem) {
  OrderView v = working_order();
  v.quantity = 12;
  v.limit_price = 151.25;
  // Quantity 10 to 12 and limit 150 to 151.25 against the published state give one modification.
  Decision d = translate_order(v, published_state(), FIGURES, false);
  ASSERT_EQ(d.event_type, "order_modify");
  EXPECT_EQ(d.payload["quantity"], 12);
  EXPECT_EQ(d.payload["limit_price"], 151.25);
  // An unset stop price goes out as 0.0.
  EXPECT_EQ(d.payload["stop_price"], 0.0);
  // The next report with the same values is no change.
  EXPECT_EQ(translate_order(v, d.state, FIGURES, false).event_type, std::nullopt);
  // A fill in between keeps the published values to compare with.
  OrderView filled = v;
  filled.filled = 5;
  // A fill alone publishes nothing, yet the state it returns still holds 12 and 151.25.
  Decision fill = translate_order(filled, d.state, FIGURES, false);
  EXPECT_EQ(fill.event_type, std::nullopt);
  v.quantity = 10;
  // Going back to quantity 10 differs from the published 12, so it is a modification.
  EXPECT_EQ(translate_order(v, fill.state, FIGURES, false).event_type, "order_modify");
}

TEST(TranslateOrder, TwsOrderTypesAreNamedAsTheClientsNameThem) {
  // Only "STPLMT" is renamed; the other TWS names pass through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"MKT", "MKT"},         {"LMT", "LMT"},        {"STP", "STP"},
      {"STP LMT", "STP LMT"}, {"STPLMT", "STP LMT"}, {"TRAIL", "TRAIL"},
  };
  for (const auto& [tws, ours] : cases) {
    SCOPED_TRACE(tws);
    EXPECT_EQ(our_order_type(tws), ours);
  }
}

}  // namespace
}  // namespace corvane::server
