// TwsClient against FakeTws on loopback.
#include "tws/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "fake_tws.h"
#include "held_port.h"
#include "sandbox.h"
#include "test_helpers.h"

namespace corvane::tws {
namespace {

using testing::error_of;
using testing::FakeOrder;
using testing::FakeTws;
using testing::HeldPort;
using testing::wait_for;

// One FakeTws listening on loopback and one client are shared by most tests. Tests that need a
// second server or client build their own.
class TwsClientTest : public ::testing::Test {
 protected:
  // Uses client id 7 unless a test asks otherwise. The last argument is the timeout in seconds, as
  // the 0.3 case below shows.
  void connect(int64_t client_id = 7) { client.connect("127.0.0.1", tws.port(), client_id, 5); }
  // Processes messages until `pred` holds (or ten seconds pass).
  bool process_until(const std::function<bool()>& pred) {
    // Messages are handled only inside process, so the predicate sees views that change between
    // polls of at most 0.02 s each.
    return wait_for([&] {
      client.process(0.02);
      return pred();
    });
  }

  FakeTws tws;
  TwsClient client;
};

TEST_F(TwsClientTest, HandshakeStartsTheApiAndLearnsAccountsAndNextId) {
  tws.set_accounts({"DU111111", "DU222222"});
  connect();
  EXPECT_TRUE(client.is_connected());
  EXPECT_EQ(client.managed_accounts(), (std::vector<std::string>{"DU111111", "DU222222"}));
  // The handshake carried exactly one version announcement, a range whose top, 176, is also the
  // lowest server version the client accepts.
  EXPECT_EQ(tws.announced_versions(), (std::vector<std::string>{"v100..176"}));
  client.disconnect();
  EXPECT_FALSE(client.is_connected());
  // The fake notices the closed socket on its own thread, which is why the test waits.
  EXPECT_TRUE(wait_for([&] { return tws.live_connections() == 0; }));
}

TEST_F(TwsClientTest, ConnectFailuresCarryPlainMessages) {
  struct Case {
    const char* name;
    std::function<void(FakeTws&)> setup;
    std::string expected;
  };
  // Both versions below 176 get the same too-old text. A version above the range, a redirect
  // answer of -1, and a client id the fake marks as taken each get their own message.
  const Case cases[] = {
      {"server version 175", [](FakeTws& t) { t.set_server_version(175); },
       "TWS/IB Gateway too old: server version 175, need 176 (10.19 or later)"},
      {"server version 163", [](FakeTws& t) { t.set_server_version(163); },
       "TWS/IB Gateway too old: server version 163, need 176 (10.19 or later)"},
      {"server version above the range", [](FakeTws& t) { t.force_handshake_answer("201", "x"); },
       "TWS/IB Gateway answered an unexpected server version 201, need 176"},
      {"redirect", [](FakeTws& t) { t.force_handshake_answer("-1", "10.0.0.5:7497"); },
       "Trader Workstation asked to redirect the API connection to 10.0.0.5:7497; redirects "
       "are not supported"},
      {"client id in use", [](FakeTws& t) { t.set_taken_client_id(7); },
       "Unable to connect as the client id is already in use. Retry with a unique client id."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTws fake;
    c.setup(fake);
    // A fresh fake and client per case, so a failed connect leaves nothing behind for the next
    // case.
    TwsClient cl;
    EXPECT_EQ(error_of<TransportError>([&] { cl.connect("127.0.0.1", fake.port(), 7, 5); }),
              c.expected);
    EXPECT_FALSE(cl.is_connected());
    // After each failure the client must also close its socket.
    EXPECT_TRUE(wait_for([&] { return fake.live_connections() == 0; }));
  }
}

// A second connect on the same client, to another server, clears its accounts, known orders, refs
// and open-order end counter.
TEST_F(TwsClientTest, AReconnectStartsFromEmptyViews) {
  FakeOrder foreign;
  foreign.client_id = 9;
  foreign.order_id = 3;
  foreign.order_ref = "CV5";
  foreign.quantity = 1;
  tws.add_open_order(foreign);
  connect();
  client.req_all_open_orders();
  // req_all_open_orders reports orders of every client id, so client 9's order becomes known by
  // its ref.
  ASSERT_TRUE(process_until([&] { return client.has_ref("CV5"); }));
  FakeTws other;
  other.set_accounts({"DU999"});
  client.connect("127.0.0.1", other.port(), 7, 5);
  EXPECT_EQ(client.managed_accounts(), (std::vector<std::string>{"DU999"}));
  EXPECT_FALSE(client.has_ref("CV5"));
  EXPECT_TRUE(client.known_orders().empty());
  EXPECT_EQ(client.open_order_ends(), 0);
}

TEST_F(TwsClientTest, SilentOrAbsentServerFailsWithinTheTimeout) {
  tws.set_silent(true);
  TwsClient cl;
  // The silent fake accepts the socket but never answers the handshake, so only the 0.3 s timeout
  // ends connect.
  EXPECT_THROW(cl.connect("127.0.0.1", tws.port(), 7, 0.3), TransportError);
  HeldPort refusing;
  std::string refused =
      error_of<TransportError>([&] { cl.connect("127.0.0.1", refusing.port(), 7, 1); });
  // The port held by HeldPort refuses connections, and the system's error text is passed through
  // in the message.
  EXPECT_NE(refused.find("Connection refused"), std::string::npos) << refused;
}

TEST_F(TwsClientTest, PlacedOrderIsKnownAtOnceAndLearnsItsStatus) {
  tws.set_next_order_id(40);
  connect();
  Contract c = testing::stock_contract("AAPL");
  Order o = testing::stock_order("BUY", 10, "MKT");
  o.order_ref = "CV1";
  int64_t id = client.place_order(c, o);
  // place_order takes the next id the server announced, 40 then 41, and records the order as
  // PendingSubmit at once, before any reply.
  EXPECT_EQ(id, 40);
  EXPECT_TRUE(client.has_ref("CV1"));
  ASSERT_NE(client.find(7, 40), nullptr);
  EXPECT_EQ(client.find(7, 40)->status, "PendingSubmit");
  EXPECT_EQ(client.place_order(c, o), 41);
  // Replies from the fake move the order to Submitted and supply a nonzero perm id.
  ASSERT_TRUE(process_until([&] { return client.find(7, 40)->status == "Submitted"; }));
  EXPECT_NE(client.find(7, 40)->order.perm_id, 0);
  EXPECT_EQ(client.find(7, 40)->order.order_ref, "CV1");

  ASSERT_TRUE(tws.fill(7, 40, 101.5));
  // Filling all 10 at 101.5 gives a terminal status, which sets finished.
  ASSERT_TRUE(process_until([&] { return client.find(7, 40)->finished; }));
  EXPECT_EQ(client.find(7, 40)->status, "Filled");
  EXPECT_EQ(client.find(7, 40)->filled, 10.0);

  ASSERT_TRUE(tws.reject(7, 41, "no permission"));
  ASSERT_TRUE(process_until([&] { return client.find(7, 41)->finished; }));
  // The rejection arrives as an error whose code, 201, is kept in last_error.
  EXPECT_NE(client.find(7, 41)->last_error.find("201"), std::string::npos);
}

TEST_F(TwsClientTest, SnapshotsFillTheViews) {
  tws.set_account_value("DU111111", "NetLiquidation", "1000", "BASE");
  tws.set_account_value("DU111111", "NetLiquidation", "1000", "USD");
  tws.set_account_value("DU222222", "NetLiquidation", "5", "USD");
  testing::FakeContract msft;
  msft.symbol = "MSFT";
  msft.con_id = 272093;
  tws.set_position("DU111111", msft, 3);
  FakeOrder foreign;
  foreign.client_id = 9;
  foreign.order_id = 3;
  foreign.account = "DU999";
  foreign.contract.symbol = "IBM";
  foreign.quantity = 1;
  foreign.lmt_price = 10;
  foreign.order_ref = "CV5";
  tws.add_open_order(foreign);
  FakeOrder manual = foreign;
  manual.client_id = 0;
  manual.order_id = 0;
  manual.order_ref = "";
  tws.add_open_order(manual);
  tws.add_open_order(manual);
  FakeOrder done = foreign;
  done.order_ref = "CV4";
  done.status = "Filled";
  tws.add_completed_order(done);
  connect();
  client.req_account_updates("DU111111");
  client.req_positions();
  client.req_all_open_orders();
  client.req_completed_orders();
  // Each snapshot finishes with its own end message, and each kind is counted separately.
  ASSERT_TRUE(process_until([&] {
    return client.account_download_ends() == 1 && client.position_ends() == 1 &&
           client.open_order_ends() == 1 && client.completed_order_ends() == 1;
  }));
  // Only DU111111's two values arrive, in the order the fake sent them.
  auto values = client.account_values("DU111111");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].currency, "BASE");
  EXPECT_TRUE(client.account_values("DU222222").empty());  // only one account subscribed
  ASSERT_EQ(client.positions().size(), 1u);
  EXPECT_EQ(client.positions()[0].contract.symbol, "MSFT");
  EXPECT_EQ(client.positions()[0].position, 3.0);
  // The two hand-entered orders share client id 0 and order id 0, yet they stay two entries; with
  // the foreign order that makes three.
  EXPECT_EQ(client.known_orders().size(), 3u);  // two manual orders kept apart by perm id
  EXPECT_TRUE(client.has_ref("CV5"));
  // A completed order's ref is tracked apart from open orders' refs.
  EXPECT_FALSE(client.has_ref("CV4"));
  EXPECT_TRUE(client.has_completed_ref("CV4"));
  ASSERT_NE(client.find(9, 3), nullptr);
}

TEST_F(TwsClientTest, LinkLossAndRecoveryResynchronise) {
  connect();
  client.req_positions();
  client.req_all_open_orders();
  ASSERT_TRUE(process_until([&] { return client.open_order_ends() == 1; }));
  tws.send_error(-1, 1100, "Connectivity between IB and Trader Workstation has been lost.");
  // Error 1100 marks the broker link down while the socket to TWS stays connected.
  ASSERT_TRUE(process_until([&] { return !client.broker_link_up(); }));
  EXPECT_TRUE(client.is_connected());
  tws.send_error(
      -1, 1102,
      "Connectivity between IB and Trader Workstation has been restored - data maintained.");
  // After 1102 the open-order end count reaches 2, and the fake has received two messages of type
  // 61, one per round.
  ASSERT_TRUE(process_until([&] { return client.open_order_ends() == 2; }));
  EXPECT_TRUE(client.broker_link_up());
  EXPECT_EQ(tws.received(61).size(), 2u);
}

TEST_F(TwsClientTest, BrokenStreamClosesTheConnectionWithAReason) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  auto open = FakeTws::encode_open_order(FakeOrder{});
  // Cutting the encoded openOrder to 40 fields makes the client run out of fields while decoding
  // it.
  open.resize(40);
  const Case cases[] = {
      {"oversized length", std::string("\x7f\xff\xff\xff", 4), "invalid length"},
      {"truncated open order", FakeTws::encode_fields(open), "malformed openOrder"},
      {"unterminated field",
       std::string("\0\0\0\x03"
                   "9\0"
                   "1",
                   7),
       "unterminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTws fake;
    TwsClient cl;
    cl.connect("127.0.0.1", fake.port(), 7, 5);
    // Raw bytes arrive after a good handshake: an oversized length prefix, a truncated openOrder,
    // and a frame whose last field has no terminator. Each must close the connection with a
    // reason.
    fake.send_raw(c.bytes);
    ASSERT_TRUE(wait_for([&] {
      cl.process(0.02);
      return !cl.is_connected();
    }));
    EXPECT_NE(cl.close_reason().find(c.reason), std::string::npos) << cl.close_reason();
    // Once the connection is closed, requests throw ConnectionLost.
    EXPECT_THROW(cl.req_positions(), ConnectionLost);
  }
}

TEST_F(TwsClientTest, SendsNeverExceedFortyMessagesInAnySecond) {
  connect();
  // The fake stamps a message when it reads it, never before it was sent, so
  // whatever it read within a second of `start` was sent within that second.
  // (Comparing its stamps with one another fails whenever the fake's thread
  // is held up for a moment while the client goes on sending.)
  double start =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // Sixty requests are queued at once. The client must pace them so that at most 40 go out in the
  // first second after start.
  for (int k = 0; k < 60; ++k) client.req_current_time();
  ASSERT_TRUE(wait_for([&] { return tws.received(49).size() == 60; }));
  size_t first_second = 0;
  for (const auto& m : tws.received(49))
    if (m.at < start + 1.0) ++first_second;
  EXPECT_LE(first_second, 40u);
}

}  // namespace
}  // namespace corvane::tws

