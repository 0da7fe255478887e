// fake_master: FakeMaster as a standalone program, for crash and latency
// tests that run the real app beside it.
//
//   fake_master [--port N] [--orders N] [--publish-every SECONDS] [--stamps FILE]
//
// Serves a log of N new stock orders (limit and market by turns, master net
// liquidation 10000 USD). With --publish-every the orders appear one by one
// at that interval instead of all at once, and --stamps writes "seq steady wall"
// lines when each one is published: steady-clock seconds (the clock the
// fake TWS stamps arrivals with), then seconds since the epoch. Prints
// "port N" once it listens; ends on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "fake_master.h"

namespace {

std::string order(int seq) {
  bool market = seq % 2 == 0;
  corvane::Json e = {{"seq", seq},
                     {"ts", 1.0},
                     {"type", "order_new"},
                     {"order_key", "m" + std::to_string(seq)},
                     {"symbol", market ? "AAPL" : "SPY"},
                     {"sec_type", "STK"},
                     {"exchange", "SMART"},
                     {"currency", "USD"},
                     {"action", "BUY"},
                     {"order_type", market ? "MKT" : "LMT"},
                     {"quantity", 100},
                     {"limit_price", market ? 0.0 : 500.0 + seq % 50},
                     {"stop_price", 0.0},
                     {"tif", "DAY"},
                     {"outside_rth", false},
                     {"oca_group", ""},
                     {"parent_key", nullptr},
                     {"master_netliq", 10000.0},
                     {"master_currency", "USD"}};
  return e.dump();
}

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wall() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int orders = 2000;
  double every = 0.0;
  std::string stamps;
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    std::string value = k + 1 < argc ? argv[k + 1] : "";
    if (arg == "--port") {
      port = std::atoi(value.c_str());
    } else if (arg == "--orders") {
      orders = std::atoi(value.c_str());
    } else if (arg == "--publish-every") {
      every = std::atof(value.c_str());
    } else if (arg == "--stamps") {
      stamps = value;
    } else {
      std::fprintf(stderr,
                   "usage: fake_master [--port N] [--orders N] [--publish-every S] "
                   "[--stamps FILE]\n");
      return 2;
    }
    ++k;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  corvane::testing::FakeMaster master(port);
  std::vector<std::string> log;
  if (every <= 0) {
    for (int s = 1; s <= orders; ++s) log.push_back(order(s));
  }
  master.serve_log(log);
  std::printf("port %d\n", master.port());
  std::fflush(stdout);

  std::thread publisher;
  if (every > 0) {
    publisher = std::thread([&] {
      std::ofstream out;
      if (!stamps.empty()) out.open(stamps);
      for (int s = 1; s <= orders; ++s) {
        std::this_thread::sleep_for(std::chrono::duration<double>(every));
        log.push_back(order(s));
        // Noted just before the order can be fetched: a copy can then never
        // look older than its order, and the note is on disk before anyone
        // could have copied it (and ended the run).
        if (out)
          out << s << ' ' << std::to_string(now()) << ' ' << std::to_string(wall()) << '\n'
              << std::flush;
        master.serve_log(log);
      }
    });
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  if (publisher.joinable()) publisher.detach();
  std::_Exit(0);
}
