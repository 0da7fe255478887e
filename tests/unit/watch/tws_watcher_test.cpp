// The TWS watcher against FakeTws as the manager's TWS: what the manager does
// there, and exactly which events reach the log.
#include "server/watch/tws_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "fake_tws.h"
#include "held_port.h"
#include "sandbox.h"

namespace corvane::server {
namespace {

using testing::FAKE_UNSET_DOUBLE;
using testing::FakeClock;
using testing::FakeOrder;
using testing::FakeTws;
using testing::wait_for;

// The fixture's one managed account, given a NetLiquidation of 250000 in both BASE and USD.
constexpr const char* ACCOUNT = "U1234567";

// One event as the tests compare them: its type and order key.
struct Ev {
  // Compared with the defaulted ==, so an expected list must match both type and key in order.
  std::string type;
  std::string key;
  bool operator==(const Ev&) const = default;
};

// Lets gtest print Ev values in failure messages and in PrintToString.
[[maybe_unused]] std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << e.type << " " << e.key;
}

// Builds the order key the watcher publishes: perm id 42 gives "P42".
std::string P(int64_t perm_id) { return "P" + std::to_string(perm_id); }

FakeOrder stock(const std::string& symbol, double quantity, const std::string& type = "LMT",
                double limit = 100.0, double stop = FAKE_UNSET_DOUBLE) {
  FakeOrder o;
  o.contract.symbol = symbol;
  // The contract id is 1000 plus the symbol's length, e.g. 1003 for "IBM".
  o.contract.con_id = 1000 + static_cast<int64_t>(symbol.size());
  o.account = ACCOUNT;
  o.quantity = quantity;
  o.order_type = type;
  // A limit price is set only for LMT and STP LMT; stock("AAPL", 100, "STP", 0, 140) leaves it
  // unset and puts 140 in aux_price as the stop.
  o.lmt_price = type == "LMT" || type == "STP LMT" ? limit : FAKE_UNSET_DOUBLE;
  o.aux_price = stop;
  return o;
}

class TwsWatcherTest : public ::testing::Test {
 protected:
  TwsWatcherTest() {
    tws.set_accounts({ACCOUNT});
    tws.set_account_value(ACCOUNT, "NetLiquidation", "250000", "BASE");
    tws.set_account_value(ACCOUNT, "NetLiquidation", "250000", "USD");
  }
  ~TwsWatcherTest() override {
    // Stops a run still going, so its thread is joined even when an ASSERT left the test early.
    if (watcher_.joinable()) stop();
  }