namespace corvane::tws {
namespace {

// Found by fuzzing: an orderStatus for order id 2^63-1 made the next order id
// overflow (undefined behaviour) while the client noted the highest id seen.
TEST(TwsClientRegression, AnOrderIdAtTheTopOfTheRangeDoesNotOverflowTheNextId) {
  TwsClient client;
  const std::string payload(
      "\x33\x00\x39\x32\x32\x33\x33\x37\x32\x30\x33\x36\x38\x35\x34\x37\x37\x35\x38\x30\x37\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\xff\xfe\xff\x00\x30\x00\x00\x09\x00\x30\x00",
      42);
  try {
    // The message is fed straight into handle_payload, with no connection.
    client.handle_payload(payload);
  } catch (const ProtocolError&) {
    // Refusing the message is fine; overflowing is not.
  }
  // The test passes if handling returns or throws ProtocolError; any other exception fails it.
  SUCCEED();
}

}  // namespace
}  // namespace corvane::tws

namespace corvane::tws {
namespace {

testing::FakeOrder by_hand(const std::string& symbol, double quantity, double limit) {
  testing::FakeOrder o;
  o.contract.symbol = symbol;
  // con_id comes from the symbol length: AAPL and MSFT both give 104.
  o.contract.con_id = 100 + static_cast<int64_t>(symbol.size());
  o.account = "DU111111";
  o.quantity = quantity;
  o.lmt_price = limit;
  return o;
}

// Client id 0 sees orders entered by hand in TWS once they are bound to it:
// those already open when it asks for its open orders, and later ones as
// they are entered when it asked for automatic binding.
TEST_F(TwsClientTest, ClientZeroLearnsOrdersEnteredByHandThroughOrderBound) {
  // enter_by_hand returns the perm id the fake gives the order.
  int64_t early = tws.enter_by_hand(by_hand("AAPL", 10, 150));
  connect(0);
  client.req_auto_open_orders(true);
  // Client 0's open-order request binds the earlier hand order, giving it a nonzero order id that
  // the fake records too.
  client.req_open_orders();
  ASSERT_TRUE(process_until([&] { return client.open_order_ends() == 1; }));
  ASSERT_EQ(client.known_orders().size(), 1u);
  const KnownOrder& first = client.known_orders().front();
  EXPECT_EQ(first.order.perm_id, early);
  EXPECT_EQ(first.order.client_id, 0);
  EXPECT_NE(first.order.order_id, 0);
  EXPECT_EQ(client.find(0, first.order.order_id), &first);
  EXPECT_EQ(tws.order_by_perm(early)->order_id, first.order.order_id);

  int64_t updates = client.order_updates();
  // With automatic binding on, a new hand order reaches client 0 without a request, and
  // order_updates rises.
  int64_t later = tws.enter_by_hand(by_hand("MSFT", 5, 300));
  ASSERT_TRUE(process_until([&] { return client.known_orders().size() == 2; }));
  EXPECT_GT(client.order_updates(), updates);
  ASSERT_TRUE(process_until([&] { return client.known_orders().back().status == "Submitted"; }));
  const KnownOrder& second = client.known_orders().back();
  EXPECT_EQ(second.order.perm_id, later);
  EXPECT_NE(second.order.order_id, first.order.order_id);
  EXPECT_EQ(second.contract.symbol, "MSFT");

  // The new quantity 7 and limit 301.5 reach the known order, while FAKE_UNSET_DOUBLE leaves the
  // last field as it was.
  ASSERT_TRUE(tws.modify_by_perm(later, 7, 301.5, testing::FAKE_UNSET_DOUBLE));
  ASSERT_TRUE(
      process_until([&] { return client.known_orders().back().order.total_quantity == 7; }));
  EXPECT_EQ(client.known_orders().back().order.lmt_price, 301.5);
  // A partial fill of 4 of 10 updates filled without finishing the order.
  ASSERT_TRUE(tws.fill_by_perm(early, 4));
  ASSERT_TRUE(process_until([&] { return client.known_orders().front().filled == 4; }));
  EXPECT_FALSE(client.known_orders().front().finished);
  ASSERT_TRUE(tws.cancel_by_perm(later, "ApiCancelled"));
  ASSERT_TRUE(process_until([&] { return client.known_orders().back().finished; }));
  EXPECT_EQ(client.known_orders().back().status, "ApiCancelled");
}

TEST_F(TwsClientTest, AnotherClientIdDoesNotBindOrdersEnteredByHand) {
  tws.enter_by_hand(by_hand("AAPL", 10, 150));
  connect(7);
  client.req_auto_open_orders(true);
  client.req_open_orders();
  ASSERT_TRUE(process_until([&] { return client.open_order_ends() == 1; }));
  tws.enter_by_hand(by_hand("MSFT", 5, 300));
  client.req_all_open_orders();
  ASSERT_TRUE(process_until([&] { return client.open_order_ends() == 2; }));
  // Both are visible in the snapshot of all open orders, unbound.
  ASSERT_EQ(client.known_orders().size(), 2u);
  // As client 7, neither request binds hand orders: both keep order id 0, and the fake never
  // received a message of type 100.
  for (const auto& k : client.known_orders()) EXPECT_EQ(k.order.order_id, 0);
  EXPECT_TRUE(tws.received(100).empty());
}

TEST_F(TwsClientTest, CompletedOrdersAreKeptOncePerPermIdWithTheirParent) {
  testing::FakeOrder parent = by_hand("AAPL", 10, 150);
  parent.client_id = 9;
  parent.order_id = 20;
  parent.status = "Filled";
  parent.filled = 10;
  // The parent is a filled completed order. The child, placed for client 9 with parent id 20 and
  // then cancelled, becomes completed too.
  tws.add_completed_order(parent);
  testing::FakeOrder child = parent;
  child.order_id = 21;
  child.parent_id = 20;
  child.perm_id = 0;
  child.status = "PreSubmitted";
  child.filled = 0;
  int64_t child_perm = tws.place_for_client(child);
  ASSERT_TRUE(tws.cancel_by_perm(child_perm));
  connect(0);
  client.req_completed_orders();
  // Requesting twice delivers both orders twice, yet each perm id is kept only once.
  client.req_completed_orders();
  ASSERT_TRUE(process_until([&] { return client.completed_order_ends() == 2; }));
  ASSERT_EQ(client.completed_orders().size(), 2u);
  const CompletedOrderMsg& p = client.completed_orders()[0];
  const CompletedOrderMsg& c = client.completed_orders()[1];
  EXPECT_EQ(p.status, "Filled");
  EXPECT_EQ(p.filled, 10.0);
  EXPECT_EQ(c.order.perm_id, child_perm);
  EXPECT_EQ(c.status, "Cancelled");
  // The child names its parent by the parent's perm id.
  EXPECT_EQ(c.parent_perm_id, p.order.perm_id);
}

}  // namespace
}  // namespace corvane::tws
