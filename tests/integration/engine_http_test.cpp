// The engine against a master server over real HTTP: first contact, copying,
// a manager's hold, a refused key, and heartbeats carrying issues.
#include <gtest/gtest.h>

#include "broker/dry_run_executor.h"
#include "common/version.h"
#include "engine/engine.h"
#include "engine_fakes.h"
#include "fake_clock.h"
#include "fake_master.h"
#include "sandbox.h"

namespace corvane {
namespace {

using testing::FakeClock;
using testing::FakeMaster;
using testing::order_event;
using testing::wait_for;

// Builds an events reply with the given head and events and fixed master figures. A control object
// is added only when one is given.
std::string reply(int64_t head, Json events, Json control = nullptr) {
  Json j = {{"events", std::move(events)},
            {"head", head},
            {"master", {{"netliq", 10000.0}, {"currency", "USD"}, {"ts", 1.0}}}};
  if (!control.is_null()) j["control"] = std::move(control);
  return j.dump();
}

TEST(EngineOverHttp, FollowsTheMasterAndReportsBack) {
  FakeMaster fm;
  auto seq = [](Json e, int64_t n) {
    e["seq"] = n;
    return e;
  };
  // Head 5 with no events: the engine learns where the log stands, and its next request asks after
  // 5.
  fm.queue_events({200, reply(5, Json::array())});
  // seq 6 is a stock order. seq 7 is an option, which is skipped because only stocks are copied.
  fm.queue_events(
      {200, reply(7, Json::array(
                         {seq(order_event("order_new", "m6", "BUY", "SPY", 100, "LMT", 512.4), 6),
                          seq(order_event("order_new", "m7", "BUY", "SPY", 1, "LMT", 3, 0,
                                          {{"sec_type", "OPT"}}),
                              7)}))});
  // seq 8 arrives with control paused, so it is skipped as paused by the manager.
  fm.queue_events(
      {200,
       reply(8, Json::array({seq(order_event("order_new", "m8", "BUY", "QQQ", 100, "MKT"), 8)}),
             {{"paused", true}})});
  // A refused key must be logged, and polling must go on to the default reply.
  fm.queue_events({403, "forbidden", "text/plain"});
  fm.set_events_default({200, reply(8, Json::array())});

  testing::Sandbox box;
  FakeClock clock;
  Settings s;
  // The URL ends in a slash, yet the targets checked below start with a single /v1/.
  s.master_url = fm.url() + "/";
  s.api_key = "cv_secret";
  EngineOptions opts;
  opts.clock = &clock;
  auto engine = Engine::create(s, std::make_unique<DryRunExecutor>(1000.0, "USD", "DU42", clock),
                               box / "state.json", nullptr, opts);
  engine->start();

  auto heartbeat_with_issue = [&] {
    for (const auto& r : fm.requests_to("/v1/heartbeat")) {
      Json body = Json::parse(r.body);
      if (!body["issues"].empty()) return true;
    }
    return false;
  };
  // Waits until seq 8 is handled, the master counts as reachable again after the 403, and some
  // heartbeat has reported an issue.
  ASSERT_TRUE(wait_for([&] {
    Json snap = engine->snapshot();
    return snap["last_seq"] == 8 && snap["master_ok"] == true && heartbeat_with_issue();
  }));
  engine->stop();
  ASSERT_TRUE(engine->wait_finished(10));

  Json snap = engine->snapshot();
  // Three orders received (m6, m7, m8): only m6 is placed, and m7 and m8 are skipped.
  EXPECT_EQ(snap["counts"], (Json{{"received", 3}, {"placed", 1}, {"skipped", 2}, {"failed", 0}}));
  EXPECT_EQ(snap["master_netliq"], 10000.0);
  std::vector<std::string> texts;
  for (const auto& e : snap["log"]) texts.push_back(e["text"]);
  auto has = [&](const std::string& t) {
    return std::find(texts.begin(), texts.end(), t) != texts.end();
  };
  EXPECT_TRUE(has("placed BUY SPY"));
  EXPECT_TRUE(has("skipped BUY QQQ: paused by your manager"));
  EXPECT_TRUE(
      has("This key is already used by another account. Ask your manager for your own key."));

  auto events = fm.requests_to("/v1/events");
  // There are four queued replies plus the default, so there are at least five polls.
  ASSERT_GE(events.size(), 5u);
  // limit=0 on the first poll asks for the head without any events.
  EXPECT_EQ(events[0].target, "/v1/events?after=0&limit=0");
  EXPECT_EQ(events[1].target, "/v1/events?after=5&limit=200");
  EXPECT_EQ(events[2].target, "/v1/events?after=7&limit=200");
  // Every poll carries the key and the dry-run executor's account.
  for (const auto& r : events) {
    EXPECT_EQ(r.header("x-api-key"), "cv_secret");
    EXPECT_EQ(r.header("x-account"), "DU42");
  }

  Json first_with_issue;
  for (const auto& r : fm.requests_to("/v1/heartbeat")) {
    Json body = Json::parse(r.body);
    if (!body["issues"].empty()) {
      first_with_issue = body;
      break;
    }
  }
  ASSERT_FALSE(first_with_issue.is_null());
  EXPECT_EQ(first_with_issue["account"], "DU42");
  EXPECT_EQ(first_with_issue["version"], APP_VERSION);
  // The first heartbeat with issues reports only the option skip.
  ASSERT_EQ(first_with_issue["issues"].size(), 1u);
  EXPECT_EQ(first_with_issue["issues"][0]["kind"], "skipped");
  EXPECT_EQ(first_with_issue["issues"][0]["text"], "Skipped BUY SPY: only stocks are copied");
}

}  // namespace
}  // namespace corvane
