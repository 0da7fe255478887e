// Following the master's log: first contact, resets, backlogs, the
// manager's controls and how failures are reported.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "engine_rig.h"

namespace corvane {
namespace {

using testing::EngineRig;
using testing::order_event;
using testing::wait_for;

// Builds an order_new event for a 100-share SPY limit buy at 500 with the given key; distinct keys
// make each call a separate master order.
Json lmt(const std::string& key) {
  return order_event("order_new", key, "BUY", "SPY", 100, "LMT", 500);
}

// With no saved state this is first contact: the first call asks after 0 with limit 0 and so
// learns only the head (57 here). The engine then adopts that head instead of copying the 57 older
// events.
TEST(Polling, FirstContactAdoptsTheHeadWithoutCopying) {
  EngineRig rig;
  for (int i = 0; i < 57; ++i) rig.master->add(lmt("k" + std::to_string(i)));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(57));
  ASSERT_TRUE(wait_for([&] { return rig.master->call_count() >= 2; }));
  rig.stop();
  auto calls = rig.master->calls();
  EXPECT_EQ(calls[0].after, 0);
  EXPECT_EQ(calls[0].limit, 0);
  // Regular polling resumes right after the adopted head, with at most 200 events per call.
  EXPECT_EQ(calls[1].after, 57);
  EXPECT_EQ(calls[1].limit, 200);
  EXPECT_EQ(rig.state_file()["last_seq"], 57);
  EXPECT_TRUE(rig.ex->orders().empty());
  Json snap = rig.snap();
  // Adopting the head is the normal first-contact path, so no log entry may be at warn level.
  for (const auto& e : snap["log"]) EXPECT_NE(e["kind"], "warn") << e.dump();
}

// An empty log reports head 0, so after the probe the regular polls start after 0 and last_seq
// stays 0.
TEST(Polling, FirstContactWithAnEmptyLogStartsAtZero) {
  EngineRig rig;
  rig.start();
  ASSERT_TRUE(wait_for([&] { return rig.master->call_count() >= 2; }));
  rig.stop();
  auto calls = rig.master->calls();
  EXPECT_EQ(calls[1].after, 0);
  EXPECT_EQ(calls[1].limit, 200);
  EXPECT_EQ(rig.snap()["last_seq"], 0);
}

// The saved position is 120 but the master's head is only 15. A head below our position is treated
// as a reset, so the engine jumps to 15 and places none of those events.
TEST(Polling, AHeadBelowOurPositionMeansTheHistoryWasReset) {
  EngineRig rig;
  rig.write_state(120);
  for (int i = 0; i < 15; ++i) rig.master->add(lmt("k" + std::to_string(i)));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(15));
  rig.stop();
  EXPECT_TRUE(rig.logged("Master history was reset, resyncing to the latest trade"));
  EXPECT_TRUE(rig.ex->orders().empty());
}

// From position 0 with 250 waiting events the first call returns 200. When the second call arrives
// the snapshot shows last_seq 200 and 50 behind, and that call drains the last 50.
TEST(Polling, ABacklogDrains200AtATime) {
  EngineRig rig;
  rig.write_state(0);
  for (int i = 0; i < 250; ++i)
    rig.master->add(order_event("order_note", "k", "BUY", "SPY", 1, "LMT"));
  Json seen = nullptr;
  // The hook runs inside the fake master while it serves a call, so the snapshot is taken between
  // the two batches.
  rig.master->on_events([&](size_t call) {
    if (call == 2) seen = rig.engine->snapshot();
  });
  rig.start();
  ASSERT_TRUE(rig.wait_seq(250));
  ASSERT_TRUE(wait_for([&] { return rig.master->call_count() >= 3; }));
  rig.stop();
  ASSERT_FALSE(seen.is_null());
  EXPECT_EQ(seen["last_seq"], 200);
  EXPECT_EQ(seen["behind"], 50);
  EXPECT_EQ(rig.snap()["behind"], 0);
  auto calls = rig.master->calls();
  EXPECT_EQ(calls[1].after, 200);
}

// Once the manager's control turns on paused, a new order is still consumed but logged as skipped,
// and a cancel for an order already placed still reaches the broker. Modify and cancel events do
// not add to received.
TEST(Polling, AManagersHoldConsumesNewOrdersButStillCancels) {
  EngineRig rig;
  rig.write_state(0);
  rig.master->add(lmt("a"));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(1));
  rig.master->set_control({{"paused", true}});
  rig.master->add(lmt("b"));
  rig.master->add(order_event("order_modify", "a", "BUY", "SPY", 200, "LMT", 510));
  rig.master->add(order_event("order_cancel", "a", "", "", 0, ""));
  ASSERT_TRUE(rig.wait_seq(4));
  ASSERT_TRUE(wait_for([&] { return rig.master->heartbeats().size() >= 2; }));
  rig.stop();
  auto log = rig.order_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1]["result"], "skipped");
  EXPECT_EQ(log[1]["reason"], "paused by your manager");
  EXPECT_EQ(log[2]["result"], "cancelled");
  EXPECT_EQ(rig.ex->orders().at(1)["qty"], 10);  // the modification was passed over
  EXPECT_EQ(rig.snap()["counts"],
            (Json{{"received", 2}, {"placed", 1}, {"skipped", 1}, {"failed", 0}}));
  EXPECT_EQ(rig.snap()["manager_hold"], true);
  EXPECT_EQ(rig.engine->status(), "stopped");
  EXPECT_TRUE(rig.sent_issues().empty());  // a hold raises no issue
}

