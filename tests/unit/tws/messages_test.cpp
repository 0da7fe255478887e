// Our encoder read by FakeTws's independent placeOrder reader, and our
// parser fed FakeTws's encodings of what TWS sends (which the interop test
// checks against @stoqey/ib).
#include "tws/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_tws.h"
#include "test_helpers.h"

namespace corvane::tws {
namespace {

using testing::FakeOrder;
using testing::FakeTws;

// encode_fields returns a whole frame, so dropping its first 4 bytes (the length prefix) leaves
// the NUL-separated field payload that parse_message takes.
std::string payload_of(const std::vector<std::string>& fields) {
  std::string framed = FakeTws::encode_fields(fields);
  return framed.substr(4);
}

// Copies each field from split_fields into its own string, so the result stays valid after the
// payload string it was split from is gone.
std::vector<std::string> fields_of(const std::string& payload) {
  std::vector<std::string> out;
  for (auto f : split_fields(payload)) out.emplace_back(f);
  return out;
}

// emplace never overwrites, so if the reader reports a name twice the map keeps the first value.
std::map<std::string, std::string> by_name(const testing::NamedFields& named) {
  std::map<std::string, std::string> m;
  for (const auto& [n, v] : named) m.emplace(n, v);
  return m;
}

// Every field the parse tests check gets a distinct non-default value, so a field read from the
// wrong position shows up as a mismatch rather than passing by accident.
FakeOrder sample_order() {
  FakeOrder o;
  o.client_id = 7;
  o.order_id = 12;
  o.perm_id = 900000123;
  o.contract.con_id = 265598;
  o.contract.symbol = "AAPL";
  o.account = "DU111111";
  o.action = "SELL";
  o.quantity = 25;
  o.order_type = "STP LMT";
  o.lmt_price = 149.5;
  o.aux_price = 150.25;
  o.tif = "GTC";
  o.oca_group = "g0-DU111111";
  o.order_ref = "CV42";
  o.parent_id = 11;
  o.outside_rth = true;
  o.status = "PreSubmitted";
  return o;
}

// Our encoder's output is read back by FakeTws's separate placeOrder reader, which names each
// field. The test then checks the total count, a chosen set of names, and the raw text of a few
// fields.
TEST(TwsMessages, PlaceOrderHasTheFull176LayoutForAStockOrder) {
  Contract c = testing::stock_contract("AAPL");
  Order o = testing::stock_order("BUY", 100, "LMT");
  o.order_id = 5;
  o.lmt_price = 150.5;
  o.order_ref = "CV7";
  o.oca_group = "g0-DU111111";
  o.parent_id = 4;
  auto fields = fields_of(encode_place_order(c, o));
  // The field count is pinned, so any field added to or dropped from the stock-order layout fails
  // here first.
  EXPECT_EQ(fields.size(), 115u);
  auto named = FakeTws::parse_place_order(fields);
  auto m = by_name(named);
  // No field reported under the name "extra" means the reader's layout and our field count agree.
  EXPECT_EQ(m.count("extra"), 0u);
  // "unset" is how the reader renders a field left unset, while manualOrderTime is expected as
  // literally empty text; the raw checks below show that nbboPriceCap's unset form on the wire is
  // an empty field.
  const std::pair<const char*, const char*> expected[] = {
      {"msgId", "3"},
      {"orderId", "5"},
      {"symbol", "AAPL"},
      {"secType", "STK"},
      {"exchange", "SMART"},
      {"currency", "USD"},
      {"action", "BUY"},
      {"totalQuantity", "100"},
      {"orderType", "LMT"},
      {"lmtPrice", "150.5"},
      {"auxPrice", "unset"},
      {"tif", "DAY"},
      {"ocaGroup", "g0-DU111111"},
      {"account", "DU111111"},
      {"orderRef", "CV7"},
      {"transmit", "1"},
      {"parentId", "4"},
      {"outsideRth", "0"},
      {"eTradeOnly", "0"},
      {"firmQuoteOnly", "0"},
      {"nbboPriceCap", "unset"},
      {"exemptCode", "-1"},
      {"manualOrderTime", ""},
      {"usePriceMgmtAlgo", "unset"},
  };
  // m[name] gives an empty string for any name the reader did not report, and SCOPED_TRACE adds
  // the name to any failure message.
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(m[name], value);
  }
  // Raw form of the fields TWS is strict about.
  EXPECT_EQ(fields[53], "0");  // eTradeOnly
  EXPECT_EQ(fields[54], "0");  // firmQuoteOnly
  EXPECT_EQ(fields[55], "");   // nbboPriceCap
}

// Cancel is msg 4, version 1, then the order id and an empty manual cancel time. Completed orders
// is msg 99 with the flag written as "0" for false. Global cancel is msg 58 with version 1.
TEST(TwsMessages, CancelOrderCarriesVersionIdAndEmptyManualTime) {
  auto fields = fields_of(encode_cancel_order(12));
  EXPECT_EQ(fields, (std::vector<std::string>{"4", "1", "12", ""}));
  EXPECT_EQ(fields_of(encode_req_completed_orders(false)), (std::vector<std::string>{"99", "0"}));
  EXPECT_EQ(fields_of(encode_req_global_cancel()), (std::vector<std::string>{"58", "1"}));
}

// Each case starts from FakeTws's 128-field open order, switches on one or more optional blocks,
// and splices in their fields. Every value from sample_order must still be read correctly, which
// shows the parser followed each block's length.
TEST(TwsMessages, OpenOrderIsReadThroughItsOptionalBlocks) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> mutate;
  };
  // Indexes are field numbers minus one in the 128-field plain layout.
  const Case cases[] = {
      {"plain", [](auto&) {}},
      {"delta neutral order",
       [](auto& f) {
         // A non-empty delta-neutral order type at index 62 makes the reader expect the
         // delta-neutral fields, and eight of them are inserted at index 64.
         f[62] = "LMT";
         f.insert(f.begin() + 64, {"1", "", "", "", "", "0", "0", ""});
       }},
      {"combo legs and routing params",
       [](auto& f) {
         // A count of 1 at index 71 brings in one 8-field combo leg. Later indexes are shifted by
         // earlier inserts: 80 is the original 72 plus the 8 leg fields, and 82 is the original 73
         // plus those 8 and the one inserted price.
         f[71] = "1";
         f.insert(f.begin() + 72, {"1", "1", "BUY", "SMART", "0", "0", "", "-1"});
         f[80] = "1";
         f.insert(f.begin() + 81, "1.5");
         f[82] = "1";
         f.insert(f.begin() + 83, {"tag", "value"});
       }},
      {"scale, hedge, delta-neutral contract and algo",
       [](auto& f) {
         // Shifts add up the same way: 84 is the original 77 plus 7 inserted scale fields. 90 is
         // the original 82 plus 7+1, and 94 is the original 83 plus 7+1+3.
         f[76] = "0.5";
         f.insert(f.begin() + 77, {"", "", "", "0", "", "", "0"});
         f[84] = "D";
         f.insert(f.begin() + 85, "0.5");
         f[90] = "1";
         f.insert(f.begin() + 91, {"1", "0.5", "10"});
         f[94] = "Adaptive";
         f.insert(f.begin() + 95, {"1", "adaptivePriority", "Normal"});
       }},
  };
  // Each case encodes afresh, so the mutations of one case never carry into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = FakeTws::encode_open_order(sample_order());
    // The indexes in the mutations assume exactly 128 fields, so the case stops here if the layout
    // has changed.
    ASSERT_EQ(fields.size(), 128u);
    c.mutate(fields);
    auto msg = parse_message(payload_of(fields));
    // get_if yields null when the payload parsed as some other message type, and the ASSERT stops
    // the case before that pointer is used.
    const auto* open = std::get_if<OpenOrderMsg>(&msg);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->order.order_id, 12);
    EXPECT_EQ(open->order.client_id, 7);
    EXPECT_EQ(open->order.perm_id, 900000123);
    EXPECT_EQ(open->contract.symbol, "AAPL");
    EXPECT_EQ(open->contract.con_id, 265598);
    EXPECT_EQ(open->order.action, "SELL");
    EXPECT_EQ(open->order.total_quantity, 25.0);
    EXPECT_EQ(open->order.order_type, "STP LMT");
    EXPECT_EQ(open->order.lmt_price, 149.5);
    EXPECT_EQ(open->order.aux_price, 150.25);
    EXPECT_EQ(open->order.tif, "GTC");
    EXPECT_EQ(open->order.oca_group, "g0-DU111111");
    EXPECT_EQ(open->order.account, "DU111111");
    EXPECT_EQ(open->order.order_ref, "CV42");
    EXPECT_EQ(open->order.parent_id, 11);
    EXPECT_TRUE(open->order.outside_rth);
    EXPECT_EQ(open->status, "PreSubmitted");
  }
}

