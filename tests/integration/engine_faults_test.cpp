// What the engine does when the things around it fail: a master that is
// down, slow, answers garbage, refuses, or sends far too much; a state
// folder that cannot be written or is full. In every case the engine keeps
// answering, says what is wrong in plain words, and loses no order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>

#include "broker/dry_run_executor.h"
#include "common/atomic_file.h"
#include "engine/engine.h"
#include "engine_fakes.h"
#include "fake_clock.h"
#include "fake_master.h"
#include "held_port.h"
#include "master/master_client.h"
#include "sandbox.h"

namespace corvane {
namespace {

using testing::FakeClock;
using testing::FakeMaster;
using testing::HeldPort;
using testing::order_event;
using testing::ScriptedReply;
using testing::wait_for;

std::string one_order_reply() {
  Json e = order_event("order_new", "m1", "BUY", "SPY", 100, "LMT", 512.4);
  e["seq"] = 1;
  return Json{{"events", Json::array({e})}, {"head", 1}}.dump();
}

struct Running {
  testing::Sandbox box;
  FakeClock clock;
  DryRunExecutor* ex = nullptr;
  std::shared_ptr<Engine> engine;

  Running(const std::string& url, std::filesystem::path state_path = {}, double timeout = 1.0) {
    if (state_path.empty()) state_path = box / "state.json";
    if (!std::filesystem::exists(state_path.parent_path()) ||
        std::filesystem::is_directory(state_path.parent_path())) {
      std::error_code ec;
      write_file_atomic(state_path,
                        R"({"last_seq":0,"mapping":{},"baseline":{"date":null,"value":0.0}})");
    }
    Settings s;
    s.master_url = url;
    s.api_key = "cv_key";
    auto executor = std::make_unique<DryRunExecutor>(1000.0, "USD", "DU1", clock);
    ex = executor.get();
    EngineOptions opts;
    opts.clock = &clock;
    opts.sync_state = false;
    engine = Engine::create(s, std::move(executor), state_path,
                            std::make_unique<MasterClient>(url, "cv_key", timeout), opts);
    engine->start();
  }
  ~Running() {
    engine->stop();
    EXPECT_TRUE(engine->wait_finished(10));
  }
  bool logged(const std::string& text) const {
    Json snap = engine->snapshot();
    for (const auto& e : snap["log"])
      if (e["text"] == text) return true;
    return false;
  }
  bool logged_prefix(const std::string& prefix) const {
    Json snap = engine->snapshot();
    for (const auto& e : snap["log"])
      if (e["text"].get<std::string>().rfind(prefix, 0) == 0) return true;
    return false;
  }
};

TEST(MasterFaults, EachIsReportedAndNothingIsLost) {
  struct Case {
    const char* name;
    ScriptedReply fault;
    std::string message;  // the start of the warning the user sees
  };
  const Case cases[] = {
      {"garbage",
       {200, "<html>Bad gateway</html>", "text/html"},
       "Cannot reach master: The master's reply is not JSON"},
      {"a refused key",
       {403, "{}"},
       "This key is already used by another account. Ask your manager for your own key."},
      {"a server error",
       {500, "oops", "text/plain"},
       "Cannot reach master: Master answered HTTP 500"},
      {"a slow master", {200, one_order_reply(), "application/json", 2.5}, "Cannot reach master: "},
      // Refused as too large (slow builds may time out first; either way
      // nothing of it is read).
      {"a 100 MB body", {200, std::string(100 * 1024 * 1024, ' ') + "{}"}, "Cannot reach master: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMaster fm;
    fm.queue_events(c.fault);
    fm.set_events_default({200, one_order_reply()});
    Running run(fm.url());
    ASSERT_TRUE(wait_for([&] { return run.engine->snapshot()["last_seq"] == 1; }));
    EXPECT_TRUE(run.logged_prefix(c.message));
    EXPECT_TRUE(run.logged("Master connected"));
    Json snap = run.engine->snapshot();
    EXPECT_EQ(snap["counts"]["placed"], 1);
    EXPECT_EQ(snap["master_ok"], true);
  }
}

TEST(MasterFaults, AMasterThatIsDownAndComesBackIsFollowedAgain) {
  // The port stays ours while the master is down: a port merely closed could
  // be taken by another program before the master comes back to it.
  HeldPort down;
  int port = down.port();
  Running run("http://127.0.0.1:" + std::to_string(port));
  // The flag changes a moment before the warning is logged.
  ASSERT_TRUE(wait_for([&] { return run.logged_prefix("Cannot reach master: "); }));
  EXPECT_EQ(run.engine->snapshot()["master_ok"], false);
  EXPECT_EQ(run.engine->status(), "running");  // still answering, still connected to TWS

  down.release();
  FakeMaster back(port);
  back.set_events_default({200, one_order_reply()});
  ASSERT_TRUE(wait_for([&] { return run.engine->snapshot()["last_seq"] == 1; }));
  EXPECT_EQ(run.engine->snapshot()["counts"]["placed"], 1);
}

TEST(StateFolderFaults, AnUnwritableFolderIsReportedAndSavedOnceItCanBe) {
  FakeMaster fm;
  fm.set_events_default({200, one_order_reply()});
  testing::Sandbox outer;
  // A file where the folder should be: nothing can be created inside it.
  auto blocked = outer / "config";
  { std::ofstream(blocked) << "not a folder"; }
  auto state_path = blocked / "state.json";
  // Without a state file the first poll only learns where the log stands.
  fm.queue_events({200, R"({"events":[],"head":0})"});
  Running run(fm.url(), state_path);
  ASSERT_TRUE(
      wait_for([&] { return run.logged_prefix("Unexpected error: Cannot create folder"); }));
  // The order was copied once, and is not copied again while saves fail.
  ASSERT_TRUE(wait_for([&] { return run.engine->snapshot()["last_seq"] == 1; }));
  // This fake answers every poll with that same order, so the engine meets it
  // again on each pass (and "received" keeps counting): wait for a repeat,
  // then make sure it was recognised and not placed twice.
  ASSERT_TRUE(wait_for([&] { return run.logged("CV1 was already placed, not repeating"); }));
  EXPECT_EQ(run.engine->snapshot()["counts"]["placed"], 1);

  std::filesystem::remove(blocked);
  std::filesystem::create_directory(blocked);
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(state_path); }));
  ASSERT_TRUE(wait_for([&] {
    auto j = Json::parse(read_file(state_path), nullptr, false);
    return !j.is_discarded() && j["last_seq"] == 1 && j["mapping"].contains("m1");
  }));
}

