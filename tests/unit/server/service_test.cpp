// The master protocol as corvane-master serves it, without HTTP: the key
// and account checks, every status, the events reply and heartbeats.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "common/errors.h"
#include "sandbox.h"
#include "server/commands.h"
#include "server/master_service.h"

namespace corvane::server {
namespace {

using testing::Sandbox;

class Service : public ::testing::Test {
 protected:
  // Three clients are added, and one is revoked, so its key exists but is refused. The master
  // figures go in meta, and 250 events make seq run from 1 to 250 with head 250. The service is
  // built last, after all of this is in place.
  Service() : store((box / "master.db").string()) {
    alice = store.add_client("alice").key;
    bob = store.add_client("bob").key;
    gone = store.add_client("gone").key;
    store.revoke_client("gone");
    store.set_meta("master", Json{{"netliq", 10000.0}, {"currency", "USD"}, {"ts", 1.0}});
    for (int i = 0; i < 250; ++i) {
      store.add_event("order_new", "k" + std::to_string(i), Json{{"symbol", "SPY"}});
    }
    service = std::make_unique<MasterService>(store);
  }

  // Both helpers fill ApiRequest as method, target, key, account, body. nullopt means the header
  // was not sent, which differs from an empty string.
  static ApiRequest get(const std::string& target, std::optional<std::string> key,
                        std::optional<std::string> account = std::nullopt) {
    return ApiRequest{"GET", target, std::move(key), std::move(account), ""};
  }
  static ApiRequest post(const std::string& body, std::optional<std::string> key,
                         std::optional<std::string> account = std::nullopt) {
    return ApiRequest{"POST", "/v1/heartbeat", std::move(key), std::move(account), body};
  }
  // The answer, waiting for the writer thread when it stores a heartbeat.
  ApiReply answer(const ApiRequest& r) {
    // begin gives either a finished ApiReply or a PendingReply whose wait() blocks until the
    // writer thread has stored the heartbeat.
    auto step = service->begin(r);
    if (auto* pending = std::get_if<std::shared_ptr<PendingReply>>(&step)) {
      return (*pending)->wait();
    }
    EXPECT_TRUE(std::holds_alternative<ApiReply>(step)) << r.target;
    // Any other result, such as a Hold, fails the expectation and yields an empty ApiReply.
    return std::holds_alternative<ApiReply>(step) ? std::get<ApiReply>(step) : ApiReply{};
  }