// With FakeTws's unset marker in both price fields, the parser must map them to our UNSET_DOUBLE
// instead of keeping some large number.
TEST(TwsMessages, UnsetPricesInAnOpenOrderReadAsUnset) {
  FakeOrder o = sample_order();
  o.order_type = "MKT";
  o.lmt_price = testing::FAKE_UNSET_DOUBLE;
  o.aux_price = testing::FAKE_UNSET_DOUBLE;
  auto msg = parse_message(payload_of(FakeTws::encode_open_order(o)));
  const auto& open = std::get<OpenOrderMsg>(msg);
  EXPECT_EQ(open.order.lmt_price, UNSET_DOUBLE);
  EXPECT_EQ(open.order.aux_price, UNSET_DOUBLE);
}

// The completed-order layout is pinned at 97 fields. The reference, perm id and account must
// survive it, along with the status read near its end.
TEST(TwsMessages, CompletedOrderCarriesReferenceAndStatus) {
  FakeOrder o = sample_order();
  o.status = "Filled";
  o.filled = 25;
  auto fields = FakeTws::encode_completed_order(o);
  EXPECT_EQ(fields.size(), 97u);
  auto msg = parse_message(payload_of(fields));
  const auto& done = std::get<CompletedOrderMsg>(msg);
  EXPECT_EQ(done.order.order_ref, "CV42");
  EXPECT_EQ(done.order.perm_id, 900000123);
  EXPECT_EQ(done.order.account, "DU111111");
  EXPECT_EQ(done.contract.symbol, "AAPL");
  EXPECT_EQ(done.status, "Filled");
}

