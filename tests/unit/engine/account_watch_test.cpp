// The daily baseline, the loss limit and heartbeats.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/version.h"
#include "engine_rig.h"

namespace corvane {
namespace {

using testing::EngineRig;
using testing::order_event;
using testing::wait_for;

// Tail shared by every halt line, which continues after the formatted drawdown figure.
const char* kHaltLog = "% down today). Copying stopped. Press Resume after reviewing the account.";

TEST(AccountWatch, TheFirstRefreshOfADaySetsTheBaseline) {
  struct Case {
    const char* name;
    std::string date;  // of the stored baseline; "today" or "yesterday" or none
    double value;
    bool logs;
  };
  const Case cases[] = {
      {"no baseline", "", 0.0, true},
      {"yesterday's baseline", "yesterday", 1200.0, true},
      {"today's baseline without a value", "today", 0.0, true},
      {"today's baseline", "today", 1200.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    std::string today = rig.clock.today();
    std::string yesterday = local_date(rig.clock.now() - 86400);
    // A stored baseline is written only when the case names a date; its value and date decide
    // whether the first refresh replaces it.
    if (!c.date.empty()) rig.write_state(0, c.value, c.date == "today" ? today : yesterday);
    rig.start();
    // Wait for the first account refresh, which reports the executor's net liquidation of 1000.
    ASSERT_TRUE(wait_for([&] { return rig.snap()["netliq"] == 1000.0; }));
    rig.stop();
    EXPECT_EQ(rig.logged("Daily baseline set to 1,000.00 USD"), c.logs);
    Json state = rig.state_file();
    EXPECT_EQ(state["baseline"]["date"], today);
    // Only a baseline dated today with a nonzero value survives; a zero value counts as unset and
    // is replaced like a missing or stale one.
    EXPECT_EQ(state["baseline"]["value"], c.logs ? 1000.0 : c.value);
    Json snap = rig.snap();
    EXPECT_EQ(snap["currency"], "USD");
    // Drawdown is the loss as a percent of the baseline: a kept 1200 against 1000 gives (1200 −
    // 1000) / 1200 × 100 ≈ 16.67.
    EXPECT_DOUBLE_EQ(snap["drawdown"].get<double>(), c.logs ? 0.0 : (1200.0 - 1000.0) / 12.0);
  }
}

TEST(AccountWatch, TheLossLimitHaltsCopyingOnce) {
  struct Case {
    const char* name;
    double netliq;
    double client_limit;
    Json control;
    bool halts;
    std::string limit_text;
    std::string drawdown_text;
  };
  const Case cases[] = {
      {"five percent down", 950, 10, nullptr, false, "", ""},
      {"ten percent down", 900, 10, nullptr, true, "10", "10.0"},
      {"a gain", 1100, 10, nullptr, false, "", ""},
      {"manager's tighter limit", 960, 10, Json{{"max_loss_pct", 4}}, true, "4", "4.0"},
      {"manager's zero means none", 960, 10, Json{{"max_loss_pct", 0}}, false, "", ""},
      {"manager's looser limit", 880, 10, Json{{"max_loss_pct", 15}}, true, "10", "12.0"},
      {"a fractional limit", 975, 2.5, nullptr, true, "2.5", "2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    rig.settings.max_drawdown_pct = c.client_limit;
    // With a nonzero manager limit, the smaller of the two limits applies, so 4 beats 10 and 10
    // beats 15; a manager value of 0 leaves the client's 10, and 960 is only 4 % down.
    rig.master->set_control(c.control);
    rig.write_state(0, 1000.0, rig.clock.today());
    rig.ex->netliq_value = c.netliq;
    rig.start();
    ASSERT_TRUE(wait_for([&] { return rig.snap()["netliq"] == c.netliq; }));
    // Let several more refreshes and heartbeats happen.
    double t0 = rig.clock.now();
    // The clock runs with the engine, so waiting for 60 more seconds lets repeated refreshes and
    // heartbeats prove the halt is logged only once.
    ASSERT_TRUE(wait_for([&] { return rig.clock.now() > t0 + 60; }));
    rig.stop();
    // With a baseline of 1000 the percent drawdown is (1000 − netliq) / 10, for example 880 gives
    // 12.
    EXPECT_EQ(rig.engine->snapshot()["drawdown"], (1000.0 - c.netliq) / 10.0);
    size_t halts = 0;
    for (const auto& t : rig.log_texts())
      if (t.rfind("Max drawdown", 0) == 0) {
        ++halts;
        // The limit is printed without trailing zeros ("10", "2.5") and the drawdown with one
        // decimal ("10.0", "12.0").
        EXPECT_EQ(t, "Max drawdown " + c.limit_text + "% reached (" + c.drawdown_text + kHaltLog);
      }
    EXPECT_EQ(halts, c.halts ? 1u : 0u);
    auto issues = rig.sent_issues();
    // A halt sends exactly one issue of kind "limit" to the master.
    EXPECT_EQ(issues.size(), c.halts ? 1u : 0u);
    if (c.halts && !issues.empty()) {
      EXPECT_EQ(issues[0].kind, "limit");
      EXPECT_EQ(issues[0].text, "Daily loss limit " + c.limit_text + "% reached (" +
                                    c.drawdown_text + "% down). Copying stopped.");
    }
  }
}

TEST(AccountWatch, NoAccountValuesChangeNothing) {
  EngineRig rig;
  rig.ex->netliq_value = 0.0;
  rig.start();
  // Two heartbeats mean refreshes have run, yet a net liquidation of 0 sets no baseline.
  ASSERT_TRUE(wait_for([&] { return rig.master->heartbeats().size() >= 2; }));
  rig.stop();
  Json snap = rig.snap();
  EXPECT_EQ(snap["netliq"], 0.0);
  EXPECT_EQ(snap["baseline"], 0.0);
  EXPECT_FALSE(rig.logged("Daily baseline set to 0.00 USD"));
  EXPECT_EQ(rig.master->heartbeats()[0].netliq, 0.0);
  // Without account values the heartbeat reports an empty currency.
  EXPECT_EQ(rig.master->heartbeats()[0].currency, "");
}

TEST(AccountWatch, AHaltOutlastsMidnightAndAResumeResetsTheBaseline) {
  EngineRig rig;
  rig.write_state(0, 1000.0, rig.clock.today());
  rig.ex->netliq_value = 880.0;
  rig.start();
  // 880 against the stored 1000 is 12 % down, past the default 10 % limit.
  ASSERT_TRUE(wait_for([&] { return rig.engine->status() == "halted"; }));
  std::string today = rig.clock.today();
  // One day of fake time moves the local date forward.
  rig.clock.advance(86400);  // a new day
  ASSERT_TRUE(wait_for([&] { return rig.state_file()["baseline"]["date"] != today; }));
  // The baseline is saved a moment before it is logged.
  EXPECT_TRUE(wait_for([&] { return rig.logged("Daily baseline set to 880.00 USD"); }));
  // The new day's baseline does not lift the halt.
  EXPECT_EQ(rig.engine->status(), "halted");

  rig.ex->netliq_value = 870.0;
  // Resuming takes the current 870 as the baseline, rather than the 880 set at midnight.
  rig.engine->command("resume");
  ASSERT_TRUE(wait_for([&] { return rig.engine->status() == "running"; }));
  ASSERT_TRUE(wait_for([&] { return rig.snap()["baseline"] == 870.0; }));
  rig.stop();
  EXPECT_EQ(rig.state_file()["baseline"]["value"], 870.0);
}

TEST(AccountWatch, AResumeWhileDisconnectedLetsTheNextRefreshSetTheBaseline) {
  EngineRig rig;
  rig.write_state(0, 1000.0, rig.clock.today());
  rig.ex->netliq_value = 880.0;
  rig.start();
  ASSERT_TRUE(wait_for([&] { return rig.engine->status() == "halted"; }));
  // A huge failure count keeps reconnection failing, and drop_now cuts the live link.
  rig.ex->connect_failures = 1000000;
  rig.ex->drop_now = true;
  ASSERT_TRUE(wait_for([&] { return rig.engine->status() == "connecting"; }));
  rig.engine->command("resume");
  // Retry lines scroll through the log quickly here; the baseline tells.
  ASSERT_TRUE(wait_for([&] { return rig.snap()["baseline"] == 0.0; }));
  // Once connecting succeeds again, the first refresh sets the baseline from 880.
  rig.ex->connect_failures = 0;
  ASSERT_TRUE(wait_for([&] { return rig.logged("Daily baseline set to 880.00 USD"); }));
  rig.stop();
  // The new baseline equals the net liquidation, so there is no drawdown.
  EXPECT_EQ(rig.engine->snapshot()["drawdown"], 0.0);
}

// Queues `n` skipped orders (each raises an issue) while heartbeats fail.
void raise_issues(EngineRig& rig, int n) {
  // Heartbeats fail, so every issue raised stays queued on the client.
  rig.master->fail_heartbeats(true);
  rig.write_state(0);
  for (int i = 1; i <= n; ++i)
    rig.master->add(order_event("order_new", "k", "BUY", "S" + std::to_string(i), 1, "MKT", 0, 0,
                                {{"sec_type", "OPT"}}));
  rig.start();
  // Returns from raise_issues if the sequence is never reached; ASSERT only ends this helper, not
  // the calling test.
  ASSERT_TRUE(rig.wait_seq(n));
}

std::vector<std::string> symbols(const std::vector<Issue>& issues) {
  std::vector<std::string> out;
  // The text is expected to begin with "Skipped BUY ", which is 12 characters, so "Skipped BUY S7:
  // ..." yields "S7".
  for (const auto& i : issues) out.push_back(i.text.substr(12, i.text.find(':') - 12));
  return out;
}

std::vector<std::string> range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("S" + std::to_string(i));
  return out;
}

TEST(Heartbeat, SendsTwentyIssuesAtATimeOldestFirst) {
  EngineRig rig;
  raise_issues(rig, 25);
  size_t attempts = rig.master->heartbeat_attempts();
  // At least one heartbeat attempt fails after all events are handled, so the issues are held
  // through a failure before sending resumes.
  ASSERT_TRUE(wait_for([&] { return rig.master->heartbeat_attempts() >= attempts + 1; }));
  rig.master->fail_heartbeats(false);
  ASSERT_TRUE(wait_for([&] { return rig.master->heartbeats().size() >= 3; }));
  rig.stop();
  auto hbs = rig.master->heartbeats();
  EXPECT_EQ(symbols(hbs[0].issues), range(1, 20));  // the same 20 as the failed attempts
  // The remaining five follow in the next heartbeat, and the third heartbeat has none left.
  EXPECT_EQ(symbols(hbs[1].issues), range(21, 25));
  EXPECT_TRUE(hbs[2].issues.empty());
  EXPECT_EQ(hbs[0].account, "DU123");
  EXPECT_EQ(hbs[0].version, APP_VERSION);
  EXPECT_EQ(hbs[0].status, "running");
  EXPECT_EQ(hbs[0].last_seq, 25);
  EXPECT_EQ(hbs[0].netliq, 1000.0);
  EXPECT_EQ(hbs[0].currency, "USD");
}

TEST(Heartbeat, AnUnreachableMasterKeepsTheNewest50Issues) {
  EngineRig rig;
  raise_issues(rig, 60);
  rig.master->fail_heartbeats(false);
  ASSERT_TRUE(wait_for([&] { return rig.sent_issues().size() >= 50; }));
  rig.stop();
  // Of the 60 queued while the master was unreachable, S1 to S10 were dropped and the newest 50
  // were sent.
  EXPECT_EQ(symbols(rig.sent_issues()), range(11, 60));
}

TEST(AccountWatch, AWallClockSteppedBackKeepsRefreshesAndHeartbeatsGoing) {
  // An NTP correction or a user changing the time must not stop the
  // loss-limit check until the clock catches up again.
  EngineRig rig;
  rig.start();
  ASSERT_TRUE(wait_for([&] { return rig.master->heartbeats().size() >= 1; }));
  // Steps the fake wall clock back one hour.
  rig.clock.set(rig.clock.now() - 3600);
  size_t before = rig.master->heartbeats().size();
  ASSERT_TRUE(wait_for([&] { return rig.master->heartbeats().size() >= before + 3; }));
  // 800 against the 1000 baseline is a 20 % loss, so a refresh must still run after the step back
  // for the halt to happen.
  rig.ex->netliq_value = 800.0;  // 20 % down: past the 10 % limit
  ASSERT_TRUE(wait_for([&] { return rig.engine->status() == "halted"; }));
  rig.stop();
}

}  // namespace
}  // namespace corvane
