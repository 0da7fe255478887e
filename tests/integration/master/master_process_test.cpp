// corvane-master as managers run it: the protocol through MasterClient, the
// commands' output, a server killed while events are published, and the
// real Corvane app (dry run) copying from it.
#include "master_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_process.h"
#include "common/atomic_file.h"
#include "common/errors.h"
#include "master/master_client.h"
#include "sandbox.h"

namespace corvane::testing {
namespace {

// Builds one order_new event as a single JSON line, the form the publish command reads on stdin,
// one event per line.
std::string order_line(const std::string& key, const std::string& symbol, double qty) {
  return Json{{"type", "order_new"},  {"order_key", key},    {"symbol", symbol},
              {"action", "BUY"},      {"order_type", "LMT"}, {"quantity", qty},
              {"limit_price", 100.5}, {"currency", "USD"}}
      .dump();
}

// add-client prints the new key on its first line, and only that line is kept. On failure the
// EXPECT records it, and the text returned is whatever was printed.
std::string new_key(const std::filesystem::path& db, const std::string& name) {
  CommandResult r = run_master(db, {"add-client", name});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// Maps a call to an HTTP status: 200 when it returns, or the server's status when it throws
// HttpStatusError. Any other exception passes through.
int status_of(const std::function<void()>& call) {
  try {
    call();
    return 200;
  } catch (const HttpStatusError& e) {
    return e.status();
  }
}

TEST(MasterProcess, ServesItsClientsAsMasterClientSeesIt) {
  Sandbox box;
  auto db = box / "master.db";
  std::string key = new_key(db, "alice");
  ASSERT_EQ(run_master(db, {"account", "--netliq", "10000", "--currency", "USD"}).status, 0);
  // publish prints the sequence number given to each event, so the first event in an empty
  // database prints 1.
  ASSERT_EQ(run_master(db, {"publish"}, order_line("P1", "SPY", 100) + "\n").out, "1\n");
  ServeProcess serve(db, box.path());

  MasterClient client(serve.url(), key);
  client.set_account("DU111");
  EventsResponse r = client.events(0, 200);
  ASSERT_EQ(r.events().size(), 1u);
  EXPECT_EQ(r.events()[0].str("symbol"), "SPY");
  EXPECT_EQ(r.events()[0].num("master_netliq"), 10000.0);
  EXPECT_EQ(MasterInfo::from_json(r.master()).netliq, 10000.0);
  // A limit of 0 returns no events, even though one exists.
  EXPECT_TRUE(client.events(0, 0).events().empty());

  // One key, a second paper account: refused.
  MasterClient elsewhere(serve.url(), key);
  elsewhere.set_account("DU222");
  // The key was first used with DU111, so a request naming DU222 must get 403.
  EXPECT_EQ(status_of([&] { elsewhere.events(0, 0); }), 403);

  // The manager's commands reach the next reply.
  ASSERT_EQ(run_master(db, {"control", "alice", "--multiplier", "2", "--max-shares", "30"}).status,
            0);
  ASSERT_EQ(run_master(db, {"halt", "on"}).status, 0);
  // control and halt are run as separate processes against the database, so the test polls until a
  // reply carries both changes.
  ASSERT_TRUE(wait_for([&] {
    ManagerControl c = ManagerControl::from_json(client.events(1, 0).control());
    return c.halt && c.multiplier == 2.0 && c.max_shares == 30;
  }));

  HeartbeatPayload hb;
  hb.account = "DU111";
  hb.netliq = 1234.5;
  hb.currency = "USD";
  hb.version = "test";
  hb.status = "running";
  hb.last_seq = 1;
  hb.issues.push_back(Issue{5.0, "skipped", "Skipped BUY NVDA: too small"});
  client.heartbeat(hb);
  // There is no wait here: the heartbeat must be stored by the time the call returns.
  Json clients = Json::parse(run_master(db, {"clients", "--json"}).out);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]["account"], "DU111");
  EXPECT_EQ(clients[0]["netliq"], 1234.5);
  EXPECT_EQ(clients[0]["status"], "running");
  EXPECT_EQ(clients[0]["last_seq"], 1);
  EXPECT_FALSE(clients[0].contains("key_hash"));
  Json alerts = Json::parse(run_master(db, {"alerts", "--json"}).out);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["text"], "Skipped BUY NVDA: too small");