// One test per message type. The order status uses the sample order with all 25 filled, so
// remaining is expected to be 0.
TEST(TwsMessages, StatusPositionValueAndErrorMessagesParse) {
  FakeOrder o = sample_order();
  o.status = "Filled";
  o.filled = 25;
  o.avg_fill_price = 150.1;
  auto status =
      std::get<OrderStatusMsg>(parse_message(payload_of(FakeTws::encode_order_status(o))));
  EXPECT_EQ(status.order_id, 12);
  EXPECT_EQ(status.status, "Filled");
  EXPECT_EQ(status.filled, 25.0);
  EXPECT_EQ(status.remaining, 0.0);
  EXPECT_EQ(status.perm_id, 900000123);
  EXPECT_EQ(status.client_id, 7);

  // A negative, fractional position checks that both the sign and the fraction survive the round
  // trip; the contract starts default and only its symbol and con_id are set.
  testing::FakePosition p{"DU222222", {}, -5.5, 10.0};
  p.contract.symbol = "MSFT";
  p.contract.con_id = 272093;
  auto pos = std::get<PositionMsg>(parse_message(payload_of(FakeTws::encode_position(p))));
  EXPECT_EQ(pos.account, "DU222222");
  EXPECT_EQ(pos.contract.symbol, "MSFT");
  EXPECT_EQ(pos.contract.con_id, 272093);
  EXPECT_EQ(pos.position, -5.5);

  auto value = std::get<AccountValueMsg>(parse_message(
      payload_of(FakeTws::encode_account_value({"DU111111", "NetLiquidation", "1000.5", "BASE"}))));
  EXPECT_EQ(value.key, "NetLiquidation");
  EXPECT_EQ(value.value, "1000.5");
  EXPECT_EQ(value.currency, "BASE");
  EXPECT_EQ(value.account, "DU111111");

  auto err = std::get<ErrorMsg>(parse_message(
      payload_of({"4", "2", "12", "201", "Order rejected - reason:Ung\\u00fcltig", ""})));
  EXPECT_EQ(err.id, 12);
  EXPECT_EQ(err.code, 201);
  EXPECT_EQ(err.message, "Order rejected - reason:Ung\xc3\xbcltig");

  // The list is split at commas, the space before the second account is trimmed, and the empty
  // piece after the trailing comma is dropped.
  auto accounts = std::get<ManagedAccountsMsg>(parse_message(payload_of({"15", "1", "DU1, DU2,"})));
  EXPECT_EQ(accounts.accounts, (std::vector<std::string>{"DU1", "DU2"}));
}

// A message type we parse throws ProtocolError when it is cut short, as does a non-numeric message
// id. An id we do not handle (1) is skipped as OtherMsg, keeping its id whatever follows.
TEST(TwsMessages, TruncatedMessagesWeUseAreProtocolErrorsOthersAreSkipped) {
  auto open = FakeTws::encode_open_order(sample_order());
  // 60 fields stops the open order well before the fields the parser needs.
  open.resize(60);
  EXPECT_THROW(parse_message(payload_of(open)), ProtocolError);
  // An order status (msg 3) carrying only an order id is too short.
  EXPECT_THROW(parse_message(payload_of({"3", "12"})), ProtocolError);
  EXPECT_THROW(parse_message(payload_of({"x"})), ProtocolError);
  auto other = parse_message(payload_of({"1", "anything"}));
  EXPECT_EQ(std::get<OtherMsg>(other).id, 1);
}

}  // namespace
}  // namespace corvane::tws

