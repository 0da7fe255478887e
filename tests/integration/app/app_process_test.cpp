// The corvane executable run as a user runs it, in browser mode on a free
// port with a temporary configuration folder, driven through its HTTP API.
#include "app_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <thread>

#include "fake_master.h"
#include "sandbox.h"

namespace corvane::testing {
namespace {

// Each test gets a fresh Sandbox and a conf path inside it. The tests leave conf for the app to
// create and check which files appear there.
class AppProcessTest : public ::testing::Test {
 protected:
  // Browser mode on port 0, so the app picks a free port and prints its URL; `extra` options
  // follow.
  std::vector<std::string> browser_args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"--browser", "--port", "0", "--config-dir", conf.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // box is declared before conf so it is built first, as conf's initializer uses it.
  Sandbox box;
  std::filesystem::path conf = box / "conf";
};

TEST_F(AppProcessTest, DemoCopiesOrdersAndInterruptEndsQuietly) {
  // The child's stdout and stderr files go in the sandbox root, outside conf.
  AppProcess app(box.path(), browser_args());
  auto url = app.wait_for_url();
  ASSERT_TRUE(url) << app.err();
  PageClient page(*url);
  EXPECT_EQ(page.state()["status"], "idle");

  EXPECT_EQ(page.post("/api/demo/start").first, 200);
  // Polls the state for up to 30 seconds until the demo has placed at least one order.
  ASSERT_TRUE(wait_for([&] { return page.state()["counts"]["placed"].get<int>() >= 1; },
                       std::chrono::seconds(30)));
  Json state = page.state();
  EXPECT_EQ(state["demo"], true);
  EXPECT_EQ(state["status"], "running");
  EXPECT_TRUE(std::filesystem::exists(conf / "demo-state.json"));

  // An interrupt must end the app with status 0, with no error.log and nothing on stderr.
  EXPECT_EQ(app.stop_with(SIGINT), 0);
  EXPECT_FALSE(std::filesystem::exists(conf / "error.log"));
  EXPECT_EQ(app.err(), "");
}

TEST_F(AppProcessTest, DryRunStartCopiesAnOrderFromTheMaster) {
  FakeMaster master;
  Json event = {{"seq", 1},
                {"ts", 1.0},
                {"type", "order_new"},
                {"order_key", "k1"},
                {"symbol", "AAPL"},
                {"sec_type", "STK"},
                {"exchange", "SMART"},
                {"currency", "USD"},
                {"action", "BUY"},
                {"order_type", "MKT"},
                {"quantity", 50},
                {"limit_price", 0.0},
                {"stop_price", 0.0},
                {"tif", "DAY"},
                {"outside_rth", false},
                {"parent_key", nullptr},
                {"oca_group", ""},
                {"master_netliq", 10000.0},
                {"master_currency", "USD"}};
  // The first poll only learns where the log stands; the order comes after.
  Json figures = {{"netliq", 10000.0}, {"currency", "USD"}};
  // Three replies in order: an empty one at head 0, then the order at seq 1, then an empty one at
  // head 1 for every later poll.
  Json before = {{"events", Json::array()}, {"head", 0}, {"master", figures}};
  Json with_order = {{"events", Json::array({event})}, {"head", 1}, {"master", figures}};
  Json after = {{"events", Json::array()}, {"head", 1}, {"master", figures}};
  master.queue_events({200, before.dump()});
  master.queue_events({200, with_order.dump()});
  master.set_events_default({200, after.dump()});

  // --dry-netliq 2000 is the follower's net liquidation used to scale the master's quantity.
  AppProcess app(box.path(), browser_args({"--dry-run", "--dry-netliq", "2000"}));
  auto url = app.wait_for_url();
  ASSERT_TRUE(url) << app.err();
  PageClient page(*url);
  Json settings = {{"master_url", master.url()}, {"api_key", "client-key"}};
  // The master's address and key come only through this POST, so the key the master receives shows
  // that posted settings are used.
  EXPECT_EQ(page.post("/api/settings", settings.dump()).first, 200);
  EXPECT_EQ(page.post("/api/start").first, 200);

  // The count goes up a moment before the order's log line is written.
  auto order_line = [](const Json& s) {
    for (const auto& e : s["log"])
      if (e["kind"] == "order") return e;
    return Json(nullptr);
  };
  Json state;
  // Waits for both the count and the order's log line, as the count can rise first. state keeps
  // the last snapshot for the failure message.
  bool placed = wait_for(
      [&] {
        state = page.state();
        return state["counts"]["placed"] == 1 && !order_line(state).is_null();
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(placed) << state.dump(1);
  EXPECT_EQ(state["dry_run"], true);
  Json order = order_line(state);
  EXPECT_EQ(order["symbol"], "AAPL");
  EXPECT_EQ(order["qty"], 10);  // 50 x 2,000 / 10,000
  // The first events request already carries the key posted through the settings.
  EXPECT_EQ(master.requests_to("/v1/events").front().header("x-api-key"), "client-key");
  EXPECT_EQ(app.stop_with(SIGTERM), 0);
  // After SIGTERM the state file is left in conf.
  EXPECT_TRUE(std::filesystem::exists(conf / "state.json"));
}

TEST_F(AppProcessTest, RefusedStartShowsTheMessage) {
  AppProcess app(box.path(), browser_args({"--dry-run"}));
  auto url = app.wait_for_url();
  ASSERT_TRUE(url) << app.err();
  PageClient page(*url);
  auto [status, body] = page.post("/api/start");
  // --dry-run without an API key: start is refused with 400 and the reason in the body, and the
  // engine stays idle.
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, (Json{{"error", "API key is required"}}));
  EXPECT_EQ(page.state()["status"], "idle");
  EXPECT_EQ(app.stop_with(SIGINT), 0);
}

TEST_F(AppProcessTest, DemoOptionStartsTheDemoAtOnce) {
  AppProcess app(box.path(), browser_args({"--demo"}));
  auto url = app.wait_for_url();
  ASSERT_TRUE(url) << app.err();
  PageClient page(*url);
  EXPECT_EQ(page.state()["demo"], true);
  EXPECT_EQ(app.stop_with(SIGINT), 0);
}

TEST_F(AppProcessTest, PortInUseEndsBeforeAnyWindowWithoutErrorLog) {
  // Another Corvane, or any program, listening on the port.
  httplib::Server holder;
  int port = holder.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { holder.listen_after_bind(); });
  // The app starts only once the holder is listening, so its own bind on that port must collide.
  ASSERT_TRUE(wait_for([&] { return holder.is_running(); }));
  // Window mode: the bind must fail before a window is even tried.
  AppProcess app(box.path(), {"--port", std::to_string(port), "--config-dir", conf.string()});
  // Expected: an exit in time (not -1) with a non-zero status, the port named on stderr, nothing
  // on stdout and no error.log.
  int status = app.wait_exit();
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
  EXPECT_NE(app.err().find(std::to_string(port)), std::string::npos);
  EXPECT_EQ(app.out(), "");
  EXPECT_FALSE(std::filesystem::exists(conf / "error.log"));
  // stop ends listen_after_bind so the serving thread can be joined.
  holder.stop();
  serving.join();
}

TEST_F(AppProcessTest, BadCommandLineExitsTwoWithUsage) {
  // A non-number for --port, a non-number for --dry-netliq, and an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "eighty"}, {"--dry-netliq", "lots"}, {"--no-such-option"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    AppProcess app(box.path(), args);
    EXPECT_EQ(app.wait_exit(), 2);
    EXPECT_NE(app.err().find("Usage"), std::string::npos);
    // None of these cases passes a config folder, and conf must still not exist afterwards.
    EXPECT_FALSE(std::filesystem::exists(conf));
  }
}

TEST_F(AppProcessTest, WindowFailureWritesErrorLogWithTheStack) {
  // No display at all: the window cannot open. The folder does not exist yet.
  AppProcess app(box.path(), {"--port", "0", "--config-dir", conf.string()});
  int status = app.wait_exit();
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
  // The failure creates conf, writes error.log there with the message and a stack, and repeats the
  // message on stderr.
  ASSERT_TRUE(std::filesystem::exists(conf / "error.log"));
  std::string log = slurp(conf / "error.log");
  EXPECT_NE(log.find("Cannot open the Corvane window"), std::string::npos);
  EXPECT_NE(log.find("Stack:"), std::string::npos);
  EXPECT_NE(app.err().find("Cannot open the Corvane window"), std::string::npos);
}

}  // namespace
}  // namespace corvane::testing