  ASSERT_EQ(run_master(db, {"revoke", "alice"}).status, 0);
  // After revoke, the same client must get 401 once the running server sees the change.
  EXPECT_TRUE(wait_for([&] { return status_of([&] { client.events(0, 0); }) == 401; }));
  // SIGTERM must lead to exit code 0; a death by signal would read as -1 through wait_child.
  EXPECT_EQ(serve.stop_with(SIGTERM), 0);
}

TEST(MasterProcess, ABadCommandLineExitsWithUsage) {
  Sandbox box;
  auto db = box / "master.db";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"fly"}, {"halt", "maybe"}, {"control"}, {"alerts", "-n", "x"}}) {
    CommandResult r = run_master(db, args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
  }
}

// A thousand clients must not run the server out of descriptors because the
// shell it was started from kept the usual soft limit.
TEST(MasterProcess, TheServerTakesAllTheOpenFilesItIsAllowed) {
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
  // Skips when the hard limit is 256 or less, because then a raised soft limit could not be told
  // from the inherited one.
  if (ours.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  Sandbox box;
  rlimit low = ours;
  low.rlim_cur = 256;
  // The soft limit is lowered only around the spawn, so the server inherits 256 and the rest of
  // the test runs with the old limit.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ServeProcess serve(box / "master.db", box.path());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &ours), 0);

  // Reads the child's limits from /proc. The Max open files row lists soft then hard, and the
  // server must have raised soft to hard.
  std::string limits = slurp("/proc/" + std::to_string(serve.pid()) + "/limits");
  size_t line = limits.find("Max open files");
  ASSERT_NE(line, std::string::npos) << limits;
  std::istringstream fields(limits.substr(line + std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "256");
}

TEST(MasterProcess, AServerKilledWhileEventsArePublishedLosesNoneAndRestartsOnTheFile) {
  Sandbox box;
  auto db = box / "master.db";
  std::string key = new_key(db, "alice");
  // The kill waits until publish has printed over 200 bytes, about the first 70 sequence numbers,
  // so it lands while publishing of the 600 events is still under way.
  constexpr int kEvents = 600;
  {
    std::ofstream lines(box / "events.jsonl");
    for (int i = 1; i <= kEvents; ++i)
      lines << order_line("P" + std::to_string(i), "SPY", i) << "\n";
  }
  auto serve = std::make_unique<ServeProcess>(db, box.path());
  std::atomic<bool> done{false};
  std::atomic<int> polls{0};
  std::string url = serve->url();
  // A client polls all along, as clients do.
  std::thread poller([&] {
    MasterClient client(url, key, 2.0);
    while (!done) {
      try {
        client.events(0, 0);
        ++polls;
      } catch (const std::exception&) {
      }
    }
  });
  pid_t publish = start_master(db, {"publish"}, box / "events.jsonl", box / "publish.out");
  ASSERT_TRUE(wait_for([&] { return slurp(box / "publish.out").size() > 200; }));
  serve->stop_with(SIGKILL);
  // The new server opens the same database; publish, still running against that file, must finish
  // with status 0.
  serve = std::make_unique<ServeProcess>(db, box.path());  // the same file
  EXPECT_EQ(wait_child(publish), 0) << slurp(box / "publish.out.err");
  done = true;
  poller.join();

  MasterClient client(serve->url(), key);
  std::vector<OrderEvent> all;
  // Pages after the last seq received, 200 at a time, so 600 events take three requests. An empty
  // page before 600 means events were lost, and the test stops there.
  while (static_cast<int>(all.size()) < kEvents) {
    auto page = client.events(all.empty() ? 0 : all.back().seq(), 200).events();
    ASSERT_FALSE(page.empty());
    all.insert(all.end(), page.begin(), page.end());
  }
  ASSERT_EQ(all.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    // Sequence numbers must run 1 to 600 with no gap or duplicate, in the order published.
    EXPECT_EQ(all[i].seq(), i + 1);
    EXPECT_EQ(all[i].str("order_key"), "P" + std::to_string(i + 1));
  }
  // head is the last sequence number, 600.
  EXPECT_EQ(client.events(0, 0).head(), kEvents);
}

TEST(MasterProcess, TheRealAppCopiesFromTheRealServer) {
  Sandbox box;
  auto db = box / "master.db";
  std::string key = new_key(db, "alice");
  ASSERT_EQ(run_master(db, {"account", "--netliq", "10000", "--currency", "USD"}).status, 0);
  ServeProcess serve(db, box.path());

  auto conf = box / "conf";
  std::filesystem::create_directories(conf);
  // The app's config points it at this server with alice's key. Mode 0600 keeps the file holding
  // the key readable only by its owner.
  write_file_atomic(conf / "config.json",
                    Json{{"master_url", serve.url()}, {"api_key", key}, {"mode", "paper"}}.dump(),
                    0600);
  // A fresh state with nothing copied yet (last_seq 0) and no symbol mapping.
  write_file_atomic(conf / "state.json",
                    R"({"last_seq":0,"mapping":{},"baseline":{"date":null,"value":0.0}})");
  std::filesystem::create_directories(box / "app");
  AppProcess app(box / "app", {"--browser", "--port", "0", "--dry-run", "--dry-netliq", "1000",
                               "--config-dir", conf.string()});
  auto url = app.wait_for_url();
  ASSERT_TRUE(url) << app.err();
  PageClient page(*url);
  ASSERT_EQ(page.post("/api/start").first, 200);

  auto orders = [&] {
    std::vector<Json> out;
    Json state = page.state();
    for (const auto& e : state["log"])
      if (e["kind"] == "order") out.push_back(e);
    return out;
  };
  ASSERT_EQ(run_master(db, {"publish"}, order_line("P1", "SPY", 100) + "\n").status, 0);
  ASSERT_TRUE(wait_for([&] { return orders().size() == 1; })) << page.state().dump();
  EXPECT_EQ(orders()[0]["result"], "placed");
  // The master's netliq is 10,000 and the dry run's is 1,000, so 100 shares scale by 0.1 to 10.
  EXPECT_EQ(orders()[0]["qty"], 10);  // 1,000 of 10,000

  // The manager pauses this client: the next order is held back.
  ASSERT_EQ(run_master(db, {"control", "alice", "--paused", "on"}).status, 0);
  // Waits until the app shows the hold before publishing, so P2 is judged while the client is
  // paused.
  ASSERT_TRUE(wait_for([&] { return page.state()["manager_hold"] == true; }));
  ASSERT_EQ(run_master(db, {"publish"}, order_line("P2", "QQQ", 100) + "\n").status, 0);
  ASSERT_TRUE(wait_for([&] { return orders().size() == 2; }));
  EXPECT_EQ(orders()[1]["result"], "skipped");
  EXPECT_EQ(orders()[1]["reason"], "paused by your manager");

  // Its heartbeats reach the manager.
  ASSERT_TRUE(wait_for(
      [&] {
        Json c = Json::parse(run_master(db, {"clients", "--json"}).out);
        return c.size() == 1 && c[0]["account"] == "DRYRUN" && c[0]["status"] == "running" &&
               c[0]["last_seq"] == 2;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(app.stop_with(SIGTERM), 0);
}

}  // namespace
}  // namespace corvane::testing
