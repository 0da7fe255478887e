/*
 * Measures end-to-end copy latency through real processes: a fake TWS, corvane-master serving a
 * database, and the app in browser mode set up to copy from that master into the fake TWS. Events
 * are added straight into the database through a second Store connection, and each is stamped on
 * the steady clock as it is stored. Those stamps are matched by sequence against the fake TWS's
 * dump of placeOrder arrival times. A second function counts the held requests a MasterClient
 * sends to a FakeMaster while no events arrive.
 */
#include "master_latency.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "app_process.h"
#include "child.h"
#include "common/json.h"
#include "fake_master.h"
#include "master/master_client.h"
#include "sandbox.h"
#include "store/store.h"

namespace corvane::testing {
namespace {

double steady_now() {
  using namespace std::chrono;
  // Steady-clock seconds as a double, the value the dump's "at" field is compared with below.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Json order(int seq) {
  // Even sequences become market orders with limit 0 and odd ones become limit orders at 500, so
  // both kinds are copied.
  bool market = seq % 2 == 0;
  return Json{{"symbol", "SPY"},
              {"action", "BUY"},
              {"order_type", market ? "MKT" : "LMT"},
              {"quantity", 10},
              {"limit_price", market ? 0.0 : 500.0},
              {"stop_price", 0.0},
              {"currency", "USD"},
              {"sec_type", "STK"},
              {"master_netliq", 10000.0},
              {"master_currency", "USD"}};
}

// The port corvane-master serves on, from its first line.
int serving_port(const std::filesystem::path& out) {
  // Reads the output file every 10 ms, for up to 3000 tries (about 30 s). A port is parsed only
  // once the first line is complete, so half-written text is never read. Returns 0 on time-out.
  const std::string prefix = "Corvane master is serving on http://127.0.0.1:";
  for (int i = 0; i < 3000; ++i) {
    std::string text = slurp(out);
    size_t nl = text.find('\n');
    if (nl != std::string::npos && text.rfind(prefix, 0) == 0) {
      return std::stoi(text.substr(prefix.size(), nl - prefix.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace

std::vector<double> corvane_master_latencies_ms(int events) {
  Sandbox box;
  std::filesystem::create_directories(box / "app");
  auto db = box / "master.db";
  std::string key;
  {
    Store store(db.string());
    key = store.add_client("bench").key;
  }
  Child tws(CORVANE_FAKE_TWS, {"--dump", (box / "tws.jsonl").string()}, box / "tws.out");
  int tws_port = tws.wait_for_port();
  Child master(CORVANE_MASTER_BINARY, {"--db", db.string(), "serve", "--listen", "127.0.0.1:0"},
               box / "master.out");
  int master_port = serving_port(box / "master.out");
  // An empty result makes report print "no samples".
  if (master_port == 0) return {};

  auto conf = box / "conf";
  prepare_copying(conf, master_port, tws_port, key);
  AppProcess app(box / "app", {"--browser", "--port", "0", "--config-dir", conf.string()});
  auto url = app.wait_for_url();
  if (!url) return {};
  PageClient page(*url);
  page.post("/api/start");
  // Let the app connect and make its first poll before the orders start.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // Publish as `corvane-master publish` does: another connection to the
  // database. The moment counted from is when the event is stored.
  std::map<int, double> stored_at;
  {
    Store publisher(db.string());
    for (int i = 1; i <= events; ++i) {
      // The sequence returned by add_event keys the map. Its stamp is taken after the call
      // returns, so latency counts from the stored event. The 250 ms pause sets the publishing
      // rate.
      int64_t seq = publisher.add_event("order_new", "L" + std::to_string(i), order(i));
      stored_at[static_cast<int>(seq)] = steady_now();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  // After the last event, waits at most 10 s for the placed count to reach the number of events.
  double give_up = steady_now() + 10;
  while (page.state()["counts"]["placed"].get<int>() < events && steady_now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  app.stop_with(SIGINT);
  tws.stop_with(SIGTERM);
  master.stop_with(SIGTERM);

  std::vector<double> ms;
  std::ifstream dump(box / "tws.jsonl");
  std::string line;
  while (std::getline(dump, line)) {
    Json j = Json::parse(line);
    // The text after the first two characters of ref is the sequence. Only sequences stamped above
    // are kept. An "at" 0.0123 s after the stamp gives 12.3 ms.
    int seq = std::stoi(j["ref"].get<std::string>().substr(2));
    if (stored_at.count(seq)) ms.push_back((j["at"].get<double>() - stored_at[seq]) * 1000.0);
  }
  return ms;
}

double quiet_watcher_requests_per_minute(double seconds) {
  // A master that holds each watcher request its full 25 s, and a client
  // that polls once a second as the engine does, for `seconds`.
  FakeMaster fm;
  // Every events reply carries an X-Master-Wait header. Requests with wait get the wait reply,
  // scripted with NEWS_WAIT_SECONDS; all others get the default reply.
  fm.add_events_header("X-Master-Wait", "30");
  fm.set_events_default(ScriptedReply{200, R"({"events":[],"head":5})", "application/json", 0.0});
  fm.set_wait_reply(ScriptedReply{200, R"({"events":[],"head":5})", "application/json",
                                  static_cast<double>(MasterClient::NEWS_WAIT_SECONDS)});
  size_t polls = 0;
  {
    MasterClient client(fm.url(), "cv_bench");
    // An empty news handler, so nothing acts on a wake-up.
    client.set_news_handler([] {});
    double end = steady_now() + seconds;
    while (steady_now() < end) {
      client.events(5, 200);
      client.watch_after(5);
      ++polls;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  size_t held = 0;
  // Only requests that carried a wait parameter count as held. Five of them over 120 s gives 5 *
  // 60 / 120 = 2.5 per minute.
  for (const auto& r : fm.requests_to("/v1/events"))
    if (r.params.count("wait") != 0) ++held;
  return static_cast<double>(held) * 60.0 / seconds;
}

}  // namespace corvane::testing