// A user pause halts polling: the event added while paused is neither fetched nor skipped, and
// last_seq stays 0 until resume places it.
TEST(Polling, AUserPauseDefersEventsUntilResume) {
  EngineRig rig;
  rig.write_state(0);
  rig.start();
  ASSERT_TRUE(wait_for([&] { return rig.master->call_count() >= 1; }));
  rig.engine->command("pause");
  ASSERT_TRUE(wait_for([&] { return rig.engine->status() == "paused"; }));
  size_t calls = rig.master->call_count();
  rig.master->add(lmt("a"));
  rig.clock.advance(60);
  EXPECT_LE(rig.master->call_count(), calls + 1);  // at most the poll already under way
  EXPECT_EQ(rig.snap()["last_seq"], 0);
  rig.engine->command("resume");
  ASSERT_TRUE(rig.wait_seq(1));
  rig.stop();
  EXPECT_EQ(rig.order_log().back()["result"], "placed");
}

// The script fails with 403 twice, then with two timeouts of different text, then with 403 again,
// and then succeeds. Repeats of one kind log once and keep the first text, while a change of kind
// logs again, so the key message appears twice. Success logs Master connected and clears
// master_error.
TEST(Polling, FailuresAreReportedOncePerKindOfFailure) {
  EngineRig rig;
  rig.write_state(0);
  auto forbidden = [] { throw HttpStatusError(403); };
  auto timeout = [] { throw TransportError("Operation timed out"); };
  auto timeout2 = [] { throw TransportError("Operation timed out again"); };
  rig.master->fail_next(forbidden, 2);
  rig.master->fail_next(timeout);
  rig.master->fail_next(timeout2);
  rig.master->fail_next(forbidden);
  rig.start();
  ASSERT_TRUE(wait_for([&] { return rig.logged("Master connected"); }));
  rig.stop();
  std::vector<std::string> master_lines;
  for (const auto& t : rig.log_texts())
    if (t.find("aster") != std::string::npos || t.find("key") != std::string::npos)
      master_lines.push_back(t);
  const std::string key =
      "This key is already used by another account. Ask your manager for your own key.";
  EXPECT_EQ(master_lines, (std::vector<std::string>{key, "Cannot reach master: Operation timed out",
                                                    key, "Master connected"}));
  EXPECT_EQ(rig.snap()["master_ok"], true);
  EXPECT_EQ(rig.snap()["master_error"], "");
}

// When every call is refused, master_ok turns false and master_error keeps the key message rather
// than a bare status.
TEST(Polling, TheKeyMessageStaysInMasterErrorWhileRefused) {
  EngineRig rig;
  rig.master->fail_next([] { throw HttpStatusError(403); }, 1000000);
  rig.start();
  ASSERT_TRUE(wait_for([&] { return rig.snap()["master_ok"] == false; }));
  Json snap = rig.snap();
  EXPECT_EQ(snap["master_error"],
            "This key is already used by another account. Ask your manager for your own key.");
}

// The engine is stopped from inside the third placement. That event still finishes and is saved,
// and the other seven are left, so last_seq is exactly 3 and three orders exist.
TEST(Polling, StopBetweenEventsLeavesLastSeqAtTheLastOneHandled) {
  EngineRig rig;
  rig.write_state(0);
  for (int i = 1; i <= 10; ++i) rig.master->add(lmt("k" + std::to_string(i)));
  rig.build();
  std::weak_ptr<Engine> weak = rig.engine;
  rig.ex->on_place = [weak](const std::string& ref) {
    if (ref == "CV3")
      if (auto e = weak.lock()) e->stop();
  };
  rig.start();
  ASSERT_TRUE(rig.engine->wait_finished(10));
  EXPECT_EQ(rig.state_file()["last_seq"], 3);
  EXPECT_EQ(rig.ex->orders().size(), 3u);
}

// The order_fill still moves the position, since last_seq reaches 2, but it writes no order log
// entry.
TEST(Polling, OtherEventTypesArePassedOver) {
  EngineRig rig;
  rig.write_state(0);
  rig.master->add(order_event("order_fill", "a", "BUY", "SPY", 100, "LMT", 500));
  rig.master->add(lmt("b"));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(2));
  rig.stop();
  EXPECT_EQ(rig.order_log().size(), 1u);
}

// A reply without head still counts as reaching the master, but the pass fails as an unexpected
// error and polling goes on to another call.
TEST(Polling, AReplyWithoutHeadFailsThePass) {
  EngineRig rig;
  rig.write_state(0);
  rig.master->queue_raw({{"events", Json::array()}});
  rig.start();
  ASSERT_TRUE(wait_for([&] { return rig.master->call_count() >= 2; }));
  rig.stop();
  EXPECT_TRUE(rig.logged("Master connected"));
  EXPECT_TRUE(rig.logged("Unexpected error: master reply lacks head"));
}

TEST(Polling, AnEventMetByABrokerFailureIsHandledAgainByTheNextPoll) {
  // A failure that can heal (the broker did not answer) must not lose the
  // event; a malformed event is passed over instead (copying tests).
  EngineRig rig;
  rig.write_state(0);
  rig.ex->netliq_failures = 2;  // the first refresh, then the first copy
  rig.master->add(lmt("a"));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(1));
  rig.stop();
  EXPECT_TRUE(rig.logged("Unexpected error: account values unavailable"));
  // The failed copy left the position unchanged, so the next poll fetched event a again: it is
  // received twice but placed once.
  Json counts = rig.snap()["counts"];
  EXPECT_EQ(counts["received"], 2);
  EXPECT_EQ(counts["placed"], 1);
  EXPECT_EQ(rig.ex->orders().size(), 1u);
}

}  // namespace
}  // namespace corvane
