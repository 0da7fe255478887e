// The whole app, with the TWS executor, when Trader Workstation misbehaves:
// it is not there yet, it drops the connection in the middle of a
// placement, it loses its link to IB and gets it back. The app keeps
// answering, tells the user in plain words, and loses or repeats no order.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>

#include "app_process.h"
#include "child.h"
#include "held_port.h"
#include "sandbox.h"

namespace corvane::testing {
namespace {

class TwsFaults : public ::testing::Test {
 protected:
  void start_app() {
    std::filesystem::create_directories(box / "app");
    app = std::make_unique<AppProcess>(
        box / "app",
        std::vector<std::string>{"--browser", "--port", "0", "--config-dir", conf.string()});
    auto url = app->wait_for_url();
    ASSERT_TRUE(url) << app->err();
    page = std::make_unique<PageClient>(*url);
    ASSERT_EQ(page->post("/api/start").first, 200);
  }
  bool logged(const std::string& text) {
    Json state = page->state();
    for (const auto& e : state["log"])
      if (e["text"] == text) return true;
    return false;
  }
  // Our orders as the fake TWS received them, counted by reference.
  std::map<std::string, int> placed_refs() {
    std::map<std::string, int> out;
    std::ifstream dump(box / "tws.jsonl");
    std::string line;
    while (std::getline(dump, line)) out[Json::parse(line)["ref"].get<std::string>()] += 1;
    return out;
  }

  Sandbox box;
  std::filesystem::path conf = box / "conf";
  std::unique_ptr<AppProcess> app;
  std::unique_ptr<PageClient> page;
};

TEST_F(TwsFaults, NoTwsYetIsExplainedAndCopyingStartsWhenItComes) {
  Child master(CORVANE_FAKE_MASTER, {"--orders", "3"}, box / "master.out");
  // The port stays ours, refusing like a TWS that is not running, until the
  // fake TWS takes it: a port merely closed could be taken by another
  // program meanwhile.
  HeldPort no_tws;
  int port = no_tws.port();
  prepare_copying(conf, master.wait_for_port(), port);
  start_app();
  ASSERT_TRUE(wait_for([&] {
    return page->state()["connect_error"].get<std::string>().rfind(
               "Nothing is listening on port " + std::to_string(port), 0) == 0;
  }));
  EXPECT_EQ(page->state()["status"], "connecting");

  no_tws.release();
  Child tws(CORVANE_FAKE_TWS,
            {"--port", std::to_string(port), "--dump", (box / "tws.jsonl").string()},
            box / "tws.out");
  tws.wait_for_port();
  // The engine retries after 3, 6, 12 ... seconds; it gets there.
  ASSERT_TRUE(
      wait_for([&] { return page->state()["counts"]["placed"] == 3; }, std::chrono::seconds(60)));
  EXPECT_EQ(page->state()["connect_error"], "");
  EXPECT_EQ(app->stop_with(SIGINT), 0);
  tws.stop_with(SIGTERM);
  EXPECT_EQ(placed_refs(), (std::map<std::string, int>{{"CV1", 1}, {"CV2", 1}, {"CV3", 1}}));
}

TEST_F(TwsFaults, ADropMidPlacementAndALostLinkLoseAndRepeatNothing) {
  Child master(CORVANE_FAKE_MASTER, {"--orders", "5"}, box / "master.out");
  Child tws(CORVANE_FAKE_TWS, {"--drop-first-place", "--dump", (box / "tws.jsonl").string()},
            box / "tws.out");
  prepare_copying(conf, master.wait_for_port(), tws.wait_for_port());
  start_app();
  auto last_seq = [&] {
    auto j = Json::parse(slurp(conf / "state.json"), nullptr, false);
    return j.is_object() && j["last_seq"].is_number() ? j["last_seq"].get<int>() : -1;
  };
  ASSERT_TRUE(wait_for([&] { return last_seq() == 5; }, std::chrono::seconds(60)));
  // The first placement did cut the connection: the engine connected twice.
  Json state = page->state();
  int connects = 0;
  for (const auto& e : state["log"])
    if (e["text"].get<std::string>().rfind("Connected to TWS", 0) == 0) ++connects;
  EXPECT_GE(connects, 2);

  tws.send(SIGUSR1);
  ASSERT_TRUE(wait_for([&] {
    return logged(
        "TWS lost its connection to Interactive Brokers. Orders wait in TWS until it "
        "is back.");
  }));
  tws.send(SIGUSR2);
  ASSERT_TRUE(wait_for([&] { return logged("TWS is connected to Interactive Brokers again."); }));
  EXPECT_EQ(page->state()["status"], "running");

  EXPECT_EQ(app->stop_with(SIGINT), 0);
  tws.stop_with(SIGTERM);
  std::map<std::string, int> expected;
  for (int s = 1; s <= 5; ++s) expected["CV" + std::to_string(s)] = 1;
  EXPECT_EQ(placed_refs(), expected);
}

}  // namespace
}  // namespace corvane::testing