  Sandbox box;
  Store store;
  std::string alice, bob, gone;
  std::unique_ptr<MasterService> service;
};

TEST_F(Service, AnswersEveryRequestWithItsStatus) {
  struct Case {
    const char* name;
    ApiRequest request;
    int status;
    std::string error;  // the answer's "error", "" for success
  };
  // One byte over MAX_BODY is what the 413 case needs.
  std::string big(MAX_BODY + 1, ' ');
  // Query checks come before key checks: a bad after with an unknown key gets 400, not 401. The
  // case of issues that are not a list checks only the status and the one-key body.
  const Case cases[] = {
      {"events", get("/v1/events?after=0&limit=1", alice), 200, ""},
      {"no key", get("/v1/events?after=0&limit=1", std::nullopt), 401,
       "An API key is required in the X-API-Key header"},
      {"empty key", get("/v1/events?after=0&limit=1", ""), 401,
       "An API key is required in the X-API-Key header"},
      {"unknown key", get("/v1/events?after=0&limit=1", "cv_nothing"), 401,
       "This API key is not valid"},
      {"revoked key", get("/v1/events?after=0&limit=1", gone), 401, "This API key is not valid"},
      {"after missing", get("/v1/events?limit=1", alice), 400,
       "after must be a whole number of 0 or more"},
      {"after negative", get("/v1/events?after=-1", alice), 400,
       "after must be a whole number of 0 or more"},
      {"after a fraction", get("/v1/events?after=1.5", alice), 400,
       "after must be a whole number of 0 or more"},
      {"after too large", get("/v1/events?after=99999999999999999999", alice), 400,
       "after must be a whole number of 0 or more"},
      {"after with a sign", get("/v1/events?after=+1", alice), 400,
       "after must be a whole number of 0 or more"},
      {"limit not a number", get("/v1/events?after=0&limit=ten", alice), 400,
       "limit must be a whole number from 0 to 200"},
      {"wait not a number", get("/v1/events?after=0&wait=soon", alice), 400,
       "wait must be a whole number of seconds from 0 to 30"},
      {"bad query before a bad key", get("/v1/events?after=x", "cv_nothing"), 400,
       "after must be a whole number of 0 or more"},
      {"heartbeat", post(R"({"status":"running"})", alice), 204, ""},
      {"heartbeat not an object", post("[1,2]", alice), 400, "The heartbeat must be a JSON object"},
      {"heartbeat broken JSON", post("{\"status\":", alice), 400,
       "The heartbeat must be a JSON object"},
      {"heartbeat too large", post(big, alice), 413, "The request body is too large"},
      {"heartbeat with issues not a list", post(R"({"issues": 3})", alice), 400, ""},
      {"heartbeat without a key", post("{}", std::nullopt), 401,
       "An API key is required in the X-API-Key header"},
      {"events by POST", ApiRequest{"POST", "/v1/events?after=0", alice, std::nullopt, ""}, 405,
       "Use GET for this address"},
      {"heartbeat by GET", get("/v1/heartbeat", alice), 405, "Use POST for this address"},
      {"health without a key", get("/healthz", std::nullopt), 200, ""},
      {"unknown address", get("/v2/events?after=0", alice), 404, "No such address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiReply reply = answer(c.request);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Every error body is an object with exactly one key, error.
    if (c.status >= 400) {
      Json body = Json::parse(reply.body);
      ASSERT_TRUE(body.is_object());
      ASSERT_EQ(body.size(), 1u);
      if (!c.error.empty()) {
        EXPECT_EQ(body["error"], c.error);
      }
    }
  }
  // Health needs no key and reports ok along with the current head, 250.
  EXPECT_EQ(Json::parse(answer(get("/healthz", std::nullopt)).body),
            (Json{{"ok", true}, {"head", 250}}));
}

TEST_F(Service, TheEventsReplyCarriesEventsHeadFiguresAndControls) {
  store.set_client_multiplier("alice", 1.5);
  // The multiplier is changed straight in the store, and the service is refreshed before the reply
  // is read.
  service->refresh();
  ApiReply reply = answer(get("/v1/events?after=10&limit=2", alice));
  EXPECT_TRUE(reply.master_wait);
  Json j = Json::parse(reply.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The key order is part of the reply: events, head, master, control.
  EXPECT_EQ(keys, (std::vector<std::string>{"events", "head", "master", "control"}));
  ASSERT_EQ(j["events"].size(), 2u);
  EXPECT_EQ(j["events"][0]["seq"], 11);
  EXPECT_EQ(j["events"][1]["seq"], 12);
  EXPECT_EQ(j["head"], 250);
  EXPECT_EQ(j["master"]["netliq"], 10000.0);
  EXPECT_EQ(j["control"], (Json{{"halt", false},
                                {"paused", false},
                                {"multiplier", 1.5},
                                {"max_loss_pct", 0.0},
                                {"max_shares", 0}}));

  struct Case {
    const char* target;
    size_t count;
  };
  // limit is capped at 200: both no limit and 500 give 200, and 0 gives none. after=240 leaves ten
  // events, and after at or past head gives none, while head stays 250 in every reply.
  for (const Case c :
       {Case{"/v1/events?after=0&limit=0", 0}, Case{"/v1/events?after=0", 200},
        Case{"/v1/events?after=0&limit=500", 200}, Case{"/v1/events?after=240&limit=200", 10},
        Case{"/v1/events?after=250", 0}, Case{"/v1/events?after=900", 0}}) {
    SCOPED_TRACE(c.target);
    Json r = Json::parse(answer(get(c.target, alice)).body);
    EXPECT_EQ(r["events"].size(), c.count);
    EXPECT_EQ(r["head"], 250);
  }
}

TEST_F(Service, AKeyIsBoundToTheAccountsOfOneKind) {
  // The first account seen binds the key, and repeating it is accepted. A different DU account is
  // refused, for heartbeats as well.
  EXPECT_EQ(answer(get("/v1/events?after=0&limit=0", alice, "DU111")).status, 200);
  EXPECT_EQ(answer(get("/v1/events?after=0&limit=0", alice, "DU111")).status, 200);
  ApiReply other = answer(get("/v1/events?after=0&limit=0", alice, "DU222"));
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(Json::parse(other.body)["error"], "This key is already used with another account");
  EXPECT_EQ(answer(post("{}", alice, "DU222")).status, 403);
  // A live account beside the paper one, an empty account, and another key.
  EXPECT_EQ(answer(get("/v1/events?after=0&limit=0", alice, "U333")).status, 200);
  EXPECT_EQ(answer(get("/v1/events?after=0&limit=0", alice, "")).status, 200);
  EXPECT_EQ(answer(get("/v1/events?after=0&limit=0", bob, "DU222")).status, 200);
}

TEST_F(Service, ChangesByOtherProcessesReachTheNextReplyAfterARefresh) {
  // Writes through a second Store on the same file reach the service's replies after refresh().
  Store other((box / "master.db").string());  // another connection, as a command would be
  EXPECT_EQ(Json::parse(answer(get("/v1/events?after=0&limit=0", alice)).body)["control"]["halt"],
            false);
  other.set_halted(true);
  other.set_client_paused("alice", true);
  other.set_client_limits("alice", 5.0, 20);
  other.add_event("order_cancel", "k1", Json::object());
  service->refresh();
  // after=250 returns only the cancel added as seq 251. max_loss_pct 5 and max_shares 20 come from
  // set_client_limits, and the multiplier keeps its default of 1.0.
  Json j = Json::parse(answer(get("/v1/events?after=250", alice)).body);
  EXPECT_EQ(j["control"], (Json{{"halt", true},
                                {"paused", true},
                                {"multiplier", 1.0},
                                {"max_loss_pct", 5.0},
                                {"max_shares", 20}}));
  EXPECT_EQ(j["head"], 251);
  ASSERT_EQ(j["events"].size(), 1u);
  // A revoke also takes effect after refresh, and the next request with that key gets 401.
  other.revoke_client("alice");
  service->refresh();
  EXPECT_EQ(answer(get("/v1/events?after=0&limit=0", alice)).status, 401);
}

TEST_F(Service, OnlyAPollWithNothingNewIsHeld) {
  struct Case {
    const char* target;
    bool held;
    int seconds;
  };
  // A poll is held only when after is at or past head and wait is above 0. limit does not matter,
  // after=300 beyond head is held too, and wait 99 is clamped to 30. after=249 has news and is
  // answered at once.
  const Case cases[] = {
      {"/v1/events?after=250&limit=200&wait=25", true, 25},
      {"/v1/events?after=250&limit=0&wait=5", true, 5},  // whatever its limit
      {"/v1/events?after=300&wait=1", true, 1},
      {"/v1/events?after=250&wait=99", true, 30},
      {"/v1/events?after=249&wait=25", false, 0},  // news already
      {"/v1/events?after=250", false, 0},
      {"/v1/events?after=250&wait=0", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto step = service->begin(get(c.target, alice));
    // Held polls come back from begin as a Hold, whose seconds is the wait it was given.
    ASSERT_EQ(std::holds_alternative<Hold>(step), c.held);
    if (c.held) {
      EXPECT_EQ(std::get<Hold>(step).seconds, c.seconds);
    }
  }
  // A key revoked while its poll was held is refused at the answer.
  auto step = service->begin(get("/v1/events?after=250&wait=25", alice));
  ASSERT_TRUE(std::holds_alternative<Hold>(step));
  store.revoke_client("alice");
  service->refresh();
  // finish builds the reply for a Hold when its wait ends and checks the key again, so a revoke
  // during the hold gives 401.
  EXPECT_EQ(service->finish(std::get<Hold>(step)).status, 401);
}

TEST_F(Service, AHeartbeatRecordsItsFiguresAndItsIssuesAsAlerts) {
  Json hb = {
      {"account", "DU111"},
      {"netliq", 5000.0},
      {"currency", "USD"},
      {"version", "0.1.28"},
      {"status", "running"},
      {"last_seq", 250},
      {"issues", Json::array({Json{{"ts", 5.0}, {"kind", "skipped"}, {"text", "Skipped"}}})}};
  // The heartbeat passes through the writer thread and gets 204 once stored. Its figures land on
  // alice's row, and its one issue becomes an alert naming the client.
  EXPECT_EQ(answer(post(hb.dump(), alice, "DU111")).status, 204);
  Json row;
  for (const Json& r : store.list_clients())
    if (r["name"] == "alice") row = r;
  EXPECT_EQ(row["account"], "DU111");
  EXPECT_EQ(row["netliq"], 5000.0);
  EXPECT_EQ(row["status"], "running");
  EXPECT_EQ(row["last_seq"], 250);
  auto alerts = store.recent_alerts(5);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["client"], "alice");
  EXPECT_EQ(alerts[0]["text"], "Skipped");

  // A bad list of issues stores nothing at all.
  Json bad = {{"status", "paused"}, {"issues", Json::array({Json{{"ts", "soon"}}})}};
  // A ts that is not a number fails the whole heartbeat with 400: alice's status stays running and
  // no alert is added.
  EXPECT_EQ(answer(post(bad.dump(), alice)).status, 400);
  for (const Json& r : store.list_clients()) {
    if (r["name"] == "alice") {
      EXPECT_EQ(r["status"], "running");
    }
  }
  EXPECT_EQ(store.recent_alerts(5).size(), 1u);

  // An empty or null list of issues is no alert.
  for (const char* body : {R"({"status":"a","issues":[]})", R"({"status":"b","issues":null})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(answer(post(body, alice)).status, 204);
    EXPECT_EQ(store.recent_alerts(5).size(), 1u);
  }
}

TEST_F(Service, AHeartbeatIsAnsweredOnlyOnceItIsStored) {
  // Another connection takes the clients table away, as a damaged or
  // replaced database would: the write fails and the heartbeat says so.
  Database other((box / "master.db").string());
  // With the table renamed, the writer's update fails. The reply is 503 with an error beginning
  // with a fixed prefix, not a 204 for a write that never happened.
  other.exec("ALTER TABLE clients RENAME TO clients_away");
  ApiReply failed = answer(post(R"({"status":"running"})", alice));
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(Json::parse(failed.body)["error"].get<std::string>().rfind(
                "The master cannot answer right now: ", 0),
            0u)
      << failed.body;
  // Restoring the name lets the next heartbeat succeed, so the writer goes on after a failed
  // write.
  other.exec("ALTER TABLE clients_away RENAME TO clients");
  EXPECT_EQ(answer(post(R"({"status":"running"})", alice)).status, 204);
  // Once the writer has stopped, a heartbeat is refused, not lost silently.
  service->stop_writer();
  // After stop_writer, a heartbeat is refused with 503, and the row keeps the status running from
  // before.
  EXPECT_EQ(answer(post(R"({"status":"late"})", alice)).status, 503);
  for (const Json& r : store.list_clients()) {
    if (r["name"] == "alice") {
      EXPECT_EQ(r["status"], "running");
    }
  }
}

TEST_F(Service, HeartbeatsFromManyClientsAtOnceAreAllStored) {
  constexpr int kClients = 8;
  constexpr int kBeats = 25;
  std::vector<std::string> keys;
  // Eight clients each send 25 heartbeats from their own thread, all through the one writer. keys
  // is filled before any thread starts and only read afterwards.
  for (int i = 0; i < kClients; ++i) keys.push_back(store.add_client("c" + std::to_string(i)).key);
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 1; n <= kBeats; ++n) {
        Json hb = {{"status", "running"},
                   {"netliq", 1000.0 + i},
                   {"last_seq", n},
                   {"issues", Json::array({Json{{"text", std::to_string(i)}}})}};
        // Only 204 answers are counted; answered is atomic because every thread adds to it.
        if (answer(post(hb.dump(), keys[i])).status == 204) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kClients * kBeats);
  int seen = 0;
  for (const Json& r : store.list_clients()) {
    std::string name = r["name"];
    // Only the c-named clients count, so alice, bob and gone are skipped. Each row must hold the
    // last beat, 25, and its own netliq of 1000 + i, so no write landed on another client's row.
    if (name.size() < 2 || name[0] != 'c') continue;
    ++seen;
    SCOPED_TRACE(name);
    EXPECT_EQ(r["last_seq"], kBeats);
    EXPECT_EQ(r["netliq"], 1000.0 + std::stoi(name.substr(1)));
  }
  EXPECT_EQ(seen, kClients);
  // Every heartbeat carried one issue, so 8 × 25 = 200 alerts must exist; the limit of 500 lies
  // above that.
  EXPECT_EQ(store.recent_alerts(500).size(), size_t{kClients * kBeats});
}

TEST_F(Service, TheManagersCommandsReachTheNextReplyThoughTheCacheOutlivesOtherWrites) {
  std::string db = (box / "master.db").string();
  Store other(db);  // the manager's commands, run as another process would
  std::ostringstream out, err;
  auto control = [&](const std::string& target = "/v1/events?after=250&limit=0") {
    return Json::parse(answer(get(target, alice, "DU111")).body)["control"];
  };
  EXPECT_EQ(control()["multiplier"], 1.0);
  // A change made behind the registry's back (no version moved) shows
  // whether the clients were reloaded.
  Database(db).exec("UPDATE clients SET multiplier=3 WHERE name='alice'");
  std::istringstream events(R"({"type":"order_cancel","order_key":"k1"})"
                            "\n");
  // publish and account run on the other Store, and a heartbeat goes through the service, all
  // before a single refresh.
  ASSERT_EQ(cmd_publish(other, events, out, err), 0) << err.str();
  ASSERT_EQ(cmd_account(other, 20000, "USD", out, err), 0) << err.str();
  EXPECT_EQ(answer(post(R"({"status":"running"})", alice, "DU111")).status, 204);
  service->refresh();
  Json j = Json::parse(answer(get("/v1/events?after=250", alice, "DU111")).body);
  EXPECT_EQ(j["head"], 251);
  EXPECT_EQ(j["events"].size(), 1u);
  EXPECT_EQ(j["master"]["netliq"], 20000.0);
  // 1.0 shows that publish, account and a heartbeat did not reload the cached clients, so the SQL
  // change of the multiplier to 3 is not seen yet.
  EXPECT_EQ(j["control"]["multiplier"], 1.0) << "the clients were reloaded";

  // The halt flag is cached on its own and follows at once.
  ASSERT_EQ(cmd_halt(other, true, out), 0);
  // Once refreshed, the halt flag shows without any reload of the clients.
  service->refresh();
  EXPECT_EQ(control()["halt"], true);

  ControlChange change;
  change.max_shares = 7;
  ASSERT_EQ(cmd_control(other, "alice", change, out, err), 0) << err.str();
  service->refresh();
  // After cmd_control and a refresh the clients are reloaded: the SQL multiplier of 3 now shows,
  // along with max_shares 7.
  EXPECT_EQ(control(), (Json{{"halt", true},
                             {"paused", false},
                             {"multiplier", 3.0},
                             {"max_loss_pct", 0.0},
                             {"max_shares", 7}}));

  // A revoke: the next request and a poll held meanwhile are refused.
  auto held = service->begin(get("/v1/events?after=251&wait=25", alice, "DU111"));
  ASSERT_TRUE(std::holds_alternative<Hold>(held));
  ASSERT_EQ(cmd_revoke(other, "alice", out, err), 0) << err.str();
  service->refresh();
  // The held poll, the next GET and a heartbeat with alice's key all get 401, while bob's key
  // still works.
  EXPECT_EQ(service->finish(std::get<Hold>(held)).status, 401);
  EXPECT_EQ(answer(get("/v1/events?after=0&limit=0", alice)).status, 401);
  EXPECT_EQ(answer(post("{}", alice)).status, 401);
  EXPECT_EQ(answer(get("/v1/events?after=0&limit=0", bob)).status, 200);
}

TEST_F(Service, AccountsBoundEarlierOrElsewhereKeepTheirKeys) {
  // The ids are read from the client rows so that accounts can be claimed straight in the store.
  int64_t alice_id = store.client_by_key(alice).value()["id"].get<int64_t>();
  int64_t bob_id = store.client_by_key(bob).value()["id"].get<int64_t>();
  store.claim_account(alice_id, "DU111");  // by an earlier run of the server
  // A service built after the claim already holds DU111 for alice, so DU222 is refused.
  service = std::make_unique<MasterService>(store);
  EXPECT_EQ(answer(get("/v1/events?after=0&limit=0", alice, "DU111")).status, 200);
  EXPECT_EQ(answer(get("/v1/events?after=0&limit=0", alice, "DU222")).status, 403);
  // Bound by another process after bob was cached: the cache does not know,
  // the database decides.
  EXPECT_EQ(answer(get("/v1/events?after=0&limit=0", bob)).status, 200);
  Store((box / "master.db").string()).claim_account(bob_id, "DU333");
  service->refresh();
  // After the refresh, DU444 gets 403 and the claimed DU333 gets 200.
  EXPECT_EQ(answer(get("/v1/events?after=0&limit=0", bob, "DU444")).status, 403);
  EXPECT_EQ(answer(get("/v1/events?after=0&limit=0", bob, "DU333")).status, 200);
}

TEST_F(Service, EventsFromMemoryMatchTheDatabase) {
  Store other((box / "master.db").string());
  // The window grows by small steps past its size, then takes a burst
  // larger than itself.
  std::vector<int> steps = {1, 300, 500, 400, 1500, 2};
  // From the fixture's 250 events, the steps bring head to 251, 551, 1051, 1451, 2951 and 2953.
  // After each step, replies must equal store.events_after for every after and limit tried.
  for (int step : steps) {
    for (int i = 0; i < step; ++i) other.add_event("order_cancel", "x", Json{{"n", i}});
    service->refresh();
    // head is read from the fixture's own store after refresh, and each reply must report the same
    // value.
    int64_t head = store.head();
    SCOPED_TRACE("head " + std::to_string(head));
    for (int64_t after : {int64_t{0}, int64_t{1}, head - 1300, head - 1001, head - 1000, head - 999,
                          head - 150, head - 1, head, head + 5}) {
      // Offsets reaching 1300 behind head go below zero while head is small, and those values are
      // skipped.
      if (after < 0) continue;
      for (int64_t limit : {int64_t{0}, int64_t{1}, int64_t{200}}) {
        std::string target =
            "/v1/events?after=" + std::to_string(after) + "&limit=" + std::to_string(limit);
        SCOPED_TRACE(target);
        Json j = Json::parse(answer(get(target, alice)).body);
        EXPECT_EQ(j["head"], head);
        Json expected = Json::array();
        // limit 0 must give no events, so for it the expected list stays empty.
        if (limit > 0) {
          for (Json& e : store.events_after(after, limit)) expected.push_back(std::move(e));
        }
        // The whole event list must equal the database's, field for field.
        ASSERT_EQ(j["events"], expected);
      }
    }
  }
}

}  // namespace
}  // namespace corvane::server
