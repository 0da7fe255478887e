// Cross-check with @stoqey/ib, a TWS API client nobody here wrote: both
// clients place the same orders through FakeTws and their placeOrder and
// cancelOrder messages must agree field by field (order ids aside); and
// @stoqey/ib must decode what FakeTws sends to the values we put in.
//
// Completed orders are left out: @stoqey/ib 1.6.10 skips the faProfile field
// of completedOrder below server version 177, where IB's own Java and Python
// decoders read it, so it cannot read that message at 176.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "fake_tws.h"
#include "sandbox.h"
#include "tws/client.h"

namespace corvane {
namespace {

using testing::FakeTws;
using testing::NamedFields;

// Two client ids, so messages FakeTws received can be told apart by sender; the cancel comparison
// below puts every message not from OUR_ID on @stoqey/ib's side.
constexpr int64_t OUR_ID = 7;
constexpr int64_t THEIR_ID = 9;
const char* const ACCOUNT = "DU111111";

// The orders both clients place; "parent" is the index of an earlier order.
Json scenario_orders() {
  // One contract for every order, so contract fields never differ between the two clients.
  Json stock = {{"symbol", "AAPL"}, {"secType", "STK"}, {"exchange", "SMART"}, {"currency", "USD"}};
  // Fills in fields every order carries so both clients send the same values; transmit is true
  // unless the order sets it, as CV5 does.
  auto order = [&](Json fields, Json parent = nullptr) {
    fields["account"] = ACCOUNT;
    fields["eTradeOnly"] = false;
    // IB's own clients send -1 when no exemption code is set; @stoqey/ib
    // sends an empty field unless told.
    fields["exemptCode"] = -1;
    fields["firmQuoteOnly"] = false;
    if (!fields.contains("transmit")) fields["transmit"] = true;
    return Json{{"contract", stock}, {"order", fields}, {"parent", parent}};
  };
  // Seven orders: market, limit, stop, stop-limit outside regular hours, an untransmitted limit
  // CV5 at index 4, its stop child CV6 with an OCA group, and CV7 at index 6 for cancelling.
  return Json::array({
      order({{"action", "BUY"},
             {"totalQuantity", 10},
             {"orderType", "MKT"},
             {"tif", "DAY"},
             {"orderRef", "CV1"}}),
      order({{"action", "SELL"},
             {"totalQuantity", 5},
             {"orderType", "LMT"},
             {"lmtPrice", 150.5},
             {"tif", "GTC"},
             {"orderRef", "CV2"}}),
      order({{"action", "SELL"},
             {"totalQuantity", 3},
             {"orderType", "STP"},
             {"auxPrice", 140},
             {"tif", "DAY"},
             {"orderRef", "CV3"}}),
      order({{"action", "BUY"},
             {"totalQuantity", 7},
             {"orderType", "STP LMT"},
             {"lmtPrice", 151.25},
             {"auxPrice", 151},
             {"tif", "DAY"},
             {"outsideRth", true},
             {"orderRef", "CV4"}}),
      order({{"action", "BUY"},
             {"totalQuantity", 10},
             {"orderType", "LMT"},
             {"lmtPrice", 100},
             {"tif", "DAY"},
             {"transmit", false},
             {"orderRef", "CV5"}}),
      order({{"action", "SELL"},
             {"totalQuantity", 10},
             {"orderType", "STP"},
             {"auxPrice", 95},
             {"tif", "DAY"},
             {"ocaGroup", "g0-DU111111"},
             {"orderRef", "CV6"}},
            4),
      order({{"action", "BUY"},
             {"totalQuantity", 1},
             {"orderType", "LMT"},
             {"lmtPrice", 1},
             {"tif", "DAY"},
             {"orderRef", "CV7"}}),
  });
}
// Index of CV7, whose id each client cancels after placing all seven.
constexpr int CANCEL_INDEX = 6;

// Places the scenario with our own client, the way IBExecutor fills orders.
void place_with_our_client(FakeTws& tws, const Json& orders) {
  tws::TwsClient client;
  client.connect("127.0.0.1", tws.port(), OUR_ID, 5);
  // The id place_order returned for each order, in scenario order, so a "parent" index turns into
  // that earlier order's id; an index not yet placed makes ids.at throw.
  std::vector<int64_t> ids;
  for (const auto& s : orders) {
    const Json& c = s["contract"];
    const Json& o = s["order"];
    tws::Contract contract;
    contract.symbol = c["symbol"];
    contract.sec_type = c["secType"];
    contract.exchange = c["exchange"];
    contract.currency = c["currency"];
    tws::Order order;
    order.action = o["action"];
    order.total_quantity = o["totalQuantity"].get<double>();
    order.order_type = o["orderType"];
    if (o.contains("lmtPrice")) order.lmt_price = o["lmtPrice"].get<double>();
    if (o.contains("auxPrice")) order.aux_price = o["auxPrice"].get<double>();
    order.tif = o["tif"];
    order.account = o["account"];
    order.order_ref = o["orderRef"];
    order.oca_group = str_or(o, "ocaGroup");
    order.outside_rth = o.value("outsideRth", false);
    order.transmit = o["transmit"];
    if (!s["parent"].is_null()) order.parent_id = ids.at(s["parent"].get<size_t>());
    ids.push_back(client.place_order(contract, order));
  }
  // Pumps incoming messages in 0.02 s steps until the client marks CV7 finished, so the cancel has
  // been answered before the node client starts.
  client.cancel_order(ids.at(CANCEL_INDEX));
  ASSERT_TRUE(testing::wait_for([&] {
    client.process(0.02);
    return client.find(OUR_ID, ids.at(CANCEL_INDEX))->finished;
  }));
}

// The placeOrder fields of one client, with the order id blanked and the
// parent id turned into the index of the parent among that client's orders.
std::vector<NamedFields> place_orders_of(const FakeTws& tws, int64_t client_id) {
  // Reads message id 3 (placeOrder) from one client, in arrival order.
  std::vector<NamedFields> out;
  // Order ids in arrival order. With ids 100 to 106, CV6's parentId "104" becomes "order #4"; a
  // parentId not among earlier orders becomes "order #N", N being how many came before.
  std::vector<std::string> ids;
  for (const auto& m : tws.received(3)) {
    if (m.client_id != client_id) continue;
    NamedFields named = FakeTws::parse_place_order(m.fields);
    for (auto& [name, value] : named) {
      if (name == "orderId") {
        ids.push_back(value);
        value = "-";
      } else if (name == "parentId" && value != "0") {
        auto at = std::find(ids.begin(), ids.end(), value);
        value = "order #" + std::to_string(at - ids.begin());
      }
    }
    out.push_back(std::move(named));
  }
  return out;
}

// Runs one of the node scripts here with `argument`; returns what it printed.
Json run_node(const std::string& script, const std::string& argument, const testing::Sandbox& box) {
  // Throwing instead of failing makes gtest report the test as erroring at once when the package
  // is missing.
  std::filesystem::path dir = CORVANE_INTEROP_DIR;
  if (!std::filesystem::exists(dir / "node_modules" / "@stoqey" / "ib"))
    throw std::runtime_error("@stoqey/ib is not installed; run scripts/install-deps");
  // stderr goes to a file so stdout carries only the JSON the script prints.
  std::string cmd = std::string(CORVANE_NODE) + " " + (dir / script).string() + " " + argument +
                    " 2>" + (box / "stderr.txt").string();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("could not start node");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  std::string err_text = testing::slurp(box / "stderr.txt");
  // A nonzero exit only records a failure with stderr and output; the parse still runs and throws
  // if the output is not JSON.
  if (rc != 0) ADD_FAILURE() << "node exited with " << rc << "\n" << err_text << "\n" << out;
  return Json::parse(out);
}

// The scenario goes to the script as a file path, written before node starts.
Json run_stoqey(const Json& scenario, const testing::Sandbox& box) {
  std::ofstream(box / "scenario.json") << scenario.dump();
  return run_node("stoqey_client.js", (box / "scenario.json").string(), box);
}

// Returns a pointer to the first matching element, valid while `list` lives, or nullptr.
const Json* find_by(const Json& list, const std::function<bool(const Json&)>& pred) {
  for (const auto& item : list)
    if (pred(item)) return &item;
  return nullptr;
}

TEST(TwsInterop, StoqeyAndOurClientSendTheSameOrdersAndReadWhatFakeTwsSends) {
  testing::Sandbox box;
  // FakeTws state the script reads back: accounts, the next valid id, a BASE and a USD net
  // liquidation, a short fractional position and an open order from client 3.
  FakeTws tws;
  tws.set_accounts({ACCOUNT});
  tws.set_next_order_id(100);
  tws.set_account_value(ACCOUNT, "NetLiquidation", "25000.5", "BASE");
  tws.set_account_value(ACCOUNT, "NetLiquidation", "25000.5", "USD");
  testing::FakeContract msft;
  msft.symbol = "MSFT";
  msft.con_id = 272093;
  tws.set_position(ACCOUNT, msft, -5.5, 410.25);
  testing::FakeOrder foreign;
  foreign.client_id = 3;
  foreign.order_id = 11;
  foreign.account = ACCOUNT;
  foreign.contract.symbol = "IBM";
  foreign.contract.con_id = 8314;
  foreign.action = "SELL";
  foreign.quantity = 2;
  foreign.order_type = "LMT";
  foreign.lmt_price = 12.5;
  foreign.tif = "GTC";
  foreign.oca_group = "g9";
  foreign.outside_rth = true;
  foreign.order_ref = "CV99";
  // add_open_order returns the permId that the open order and its status are matched by below.
  int64_t foreign_perm = tws.add_open_order(foreign);

  Json orders = scenario_orders();
  // Our client finishes all placements and its cancel before node connects.
  place_with_our_client(tws, orders);
  Json seen = run_stoqey({{"port", tws.port()},
                          {"clientId", THEIR_ID},
                          {"account", ACCOUNT},
                          {"orders", orders},
                          {"cancel", CANCEL_INDEX}},
                         box);

  // 1. The same orders on the wire.
  auto ours = place_orders_of(tws, OUR_ID);
  auto theirs = place_orders_of(tws, THEIR_ID);
  // Each client must send exactly seven placeOrder messages; fields are compared position by
  // position, numbered from 1 in messages, under the order's ref.
  ASSERT_EQ(ours.size(), orders.size());
  ASSERT_EQ(theirs.size(), orders.size());
  for (size_t k = 0; k < ours.size(); ++k) {
    SCOPED_TRACE("order " + orders[k]["order"]["orderRef"].get<std::string>());
    EXPECT_EQ(ours[k].size(), theirs[k].size());
    for (size_t f = 0; f < std::min(ours[k].size(), theirs[k].size()); ++f)
      EXPECT_EQ(ours[k][f], theirs[k][f]) << "field " << f + 1;
  }
  // cancelOrder messages (id 4) with the field at index 2, the order id, blanked; both senders
  // must send the same single message.
  std::vector<std::vector<std::string>> cancels[2];
  for (const auto& m : tws.received(4)) {
    auto fields = m.fields;
    fields.at(2) = "-";
    cancels[m.client_id == OUR_ID ? 0 : 1].push_back(fields);
  }
  EXPECT_EQ(cancels[0], cancels[1]);
  ASSERT_EQ(cancels[0].size(), 1u);

  // 2. What FakeTws sends, as stoqey reads it.
  EXPECT_EQ(seen["serverVersion"], 176);
  // 100 as set on FakeTws; the script's own orders therefore get ids 100 to 106.
  EXPECT_EQ(seen["nextValidId"], 100);
  // The client-3 order, found by its ref, must decode to the values it was added with.
  const Json* open = find_by(
      seen["openOrders"], [](const Json& o) { return str_or(o["order"], "orderRef") == "CV99"; });
  ASSERT_NE(open, nullptr) << seen["openOrders"].dump();
  EXPECT_EQ((*open)["orderId"], 11);
  EXPECT_EQ((*open)["contract"]["symbol"], "IBM");
  EXPECT_EQ((*open)["contract"]["conId"], 8314);
  EXPECT_EQ((*open)["order"]["action"], "SELL");
  EXPECT_EQ((*open)["order"]["totalQuantity"], 2);
  EXPECT_EQ((*open)["order"]["orderType"], "LMT");
  EXPECT_EQ((*open)["order"]["lmtPrice"], 12.5);
  EXPECT_FALSE((*open)["order"].contains("auxPrice"));  // unset comes back undefined
  EXPECT_EQ((*open)["order"]["tif"], "GTC");
  EXPECT_EQ((*open)["order"]["ocaGroup"], "g9");
  EXPECT_EQ((*open)["order"]["account"], ACCOUNT);
  EXPECT_EQ((*open)["order"]["clientId"], 3);
  EXPECT_EQ((*open)["order"]["permId"], foreign_perm);
  EXPECT_EQ((*open)["order"]["outsideRth"], true);
  EXPECT_EQ((*open)["orderState"]["status"], "Submitted");
  // Our own bracket child, as another client sees it.
  const Json* child = find_by(seen["openOrders"], [](const Json& o) {
    return str_or(o["order"], "orderRef") == "CV6" && o["order"].value("clientId", 0) == OUR_ID;
  });
  ASSERT_NE(child, nullptr);
  EXPECT_EQ((*child)["order"]["auxPrice"], 95);
  EXPECT_EQ((*child)["order"]["parentId"], 104);
  EXPECT_EQ((*child)["order"]["ocaGroup"], "g0-DU111111");
  EXPECT_EQ((*child)["orderState"]["status"], "PreSubmitted");

  // Matched by permId, since order id 11 alone does not say which client's order it is.
  const Json* status =
      find_by(seen["orderStatus"], [&](const Json& s) { return s["permId"] == foreign_perm; });
  ASSERT_NE(status, nullptr);
  EXPECT_EQ((*status)["orderId"], 11);
  EXPECT_EQ((*status)["status"], "Submitted");
  EXPECT_EQ((*status)["filled"], 0);
  EXPECT_EQ((*status)["remaining"], 2);
  EXPECT_EQ((*status)["clientId"], 3);

  const Json* pos =
      find_by(seen["positions"], [](const Json& p) { return p["contract"]["symbol"] == "MSFT"; });
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ((*pos)["account"], ACCOUNT);
  EXPECT_EQ((*pos)["pos"], -5.5);
  EXPECT_EQ((*pos)["avgCost"], 410.25);
  EXPECT_EQ((*pos)["contract"]["conId"], 272093);

  // Two NetLiquidation values were set; this one picks the BASE row.
  const Json* value = find_by(seen["accountValues"], [](const Json& v) {
    return v["key"] == "NetLiquidation" && v["currency"] == "BASE";
  });
  ASSERT_NE(value, nullptr);
  EXPECT_EQ((*value)["value"], "25000.5");
  EXPECT_EQ((*value)["account"], ACCOUNT);

  // Code 202 for the cancelled order; reqId 106 is the script's CV7, seventh of its ids from 100.
  const Json* cancelled = find_by(seen["errors"], [](const Json& e) { return e["code"] == 202; });
  ASSERT_NE(cancelled, nullptr) << seen["errors"].dump();
  EXPECT_EQ((*cancelled)["reqId"], 106);
  // FakeTws's info message with code 2104 must reach the script.
  EXPECT_NE(find_by(seen["infos"], [](const Json& i) { return i["code"] == 2104; }), nullptr);
}

// Client id 0 binding orders entered by hand: @stoqey/ib asks for it with
// the same messages as our client, and reads FakeTws's orderBound.
TEST(TwsInterop, StoqeyAsClientZeroBindsOrdersEnteredByHandAsOurClientDoes) {
  // A hand-entered order on FakeTws; stoqey_bind.js connects as client 0 and reports what it is
  // bound to and what it sees open.
  testing::Sandbox box;
  FakeTws tws;
  tws.set_accounts({ACCOUNT});
  testing::FakeOrder by_hand;
  by_hand.account = ACCOUNT;
  by_hand.contract.symbol = "AAPL";
  by_hand.contract.con_id = 265598;
  by_hand.quantity = 10;
  by_hand.lmt_price = 150.5;
  int64_t perm = tws.enter_by_hand(by_hand);
  Json seen = run_node("stoqey_bind.js", std::to_string(tws.port()), box);

  ASSERT_EQ(seen["bound"].size(), 1u) << seen.dump();
  // FakeTws's record of the order after binding; the id it now carries must be nonzero and match
  // what the script saw.
  int64_t bound_id = tws.order_by_perm(perm)->order_id;
  EXPECT_NE(bound_id, 0);
  EXPECT_EQ(seen["bound"][0]["permId"], perm);
  EXPECT_EQ(seen["bound"][0]["clientId"], 0);
  EXPECT_EQ(seen["bound"][0]["orderId"], bound_id);
  ASSERT_EQ(seen["openOrders"].size(), 1u) << seen.dump();
  EXPECT_EQ(seen["openOrders"][0]["orderId"], bound_id);
  EXPECT_EQ(seen["openOrders"][0]["order"]["permId"], perm);
  EXPECT_EQ(seen["openOrders"][0]["order"]["clientId"], 0);

  // First message with a given id that FakeTws received, as fields, or empty when none arrived.
  auto sent = [&](int id) {
    auto list = tws.received(id);
    return list.empty() ? std::vector<std::string>{} : list.front().fields;
  };
  // Our encoder's payload split into the same field list, so the script's reqAutoOpenOrders (15)
  // and reqOpenOrders (5) are compared with ours.
  auto ours = [](const std::string& payload) {
    std::vector<std::string> out;
    for (auto f : tws::split_fields(payload)) out.emplace_back(f);
    return out;
  };
  EXPECT_EQ(sent(15), ours(tws::encode_req_auto_open_orders(true)));
  EXPECT_EQ(sent(5), ours(tws::encode_req_open_orders()));
}

}  // namespace
}  // namespace corvane