  // Starts a watcher run on the one database; `runs` counts them.
  void start(WatchOptions o = {}) {
    o.host = "127.0.0.1";
    // A zero port means the fixture's FakeTws; tests that set a port, such as one that refuses
    // connections, keep it.
    if (o.port == 0) o.port = tws.port();
    // Each run gets a fresh stop flag and an empty log, so the log read after stop covers this run
    // alone.
    stop_ = std::make_unique<StopFlag>();
    log_.str("");
    ++runs_;
    // code_ and log_ are written by this thread and read only after the join in stop.
    watcher_ = std::thread([this, o] { code_ = run_watch_tws(o, store, clock, *stop_, log_); });
  }
  // Waits until this run asked for orders entered by hand and, on a first
  // run, recorded what was there.
  void await_ready() {
    // One request of kind 15 is expected per run, hence the comparison with runs_; the WATCH_META
    // entry appears once the watcher has stored its state.
    ASSERT_TRUE(wait_for([&] {
      return tws.received(15).size() >= static_cast<size_t>(runs_) &&
             !store.get_meta(WATCH_META).is_null();
    }));
  }
  // Stops the run; its log can be read from then on.
  void stop() {
    // The log is copied only after the join, when the watcher thread can no longer write to it.
    stop_->set();
    watcher_.join();
    log = log_.str();
  }
  std::vector<Ev> events() {
    std::vector<Ev> out;
    // Reads every event from the start of the log.
    for (const Json& e : store.events_after(0, -1)) out.push_back({e["type"], e["order_key"]});
    return out;
  }
  Json event(size_t index) { return store.events_after(0, -1).at(index); }
  void await_events(size_t n) {
    // head() grows by one per stored event, so n means at least n events exist.
    ASSERT_TRUE(wait_for([&] { return store.head() >= static_cast<int64_t>(n); }))
        << "events so far: " << ::testing::PrintToString(events());
  }
  // Ends a scenario: an order entered by hand last is published last, so
  // once it is there the watcher has dealt with everything before it. Stops
  // the run and returns every event but that last one.
  std::vector<Ev> finish() {
    // The last order entered by hand is published last, so its arrival shows that everything
    // before it was handled.
    Ev last{"order_new", P(tws.enter_by_hand(stock("ZZZ", 1)))};
    // If the sentinel never arrives, the run is still stopped and every event is returned, so the
    // failure shows them all.
    bool arrived = wait_for([&] { return !events().empty() && events().back() == last; });
    stop();
    EXPECT_TRUE(arrived) << "events: " << ::testing::PrintToString(events());
    std::vector<Ev> all = events();
    // Only the sentinel is removed, and only when it is really last.
    if (arrived) all.pop_back();
    return all;
  }
  // The log holds `expected` and nothing else.
  void expect_exactly(const std::vector<Ev>& expected) { EXPECT_EQ(finish(), expected); }

  FakeTws tws;
  FakeClock clock;
  testing::Sandbox box;
  // Declared after box and clock because its constructor uses both.
  Store store{(box / "master.db").string(), clock};
  std::string log;
  int code_ = -1;

