/*
 * Measures copy latency by running the app between a fake master and a broker. The fake master
 * writes one publication stamp per sequence number. The broker is either a fake TWS that dumps
 * each placed order with its arrival time, or the app's dry-run executor. Each latency is arrival
 * minus stamp. In dry run, arrival is the moment this loop first sees the app's placed count reach
 * that order.
 */
#include "latency_run.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "app_process.h"
#include "child.h"
#include "sandbox.h"

namespace corvane::testing {
namespace {

double steady_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::map<int, double> read_stamps(const std::filesystem::path& file) {
  std::map<int, double> out;
  std::ifstream in(file);
  int seq;
  double steady, wall;
  while (in >> seq >> steady >> wall) out[seq] = steady;
  return out;
}

}  // namespace

std::vector<double> copy_latencies_ms(bool dry_run, int events) {
  Sandbox box;
  std::filesystem::create_directories(box / "app");
  std::unique_ptr<Child> tws;
  int tws_port = 0;
  if (!dry_run) {
    tws = std::make_unique<Child>(CORVANE_FAKE_TWS,
                                  std::vector<std::string>{"--dump", (box / "tws.jsonl").string()},
                                  box / "tws.out");
    tws_port = tws->wait_for_port();
  }
  Child master(CORVANE_FAKE_MASTER,
               {"--orders", std::to_string(events), "--publish-every", "0.25", "--stamps",
                (box / "stamps.txt").string()},
               box / "master.out");
  int master_port = master.wait_for_port();
  auto conf = box / "conf";
  prepare_copying(conf, master_port, tws_port);
  std::vector<std::string> args = {"--browser", "--port", "0", "--config-dir", conf.string()};
  if (dry_run) args.insert(args.end(), {"--dry-run", "--dry-netliq", "100000"});
  AppProcess app(box / "app", args);
  auto url = app.wait_for_url();
  // An empty result makes the caller's size check fail instead of throwing here.
  if (!url) return {};
  PageClient page(*url);
  page.post("/api/start");

  std::map<int, double> placed_at;  // placed count k -> when it was seen
  int seen = 0;
  // Allows all publications at 0.25 s apart plus 30 s; for 8 events that is 32 s.
  double give_up = steady_now() + events * 0.25 + 30;
  while (seen < events && steady_now() < give_up) {
    int placed = page.state()["counts"]["placed"].get<int>();
    double t = steady_now();
    while (seen < placed) placed_at[++seen] = t;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  app.stop_with(SIGINT);
  if (tws) tws->stop_with(SIGTERM);
  master.stop_with(SIGTERM);

  auto stamps = read_stamps(box / "stamps.txt");
  std::vector<double> ms;
  if (dry_run) {
    for (auto [k, t] : placed_at)
      if (stamps.count(k)) ms.push_back((t - stamps[k]) * 1000.0);
  } else {
    std::ifstream dump(box / "tws.jsonl");
    std::string line;
    while (std::getline(dump, line)) {
      Json j = Json::parse(line);
      // A ref such as "CV12" loses its first two characters to give sequence 12; refs with no
      // stamp are skipped.
      int seq = std::stoi(j["ref"].get<std::string>().substr(2));
      if (stamps.count(seq)) ms.push_back((j["at"].get<double>() - stamps[seq]) * 1000.0);
    }
  }
  return ms;
}

}  // namespace corvane::testing
