// The manager's commands, run in-process on a store as the program runs
// them: what `publish` accepts, and what the others print and change.
#include "server/commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/errors.h"
#include "sandbox.h"
#include "test_helpers.h"

namespace corvane::server {
namespace {

using testing::Sandbox;

// Builds a valid LMT order_new event. Each key in extra overwrites or adds one field, so a case
// differs from a good order in one place only.
Json order(Json extra = Json::object()) {
  Json e = {{"type", "order_new"},  {"order_key", "P1"},   {"symbol", "SPY"},
            {"action", "BUY"},      {"order_type", "LMT"}, {"quantity", 100},
            {"limit_price", 512.4}, {"stop_price", 0.0},   {"currency", "USD"}};
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

// Takes the event by value, so the caller's Json is left as it was; nesting calls removes several
// keys.
Json without(Json e, const char* key) {
  e.erase(key);
  return e;
}

TEST(CheckEvent, RefusesWhatAClientCouldNotCopySafely) {
  struct Case {
    const char* name;
    Json event;
    std::string error;  // "" when accepted
  };
  Json modify = {{"type", "order_modify"},
                 {"order_key", "P1"},
                 {"quantity", 150},
                 {"limit_price", 513.0},
                 {"stop_price", nullptr}};
  // Each case carries the exact ValidationError message check_event must give. A market order
  // passes with no price keys at all, but a modification must still carry limit_price and
  // stop_price, even as null. A quantity sent as the text "100" fails like zero.
  const Case cases[] = {
      {"a limit order", order(), ""},
      {"a market order without prices",
       without(without(order({{"order_type", "MKT"}}), "limit_price"), "stop_price"), ""},
      {"a cancel", Json{{"type", "order_cancel"}, {"order_key", "P1"}}, ""},
      {"a modification", modify, ""},
      {"not an object", Json::array({1}), "the line is not a JSON object"},
      {"unknown type", order({{"type", "order_fill"}}),
       "type must be order_new, order_modify or order_cancel"},
      {"no order key", order({{"order_key", ""}}), "order_key is missing"},
      {"no symbol", without(order(), "symbol"), "symbol is missing"},
      {"a short sale", order({{"action", "SSHORT"}}), "action must be BUY or SELL"},
      {"a trailing stop", order({{"order_type", "TRAIL"}}),
       "order_type must be one of MKT, LMT, STP, STP LMT"},
      {"zero quantity", order({{"quantity", 0}}), "quantity must be above 0"},
      {"quantity as text", order({{"quantity", "100"}}), "quantity must be above 0"},
      {"a limit order without its price", order({{"limit_price", 0}}),
       "limit_price must be above 0 for a LMT order"},
      {"a stop order without its stop", order({{"order_type", "STP"}}),
       "stop_price must be above 0 for a STP order"},
      {"a stop limit without its stop", order({{"order_type", "STP LMT"}}),
       "stop_price must be above 0 for a STP LMT order"},
      {"no currency", without(order(), "currency"), "currency is missing"},
      {"a modification without quantity", without(modify, "quantity"), "quantity must be above 0"},
      {"a modification without a limit price", without(modify, "limit_price"),
       "limit_price is missing"},
      {"a modification without a stop price", without(modify, "stop_price"),
       "stop_price is missing"},
  };
  // The master's figures are passed apart from the event; check_event copies them into events that
  // lack their own.
  Json master = {{"netliq", 25000.0}, {"currency", "USD"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_NO_THROW(check_event(c.event, master));
    } else {
      EXPECT_EQ(testing::error_of<ValidationError>([&] { check_event(c.event, master); }), c.error);
    }
  }
  // check_event returns the event to store: an incoming seq is dropped so the store gives its own,
  // and the master's netliq and currency are filled in.
  Json filled = check_event(order({{"seq", 99}}), master);
  EXPECT_EQ(filled["master_netliq"], 25000.0);
  EXPECT_EQ(filled["master_currency"], "USD");
  EXPECT_FALSE(filled.contains("seq"));
  // Figures the event already carries win over the master's.
  Json own = check_event(order({{"master_netliq", 5.0}, {"master_currency", "EUR"}}), master);
  EXPECT_EQ(own["master_netliq"], 5.0);
  EXPECT_EQ(own["master_currency"], "EUR");
}

class Commands : public ::testing::Test {
 protected:
  // box is declared before store, so the sandbox exists when the store opens its file; each test
  // starts on a fresh database.
  Commands() : store((box / "master.db").string()) {}
  Sandbox box;
  Store store;
  std::ostringstream out, err;
};

TEST_F(Commands, PublishStoresEachLineAndStopsAtTheFirstBadOne) {
  store.set_meta("master", Json{{"netliq", 10000.0}, {"currency", "USD"}});
  std::istringstream in(order().dump() + "\n\n" + order({{"order_key", "P2"}}).dump() + "\n" +
                        order({{"limit_price", nullptr}}).dump() + "\n" +
                        order({{"order_key", "P4"}}).dump() + "\n");
  // Exit status 1; each stored line prints its seq, so only 1 and 2 appear.
  EXPECT_EQ(cmd_publish(store, in, out, err), 1);
  EXPECT_EQ(out.str(), "1\n2\n");
  EXPECT_EQ(err.str(),
            "Line 4: limit_price must be above 0 for a LMT order; nothing of it was stored\n");
  EXPECT_EQ(store.head(), 2);
  // Index 1 is the P2 event, which publish filled with the netliq from the master meta entry.
  EXPECT_EQ(store.events_after(0, 5)[1]["master_netliq"], 10000.0);

  // A line of unparsable JSON also fails and stores nothing.
  std::istringstream broken("{\"type\": \n");
  EXPECT_EQ(cmd_publish(store, broken, out, err), 1);
  EXPECT_EQ(store.head(), 2);
}

TEST_F(Commands, ClientsAreAddedListedControlledRevokedAndDeleted) {
  ASSERT_EQ(cmd_add_client(store, "alice", out, err), 0);
  // add_client prints the new key and a newline; stripping the newline gives the key the store
  // looks up.
  std::string key = out.str();
  ASSERT_EQ(key.back(), '\n');
  key.pop_back();
  EXPECT_TRUE(store.client_by_key(key));
  // A second client of the same name is refused with exit 1.
  EXPECT_EQ(cmd_add_client(store, "alice", out, err), 1);
  EXPECT_EQ(err.str(), "A client named alice already exists\n");

  ControlChange change;
  change.multiplier = 2.0;
  change.paused = true;
  change.max_shares = 50;
  EXPECT_EQ(cmd_control(store, "alice", change, out, err), 0);
  ControlChange loss;
  // Only the fields set on a ControlChange are written. Unset ones keep their stored values, as
  // the full control checked below shows.
  loss.max_loss_pct = 3.0;  // keeps the share cap given before
  EXPECT_EQ(cmd_control(store, "alice", loss, out, err), 0);
  EXPECT_EQ(store.control_for(*store.client_by_key(key)), (Json{{"halt", false},
                                                                {"paused", true},
                                                                {"multiplier", 2.0},
                                                                {"max_loss_pct", 3.0},
                                                                {"max_shares", 50}}));
  // Multipliers of 0, -1 and 11 are each refused with exit 1, while 2.0 was accepted above.
  for (double bad : {0.0, -1.0, 11.0}) {
    ControlChange c;
    c.multiplier = bad;
    EXPECT_EQ(cmd_control(store, "alice", c, out, err), 1) << bad;
  }
  EXPECT_EQ(cmd_control(store, "nobody", change, out, err), 1);

  std::ostringstream listed;
  // With true, cmd_clients prints JSON, which is parsed back here; it must not include key_hash.
  cmd_clients(store, true, listed);
  Json clients = Json::parse(listed.str());
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]["name"], "alice");
  EXPECT_FALSE(clients[0].contains("key_hash"));

