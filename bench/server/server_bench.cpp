// Load on a real corvane-master process on loopback, from simulated clients
// that each hold one keep-alive connection with their own API key and
// account (Boost.Asio coroutines, all on one thread of this process):
//
//   server_bench [--clients N] [--seconds S] [--rounds R] [--threads T]
//                [--ramp S] [--work DIR] [--master PATH] [poll|longpoll|mixed|all]
//
//   poll      every client polls once a second with after = head, for S
//             seconds after a warm-up; latency, errors, the server's memory
//   longpoll  every client holds a long poll (wait=25, after = head), then
//             one `corvane-master publish` adds an event: the time from the
//             committed event to each client's answer; R rounds
//   mixed     poll as above, plus a heartbeat from every client every 10 s
//
// The clients are made once with the Store API in WORK/bench.db (their keys
// in WORK/bench.db.keys) and reused while the count matches. Every scenario
// starts its own server on that file. Every loop here is bounded in time;
// traffic goes only to 127.0.0.1.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "scenario.h"
#include "store/store.h"

namespace corvane::bench {
namespace {

namespace fs = std::filesystem;

void raise_descriptor_limit(int clients) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < static_cast<rlim_t>(clients) + 100) {
    std::printf("warning: only %llu descriptors allowed for %d clients\n",
                static_cast<unsigned long long>(r.rlim_cur), clients);
  }
}

// The clients of the benchmark, made with the Store API (much faster than
// one add-client process each) and each bound to its account already, as
// in a master that has been running for a while.
std::vector<Identity> prepare_clients(const fs::path& db, int n) {
  fs::path keys_file = db;
  keys_file += ".keys";
  std::vector<Identity> ids;
  if (fs::exists(db) && fs::exists(keys_file)) {
    std::ifstream in(keys_file);
    Identity id;
    while (in >> id.key >> id.account) ids.push_back(id);
    if (static_cast<int>(ids.size()) == n) return ids;
    ids.clear();
  }
  for (const char* suffix : {"", "-wal", "-shm", ".keys"}) {
    fs::path p = db;
    p += suffix;
    fs::remove(p);
  }
  std::printf("making %d clients in %s ...\n", n, db.c_str());
  std::fflush(stdout);
  auto started = Clock::now();
  Store store(db.string());
  store.set_meta("master",
                 Json{{"netliq", 1000000.0}, {"currency", "USD"}, {"ts", system_clock().now()}});
  std::ofstream out(keys_file);
  for (int i = 0; i < n; ++i) {
    char name[32], account[32];
    std::snprintf(name, sizeof name, "bench-%05d", i);
    std::snprintf(account, sizeof account, "DU%07d", i);
    NewClient c = store.add_client(name);
    store.claim_account(c.id, account);
    out << c.key << ' ' << account << '\n';
    ids.push_back({c.key, account});
  }
  out.close();
  store.add_event("order_new", "bench-start",
                  Json{{"symbol", "SPY"},
                       {"action", "BUY"},
                       {"order_type", "MKT"},
                       {"quantity", 1},
                       {"currency", "USD"}});
  std::printf("made %d clients in %.1f s\n", n, seconds_between(started, Clock::now()));
  return ids;
}

int usage() {
  std::fprintf(stderr,
               "usage: server_bench [--clients N] [--seconds S] [--rounds R] [--threads T]\n"
               "                    [--ramp S] [--work DIR] [--master PATH]\n"
               "                    [poll|longpoll|mixed|all]\n");
  return 2;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  using namespace corvane::bench;
  Options o;
  o.work = fs::temp_directory_path() / "corvane-server-bench";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--clients")
      o.clients = std::atoi(value().c_str());
    else if (a == "--seconds")
      o.seconds = std::atoi(value().c_str());
    else if (a == "--rounds")
      o.rounds = std::atoi(value().c_str());
    else if (a == "--threads")
      o.threads = std::atoi(value().c_str());
    else if (a == "--ramp")
      o.ramp_seconds = std::atoi(value().c_str());
    else if (a == "--work")
      o.work = value();
    else if (a == "--master")
      o.master = value();
    else if (a == "poll" || a == "longpoll" || a == "mixed" || a == "all")
      o.scenario = a;
    else
      return usage();
  }
  if (o.clients < 1 || o.seconds < 1 || o.seconds > 600 || o.rounds < 1 || o.rounds > 20 ||
      o.threads < 1 || o.ramp_seconds < 1) {
    return usage();
  }
  raise_descriptor_limit(o.clients);
  fs::create_directories(o.work);
  fs::path db = o.work / "bench.db";
  fs::path binary = o.master;
  try {
    std::vector<Identity> ids = prepare_clients(db, o.clients);
    std::printf("server %s, %d server threads, load from one thread of this process\n",
                binary.c_str(), o.threads);
    if (o.scenario == "poll" || o.scenario == "all") run_steady(o, ids, false);
    if (o.scenario == "longpoll" || o.scenario == "all") run_longpoll(o, ids);
    if (o.scenario == "mixed" || o.scenario == "all") run_steady(o, ids, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
