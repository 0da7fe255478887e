// Crash safety: the real app copying a backlog from a master into a TWS
// (both fakes in processes of their own) is killed with SIGKILL at random
// moments and started again, over and over. At the end every order must be
// at the broker exactly once, counted by its orderRef.
//
// CORVANE_CRASH_ORDERS (default 200) and CORVANE_CRASH_KILLS (default 5)
// set the size; scripts/crash-test runs the full 2,000 orders and 50 kills.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "app_process.h"
#include "child.h"
#include "common/json.h"
#include "sandbox.h"

namespace corvane::testing {
namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Starts the app on the configuration folder and presses Start; the app.
std::unique_ptr<AppProcess> start_copying(const Sandbox& box, const std::filesystem::path& conf,
                                          int round) {
  std::filesystem::create_directories(box / ("app-" + std::to_string(round)));
  auto app = std::make_unique<AppProcess>(
      box / ("app-" + std::to_string(round)),
      std::vector<std::string>{"--browser", "--port", "0", "--config-dir", conf.string()});
  auto url = app->wait_for_url();
  if (!url) throw std::runtime_error("the app did not start: " + app->err());
  PageClient page(*url);
  auto [status, body] = page.post("/api/start");
  if (status != 200) throw std::runtime_error("start refused: " + body.dump());
  return app;
}

TEST(CrashSafety, EveryOrderReachesTheBrokerExactlyOnceAcrossKills) {
  const int orders = env_int("CORVANE_CRASH_ORDERS", 200);
  const int kills = env_int("CORVANE_CRASH_KILLS", 5);
  Sandbox box;

  Child tws(CORVANE_FAKE_TWS, {"--auto-fill", "--dump", (box / "tws.jsonl").string()},
            box / "tws.out");
  int tws_port = tws.wait_for_port();
  Child master(CORVANE_FAKE_MASTER, {"--orders", std::to_string(orders)}, box / "master.out");
  int master_port = master.wait_for_port();

  auto conf = box / "conf";
  prepare_copying(conf, master_port, tws_port);

  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> pause_ms(300, 2500);
  for (int k = 1; k <= kills; ++k) {
    auto app = start_copying(box, conf, k);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    app->stop_with(SIGKILL);
  }

  auto app = start_copying(box, conf, kills + 1);
  auto last_seq = [&] {
    auto j = Json::parse(slurp(conf / "state.json"), nullptr, false);
    return j.is_object() && j["last_seq"].is_number() ? j["last_seq"].get<int>() : -1;
  };
  ASSERT_TRUE(
      wait_for([&] { return last_seq() == orders; }, std::chrono::seconds(60 + orders / 10)))
      << "stuck at " << last_seq();
  EXPECT_EQ(app->stop_with(SIGINT), 0);
  tws.stop_with(SIGTERM);

  std::map<std::string, int> placed;
  size_t messages = 0;
  std::ifstream dump(box / "tws.jsonl");
  std::string line;
  while (std::getline(dump, line)) {
    placed[Json::parse(line)["ref"].get<std::string>()] += 1;
    ++messages;
  }
  std::vector<std::string> twice, missing;
  for (int s = 1; s <= orders; ++s) {
    std::string ref = "CV" + std::to_string(s);
    if (placed[ref] == 0) missing.push_back(ref);
    if (placed[ref] > 1) twice.push_back(ref);
  }
  std::printf(
      "crash safety: %d orders, %d kills, %zu placeOrder messages, %zu placed twice, "
      "%zu missing\n",
      orders, kills, messages, twice.size(), missing.size());
  EXPECT_TRUE(twice.empty()) << "placed twice: " << Json(twice).dump();
  EXPECT_TRUE(missing.empty()) << "missing: " << Json(missing).dump();
}

}  // namespace
}  // namespace corvane::testing