  // An active client cannot be deleted. It must be revoked first, revoking a second time fails,
  // and the revoked key no longer finds its client.
  EXPECT_EQ(cmd_delete(store, "alice", out, err), 1);  // still active
  EXPECT_EQ(cmd_revoke(store, "alice", out, err), 0);
  EXPECT_EQ(cmd_revoke(store, "alice", out, err), 1);
  EXPECT_FALSE(store.client_by_key(key));
  EXPECT_EQ(cmd_delete(store, "alice", out, err), 0);
  EXPECT_TRUE(store.list_clients().empty());
}

TEST_F(Commands, HaltAndTheManagersFiguresAreStored) {
  cmd_halt(store, true, out);
  EXPECT_TRUE(store.halted());
  cmd_halt(store, false, out);
  EXPECT_FALSE(store.halted());
  // A netliq of 0 is refused with exit 1. A positive one is stored under the master meta entry,
  // together with a numeric ts.
  EXPECT_EQ(cmd_account(store, 0.0, "USD", out, err), 1);
  EXPECT_EQ(cmd_account(store, 12500.5, "USD", out, err), 0);
  Json entry = store.get_meta("master");
  EXPECT_EQ(entry["netliq"], 12500.5);
  EXPECT_EQ(entry["currency"], "USD");
  EXPECT_TRUE(entry["ts"].is_number());
}

}  // namespace
}  // namespace corvane::server