namespace corvane::tws {
namespace {

// reqOpenOrders is msg 5 version 1. reqAutoOpenOrders is msg 15 version 1 plus the flag written as
// 1 or 0.
TEST(TwsMessages, ClientZeroRequestsForOrdersEnteredByHand) {
  EXPECT_EQ(fields_of(encode_req_open_orders()), (std::vector<std::string>{"5", "1"}));
  EXPECT_EQ(fields_of(encode_req_auto_open_orders(true)),
            (std::vector<std::string>{"15", "1", "1"}));
  EXPECT_EQ(fields_of(encode_req_auto_open_orders(false)),
            (std::vector<std::string>{"15", "1", "0"}));
}

// 4,000,000,123 is above the int32 maximum of 2,147,483,647, so perm_id must be held in 64 bits.
TEST(TwsMessages, OrderBoundCarriesPermIdClientIdAndOrderId) {
  // Perm ids run past 32 bits; bound ids are negative with TWS's "negative
  // numbers" setting.
  auto msg = parse_message(payload_of(FakeTws::encode_order_bound(int64_t{4'000'000'123}, 0, -7)));
  const auto& bound = std::get<OrderBoundMsg>(msg);
  EXPECT_EQ(bound.perm_id, 4'000'000'123);
  EXPECT_EQ(bound.client_id, 0);
  EXPECT_EQ(bound.order_id, -7);
  // Msg 100 with only a perm id and client id lacks the order id, so it is a ProtocolError rather
  // than a message with a default id.
  EXPECT_THROW(parse_message(payload_of({"100", "5", "0"})), ProtocolError);
}

// filled and parent_perm_id come from the tail after the order conditions, so each case changes
// what lies before that tail. The last case shows that an unreadable condition falls back to
// UNSET_DOUBLE and 0, and the order itself still parses.
TEST(TwsMessages, CompletedOrderTailGivesFilledSizeAndParentPermId) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> mutate;
    double filled;
    int64_t parent_perm_id;
  };
  // Indexes are field numbers minus one in the 97-field plain layout; the
  // conditions count is field 77.
  const Case cases[] = {
      {"plain", [](auto&) {}, 25.0, 900000122},
      {"price and time conditions",
       [](auto& f) {
         // A count of 2 at index 76 brings in 13 fields: 7 for the price condition, 4 for the time
         // condition, then ignoreRth and cancelOrder.
         f[76] = "2";
         f.insert(f.begin() + 77, {"1", "a", "1", "150.5", "265598", "SMART", "0",  // price
                                   "3", "o", "1", "20301231 23:59:59 US/Eastern",   // time
                                   "1", "0"});  // ignoreRth, cancelOrder
       },
       25.0, 900000122},
      {"PEG BENCH block",
       [](auto& f) {
         // Changing the order type at index 14 to PEG BENCH makes the reader expect five more
         // fields, inserted at 76 so they sit just before the conditions count.
         f[14] = "PEG BENCH";
         f.insert(f.begin() + 76, {"1234", "0", "0.5", "0.1", "SMART"});
       },
       25.0, 900000122},
      // A condition type we do not know loses the tail, not the order.
      {"unknown condition type",
       [](auto& f) {
         // One condition of type 99, which the parser does not know, so the fields after it cannot
         // be placed.
         f[76] = "1";
         f.insert(f.begin() + 77, {"99", "a"});
       },
       UNSET_DOUBLE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOrder o = sample_order();
    o.status = "Filled";
    o.filled = 25;
    o.parent_perm_id = 900000122;
    auto fields = FakeTws::encode_completed_order(o);
    // The mutations index by position in the 97-field layout, so a different size must stop the
    // case before they run.
    ASSERT_EQ(fields.size(), 97u);
    c.mutate(fields);
    auto msg = parse_message(payload_of(fields));
    const auto& done = std::get<CompletedOrderMsg>(msg);
    EXPECT_EQ(done.status, "Filled");
    EXPECT_EQ(done.order.perm_id, 900000123);
    EXPECT_EQ(done.filled, c.filled);
    EXPECT_EQ(done.parent_perm_id, c.parent_perm_id);
  }
}

}  // namespace
}  // namespace corvane::tws