TEST(StateFolderFaults, AFullDiskIsReportedAndSavedOnceThereIsRoom) {
  FakeMaster fm;
  std::vector<std::string> events;
  for (int i = 1; i <= 30; ++i) {
    Json e =
        order_event("order_new", "order-key-" + std::to_string(i), "BUY", "SPY", 100, "LMT", 512.4);
    e["seq"] = i;
    events.push_back(e.dump());
  }
  fm.serve_log(events);
  // Files may grow to 2,000 bytes: the mapping soon outgrows that, which is
  // what a full disk looks like to a writer (EFBIG instead of ENOSPC).
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 2000;
  setrlimit(RLIMIT_FSIZE, &small);
  {
    Running run(fm.url());
    ASSERT_TRUE(wait_for([&] { return run.logged_prefix("Unexpected error: Cannot write"); }));
    ASSERT_TRUE(wait_for([&] { return run.engine->snapshot()["last_seq"] == 30; }))
        << run.engine->snapshot()["last_seq"] << " " << run.engine->snapshot()["counts"];
    EXPECT_EQ(run.engine->snapshot()["counts"]["placed"], 30);
    setrlimit(RLIMIT_FSIZE, &saved);
    // The next save, whatever causes it, writes everything.
    Json extra = order_event("order_new", "order-key-31", "BUY", "SPY", 100, "LMT", 512.4);
    extra["seq"] = 31;
    events.push_back(extra.dump());
    fm.serve_log(events);
    ASSERT_TRUE(wait_for([&] {
      auto j = Json::parse(read_file(run.box / "state.json"), nullptr, false);
      return !j.is_discarded() && j["mapping"].size() == 31 && j["last_seq"] == 31;
    }));
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
}

}  // namespace
}  // namespace corvane
