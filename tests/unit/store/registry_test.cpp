/*
 * Unit tests for the client registry kept by Store, driven against an in-memory database with a
 * fake clock so that every stored time can be checked exactly. They cover client keys and their
 * stored digests, the revoke-then-delete lifecycle and account claims of at most one demo and one
 * other account. They also cover heartbeat fields, alert storage and trimming, the manager's
 * control block, the registry version counter and the migration of an older clients table. Batched
 * heartbeats are built with check_heartbeat, which validates and captures the time, and are only
 * written by record_heartbeats.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fake_clock.h"
#include "master/records.h"
#include "sandbox.h"
#include "store/store.h"

namespace corvane {
namespace {

using testing::FakeClock;
using testing::Sandbox;

// Fixed start time for the fake clock; the tests compare created, last_seen and alert times
// against T0 plus small offsets.
constexpr double T0 = 1'780'000'000.0;

// Fixture giving each test a fresh in-memory Store whose clock starts at T0 and moves only when a
// test advances or sets it.
class Registry : public ::testing::Test {
 protected:
  FakeClock clock{T0};
  // The store is declared after the clock because it is built with a reference to it, so the clock
  // must already exist.
  Store store{":memory:", clock};

  // Finds a client's full record by a linear scan of list_clients, which includes revoked clients;
  // returns a null Json when no record has the id.
  Json client(int64_t id) {
    for (const Json& c : store.list_clients()) {
      if (c["id"] == id) return c;
    }
    return nullptr;
  }
};

TEST(HashKey, IsTheLowerCaseSha256OfTheKey) {
  // The digest is checked against a fixed lowercase hex string, so any change to the hash or its
  // casing fails here.
  EXPECT_EQ(hash_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Registry, NewKeyIsShownOnceAndOnlyItsDigestIsStored) {
  NewClient a = store.add_client("alice");
  NewClient b = store.add_client("bob");
  EXPECT_NE(a.key, b.key);
  // A key is the three-character prefix followed by 43 characters drawn only from the URL-safe
  // alphabet checked below, 46 in all.
  ASSERT_EQ(a.key.size(), 46u);
  EXPECT_EQ(a.key.substr(0, 3), "cv_");
  EXPECT_EQ(a.key.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 3),
            std::string::npos);

  // Lookup goes by key, yet the record holds only the digest, so the store has to hash the
  // presented key to find it.
  auto found = store.client_by_key(a.key);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)["id"], a.id);
  EXPECT_EQ((*found)["name"], "alice");
  EXPECT_EQ((*found)["key_hash"], hash_key(a.key));
  EXPECT_EQ((*found)["created"], T0);
  // The plaintext key appears nowhere in the serialized record; only add_client's return value
  // ever carries it.
  EXPECT_EQ(found->dump().find(a.key), std::string::npos);
  EXPECT_EQ(store.client_by_key(b.key).value()["name"], "bob");
}

TEST_F(Registry, RecordHoldsEveryColumnWithItsDefaults) {
  NewClient a = store.add_client("alice");
  Json expected = {{"id", a.id},          {"name", "alice"},      {"key_hash", hash_key(a.key)},
                   {"created", T0},       {"revoked", 0},         {"last_seen", nullptr},
                   {"last_seq", nullptr}, {"account", nullptr},   {"netliq", nullptr},
                   {"currency", nullptr}, {"version", nullptr},   {"status", nullptr},
                   {"multiplier", 1.0},   {"paused", 0},          {"max_loss_pct", 0.0},
                   {"max_shares", 0},     {"locked_accounts", ""}};
  // The record's manager columns default to multiplier 1.0, no pause, zero limits and an empty
  // locked_accounts list, while every heartbeat column starts null.
  EXPECT_EQ(client(a.id), expected);
}

TEST_F(Registry, UnknownEmptyAndRevokedKeysFindNobody) {
  NewClient a = store.add_client("alice");
  EXPECT_FALSE(store.client_by_key("").has_value());
  EXPECT_FALSE(store.client_by_key("cv_unknown").has_value());
  // Revoking alone is enough to stop a key from matching; the row stays in place.
  store.revoke_client("alice");
  EXPECT_FALSE(store.client_by_key(a.key).has_value());
}

TEST_F(Registry, ClientLifecycleFromActiveToRevokedToRemoved) {
  NewClient a = store.add_client("alice");
  // Deleting an active client is refused and leaves the key working; a client must be revoked
  // first.
  EXPECT_FALSE(store.delete_client("alice"));
  EXPECT_TRUE(store.client_by_key(a.key).has_value());

  EXPECT_TRUE(store.revoke_client("alice"));
  // The second revoke reports false because nothing changed, so callers can tell a repeat from a
  // real change.
  EXPECT_FALSE(store.revoke_client("alice"));
  EXPECT_EQ(client(a.id)["revoked"], 1);

  // A revoked client's name stays taken until it is deleted.
  try {
    store.add_client("alice");
    ADD_FAILURE() << "a taken name was added again";
  } catch (const StoreError& e) {
    // The duplicate name is reported as a constraint error rather than replacing the revoked row.
    EXPECT_TRUE(e.is_constraint());
  }
  EXPECT_EQ(store.list_clients().size(), 1u);

  EXPECT_TRUE(store.delete_client("alice"));
  EXPECT_FALSE(store.delete_client("alice"));
  // Once deleted, the name no longer exists, so revoking it also reports false.
  EXPECT_FALSE(store.revoke_client("alice"));
  EXPECT_TRUE(store.list_clients().empty());

  NewClient again = store.add_client("alice");
  // The new row gets a larger id than the deleted one and a fresh key, so the old key cannot match
  // the new client.
  EXPECT_GT(again.id, a.id);
  EXPECT_NE(again.key, a.key);
  EXPECT_FALSE(store.client_by_key(a.key).has_value());
  EXPECT_TRUE(store.client_by_key(again.key).has_value());
}

TEST_F(Registry, ListsRevokedClientsTooInIdOrder) {
  store.add_client("c");
  store.add_client("a");
  store.add_client("b");
  store.revoke_client("a");
  std::vector<std::string> names;
  for (const Json& c : store.list_clients()) names.push_back(c["name"]);
  // Order follows creation id, c then a then b, not the names, and the revoked client is still
  // listed.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(Registry, KeyBindsAtMostOneDemoAndOneOtherAccount) {
  NewClient a = store.add_client("alice");
  struct Claim {
    const char* account;
    bool allowed;
    const char* bound_after;
  };
  // Trace: DU111 takes the demo slot; repeating it is allowed; DU222 is refused because the demo
  // slot is held; U333 fills the other slot and is appended after a comma; U444 is refused; U333
  // again is allowed and changes nothing.
  const Claim claims[] = {
      {"DU111", true, "DU111"},     {"DU111", true, "DU111"},      {"DU222", false, "DU111"},
      {"U333", true, "DU111,U333"}, {"U444", false, "DU111,U333"}, {"U333", true, "DU111,U333"},
  };
  for (const Claim& c : claims) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(store.claim_account(a.id, c.account), c.allowed);
    EXPECT_EQ(client(a.id)["locked_accounts"], c.bound_after);
  }
  // Kinds go by a capital D only; the comparison is case-sensitive.
  NewClient b = store.add_client("bob");
  // Lowercase du111 does not start with a capital D, so it takes the non-demo slot, which is why
  // U1 is refused next and DU111 still fits.
  EXPECT_TRUE(store.claim_account(b.id, "du111"));
  EXPECT_FALSE(store.claim_account(b.id, "U1"));
  EXPECT_TRUE(store.claim_account(b.id, "DU111"));
}

TEST_F(Registry, ClaimsForMissingClientsAndEmptyAccounts) {
  // A claim for an id with no client reports allowed and creates no record.
  EXPECT_TRUE(store.claim_account(42, "DU111"));
  EXPECT_TRUE(store.list_clients().empty());

  NewClient a = store.add_client("alice");
  EXPECT_TRUE(store.claim_account(a.id, ""));
  // The empty piece binds nothing: a real account of either kind still fits.
  EXPECT_TRUE(store.claim_account(a.id, "DU111"));
  EXPECT_TRUE(store.claim_account(a.id, "U333"));
  // Once both slots are bound, the empty account no longer fits.
  EXPECT_FALSE(store.claim_account(a.id, ""));
}

TEST_F(Registry, AccountWithACommaCannotBindTwoAccountsAtOnce) {
  // Regression: a comma in the claimed account split into two bound
  // accounts of one kind, defeating the one-of-each-kind rule.
  NewClient a = store.add_client("alice");
  EXPECT_FALSE(store.claim_account(a.id, "DU111,DU222"));
  // The refused claim leaves locked_accounts empty, so a single demo account can still be bound
  // afterwards.
  EXPECT_EQ(client(a.id)["locked_accounts"], "");
  EXPECT_TRUE(store.claim_account(a.id, "DU111"));
  EXPECT_FALSE(store.claim_account(a.id, "DU222"));
}

TEST_F(Registry, RacingClaimsBindOnlyOneAccountOfAKind) {
  Sandbox box;
  // A file-backed store is used here instead of the in-memory one shared by the fixture.
  Store file_store((box / "master.db").string(), clock);
  NewClient a = file_store.add_client("alice");
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // All eight threads claim different demo-kind accounts DU0 to DU7, so exactly one may win
      // and the stored list may never hold a comma.
      if (file_store.claim_account(a.id, "DU" + std::to_string(i))) ++allowed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 1);
  EXPECT_EQ(file_store.list_clients()[0]["locked_accounts"].get<std::string>().find(','),
            std::string::npos);
}

TEST_F(Registry, HeartbeatWritesOnlyTheKnownFields) {
  NewClient a = store.add_client("alice");
  clock.advance(10);
  // None of these keys is a heartbeat column, including revoked and a key that looks like column
  // text, so only last_seen moves.
  store.heartbeat(a.id, {{"issues", Json::array({{{"kind", "limit"}}})},
                         {"revoked", 1},
                         {"multiplier=5, paused", 1}});
  Json after = client(a.id);
  EXPECT_EQ(after["last_seen"], T0 + 10);
  EXPECT_EQ(after["revoked"], 0);
  EXPECT_EQ(after["multiplier"], 1.0);
  EXPECT_TRUE(after["account"].is_null());

  HeartbeatPayload hb;
  hb.account = "DU111";
  hb.netliq = 1234.5;
  hb.currency = "USD";
  hb.version = "0.1.28";
  hb.status = "running";
  hb.last_seq = 17;
  clock.advance(10);
  store.heartbeat(a.id, hb.to_json());
  after = client(a.id);
  EXPECT_EQ(after["last_seen"], T0 + 20);
  EXPECT_EQ(after["account"], "DU111");
  EXPECT_EQ(after["netliq"], 1234.5);
  EXPECT_EQ(after["currency"], "USD");
  EXPECT_EQ(after["version"], "0.1.28");
  EXPECT_EQ(after["status"], "running");
  EXPECT_EQ(after["last_seq"], 17);

  // An explicit null clears last_seq, and fields absent from the heartbeat, such as account, keep
  // their values.
  store.heartbeat(a.id, {{"last_seq", nullptr}});
  EXPECT_TRUE(client(a.id)["last_seq"].is_null());
  EXPECT_EQ(client(a.id)["account"], "DU111");

  // Another client id changes nothing here.
  store.heartbeat(a.id + 1, {{"account", "U9"}});
  EXPECT_EQ(client(a.id)["account"], "DU111");
  // A heartbeat body that is not a JSON object is refused with ValidationError.
  EXPECT_THROW(store.heartbeat(a.id, Json::array()), ValidationError);
}

TEST_F(Registry, ManagerSettersReportWhetherTheClientExists) {
  NewClient a = store.add_client("alice");
  // Each setter reports false for an unknown name rather than throwing.
  EXPECT_FALSE(store.set_client_multiplier("nobody", 2.0));
  EXPECT_FALSE(store.set_client_paused("nobody", true));
  EXPECT_FALSE(store.set_client_limits("nobody", 1, 1));

  // The loss limit 5 is stored as a float, 5.0, while the share limit 12.7 is stored as the
  // integer 12.
  EXPECT_TRUE(store.set_client_limits("alice", 5, 12.7));
  EXPECT_EQ(client(a.id)["max_loss_pct"], 5.0);
  EXPECT_TRUE(client(a.id)["max_loss_pct"].is_number_float());
  EXPECT_EQ(client(a.id)["max_shares"], 12);

  // The truthy string "yes" stores paused as 1, and 0 stores it back as 0.
  EXPECT_TRUE(store.set_client_paused("alice", "yes"));
  EXPECT_EQ(client(a.id)["paused"], 1);
  EXPECT_TRUE(store.set_client_paused("alice", 0));
  EXPECT_EQ(client(a.id)["paused"], 0);

  store.revoke_client("alice");
  // Setters still work on a revoked client; a multiplier of 0 is stored as 0.0.
  EXPECT_TRUE(store.set_client_multiplier("alice", 0));
  EXPECT_EQ(client(a.id)["multiplier"], 0.0);
}

TEST_F(Registry, ControlBlockAppliesDefaultsAndTheGlobalHalt) {
  NewClient a = store.add_client("alice");
  NewClient b = store.add_client("bob");
  Json fresh = store.control_for(client(a.id));
  // The exact key order and number formatting of the control block are part of what is checked,
  // not just its values.
  EXPECT_EQ(fresh.dump(),
            R"({"halt":false,"paused":false,"multiplier":1.0,"max_loss_pct":0.0,"max_shares":0})");

  store.set_client_multiplier("alice", 0);
  // A stored multiplier of 0 is reported as 1.0 in the control block.
  EXPECT_EQ(store.control_for(client(a.id))["multiplier"], 1.0);
  store.set_client_multiplier("alice", 2.5);
  store.set_client_paused("alice", true);
  store.set_client_limits("alice", 3.5, 40);
  Json set = store.control_for(client(a.id));
  EXPECT_EQ(set.dump(),
            R"({"halt":false,"paused":true,"multiplier":2.5,"max_loss_pct":3.5,"max_shares":40})");
  // The control block read back through ManagerControl keeps the paused flag and the share limit.
  ManagerControl read = ManagerControl::from_json(&set);
  EXPECT_TRUE(read.paused);
  EXPECT_EQ(read.max_shares, 40);

  // The halt is global: after it is set, every client's block and even a block for an empty record
  // report halt true.
  store.set_halted(true);
  EXPECT_TRUE(store.control_for(client(a.id))["halt"]);
  EXPECT_TRUE(store.control_for(client(b.id))["halt"]);
  EXPECT_EQ(store.control_for(Json::object()).dump(),
            R"({"halt":true,"paused":false,"multiplier":1.0,"max_loss_pct":0.0,"max_shares":0})");
}

TEST_F(Registry, AlertsKeepTheFirstTwentyIssuesWithDefaults) {
  clock.set(T0 + 5);
  Json issues = Json::array();
  issues.push_back(Json::object());
  issues.push_back({{"ts", 123.5}, {"kind", "limit"}, {"text", "halted"}});
  issues.push_back({{"ts", nullptr}, {"kind", 7}});
  for (int i = 3; i < 25; ++i) issues.push_back({{"ts", 1000 + i}, {"text", std::to_string(i)}});
  // Only the first 20 of the 25 issues are stored. The first issue is an empty object, so it takes
  // all the defaults.
  store.add_alerts("alice", issues);

  auto alerts = store.recent_alerts(100);
  ASSERT_EQ(alerts.size(), 20u);
  // Alerts come newest first, so the last entry is id 1 from the empty issue, with the clock time
  // T0+5, kind "info" and empty text.
  EXPECT_EQ(alerts.back(),
            (Json{{"id", 1}, {"ts", T0 + 5}, {"client", "alice"}, {"kind", "info"}, {"text", ""}}));
  EXPECT_EQ(alerts[18]["ts"], 123.5);
  EXPECT_EQ(alerts[18]["kind"], "limit");
  // A null ts falls back to the clock time, and the numeric kind 7 is stored as the string "7".
  EXPECT_EQ(alerts[17]["ts"], T0 + 5);
  EXPECT_EQ(alerts[17]["kind"], "7");
  // The newest stored alert is id 20, made from issue index 19; indexes 20 to 24 were dropped.
  EXPECT_EQ(alerts.front()["text"], "19");
}

TEST_F(Registry, AlertKindAndTextAreCutByCharactersNotBytes) {
  struct Case {
    const char* name;
    std::string unit;  // one character
  };
  const Case cases[] = {
      {"ascii", "k"}, {"two bytes", "\xc3\xa9"}, {"four bytes", "\xf0\x9f\x93\x88"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string kind, text;
    for (int i = 0; i < 30; ++i) kind += c.unit;
    for (int i = 0; i < 300; ++i) text += c.unit;
    store.add_alerts("alice", Json::array({{{"kind", kind}, {"text", text}}}));
    Json a = store.recent_alerts(1).at(0);
    // Kind is cut to 20 characters and text to 240, so a four-byte character gives 80 and 960
    // bytes rather than a cut inside a character.
    EXPECT_EQ(a["kind"].get<std::string>().size(), 20 * c.unit.size());
    EXPECT_EQ(a["text"].get<std::string>().size(), 240 * c.unit.size());
    // Dumping would throw on a string cut in the middle of a multi-byte character, so this
    // confirms the cut falls on character boundaries.
    EXPECT_NO_THROW((void)a.dump());
  }
}

TEST_F(Registry, BadIssuesStoreNothing) {
  struct Case {
    const char* name;
    Json issues;
  };
  const Case cases[] = {
      {"not a list", Json::object()},
      {"item not an object", Json::array({Json::object(), "oops"})},
      {"time not a number", Json::array({{{"kind", "x"}}, {{"ts", "soon"}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(store.add_alerts("alice", c.issues), ValidationError);
    // Each bad input stores nothing at all, not even the valid items that come before the bad one.
    EXPECT_TRUE(store.recent_alerts().empty());
  }
  store.add_alerts("alice", Json::array({{{"ts", "12.5"}}}));
  // A numeric string for ts is accepted and parsed, so "12.5" is stored as the number 12.5.
  EXPECT_EQ(store.recent_alerts().at(0)["ts"], 12.5);
}

TEST_F(Registry, AlertsAreTrimmedToTheNewestFiveHundred) {
  for (int batch = 0; batch < 26; ++batch) {
    Json issues = Json::array();
    for (int i = 0; i < 20; ++i) issues.push_back({{"kind", "failed"}});
    store.add_alerts("alice", issues);
  }
  auto all = store.recent_alerts(1000);
  ASSERT_EQ(all.size(), 500u);
  // 26 batches of 20 make ids 1 to 520; only the newest 500 are kept, so ids 520 down to 21
  // remain.
  EXPECT_EQ(all.front()["id"], 520);
  EXPECT_EQ(all.back()["id"], 21);
  auto recent = store.recent_alerts();
  // Without a limit, recent_alerts returns 60, ids 520 down to 461.
  ASSERT_EQ(recent.size(), 60u);
  EXPECT_EQ(recent.front()["id"], 520);
  EXPECT_EQ(recent.back()["id"], 461);
  store.add_alerts("alice", Json::array());
  // An empty batch adds nothing and leaves the 500 kept alerts in place.
  EXPECT_EQ(store.recent_alerts(1000).size(), 500u);
}

TEST_F(Registry, RegistryVersionMovesWithTheManagersChangesOnly) {
  NewClient a = store.add_client("alice");
  store.add_client("gone");
  struct Step {
    const char* name;
    std::function<void()> run;
    bool moves;
  };
  const Step steps[] = {
      {"add a client", [&] { store.add_client("bob"); }, true},
      {"add a taken name", [&] { EXPECT_THROW(store.add_client("bob"), StoreError); }, false},
      {"multiplier", [&] { store.set_client_multiplier("alice", 2); }, true},
      {"pause", [&] { store.set_client_paused("alice", true); }, true},
      {"limits", [&] { store.set_client_limits("alice", 5, 10); }, true},
      {"control of nobody", [&] { store.set_client_multiplier("nobody", 2); }, false},
      {"revoke", [&] { store.revoke_client("gone"); }, true},
      {"revoke again", [&] { store.revoke_client("gone"); }, false},
      {"delete an active client", [&] { store.delete_client("alice"); }, false},
      {"delete", [&] { store.delete_client("gone"); }, true},
      {"claim", [&] { store.claim_account(a.id, "DU111"); }, false},
      {"heartbeat",
       [&] {
         store.heartbeat(a.id, {{"status", "running"}});
       },
       false},
      {"alerts", [&] { store.add_alerts("alice", Json::array({Json::object()})); }, false},
      {"batched heartbeats",
       [&] {
         store.record_heartbeats({store.check_heartbeat(a.id, "alice", {{"netliq", 1.0}},
                                                        Json::array({Json::object()}))});
       },
       false},
      {"event", [&] { store.add_event("order_cancel", "k", Json::object()); }, false},
      {"halt", [&] { store.set_halted(true); }, false},
      {"master figures",
       [&] {
         store.set_meta("master", {{"netliq", 1.0}});
       },
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    int64_t before = store.registry_version();
    step.run();
    // The version moves only for changes to the client list or the manager's settings that
    // actually change a row; heartbeats, alerts, claims, events, halts and meta leave it alone.
    EXPECT_EQ(store.registry_version() != before, step.moves);
  }
}

TEST_F(Registry, BatchedHeartbeatsAreStoredTogetherWithTheirAlerts) {
  NewClient a = store.add_client("alice");
  NewClient b = store.add_client("bob");
  NewClient c = store.add_client("carol");
  clock.set(T0 + 5);
  std::vector<HeartbeatRecord> batch;
  batch.push_back(store.check_heartbeat(
      a.id, "alice", {{"status", "running"}, {"netliq", 10.5}, {"last_seq", 3}},
      Json::array({{{"kind", "skipped"}, {"text", "one"}}, {{"text", "two"}}})));
  clock.set(T0 + 6);
  batch.push_back(store.check_heartbeat(b.id, "bob", {{"account", "U1"}}, Json::array()));
  // A null issues value is accepted just as an empty list is.
  batch.push_back(store.check_heartbeat(c.id, "carol", {{"status", "paused"}}, nullptr));
  clock.set(T0 + 7);
  batch.push_back(store.check_heartbeat(a.id, "alice", {{"last_seq", 4}},
                                        Json::array({{{"ts", 2.5}, {"text", "three"}}})));
  // Nothing is written until the batch is stored.
  EXPECT_TRUE(client(a.id)["status"].is_null());
  store.record_heartbeats(batch);

  EXPECT_EQ(client(a.id)["status"], "running");
  EXPECT_EQ(client(a.id)["netliq"], 10.5);
  // Both of alice's records apply in batch order, so last_seq is 4 and last_seen is T0+7, while
  // status from the first record stays because the second did not send it.
  EXPECT_EQ(client(a.id)["last_seq"], 4);  // the later heartbeat wins
  EXPECT_EQ(client(a.id)["last_seen"], T0 + 7);
  EXPECT_EQ(client(b.id)["account"], "U1");
  EXPECT_EQ(client(b.id)["last_seen"], T0 + 6);
  EXPECT_EQ(client(c.id)["status"], "paused");
  std::vector<std::string> texts;
  for (const Json& alert : store.recent_alerts(10)) texts.push_back(alert["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"three", "two", "one"}));
  // The alert "two" has no ts of its own, so it keeps T0+5, the clock time at check_heartbeat, not
  // the time the batch was stored.
  EXPECT_EQ(store.recent_alerts(10).at(1)["ts"], T0 + 5);
  EXPECT_EQ(store.recent_alerts(10).at(0)["ts"], 2.5);

  // Empty or absent issues store no alert at all.
  store.record_heartbeats({store.check_heartbeat(b.id, "bob", Json::object(), Json::array()),
                           store.check_heartbeat(c.id, "carol", Json::object(), nullptr)});
  // Empty and null issues add no alert, so the count stays at the three stored above.
  EXPECT_EQ(store.recent_alerts(10).size(), 3u);
}

TEST_F(Registry, BatchedHeartbeatsKeepTheNewestFiveHundredAlerts) {
  NewClient a = store.add_client("alice");
  Json issues = Json::array();
  for (int i = 0; i < 20; ++i) issues.push_back({{"kind", "failed"}});
  std::vector<HeartbeatRecord> batch;
  for (int i = 0; i < 26; ++i)
    batch.push_back(store.check_heartbeat(a.id, "a", Json::object(), issues));
  store.record_heartbeats(batch);
  auto all = store.recent_alerts(1000);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front()["id"], 520);
  EXPECT_EQ(all.back()["id"], 21);
}

TEST_F(Registry, ABadHeartbeatIsRefusedBeforeAnythingIsWritten) {
  NewClient a = store.add_client("alice");
  struct Case {
    const char* name;
    Json fields;
    Json issues;
    std::string error;
  };
  const Case cases[] = {
      {"issues not a list", Json::object(), 3, "Issues must be a JSON list."},
      {"issue not an object", Json::object(), Json::array({1}),
       "Each issue must be a JSON object."},
      {"issue time not a number", Json::object(), Json::array({{{"ts", "soon"}}}),
       "An issue's time is not a number: \"soon\""},
      {"a field no column holds",
       {{"status", Json::array()}},
       nullptr,
       "A list or an object cannot be stored in a column."},
      // The issues are checked first, as add_alerts ran before heartbeat.
      {"both bad", {{"status", Json::object()}}, 3, "Issues must be a JSON list."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The issues are validated before the fields, so with both bad the issues message is the one
    // reported.
    try {
      (void)store.check_heartbeat(a.id, "alice", c.fields, c.issues);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      // The exact message text is checked as well as the exception type.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST_F(Registry, AFailedBatchStoresNoneOfItsHeartbeats) {
  NewClient a = store.add_client("alice");
  HeartbeatRecord good =
      store.check_heartbeat(a.id, "alice", {{"status", "running"}}, Json::array({Json::object()}));
  // A record made by hand may not name a column outside the heartbeat's.
  HeartbeatRecord bad;
  bad.client_id = a.id;
  bad.fields.emplace_back("revoked", int64_t{1});
  // The bad record names a column outside the heartbeat's set, so the whole batch fails, including
  // the valid record before it.
  EXPECT_THROW(store.record_heartbeats({good, bad}), ValidationError);
  EXPECT_TRUE(client(a.id)["status"].is_null());
  EXPECT_EQ(client(a.id)["revoked"], 0);
  // The valid record's alert is also missing, so the alerts are part of the same all-or-nothing
  // write.
  EXPECT_TRUE(store.recent_alerts().empty());
}

// Heartbeats may skip waiting for the disk; a claim or a new client made on
// the same connection afterwards must not, whether the batch went in or not.
TEST_F(Registry, HeartbeatBatchesLeaveTheConnectionsFullSyncAsItWas) {
  NewClient a = store.add_client("alice");
  const int64_t before = store.synchronous();
  // In SQLite, synchronous 2 is FULL and 3 is EXTRA, so the store must start at full sync or
  // stronger.
  ASSERT_GE(before, 2) << "a store starts with the full sync";
  store.record_heartbeats({store.check_heartbeat(a.id, "alice", {{"status", "running"}}, nullptr)});
  EXPECT_EQ(store.synchronous(), before);
  HeartbeatRecord bad;
  bad.client_id = a.id;
  bad.fields.emplace_back("revoked", int64_t{1});
  EXPECT_THROW(store.record_heartbeats({bad}), ValidationError);
  // The setting is restored even when the batch throws partway through.
  EXPECT_EQ(store.synchronous(), before);
  EXPECT_EQ(client(a.id)["status"], "running");
}

TEST(RegistryMigration, OldClientsTableGainsTheFiveColumnsWithDefaults) {
  Sandbox box;
  std::string path = (box / "old.db").string();
  {
    // The old database is closed at the end of this block, before any Store opens the same file.
    Database old(path);
    old.exec(
        "CREATE TABLE clients (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, "
        "key_hash TEXT NOT NULL UNIQUE, created REAL NOT NULL, revoked INTEGER NOT NULL DEFAULT "
        "0, last_seen REAL, last_seq INTEGER, account TEXT, netliq REAL, currency TEXT, version "
        "TEXT, status TEXT);"
        "INSERT INTO clients (name, key_hash, created) VALUES ('old', 'h', 1.0);");
  }
  // The store is opened twice, so the second start must accept a table that already has the new
  // columns without failing.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    Store store(path);
    auto clients = store.list_clients();
    ASSERT_EQ(clients.size(), 1u);
    const Json& c = clients[0];
    std::vector<std::string> columns;
    for (const auto& [k, v] : c.items()) columns.push_back(k);
    // The five new columns are appended after the old ones, so the old column order is unchanged.
    EXPECT_EQ(columns, (std::vector<std::string>{
                           "id", "name", "key_hash", "created", "revoked", "last_seen", "last_seq",
                           "account", "netliq", "currency", "version", "status", "multiplier",
                           "paused", "max_loss_pct", "max_shares", "locked_accounts"}));
    EXPECT_EQ(c["multiplier"], 1.0);
    EXPECT_EQ(c["paused"], 0);
    EXPECT_EQ(c["max_loss_pct"], 0.0);
    EXPECT_EQ(c["max_shares"], 0);
    EXPECT_EQ(c["locked_accounts"], "");
  }
}

}  // namespace
}  // namespace corvane
