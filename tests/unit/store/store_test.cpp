/*
 * Exercises Store as an append-only event log with sequence numbers, a meta key/value table and a
 * per-order state table, using only its public calls. For file-backed stores it also reopens the
 * file or edits it through a raw Database handle. Each test builds its own Store, and sequence
 * numbers start at 1 in each one. The helpers seqs and range turn event lists into plain integer
 * vectors, so most checks compare vectors. The concurrency test shares one file-backed store
 * between eight writer threads and one reader that keeps paging through the log.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "fake_clock.h"
#include "sandbox.h"

namespace corvane {
namespace {

using testing::FakeClock;
using testing::Sandbox;

// Collects every event's "seq" in log order, so a whole page can be compared with an expected
// integer vector.
std::vector<int64_t> seqs(const std::vector<Json>& events) {
  std::vector<int64_t> out;
  for (const Json& e : events) out.push_back(e["seq"].get<int64_t>());
  return out;
}

// Inclusive at both ends: range(1, 3) gives {1, 2, 3}, and range(201, 250) gives 50 numbers.
std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// A fresh store has handed out no sequence number yet, so head is 0 and both readers return empty
// lists.
TEST(StoreLog, EmptyLogHasHeadZeroAndNoEvents) {
  Store store;
  EXPECT_EQ(store.head(), 0);
  EXPECT_TRUE(store.events_after(0).empty());
  EXPECT_TRUE(store.recent_events().empty());
}

TEST(StoreLog, PagesThroughTheLogByAfterAndLimit) {
  Store store;
  for (int i = 0; i < 250; ++i) {
    // add_event returns the new sequence number, which starts at 1 and rises by one per call, so
    // zero-based event i gets i + 1.
    EXPECT_EQ(store.add_event("order_new", "k" + std::to_string(i), Json{{"i", i}}), i + 1);
  }
  EXPECT_EQ(store.head(), 250);

  struct Case {
    const char* name;
    int64_t after;
    int64_t limit;
    std::vector<int64_t> expected;
  };
  // events_after returns events whose seq is greater than after, at most limit of them. Traced:
  // after 200 with limit 200 yields only 201..250 because the log ends at 250. After -7 behaves
  // like after 0. Limit 0 returns nothing, while a negative limit removes the cap, so after 10
  // gives 11..250.
  const Case cases[] = {
      {"first page", 0, 200, range(1, 200)},
      {"second page", 200, 200, range(201, 250)},
      {"after head", 250, 200, {}},
      {"below one starts at one", -7, 3, range(1, 3)},
      {"limit zero", 0, 0, {}},
      {"negative limit means all", 10, -1, range(11, 250)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seqs(store.events_after(c.after, c.limit)), c.expected);
  }
  // Without a limit argument, events_after stops at 200 events, the same page as the explicit
  // first case.
  EXPECT_EQ(seqs(store.events_after(0)), range(1, 200));
}

TEST(StoreLog, RowFieldsOverwriteThePayload) {
  FakeClock clock(1'700'000'000.25);
  Store store(":memory:", clock);
  // The payload tries to set seq, ts, type and order_key itself. The stored event shows the row's
  // own values instead: seq 1, the fake clock's time, the given type and key. Keys the row doesn't
  // own, such as symbol, pass through unchanged.
  Json payload = {{"seq", 99},        {"ts", "old"},     {"type", "forged"},
                  {"order_key", "x"}, {"symbol", "SPY"}, {"parent_key", nullptr}};
  store.add_event("order_new", "d0a", payload);
  // A nullopt order key comes back as JSON null, not as a missing field or an empty string.
  store.add_event("order_cancel", std::nullopt, Json::object());

  auto events = store.events_after(0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["seq"], 1);
  // ts comes from the injected FakeClock, so a fractional seconds value can be compared exactly.
  EXPECT_EQ(events[0]["ts"], 1'700'000'000.25);
  EXPECT_EQ(events[0]["type"], "order_new");
  EXPECT_EQ(events[0]["order_key"], "d0a");
  EXPECT_EQ(events[0]["symbol"], "SPY");
  EXPECT_TRUE(events[0]["parent_key"].is_null());
  EXPECT_TRUE(events[1]["order_key"].is_null());
  EXPECT_EQ(events[1]["type"], "order_cancel");
}

TEST(StoreLog, RecentEventsAreNewestFirst) {
  Store store;
  for (int i = 0; i < 5; ++i) store.add_event("order_new", std::nullopt, Json::object());
  // recent_events(n) gives the n newest events in descending seq order. Called with no argument,
  // it returned all five here.
  EXPECT_EQ(seqs(store.recent_events(3)), (std::vector<int64_t>{5, 4, 3}));
  EXPECT_EQ(seqs(store.recent_events()), (std::vector<int64_t>{5, 4, 3, 2, 1}));
}

TEST(StoreLog, RefusesPayloadsThatAreNotObjectsOrNotValidJson) {
  Store store;
  // An array is refused because event payloads must be objects. The next two calls are refused
  // because their strings cannot be written out as valid JSON text.
  EXPECT_THROW(store.add_event("order_new", "k", Json::array({1, 2})), ValidationError);
  EXPECT_THROW(store.add_event("order_new", "k", Json{{"bad", "\xff\xfe"}}), ValidationError);
  EXPECT_THROW(store.set_meta("m", Json("\xc3")), ValidationError);
  // A refused write leaves no trace: head stays 0 and the meta key stays unset.
  EXPECT_EQ(store.head(), 0);
  EXPECT_TRUE(store.get_meta("m").is_null());
  // The store goes on working after a refusal.
  EXPECT_EQ(store.add_event("order_new", "k", Json::object()), 1);
}

TEST(StoreMeta, DistinguishesUnsetFromStoredNull) {
  Store store;
  // get_meta returns the default only for a key that was never set. A key explicitly set to null
  // returns null even when a default is given.
  EXPECT_EQ(store.get_meta("never", "fallback"), "fallback");
  EXPECT_TRUE(store.get_meta("never").is_null());
  store.set_meta("nothing", nullptr);
  EXPECT_TRUE(store.get_meta("nothing", "fallback").is_null());
  store.set_meta("master", {{"netliq", 1.5}});
  // set_meta replaces the whole value rather than merging objects, so netliq 1.5 is gone and the
  // result equals the second object exactly.
  store.set_meta("master", {{"netliq", 2.5}, {"currency", "USD"}});
  EXPECT_EQ(store.get_meta("master"), (Json{{"netliq", 2.5}, {"currency", "USD"}}));
}

TEST(StoreMeta, HaltFlagFollowsTruthiness) {
  Store store;
  EXPECT_FALSE(store.halted());
  struct Case {
    const char* name;
    Json value;
    bool halted;
  };
  // set_halted stores the truthiness of any JSON value as a bool under "halt". Non-zero numbers,
  // non-empty text and non-empty lists count as true; false, 0, "", null and [] count as false.
  // The cases run in order on one store, so they also show the flag turning back off.
  const Case cases[] = {
      {"true", true, true},      {"number", 3, true},      {"text", "yes", true},
      {"list", {1}, true},       {"false", false, false},  {"zero", 0, false},
      {"empty text", "", false}, {"null", nullptr, false}, {"empty list", Json::array(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.set_halted(c.value);
    EXPECT_EQ(store.halted(), c.halted);
    EXPECT_EQ(store.get_meta("halt"), Json(c.halted));
  }
}

// Order state may be any JSON value per key, and a later set replaces it even with another type:
// d0a goes from an object to an array.
TEST(StoreOrderState, StoresAnyJsonPerOrderKey) {
  Store store;
  EXPECT_TRUE(store.get_order_state("d0a").is_null());
  store.set_order_state("d0a", {{"filled", 10}});
  store.set_order_state("d0a", Json::array({"replaced"}));
  store.set_order_state("d0b", 7);
  EXPECT_EQ(store.get_order_state("d0a"), Json::array({"replaced"}));
  EXPECT_EQ(store.get_order_state("d0b"), 7);
}

TEST(StoreFile, ReopenedDatabaseKeepsEverythingAndContinuesTheSequence) {
  Sandbox box;
  std::string path = (box / "master.db").string();
  {
    Store store(path);
    for (int i = 0; i < 3; ++i) store.add_event("order_new", "k", Json{{"i", i}});
    store.set_meta("master", {{"netliq", 10000.0}});
    store.set_order_state("k", {{"state", "open"}});
  }
  {
    // Remove the newest row behind the store's back: its number must still
    // never be handed out again.
    Database raw(path);
    // After seq 3 is deleted directly, the reopened store reports head 2, the highest row left.
    // Yet the next event gets 4, so a deleted top number is never handed out again.
    raw.exec("DELETE FROM events WHERE seq = 3");
    auto mode = Statement(raw, "PRAGMA journal_mode").all();
    // The journal mode stored in the file is write-ahead logging.
    EXPECT_EQ(mode.at(0).text_or("journal_mode"), "wal");
  }
  Store store(path);
  EXPECT_EQ(store.head(), 2);
  EXPECT_EQ(store.add_event("order_new", "k", Json{{"i", 3}}), 4);
  EXPECT_EQ(seqs(store.events_after(0)), (std::vector<int64_t>{1, 2, 4}));
  // Index 1 holds seq 2, whose payload had i = 1.
  EXPECT_EQ(store.events_after(0)[1]["i"], 1);
  EXPECT_EQ(store.get_meta("master"), (Json{{"netliq", 10000.0}}));
  EXPECT_EQ(store.get_order_state("k"), (Json{{"state", "open"}}));
}

TEST(StoreFile, DamagedJsonWrittenByAnotherProgramIsAStoreError) {
  Sandbox box;
  std::string path = (box / "master.db").string();
  Store store(path);
  store.add_event("order_new", "k", Json::object());
  store.add_event("order_new", "k", Json::object());
  // A second connection corrupts seq 2's payload and inserts an unparsable halt value while the
  // store stays open.
  Database(path).exec(
      "UPDATE events SET payload='{oops' WHERE seq=2;"
      "INSERT INTO meta (k, v) VALUES ('halt', '[1');");
  // Unparsable stored JSON surfaces as StoreError, both from the log and from meta.
  EXPECT_THROW((void)store.events_after(0), StoreError);
  EXPECT_THROW((void)store.halted(), StoreError);
  // A page of one stops before the damaged row, so only rows that are actually returned get
  // parsed.
  EXPECT_EQ(store.events_after(0, 1).size(), 1u);
}

TEST(StoreFile, UnopenablePathIsAStoreError) {
  Sandbox box;
  // A database in a folder that doesn't exist fails at construction with StoreError.
  EXPECT_THROW(Store((box / "missing-folder" / "master.db").string()), StoreError);
}

TEST(StoreConcurrency, WritersNeverLoseOrRepeatASequenceNumber) {
  Sandbox box;
  Store store((box / "master.db").string());
  constexpr int WRITERS = 8;
  constexpr int PER_WRITER = 60;
  std::vector<std::vector<int64_t>> got(WRITERS);
  std::atomic<bool> writing{true};
  std::atomic<bool> reader_ok{true};

  // A reader pages through the log while it grows; every page it sees must
  // be gap-free and in order.
  std::thread reader([&] {
    while (writing.load()) {
      // A limit of -1 removes the 200 cap, so each pass reads the whole log.
      auto page = seqs(store.events_after(0, -1));
      for (size_t i = 0; i < page.size(); ++i) {
        // Page index i must hold seq i + 1, so a reader never sees a higher number committed while
        // a lower one is still missing.
        if (page[i] != static_cast<int64_t>(i) + 1) reader_ok = false;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    // w is captured by value because the loop variable keeps changing. Only writer w touches
    // got[w], so the vectors need no lock.
    writers.emplace_back([&, w] {
      for (int i = 0; i < PER_WRITER; ++i) {
        got[w].push_back(
            store.add_event("order_new", "w" + std::to_string(w), Json{{"writer", w}, {"i", i}}));
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  reader.join();
  EXPECT_TRUE(reader_ok.load());

  std::set<int64_t> all;
  for (const auto& mine : got) {
    // Each writer's own numbers must rise, because its calls run one after another.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  // 480 distinct numbers spanning exactly 1 to 480 means none was lost or repeated.
  EXPECT_EQ(all.size(), static_cast<size_t>(WRITERS * PER_WRITER));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), WRITERS * PER_WRITER);
  // Each stored event is the one its writer was told about.
  auto events = store.events_after(0, -1);
  for (int w = 0; w < WRITERS; ++w) {
    for (int i = 0; i < PER_WRITER; ++i) {
      // The log is gap-free from 1, so the event with seq s sits at index s - 1.
      const Json& e = events[got[w][i] - 1];
      EXPECT_EQ(e["writer"], w);
      EXPECT_EQ(e["i"], i);
    }
  }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A publisher decides from an order's state whether its event is out yet, so
// the two must stand or fall together.
TEST(StoreOrderState, AnEventAndItsOrderStateAreStoredTogetherOrNotAtAll) {
  // Uses a file so that a second Database connection can install a trigger on the same data.
  testing::Sandbox box;
  std::string path = (box / "master.db").string();
  Store store(path);
  // add_event_with_state appends the event and sets the order state in one call, then returns the
  // new seq.
  EXPECT_EQ(
      store.add_event_with_state("order_new", "P1", {{"symbol", "AAPL"}}, "P1", {{"quantity", 10}}),
      1);
  ASSERT_EQ(store.events_after(0).size(), 1u);
  EXPECT_EQ(store.events_after(0)[0]["symbol"], "AAPL");
  EXPECT_EQ(store.events_after(0)[0]["order_key"], "P1");
  EXPECT_EQ(store.get_order_state("P1"), (Json{{"quantity", 10}}));

  // Another program makes storing one order's state fail half-way.
  Database(path).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON order_state WHEN NEW.order_key = 'P2' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The trigger aborts only the order_state insert for P2. StoreError propagates and the event
  // from the same call is not kept either, so head stays 1.
  EXPECT_THROW(
      store.add_event_with_state("order_new", "P2", {{"symbol", "MSFT"}}, "P2", {{"quantity", 5}}),
      StoreError);
  EXPECT_EQ(store.head(), 1);
  EXPECT_TRUE(store.get_order_state("P2").is_null());
  // A non-object payload is refused before any state is written, so P3 has no state afterwards.
  EXPECT_THROW(store.add_event_with_state("order_new", "P3", Json::array(), "P3", 1),
               ValidationError);
  EXPECT_TRUE(store.get_order_state("P3").is_null());

  // The store goes on: a later event of the first order replaces its state.
  EXPECT_EQ(
      store.add_event_with_state("order_cancel", "P1", Json::object(), "P1", {{"cancelled", true}}),
      2);
  EXPECT_EQ(store.get_order_state("P1"), (Json{{"cancelled", true}}));
  EXPECT_EQ(store.head(), 2);
}

}  // namespace
}  // namespace corvane
