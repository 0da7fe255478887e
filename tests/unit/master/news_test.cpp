// MasterClient's news watcher against masters that do and do not hold
// requests: no extra request for a plain master, a held request with the
// engine's place for one that holds, and no spinning when it fails.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_master.h"
#include "master/master_client.h"
#include "sandbox.h"

namespace corvane {
namespace {

using testing::FakeMaster;
using testing::ScriptedReply;
using testing::wait_for;

std::vector<testing::RecordedRequest> held_requests(const FakeMaster& fm) {
  std::vector<testing::RecordedRequest> out;
  for (const auto& r : fm.requests_to("/v1/events"))
    if (r.params.count("wait") != 0) out.push_back(r);
  return out;
}

TEST(MasterNews, APlainMasterGetsNoExtraRequest) {
  FakeMaster fm;
  fm.serve_log({R"({"seq":1,"type":"order_cancel","order_key":"a"})"});
  std::atomic<int> woken{0};
  {
    MasterClient client(fm.url(), "cv_key");
    client.set_news_handler([&] { ++woken; });
    for (int i = 0; i < 3; ++i) client.events(0, 200);
    client.watch_after(1);
    EXPECT_FALSE(client.master_holds());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(held_requests(fm).empty());
  EXPECT_EQ(fm.requests_to("/v1/events").size(), 3u);
  EXPECT_EQ(woken, 0);
}

TEST(MasterNews, AMasterThatHoldsIsWatchedFromTheEnginesPlace) {
  FakeMaster fm;
  fm.add_events_header("X-Master-Wait", "30");
  fm.set_events_default(ScriptedReply{200, R"({"events":[],"head":7})", "application/json", 0.0});
  fm.set_wait_reply(ScriptedReply{200, R"({"events":[],"head":8})", "application/json", 0.05});
  std::atomic<int> woken{0};
  MasterClient client(fm.url(), "cv_key");
  client.set_account("DU111");
  client.set_news_handler([&] { ++woken; });
  client.events(7, 200);
  EXPECT_TRUE(client.master_holds());
  client.watch_after(7);
  ASSERT_TRUE(wait_for([&] { return woken >= 1; }));
  auto held = held_requests(fm);
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held[0].target, "/v1/events?after=7&limit=0&wait=25");
  EXPECT_EQ(held[0].header("x-api-key"), "cv_key");
  EXPECT_EQ(held[0].header("x-account"), "DU111");
  // News already told is not told again: the next request waits past it.
  ASSERT_TRUE(wait_for([&] { return held_requests(fm).size() >= 2; }));
  EXPECT_EQ(held_requests(fm)[1].params.find("after")->second, "8");
}

TEST(MasterNews, AFailingWatcherBacksOffAndNeverSpins) {
  FakeMaster fm;
  fm.add_events_header("X-Master-Wait", "30");
  fm.set_events_default(ScriptedReply{200, R"({"events":[],"head":3})", "application/json", 0.0});
  fm.set_wait_reply(ScriptedReply{500, R"({"error":"down"})", "application/json", 0.0});
  MasterClient client(fm.url(), "cv_key");
  client.set_news_handler([] {});
  client.events(3, 200);
  client.watch_after(3);
  // Failures wait 1, 2, 4 ... seconds: in 2.5 seconds at most three tries.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  size_t tries = held_requests(fm).size();
  EXPECT_GE(tries, 1u);
  EXPECT_LE(tries, 3u);
  // The normal polls go on meanwhile.
  EXPECT_EQ(client.events(3, 200).head(), 3);
}

}  // namespace
}  // namespace corvane
