// Crash safety of the TWS watcher: while the manager trades at a fake TWS,
// `corvane-master watch-tws` is killed with SIGKILL at random moments and
// started again each time. Afterwards the log must hold every order's
// "order_new" exactly once, and an "order_cancel" exactly once for each
// published order that the manager cancelled.
//
// CORVANE_WATCH_CRASH_ORDERS (default 100) and CORVANE_WATCH_CRASH_KILLS
// (default 5) set the size; the full run is 500 orders and 20 kills.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "fake_tws_process.h"
#include "master/master_client.h"
#include "master_process.h"
#include "sandbox.h"

namespace corvane::testing {
namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Every event of the log, read through the protocol as a client reads it.
std::vector<OrderEvent> all_events(const std::filesystem::path& db, const Sandbox& box) {
  CommandResult added = run_master(db, {"add-client", "reader"});
  if (added.status != 0) throw std::runtime_error(added.err);
  ServeProcess serve(db, box.path());
  MasterClient client(serve.url(), added.out.substr(0, added.out.find('\n')));
  std::vector<OrderEvent> all;
  for (;;) {
    auto page = client.events(all.empty() ? 0 : all.back().seq(), 200).events();
    if (page.empty()) return all;
    all.insert(all.end(), page.begin(), page.end());
  }
}

TEST(WatchCrashSafety, EveryOrderIsPublishedExactlyOnceAcrossKills) {
  const int orders = env_int("CORVANE_WATCH_CRASH_ORDERS", 100);
  const int kills = env_int("CORVANE_WATCH_CRASH_KILLS", 5);
  Sandbox box;
  auto db = box / "master.db";
  FakeTwsProcess manager(CORVANE_FAKE_TWS, {"--netliq", "100000"}, box / "manager.out");

  // The first run on a database records what is there and publishes
  // nothing; the orders below all come after it.
  {
    WatchProcess first(db, manager.port(), box / "watch-0.out");
    ASSERT_TRUE(first.wait_for_line("Publishing every stock order")) << first.said();
    ASSERT_EQ(first.stop_with(SIGTERM), 0);
  }

  std::vector<int64_t> perms;
  std::set<int64_t> cancelled;
  std::vector<int64_t> to_cancel;
  // The manager's order number i, with the fills and cancels around it.
  auto trade = [&](int i) {
    std::string symbol = "S" + std::to_string(i % 37);
    switch (i % 4) {
      case 0: {  // a market order, filled at once
        int64_t perm = manager.command("enter BUY 100 " + symbol + " MKT")["perm_id"];
        manager.command("fill " + std::to_string(perm));
        perms.push_back(perm);
        break;
      }
      case 1: {  // a limit order filled in two parts
        int64_t perm = manager.command("enter SELL 40 " + symbol + " LMT limit=50")["perm_id"];
        manager.command("fill " + std::to_string(perm) + " 10");
        perms.push_back(perm);
        break;
      }
      case 2: {  // a resting limit order, cancelled a few orders later
        int64_t perm = manager.command("enter BUY 30 " + symbol + " LMT limit=20")["perm_id"];
        perms.push_back(perm);
        to_cancel.push_back(perm);
        break;
      }
      default:  // a stop order left working
        perms.push_back(manager.command("enter SELL 25 " + symbol + " STP stop=10")["perm_id"]);
        break;
    }
    // The rest of the limit order four orders back fills.
    if (i % 4 == 1 && i >= 4) manager.command("fill " + std::to_string(perms[i - 4]));
    if (to_cancel.size() > 2) {
      manager.command("cancel " + std::to_string(to_cancel.front()));
      cancelled.insert(to_cancel.front());
      to_cancel.erase(to_cancel.begin());
    }
  };

  // Each run of the watcher is killed while the manager trades, right after
  // a random order of its share; the rest of the share is placed while it is
  // down, for the next run to catch up with (and maybe be killed doing so).
  std::mt19937 rng(20261217);
  const int share = (orders + kills - 1) / kills;
  int busy_runs = 0;  // runs killed after publishing something
  int i = 0;
  for (int k = 1; k <= kills; ++k) {
    WatchProcess watch(db, manager.port(), box / ("watch-" + std::to_string(k) + ".out"));
    ASSERT_TRUE(watch.wait_for_line("Connected to Trader Workstation")) << watch.said();
    const int end = std::min(orders, i + share);
    const int kill_after = end > i ? std::uniform_int_distribution<int>(i, end - 1)(rng) : i;
    for (; i < end; ++i) {
      trade(i);
      if (i == kill_after) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(rng)));
        watch.stop_with(SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    watch.stop_with(SIGKILL);
    if (watch.said().find("Published ") != std::string::npos) ++busy_runs;
  }
  for (; i < orders; ++i) trade(i);

  // A last run catches up with everything that happened while it was down.
  {
    WatchProcess last(db, manager.port(), box / "watch-last.out");
    ASSERT_TRUE(last.wait_for_line("Publishing every stock order", 60)) << last.said();
    ASSERT_EQ(last.stop_with(SIGTERM), 0);
  }

  std::map<std::string, std::map<std::string, int>> count;  // key -> type -> events
  std::vector<OrderEvent> events = all_events(db, box);
  for (const auto& e : events) count[e.str("order_key")][e.type()] += 1;
  std::vector<std::string> wrong;
  for (int64_t perm : perms) {
    std::string key = "P" + std::to_string(perm);
    auto& c = count[key];
    bool ok;
    if (cancelled.count(perm) > 0) {
      // Cancelled while the watcher was down, before it was ever seen, it
      // is recorded and never published: no signal to copy.
      ok = (c["order_new"] == 1 && c["order_cancel"] == 1) ||
           (c["order_new"] == 0 && c["order_cancel"] == 0);
    } else {
      ok = c["order_new"] == 1 && c["order_cancel"] == 0;
    }
    ok = ok && c["order_modify"] == 0;
    if (!ok)
      wrong.push_back(key + " new " + std::to_string(c["order_new"]) + " cancel " +
                      std::to_string(c["order_cancel"]) + " modify " +
                      std::to_string(c["order_modify"]));
    count.erase(key);
  }
  for (const auto& [key, types] : count) wrong.push_back(key + " is no order of the manager");
  std::printf(
      "watcher crash safety: %d orders, %d kills (%d after publishing), %zu events, %zu "
      "cancelled, %zu wrong\n",
      orders, kills, busy_runs, events.size(), cancelled.size(), wrong.size());
  EXPECT_TRUE(wrong.empty()) << Json(wrong).dump();
}

}  // namespace
}  // namespace corvane::testing