 private:
  // Replaced on each start; stop() and the destructor use the flag of the current run.
  std::unique_ptr<StopFlag> stop_;
  std::ostringstream log_;
  std::thread watcher_;
  int runs_ = 0;
};

TEST_F(TwsWatcherTest, AnOrderEnteredByHandIsFollowedThroughItsLife) {
  start();
  await_ready();
  FakeOrder o = stock("AAPL", 100, "LMT", 150.5);
  o.tif = "GTC";
  o.outside_rth = true;
  // enter_by_hand returns the order's perm id, from which the expected key is built.
  int64_t aapl = tws.enter_by_hand(o);
  await_events(1);
  Json placed = event(0);
  EXPECT_EQ(placed["type"], "order_new");
  EXPECT_EQ(placed["order_key"], P(aapl));
  // Every field a client reads, with the unset stop price as 0.0 and a missing parent as null.
  for (const auto& [field, value] :
       std::vector<std::pair<const char*, Json>>{{"symbol", "AAPL"},
                                                 {"action", "BUY"},
                                                 {"order_type", "LMT"},
                                                 {"quantity", 100},
                                                 {"limit_price", 150.5},
                                                 {"stop_price", 0.0},
                                                 {"sec_type", "STK"},
                                                 {"exchange", "SMART"},
                                                 {"currency", "USD"},
                                                 {"tif", "GTC"},
                                                 {"outside_rth", true},
                                                 {"oca_group", ""},
                                                 {"parent_key", nullptr},
                                                 {"master_netliq", 250000.0},
                                                 {"master_currency", "USD"}}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(placed[field], value);
  }
  // The watcher's account figures are there for serve to hand out.
  EXPECT_EQ(store.get_meta("master")["netliq"], 250000.0);

  // Quantity 100 to 120 at the same limit is the first modification.
  ASSERT_TRUE(tws.modify_by_perm(aapl, 120, 150.5, FAKE_UNSET_DOUBLE));
  await_events(2);
  EXPECT_EQ(event(1)["quantity"], 120);
  // Because the fill publishes nothing, the next modification is the third event.
  ASSERT_TRUE(tws.fill_by_perm(aapl, 20));  // a partial fill publishes nothing
  ASSERT_TRUE(tws.modify_by_perm(aapl, 120, 149.0, FAKE_UNSET_DOUBLE));
  await_events(3);
  EXPECT_EQ(event(2)["limit_price"], 149.0);
  ASSERT_TRUE(tws.cancel_by_perm(aapl));
  await_events(4);
  // The modifications are checked above; finish then shows that nothing else was published.
  expect_exactly({{"order_new", P(aapl)},
                  {"order_modify", P(aapl)},
                  {"order_modify", P(aapl)},
                  {"order_cancel", P(aapl)}});
}

TEST_F(TwsWatcherTest, FilledCancelledAndNonStockOrdersEachGetTheirDue) {
  start();
  await_ready();
  // A market order that TWS reports filled from the start.
  FakeOrder market = stock("MSFT", 50, "MKT");
  market.status = "Filled";
  market.filled = 50;
  // Filled at once, yet it is announced on first sight, with its ordered quantity of 50.
  int64_t msft = tws.enter_by_hand(market);
  // Orders that are not stocks are said, never published.
  FakeOrder option = stock("SPY", 1);
  option.contract.sec_type = "OPT";
  tws.enter_by_hand(option);
  FakeOrder future = stock("ES", 1);
  future.contract.sec_type = "FUT";
  tws.enter_by_hand(future);
  // One filled in full, one cancelled through the API: the fill publishes
  // nothing, the cancel does.
  int64_t ibm = tws.enter_by_hand(stock("IBM", 10));
  int64_t tsla = tws.enter_by_hand(stock("TSLA", 5));
  // Three events: the market order, IBM and TSLA; the option and the future add none.
  await_events(3);
  ASSERT_TRUE(tws.fill_by_perm(ibm));
  ASSERT_TRUE(tws.cancel_by_perm(tsla, "ApiCancelled"));
  await_events(4);
  expect_exactly({{"order_new", P(msft)},
                  {"order_new", P(ibm)},
                  {"order_new", P(tsla)},
                  {"order_cancel", P(tsla)}});
  // The note about an order that is not a stock shows its type in brackets, then the order type
  // and limit.
  EXPECT_NE(log.find("(OPT) LMT limit 100) is not a stock"), std::string::npos) << log;
  EXPECT_NE(log.find("(FUT) LMT limit 100) is not a stock"), std::string::npos) << log;
  EXPECT_EQ(event(0)["quantity"], 50);
}

TEST_F(TwsWatcherTest, ABracketEnteredByHandNamesItsParent) {
  start();
  await_ready();
  int64_t parent = tws.enter_by_hand(stock("AAPL", 100, "LMT", 150));
  // The child points at TWS's order id, while the published parent_key uses the parent's perm id.
  int64_t parent_id = tws.order_by_perm(parent)->order_id;
  FakeOrder profit = stock("AAPL", 100, "LMT", 160);
  profit.action = "SELL";
  profit.parent_id = parent_id;
  profit.oca_group = "bracket-1";
  FakeOrder loss = stock("AAPL", 100, "STP", 0, 140);
  loss.action = "SELL";
  loss.parent_id = parent_id;
  loss.oca_group = "bracket-1";
  int64_t take = tws.enter_by_hand(profit);
  int64_t stop_loss = tws.enter_by_hand(loss);
  await_events(3);
  Json child = event(2);
  EXPECT_EQ(child["parent_key"], P(parent));
  EXPECT_EQ(child["order_type"], "STP");
  EXPECT_EQ(child["stop_price"], 140.0);
  EXPECT_EQ(child["oca_group"], "bracket-1");
  EXPECT_EQ(event(1)["parent_key"], P(parent));
  // The parent itself has no parent, which is published as null.
  EXPECT_TRUE(event(0)["parent_key"].is_null());
  // The parent fills, the take-profit fills, the stop is cancelled by OCA.
  ASSERT_TRUE(tws.fill_by_perm(parent));
  ASSERT_TRUE(tws.fill_by_perm(take));
  // Fills publish nothing, so the cancel of the stop is the only fourth event.
  ASSERT_TRUE(tws.cancel_by_perm(stop_loss));
  await_events(4);
  expect_exactly({{"order_new", P(parent)},
                  {"order_new", P(take)},
                  {"order_new", P(stop_loss)},
                  {"order_cancel", P(stop_loss)}});
}

TEST_F(TwsWatcherTest, OrdersOfAnotherApiProgramArePublished) {
  struct Case {
    const char* name;
    bool master_client_zero;  // TWS's "Master API client ID" set to 0
  };
  const Case cases[] = {{"reported as they happen", true},
                        {"found by the periodic snapshots", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own TWS, database and stop flag; only the fixture clock is shared.
    FakeTws fake;
    fake.set_accounts({ACCOUNT});
    fake.set_account_value(ACCOUNT, "NetLiquidation", "250000", "USD");
    if (c.master_client_zero) fake.set_master_client_id(0);
    testing::Sandbox folder;
    Store db((folder / "master.db").string(), clock);
    StopFlag stop_flag;
    std::ostringstream out;
    WatchOptions o;
    o.port = fake.port();
    std::thread t([&] { run_watch_tws(o, db, clock, stop_flag, out); });
    // Stops and joins the watcher on every exit from the loop body, a failed ASSERT included.
    struct Joiner {
      StopFlag& stop;
      std::thread& thread;
      ~Joiner() {
        stop.set();
        thread.join();
      }
    } joiner{stop_flag, t};
    // Waits until the watcher has stored its state, so the orders below come after it started.
    ASSERT_TRUE(wait_for([&] { return !db.get_meta(WATCH_META).is_null(); }));
    // Without the setting, only the snapshots asked for every few seconds
    // show another program's orders.
    auto next_snapshot = [&] {
      // Six seconds on the fake clock bring the next snapshot; when changes are reported as they
      // happen, none is needed.
      if (!c.master_client_zero) clock.advance(6);
    };
    FakeOrder api = stock("NVDA", 30, "LMT", 400);
    api.client_id = 9;
    api.order_id = 3;
    api.order_ref = "algo-1";
    // Placed by API client 9, not by hand, so the watcher learns of it only as described for each
    // case.
    int64_t nvda = fake.place_for_client(api);
    next_snapshot();
    ASSERT_TRUE(wait_for([&] { return db.head() == 1; }));
    ASSERT_TRUE(fake.modify_by_perm(nvda, 40, 401, FAKE_UNSET_DOUBLE));
    next_snapshot();
    ASSERT_TRUE(wait_for([&] { return db.head() == 2; }));
    ASSERT_TRUE(fake.cancel_by_perm(nvda));
    next_snapshot();
    ASSERT_TRUE(wait_for([&] { return db.head() == 3; }));
    // Another snapshot changes nothing.
    next_snapshot();
    FakeOrder last = stock("ZZZ", 1);
    last.client_id = 9;
    last.order_id = 4;
    // ZZZ arriving as the fourth event shows that the extra snapshot before it published nothing.
    int64_t zzz = fake.place_for_client(last);
    next_snapshot();
    ASSERT_TRUE(wait_for([&] { return db.head() == 4; }));
    std::vector<Ev> got;
    for (const Json& e : db.events_after(0, -1)) got.push_back({e["type"], e["order_key"]});
    EXPECT_EQ(got, (std::vector<Ev>{{"order_new", P(nvda)},
                                    {"order_modify", P(nvda)},
                                    {"order_cancel", P(nvda)},
                                    {"order_new", P(zzz)}}));
  }
}

TEST_F(TwsWatcherTest, OnlyTheChosenAccountIsPublished) {
  tws.set_accounts({ACCOUNT, "U7654321"});
  WatchOptions o;
  o.account = ACCOUNT;
  start(o);
  await_ready();
  FakeOrder other = stock("AAPL", 10);
  other.account = "U7654321";
  // This order belongs to the other managed account and must never appear.
  tws.enter_by_hand(other);
  int64_t ours = tws.enter_by_hand(stock("MSFT", 10));
  await_events(1);
  expect_exactly({{"order_new", P(ours)}});
}

TEST_F(TwsWatcherTest, AnAccountThatCannotBeChosenEndsTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> managed;
    std::string account;
    std::string message;
  };
  const Case cases[] = {
      {"several accounts, none named",
       {"U1", "U2"},
       "",
       "This login manages several accounts ['U1', 'U2']. Name the one whose orders are "
       "published with --account."},
      {"named account not managed",
       {"U1", "U2"},
       "U9",
       "Account U9 not found. Available: ['U1', 'U2']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTws fake;
    fake.set_accounts(c.managed);
    StopFlag never;
    std::ostringstream out;
    WatchOptions o;
    o.port = fake.port();
    o.account = c.account;
    // The run returns 1 by itself; the stop flag is never set.
    EXPECT_EQ(run_watch_tws(o, store, clock, never, out), 1);
    EXPECT_NE(out.str().find(c.message), std::string::npos) << out.str();
  }
  // Neither case wrote any event to the fixture's database.
  EXPECT_EQ(store.head(), 0);
}

TEST_F(TwsWatcherTest, ALostConnectionIsRetriedAndPublishesNothingTwice) {
  start();
  await_ready();
  int64_t before = tws.enter_by_hand(stock("AAPL", 10));
  await_events(1);
  // Closes the watcher's connection; the watcher must reconnect by itself.
  tws.drop_connections();
  // A second request of kind 15 shows that the reconnected watcher asked again.
  ASSERT_TRUE(wait_for([&] { return tws.received(15).size() == 2; }));
  int64_t after = tws.enter_by_hand(stock("MSFT", 10));
  await_events(2);
  // The order published before the drop is not published a second time after reconnecting.
  expect_exactly({{"order_new", P(before)}, {"order_new", P(after)}});
  EXPECT_NE(log.find("Lost the connection to Trader Workstation or IB Gateway"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Trying again in 3 seconds."), std::string::npos) << log;
  // Losing the connection is not an error for the run's exit code.
  EXPECT_EQ(code_, 0);
}

TEST_F(TwsWatcherTest, ConnectAttemptsWaitLongerEachTimeUpToThirtySeconds) {
  // Its port makes every connect attempt fail.
  testing::HeldPort refusing;
  WatchOptions o;
  o.port = refusing.port();
  double start_time = clock.monotonic();
  start(o);
  ASSERT_TRUE(
      wait_for([&] { return clock.monotonic() - start_time >= 3 + 6 + 12 + 24 + 30 + 30; }));
  stop();
  std::vector<std::string> waits;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Trying again in ", 0) == 0) waits.push_back(line);
  ASSERT_GE(waits.size(), 6u) << log;
  const char* expected[] = {"3", "6", "12", "24", "30", "30"};
  for (size_t k = 0; k < 6; ++k)
    EXPECT_EQ(waits[k], std::string("Trying again in ") + expected[k] + " seconds.");
  EXPECT_NE(log.find("Could not connect to Trader Workstation or IB Gateway"), std::string::npos);
  EXPECT_EQ(store.head(), 0);
}

TEST_F(TwsWatcherTest, TwsNoticesAboutItsLinkToIbAreSaidAndLostDataIsAskedForAgain) {
  start();
  await_ready();
  // Counts taken before the notices, so any new request of either kind is seen.
  size_t bindings = tws.received(15).size();
  size_t finished = tws.received(99).size();
  tws.send_error(-1, 1100, "Connectivity between IB and Trader Workstation has been lost.");
  tws.send_error(-1, 1101,
                 "Connectivity between IB and Trader Workstation has been restored - data lost.");
  EXPECT_TRUE(wait_for(
      [&] { return tws.received(15).size() > bindings && tws.received(99).size() > finished; }));
  // Code 1102 says nothing was lost and needs nothing asked again.
  tws.send_error(
      -1, 1102,
      "Connectivity between IB and Trader Workstation has been restored - data maintained.");
  int64_t later = tws.enter_by_hand(stock("AAPL", 10));
  await_events(1);
  // The notices themselves publish nothing.
  expect_exactly({{"order_new", P(later)}});
  for (const char* said : {"TWS lost its connection to Interactive Brokers (1100)",
                           "its data was lost (1101)", "nothing was lost (1102)"})
    EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
}

TEST_F(TwsWatcherTest, ARestartCatchesUpWithWhatHappenedWhileItWasDown) {
  start();
  await_ready();
  int64_t modified = tws.enter_by_hand(stock("AAPL", 10, "LMT", 150));
  int64_t cancelled = tws.enter_by_hand(stock("MSFT", 10));
  int64_t untouched = tws.enter_by_hand(stock("IBM", 10));
  int64_t filled = tws.enter_by_hand(stock("AMD", 10));
  await_events(4);
  // Everything below happens in TWS while no watcher runs.
  stop();

  // While the watcher is down:
  ASSERT_TRUE(tws.modify_by_perm(modified, 15, 151, FAKE_UNSET_DOUBLE));
  ASSERT_TRUE(tws.cancel_by_perm(cancelled));
  ASSERT_TRUE(tws.fill_by_perm(filled));
  int64_t placed_and_filled = tws.enter_by_hand(stock("NVDA", 5, "MKT"));
  ASSERT_TRUE(tws.fill_by_perm(placed_and_filled));
  // Open and entered by hand while no watcher was running.
  int64_t placed_open = tws.enter_by_hand(stock("TSLA", 5));  // not bound yet
  FakeOrder api = stock("META", 7);
  api.client_id = 9;
  api.order_id = 12;
  int64_t api_open = tws.place_for_client(api);
  FakeOrder api_gone = stock("ORCL", 3);
  api_gone.client_id = 9;
  api_gone.order_id = 13;
  int64_t api_cancelled = tws.place_for_client(api_gone);
  // Placed and cancelled while the watcher was down, so the clients never had it.
  ASSERT_TRUE(tws.cancel_by_perm(api_cancelled));  // never published, never will be

  start();
  // Four events from the first run plus five caught up from the downtime.
  await_events(9);
  std::vector<Ev> got = finish();
  ASSERT_EQ(got.size(), 9u) << ::testing::PrintToString(got);
  EXPECT_EQ(std::vector<Ev>(got.begin(), got.begin() + 4),
            (std::vector<Ev>{{"order_new", P(modified)},
                             {"order_new", P(cancelled)},
                             {"order_new", P(untouched)},
                             {"order_new", P(filled)}}));
  // Caught up in whatever order TWS reported them, each once.
  std::vector<Ev> caught_up(got.begin() + 4, got.end());
  // Caught-up events come in whatever order TWS reports them, so both lists are sorted by key,
  // then type, before comparing.
  auto by_key = [](const Ev& a, const Ev& b) { return a.key + a.type < b.key + b.type; };
  std::sort(caught_up.begin(), caught_up.end(), by_key);
  std::vector<Ev> expected = {{"order_modify", P(modified)},
                              {"order_cancel", P(cancelled)},
                              {"order_new", P(placed_and_filled)},
                              {"order_new", P(placed_open)},
                              {"order_new", P(api_open)}};
  std::sort(expected.begin(), expected.end(), by_key);
  EXPECT_EQ(caught_up, expected);
  // The caught-up modification carries the quantity from the downtime, 15.
  for (const Json& e : store.events_after(4, -1))
    if (e["type"] == "order_modify") {
      EXPECT_EQ(e["quantity"], 15);
    }
}

TEST_F(TwsWatcherTest, TheFirstRunRecordsWhatIsAlreadyThereWithoutPublishingIt) {
  int64_t resting = tws.enter_by_hand(stock("AAPL", 10));
  FakeOrder api = stock("MSFT", 7);
  api.client_id = 9;
  api.order_id = 3;
  tws.place_for_client(api);
  FakeOrder done = stock("IBM", 4, "MKT");
  done.status = "Filled";
  done.filled = 4;
  // Counts as the third order already in TWS, beside the resting order and the API order.
  tws.add_completed_order(done);
  start();
  await_ready();
  // A recorded order stays unpublished, whatever happens to it.
  ASSERT_TRUE(tws.modify_by_perm(resting, 20, 101, FAKE_UNSET_DOUBLE));
  int64_t fresh = tws.enter_by_hand(stock("NVDA", 5));
  await_events(1);
  stop();
  EXPECT_NE(log.find("First run on this database"), std::string::npos) << log;
  EXPECT_NE(log.find("Recorded 3 orders that were already in TWS"), std::string::npos) << log;
  // Cancelled between runs; the second run must not publish this either.
  ASSERT_TRUE(tws.cancel_by_perm(resting));

  // A later run is no first run: it says nothing of the kind and publishes
  // nothing again.
  start();
  await_ready();
  expect_exactly({{"order_new", P(fresh)}});
  // The log is reset at start, so this checks the second run alone.
  EXPECT_EQ(log.find("First run"), std::string::npos) << log;
}

TEST_F(TwsWatcherTest, NetLiquidationIsStoredForServeWhenItChangesAtMostEveryFiveSeconds) {
  start();
  await_ready();
  // The stored figures are the account's net liquidation, its currency and the time they were
  // stored.
  EXPECT_EQ(store.get_meta("master"),
            (Json{{"netliq", 250000.0}, {"currency", "USD"}, {"ts", clock.now()}}));
  tws.set_account_value(ACCOUNT, "NetLiquidation", "260000", "BASE");
  tws.set_account_value(ACCOUNT, "NetLiquidation", "260000", "USD");
  // TWS restored its link to IB; the client asks for the account again.
  tws.send_error(-1, 1102, "Connectivity between IB and Trader Workstation has been restored.");
  // New orders carry the newest figure at once...
  ASSERT_TRUE(wait_for([&] {
    int64_t perm = tws.enter_by_hand(stock("AAPL", 1));
    EXPECT_TRUE(wait_for([&] { return !events().empty() && events().back().key == P(perm); }));
    return event(store.head() - 1)["master_netliq"] == 260000.0;
  }));
  // ...while the stored figures wait until five seconds have passed.
  EXPECT_EQ(store.get_meta("master")["netliq"], 250000.0);
  clock.advance(5);
  EXPECT_TRUE(wait_for([&] { return store.get_meta("master")["netliq"] == 260000.0; }));
  stop();
}

TEST_F(TwsWatcherTest, AChildWhoseParentNeverShowsGoesOutWithoutIt) {
  start();
  await_ready();
  FakeOrder orphan = stock("AAPL", 10, "STP", 0, 140);
  orphan.action = "SELL";
  orphan.client_id = 9;
  orphan.order_id = 31;
  orphan.parent_id = 30;  // never reported
  // With master client 0 the API order is reported as it happens, without snapshots.
  tws.set_master_client_id(0);
  int64_t child = tws.place_for_client(orphan);
  // It waits a moment for its parent, then goes out alone.
  ASSERT_TRUE(wait_for([&] {
    // Moving the fake clock a quarter second each try ends the wait for the parent that never
    // comes.
    clock.advance(0.25);
    return store.head() == 1;
  }));
  EXPECT_TRUE(event(0)["parent_key"].is_null());
  expect_exactly({{"order_new", P(child)}});
  // The note names the parent by its order id and the API client that placed it.
  EXPECT_NE(log.find("names parent order 30 of API client 9"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane::server
