// The manager's side, end to end: from an order the manager enters at TWS to
// its copy at the client's TWS, every part a process of its own.
//
//   watch_latency_bench [ORDERS]      (default 200; one order every 0.2-0.3 s)
//
// fake_tws (the manager's TWS, orders entered through its commands) ->
// corvane-master watch-tws -> the database -> corvane-master serve -> the
// real app (TWS executor) -> fake_tws (the client's TWS, --dump). The
// manager's fake_tws reports the steady-clock second at which each order was
// entered (its openOrder goes out in the same step); the client's fake_tws
// stamps each placeOrder as it arrives; both run on this machine, so they
// share the steady clock. An observer holds long polls on the server and
// stamps each event as it is served, which splits the time into the
// watcher's leg (TWS to the log) and the client's leg (log to its TWS).
// Prints p50, p99 and max of each.
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "app_process.h"
#include "fake_tws_process.h"
#include "master/master_client.h"
#include "master_process.h"
#include "sandbox.h"

namespace corvane::testing {
namespace {

double steady_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string new_key(const std::filesystem::path& db, const std::string& name) {
  CommandResult r = run_master(db, {"add-client", name});
  if (r.status != 0) throw std::runtime_error("add-client failed: " + r.err);
  return r.out.substr(0, r.out.find('\n'));
}

void report(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-28s no samples\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))];
  };
  std::printf("%-28s n=%zu  p50 %.0f ms  p99 %.0f ms  max %.0f ms\n", what, ms.size(), pct(0.5),
              pct(0.99), ms.back());
}

// Holds GET /v1/events long polls and stamps the arrival of each sequence
// number, until `stop`.
void observe(int port, const std::string& key, const std::atomic<bool>& stop,
             std::map<int64_t, double>& served, std::mutex& mu) {
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(std::chrono::seconds(5));
  int64_t after = 0;
  while (!stop.load()) {
    auto res = http.Get("/v1/events?after=" + std::to_string(after) + "&limit=200&wait=1",
                        {{"X-API-Key", key}});
    double at = steady_now();
    if (!res || res->status != 200) continue;
    Json body = Json::parse(res->body, nullptr, false);
    if (!body.is_object() || !body["events"].is_array()) continue;
    std::lock_guard lock(mu);
    for (const auto& e : body["events"]) {
      int64_t seq = e.value("seq", int64_t{0});
      served.emplace(seq, at);
      after = std::max(after, seq);
    }
  }
}

int run(int orders) {
  Sandbox box;
  auto db = box / "master.db";
  std::string key = new_key(db, "client");
  std::string observer_key = new_key(db, "observer");
  FakeTwsProcess manager(CORVANE_FAKE_TWS, {"--accounts", "DU100", "--netliq", "100000"},
                         box / "manager.out");
  WatchProcess watch(db, manager.port(), box / "watch.out");
  if (!watch.wait_for_line("Publishing every stock order")) {
    std::fprintf(stderr, "the watcher did not start:\n%s", watch.said().c_str());
    return 1;
  }
  ServeProcess serve(db, box.path());
  FakeTwsProcess client(
      CORVANE_FAKE_TWS,
      {"--accounts", "DU200", "--netliq", "10000", "--dump", (box / "client.jsonl").string()},
      box / "client.out");
  auto conf = box / "conf";
  prepare_copying(conf, serve.port(), client.port(), key);
  std::filesystem::create_directories(box / "app");
  AppProcess app(box / "app", {"--browser", "--port", "0", "--config-dir", conf.string()});
  auto url = app.wait_for_url();
  if (!url) {
    std::fprintf(stderr, "the app did not start:\n%s", app.err().c_str());
    return 1;
  }
  PageClient page(*url);
  page.post("/api/start");
  auto placed = [&] { return client.command("orders")["orders"].size(); };

  // One order first, not counted: the app connects and sizes its account.
  manager.command("enter BUY 100 WARM LMT limit=10");
  if (!wait_for([&] { return placed() == 1; }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "the first copy never arrived:\n%s", page.state().dump(2).c_str());
    return 1;
  }

  std::atomic<bool> stop{false};
  std::map<int64_t, double> served;
  std::mutex mu;
  std::thread observer([&] { observe(serve.port(), observer_key, stop, served, mu); });

  std::map<int64_t, double> entered;  // perm id -> steady second
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int> gap_ms(200, 300);
  for (int i = 0; i < orders; ++i) {
    Json r = manager.command("enter BUY 100 S" + std::to_string(i % 50) +
                             " LMT limit=" + std::to_string(50 + i % 20));
    entered[r["perm_id"].get<int64_t>()] = r["at"].get<double>();
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(rng)));
  }
  wait_for([&] { return placed() == static_cast<size_t>(orders) + 1; }, std::chrono::seconds(60));
  stop = true;
  observer.join();
  app.stop_with(SIGINT);
  client.stop();
  watch.stop_with(SIGTERM);

  // The log names each order: sequence number -> perm id.
  MasterClient reader(serve.url(), key);
  reader.set_account("DU200");
  std::map<int64_t, int64_t> perm_of;
  for (int64_t after = 0;;) {
    auto batch = reader.events(after, 200).events();
    if (batch.empty()) break;
    for (const auto& e : batch) perm_of[e.seq()] = std::stoll(e.str("order_key").substr(1));
    after = batch.back().seq();
  }

  std::vector<double> total, to_log, to_client;
  std::ifstream dump(box / "client.jsonl");
  for (std::string line; std::getline(dump, line);) {
    Json j = Json::parse(line);
    int64_t seq = std::stoll(j["ref"].get<std::string>().substr(2));
    auto perm = perm_of.find(seq);
    if (perm == perm_of.end() || entered.count(perm->second) == 0) continue;
    double start = entered[perm->second];
    double arrived = j["at"].get<double>();
    total.push_back((arrived - start) * 1000.0);
    if (served.count(seq)) {
      to_log.push_back((served[seq] - start) * 1000.0);
      to_client.push_back((arrived - served[seq]) * 1000.0);
    }
  }
  std::printf("manager's TWS -> client's TWS over %d orders entered 0.2-0.3 s apart\n", orders);
  report("entered -> client's TWS", total);
  report("entered -> served (watcher)", to_log);
  report("served -> client's TWS (app)", to_client);
  return total.size() == static_cast<size_t>(orders) ? 0 : 1;
}

}  // namespace
}  // namespace corvane::testing

int main(int argc, char** argv) {
  int orders = argc > 1 ? std::atoi(argv[1]) : 200;
  try {
    return corvane::testing::run(orders > 0 ? orders : 200);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "watch_latency_bench: %s\n", e.what());
    return 1;
  }
}
