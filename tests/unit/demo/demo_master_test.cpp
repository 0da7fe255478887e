/*
 * Drives DemoMaster with a manual FakeClock so each call to events() happens at a chosen second
 * after creation. The master releases a fixed six-step script, one event every five seconds after
 * a four-second delay, and numbers the keys and OCA groups of each loop. The script is a bracket
 * entry with its stop and target, two market buys and a modification of the entry. Events fall due
 * and are stored when events(after, limit) is called, each stamped with that call's time. head
 * reports the newest stored seq, while after and limit only choose which stored events come back.
 * Heartbeats are accepted and discarded.
 */
#include "demo/demo_master.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "fake_clock.h"

namespace corvane {
namespace {

using testing::FakeClock;

constexpr double T0 = 1'780'000'000.0;

class Demo : public ::testing::Test {
 protected:
  // With auto_advance off, time moves only through set and advance.
  FakeClock clock{T0, /*auto_advance=*/false};
  DemoMaster demo{clock};

  // Calls events() at `seconds` after the demo's creation.
  EventsResponse at(double seconds, int64_t after = 0, int64_t limit = 200) {
    // Sets an absolute time of T0 + seconds, not an offset from the previous call.
    clock.set(T0 + seconds);
    return demo.events(after, limit);
  }
};

std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

TEST_F(Demo, OneLoopPlaysTheSixStepScript) {
  EventsResponse r = at(30);
  // The response has exactly these three top-level keys and no control entry.
  EXPECT_EQ(keys(r.json()), (std::vector<std::string>{"events", "head", "master"}));
  EXPECT_EQ(r.head(), 6);
  EXPECT_EQ(r.control(), nullptr);
  auto events = r.events();
  ASSERT_EQ(events.size(), 6u);

  struct Expected {
    const char* type;
    const char* key;
    const char* symbol;
    const char* action;
    const char* order_type;
    int quantity;
    double limit_price;
    double stop_price;
    Json parent_key;
    const char* oca_group;
  };
  const Expected script[] = {
      {"order_new", "d0a", "SPY", "BUY", "LMT", 100, 512.4, 0.0, nullptr, ""},
      {"order_new", "d0s", "SPY", "SELL", "STP", 100, 0.0, 505.0, "d0a", "g0"},
      {"order_new", "d0t", "SPY", "SELL", "LMT", 100, 524.0, 0.0, "d0a", "g0"},
      {"order_new", "d0b", "NVDA", "BUY", "MKT", 4, 0.0, 0.0, nullptr, ""},
      {"order_new", "d0c", "AAPL", "BUY", "MKT", 50, 0.0, 0.0, nullptr, ""},
      {"order_modify", "d0a", "SPY", "BUY", "LMT", 100, 512.9, 0.0, nullptr, ""},
  };
  for (size_t i = 0; i < 6; ++i) {
    const Expected& x = script[i];
    SCOPED_TRACE(std::to_string(i) + " " + x.key);
    const Json& e = events[i].json();
    EXPECT_EQ(e["seq"], static_cast<int64_t>(i) + 1);
    // All six events carry the time of this call at 30 s, not their scheduled seconds between 4
    // and 29.
    EXPECT_EQ(e["ts"], T0 + 30);
    EXPECT_EQ(e["type"], x.type);
    EXPECT_EQ(e["order_key"], x.key);
    EXPECT_EQ(e["symbol"], x.symbol);
    EXPECT_EQ(e["action"], x.action);
    EXPECT_EQ(e["order_type"], x.order_type);
    EXPECT_EQ(e["quantity"], x.quantity);
    // The quantity must be a JSON integer and the prices floats, even when a price is 0.0.
    EXPECT_TRUE(e["quantity"].is_number_integer());
    EXPECT_EQ(e["limit_price"], x.limit_price);
    EXPECT_TRUE(e["limit_price"].is_number_float());
    EXPECT_EQ(e["stop_price"], x.stop_price);
    EXPECT_EQ(e["parent_key"], x.parent_key);
    EXPECT_EQ(e["oca_group"], x.oca_group);
    EXPECT_EQ(e["sec_type"], "STK");
    EXPECT_EQ(e["exchange"], "SMART");
    EXPECT_EQ(e["currency"], "USD");
    EXPECT_EQ(e["tif"], "DAY");
    EXPECT_EQ(e["outside_rth"], false);
    EXPECT_EQ(e["master_netliq"], 10000.0);
    EXPECT_TRUE(e["master_netliq"].is_number_float());
    EXPECT_EQ(e["master_currency"], "USD");
  }
  // The master block carries T0 as its timestamp, not the time of the call.
  EXPECT_EQ(r.json()["master"], (Json{{"netliq", 10000.0}, {"currency", "USD"}, {"ts", T0}}));

  // No time has passed, so head stays 6 and nothing follows seq 6.
  EventsResponse again = demo.events(6, 0);
  EXPECT_EQ(again.head(), 6);
  EXPECT_TRUE(again.events().empty());
}

TEST_F(Demo, EventsFallDueOnTheirScheduleAndNotBefore) {
  struct Case {
    const char* name;
    double seconds;
    int64_t head;
  };
  const Case cases[] = {
      {"just created", 0.0, 0},     {"just before the first", 3.9, 0}, {"first is due", 4.0, 1},
      {"between", 8.99, 1},         {"second is due", 9.0, 2},         {"fourth", 19.0, 4},
      {"loop two starts", 34.0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit of 0 returns no events, so head alone shows how many fell due; event i, counted from
    // 0, is due at 4 + 5i seconds, so the seventh is due at 34.
    EXPECT_EQ(at(c.seconds, 0, 0).head(), c.head);
  }
}

TEST_F(Demo, LateFirstCallStoresEverythingDueAtOnce) {
  // Events 1 to 4 fell due at 4, 9, 14 and 19 seconds, and all are stored by this single call.
  auto events = at(20).events();
  ASSERT_EQ(events.size(), 4u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].seq(), static_cast<int64_t>(i) + 1);
    EXPECT_EQ(events[i].json()["ts"], T0 + 20);
  }
  // A limit of 0 reads no events but still produces the ones due.
  EventsResponse r = at(24, 4, 0);
  // The fifth event falls due at 4 + 4 × 5 = 24 seconds, raising head from 4 to 5.
  EXPECT_EQ(r.head(), 5);
  EXPECT_TRUE(r.events().empty());
  auto later = at(24, 4, 200).events();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].json()["order_key"], "d0c");
}

TEST_F(Demo, LaterLoopsNumberTheirKeysAndGroups) {
  // Index 73 is the stop of loop 12.
  EventsResponse r = at(4 + 73 * 5, 72, 200);
  EXPECT_EQ(r.head(), 74);
  auto events = r.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].json()["order_key"], "d12a");
  EXPECT_TRUE(events[0].json()["parent_key"].is_null());
  EXPECT_EQ(events[1].json()["order_key"], "d12s");
  EXPECT_EQ(events[1].json()["parent_key"], "d12a");
  EXPECT_EQ(events[1].json()["oca_group"], "g12");
}

TEST(DemoTiming, IntervalAndFirstDelayAreConstructorArguments) {
  FakeClock clock{T0, false};
  // Interval of 1 second and no first delay.
  DemoMaster demo(clock, 1.0, 0.0);
  // Index 0 is due at once.
  EXPECT_EQ(demo.events(0, 0).head(), 1);
  clock.advance(2.5);
  // At 2.5 s, indices 0, 1 and 2 have fallen due.
  EXPECT_EQ(demo.events(0, 0).head(), 3);
  // A zero interval is refused at construction.
  EXPECT_THROW(DemoMaster(clock, 0.0, 4.0), ValidationError);
}

TEST(DemoHeartbeat, AcceptsAndDiscardsAnyHeartbeat) {
  FakeClock clock{T0, false};
  DemoMaster demo(clock);
  HeartbeatPayload hb;
  hb.issues.push_back({T0, "skipped", "too small"});
  EXPECT_NO_THROW(demo.heartbeat(hb));
  // With the default four-second delay nothing is due at T0, and the heartbeat adds no events.
  EXPECT_EQ(demo.events(0, 200).head(), 0);
}

}  // namespace
}  // namespace corvane
