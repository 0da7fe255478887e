// The run loop, its commands, the log, the state file and the engine's lifetime.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/errors.h"
#include "engine_rig.h"

namespace corvane {
namespace {

using testing::EngineRig;
using testing::order_event;
using testing::wait_for;

std::vector<std::string> prefix(const std::vector<std::string>& v, size_t n) {
  // Clamps n to the log's length, so a shorter log returns whole instead of reading past its end.
  return {v.begin(), v.begin() + static_cast<long>(std::min(n, v.size()))};
}

TEST(EngineRun, CommandsGivenBeforeStartAreTakenInTheFirstPassInOrder) {
  EngineRig rig;
  rig.build();
  // These commands are queued before the thread exists; the expected log shows them applied in
  // order right after "Engine started" and before the connection is made.
  rig.engine->command("pause");
  rig.engine->command("resume");
  rig.engine->command("no_such_command");
  rig.start();
  ASSERT_TRUE(wait_for([&] { return rig.logged("Connected to TWS, account DU123"); }));
  EXPECT_EQ(prefix(rig.log_texts(), 4),
            (std::vector<std::string>{"Engine started", "Copying paused", "Copying resumed",
                                      "Connected to TWS, account DU123"}));
  EXPECT_EQ(rig.engine->status(), "running");
  // The master has been told the account id that the executor reported.
  EXPECT_EQ(rig.master->accounts(), (std::vector<std::string>{"DU123"}));
  rig.stop();
  EXPECT_EQ(rig.log_texts().back(), "Engine stopped");
  EXPECT_EQ(rig.engine->status(), "stopped");
}

TEST(EngineRun, CloseAllCancelsOrdersAndFlattensPositionsThenPauses) {
  EngineRig rig;
  // A last_seq of 0 makes the engine copy from seq 1; with no state file, first contact copies
  // nothing (see the state-file test below).
  rig.write_state(0);
  rig.master->add(order_event("order_new", "a", "BUY", "SPY", 100, "LMT", 500));
  rig.master->add(order_event("order_new", "b", "BUY", "QQQ", 100, "LMT", 400));
  rig.master->add(order_event("order_new", "c", "BUY", "AAPL", 50, "MKT"));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(3));
  rig.engine->command("close_all");
  // The counts imply that the two limit orders were still working and the market order left the
  // one position that was closed.
  const std::string done =
      "Close all: cancelled 2 orders, sent 1 closing orders. Copying is paused.";
  ASSERT_TRUE(wait_for([&] { return rig.logged(done); }));
  EXPECT_EQ(rig.engine->status(), "paused");
  rig.stop();
  // Read only after stop(), as the rig requires for the executor.
  EXPECT_TRUE(rig.ex->positions().empty());
}

TEST(EngineRun, CloseAllWhileNotConnectedOnlySaysSo) {
  EngineRig rig;
  rig.ex->connect_failures = 1;
  rig.build();
  // Queued before start while the first connect is set to fail, so close_all meets no connection
  // and only reports that.
  rig.engine->command("close_all");
  rig.start();
  ASSERT_TRUE(wait_for([&] { return rig.logged("Connected to TWS, account DU123"); }));
  EXPECT_TRUE(rig.logged("Not connected to TWS"));
  // Status stays "running", so close_all pauses copying only when it actually runs against a
  // connection.
  EXPECT_EQ(rig.engine->status(), "running");  // the paused flag was left alone
}

TEST(EngineRun, CloseAllCutShortByALostConnectionSaysWhatWasAndWasNotDone) {
  struct Case {
    const char* name;
    bool before_cancels;
    std::string said;
  };
  // With four orders the expected counts are 2 cancelled limit orders and 2 closing orders for
  // AAPL and MSFT, of which only the first goes out before the drop.
  const Case cases[] = {
      {"lost before any cancel", true,
       "Close all was cut short: the connection to TWS was lost. No order was cancelled and no "
       "position was closed. Copying is paused; check TWS."},
      {"lost after the first closing order", false,
       "Close all was cut short: the connection to TWS was lost. Cancelled 2 orders; sent 1 of 2 "
       "closing orders. Copying is paused; check TWS."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    rig.write_state(0);
    rig.master->add(order_event("order_new", "a", "BUY", "SPY", 100, "LMT", 500));
    rig.master->add(order_event("order_new", "b", "BUY", "QQQ", 100, "LMT", 400));
    rig.master->add(order_event("order_new", "c", "BUY", "AAPL", 50, "MKT"));
    rig.master->add(order_event("order_new", "d", "BUY", "MSFT", 50, "MKT"));
    rig.start();
    ASSERT_TRUE(rig.wait_seq(4));
    (c.before_cancels ? rig.ex->drop_before_cancels : rig.ex->drop_after_first_close) = true;
    rig.engine->command("close_all");
    ASSERT_TRUE(wait_for([&] { return rig.logged(c.said); }));
    // The loss takes the usual road: said, diagnosed, retried after a wait.
    ASSERT_TRUE(wait_for(
        [&] { return rig.logged("Cannot reach TWS: TWS closed the connection. Retrying in 3s"); }));
    // A second connect shows the retry happened, and the next check shows the pause from close_all
    // survives the reconnect.
    ASSERT_TRUE(wait_for([&] { return rig.ex->connects >= 2; }));
    EXPECT_EQ(rig.engine->status(), "paused");
    rig.stop();
  }
}

TEST(EngineRun, ALostConnectionRightAfterTheHandshakeIsSaidAndWaitedFor) {
  EngineRig rig;
  // The first two handshakes succeed and are then lost; each loss is logged with a wait that
  // doubles, 3 s then 6 s, and the third connect holds.
  rig.ex->connect_lost = 2;
  rig.start();
  ASSERT_TRUE(wait_for([&] { return rig.logged("Connected to TWS, account DU123"); }));
  rig.stop();
  std::vector<std::string> said;
  for (const auto& t : rig.log_texts())
    if (t.rfind("Cannot reach TWS", 0) == 0) said.push_back(t);
  EXPECT_EQ(said, (std::vector<std::string>{
                      "Cannot reach TWS: TWS closed the connection. Retrying in 3s",
                      "Cannot reach TWS: TWS closed the connection. Retrying in 6s"}));
  EXPECT_EQ(rig.ex->connects, 3);
  EXPECT_EQ(rig.snap()["connect_error"], "");  // cleared by the connect that held
}

TEST(EngineRun, CloseAllReportsOrdersItCouldNotCancel) {
  // An executor whose broker confirms one cancel, leaves one unconfirmed and
  // may not touch two orders placed outside Corvane.
  class Stubborn : public testing::FlakyExecutor {
   public:
    using FlakyExecutor::FlakyExecutor;
    // Fills the report by hand: the engine's closing line uses only cancelled, while pending and
    // outside each produce their own line, with a singular or plural noun.
    void cancel_all(CancelReport& r) override {
      r.sent = true;
      r.cancelled = 1;
      r.pending = 1;
      r.outside = 2;
    }
  };
  EngineRig rig;
  // Replaces the executor before start() builds the engine, and repoints rig.ex, so the rig reads
  // the Stubborn that build() moves into the engine.
  rig.ex_owned = std::make_unique<Stubborn>(1000.0, "USD", "DU123", rig.clock);
  rig.ex = rig.ex_owned.get();
  rig.start();
  ASSERT_TRUE(wait_for([&] { return rig.logged("Connected to TWS, account DU123"); }));
  rig.engine->command("close_all");
  ASSERT_TRUE(wait_for([&] {
    return rig.logged("Close all: cancelled 1 orders, sent 0 closing orders. Copying is paused.");
  }));
  rig.stop();
  EXPECT_TRUE(
      rig.logged("1 order was not confirmed as cancelled by TWS in time and may still be open"));
  EXPECT_TRUE(rig.logged("2 orders placed outside Corvane are still open in TWS"));
}

TEST(EngineRun, NewsEndsTheWaitYetRefreshesHeartbeatsAndBrokerMessagesKeepTheirSchedule) {
  // Manual virtual time: only the test moves it, one second at a time,
  // while the master has news all along.
  EngineRig rig(1000.0, "USD", /*auto_clock=*/false);
  rig.write_state(0);
  rig.start();
  std::atomic<bool> done{false};
  // Signals news every millisecond and adds a new order on every twentieth pass, so the loop keeps
  // waking for news while virtual time stands still.
  std::thread news([&] {
    for (int i = 1; !done; ++i) {
      if (i % 20 == 0)
        rig.master->add(
            order_event("order_new", "k" + std::to_string(i), "BUY", "SPY", 100, "LMT", 500));
      rig.master->send_news();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(wait_for([&] { return rig.snap()["counts"]["placed"] >= 3; }));
  // Only the heartbeat sent at time zero exists, since the clock has not moved.
  EXPECT_EQ(rig.master->heartbeats().size(), 1u);  // no time has passed yet
  for (int second = 1; second <= 60; ++second) {
    // 800 against the 1000 baseline is 20 % down, a larger drop than the 15 % that halts copying
    // in the status test.
    if (second == 45) rig.ex->netliq_value = 800.0;  // 20 % down: the limit must still bite
    int sleeps = rig.ex->sleeps;
    rig.clock.advance(1.0);
    // Each one-second step must produce another executor sleep, which shows broker messages are
    // still handled on schedule despite the constant news.
    ASSERT_TRUE(wait_for([&] { return rig.ex->sleeps > sleeps; }));  // broker messages
  }
  ASSERT_TRUE(wait_for([&] { return rig.engine->status() == "halted"; }));
  done = true;
  news.join();
  size_t beats = rig.master->heartbeats().size();
  // Beats at 0, 10, ..., 60 make 7; allowing 6 covers the last beat not yet having been sent when
  // the count is read.
  EXPECT_GE(beats, 6u);  // one every 10 s: at 0, 10, ... 60
  EXPECT_LE(beats, 7u);
  // Back on the automatic clock, so any wait during shutdown passes without the test moving time.
  rig.clock.set_auto(true);
  rig.stop();
}

TEST(EngineRun, ConnectFailuresWaitLongerEachTimeAndStartOverAfterASuccess) {
  EngineRig rig;
  rig.ex->connect_failures = 5;
  rig.start();
  ASSERT_TRUE(wait_for([&] { return rig.logged("Connected to TWS, account DU123"); }));
  std::vector<std::string> retries;
  for (const auto& t : rig.log_texts())
    if (t.rfind("Cannot reach TWS", 0) == 0) retries.push_back(t);
  std::vector<std::string> expected;
  // The wait doubles from 3 s and is capped at 30 s: 24 doubled would be 48.
  for (int w : {3, 6, 12, 24, 30})
    expected.push_back("Cannot reach TWS: connection refused. Retrying in " + std::to_string(w) +
                       "s");
  EXPECT_EQ(retries, expected);
  // The virtual clock has moved at least the 75 s of the waits combined.
  EXPECT_GE(rig.clock.now() - 1'780'000'000.0, 3 + 6 + 12 + 24 + 30);
  EXPECT_EQ(rig.snap()["connect_error"], "");

  // A dropped connection that fails to come back once starts again at 3 s.
  rig.ex->connect_failures = 1;
  rig.ex->drop_now = true;
  ASSERT_TRUE(wait_for([&] { return rig.ex->connects >= 7; }));
  ASSERT_TRUE(wait_for([&] { return rig.engine->status() == "running"; }));
  rig.stop();
  auto texts = rig.log_texts();
  size_t sixth = 0;
  for (const auto& t : texts) {
    // The short-circuit increments sixth only on retry lines; the sixth such line is the first one
    // after the drop, and its 3 s shows the backoff started over.
    if (t.rfind("Cannot reach TWS", 0) == 0 && ++sixth == 6) {
      EXPECT_EQ(t, "Cannot reach TWS: connection refused. Retrying in 3s");
    }
  }
  EXPECT_EQ(sixth, 6u);
}

TEST(EngineRun, TheDiagnosisShowsWhileTheBrokerIsUnreachable) {
  EngineRig rig;
  rig.ex->connect_always_fails = true;
  rig.start();
  ASSERT_TRUE(
      wait_for([&] { return rig.snap()["connect_error"] == "diagnosed: connection refused"; }));
  EXPECT_EQ(rig.engine->status(), "connecting");
}

TEST(EngineRun, StopDuringARetryWaitReturnsAtOnce) {
  EngineRig rig(1000.0, "USD", /*auto_clock=*/false);
  rig.ex->connect_always_fails = true;
  rig.start();
  // One waiter on the manual clock means the engine thread is blocked in a retry wait that no
  // clock advance will end; stop() has to wake it.
  ASSERT_TRUE(wait_for([&] { return rig.clock.waiters() == 1; }));
  rig.engine->stop();
  EXPECT_TRUE(rig.engine->wait_finished(0));  // stop() already waited for the thread
  EXPECT_EQ(rig.log_texts().back(), "Engine stopped");
  EXPECT_EQ(rig.engine->status(), "stopped");
}

TEST(EngineRun, UnexpectedErrorsAreLoggedAndTheNextPassGoesOn) {
  EngineRig rig;
  // The first netliq read throws; the pass logs it as unexpected, and the next pass reads 1,000.00
  // and sets the baseline.
  rig.ex->netliq_failures = 1;
  rig.start();
  ASSERT_TRUE(wait_for([&] { return rig.logged("Daily baseline set to 1,000.00 USD"); }));
  EXPECT_TRUE(rig.logged("Unexpected error: account values unavailable"));
}

TEST(EngineRun, StatusWordFollowsItsPrecedence) {
  EngineRig rig;
  // A baseline of 1000 dated today, so the later 850 counts as 15 % down against it.
  rig.write_state(0, 1000.0, rig.clock.today());
  rig.build();
  EXPECT_EQ(rig.engine->status(), "connecting");
  rig.start();
  ASSERT_TRUE(wait_for([&] { return rig.engine->status() == "running"; }));
  rig.engine->command("pause");
  ASSERT_TRUE(wait_for([&] { return rig.engine->status() == "paused"; }));
  rig.ex->netliq_value = 850.0;  // 15 % down: the loss limit halts copying
  // "halted" overrides "paused", and below, "connecting" overrides "halted".
  ASSERT_TRUE(wait_for([&] { return rig.engine->status() == "halted"; }));
  rig.ex->connect_always_fails = true;
  rig.ex->drop_now = true;
  ASSERT_TRUE(wait_for([&] { return rig.engine->status() == "connecting"; }));
  rig.engine->stop();
  EXPECT_EQ(rig.engine->status(), "stopped");
}

TEST(EngineRun, SnapshotShowsTheNewest150LogEntriesOldestFirst) {
  EngineRig rig;
  rig.write_state(0);
  // 301 option orders, each one skipped with a log line, which pushes the start and connect lines
  // out of the 150 kept entries.
  for (int i = 1; i <= 301; ++i)
    rig.master->add(order_event("order_new", "k" + std::to_string(i), "BUY",
                                "S" + std::to_string(i), 1, "MKT", 0, 0, {{"sec_type", "OPT"}}));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(301));
  rig.stop();
  Json log = rig.snap()["log"];
  ASSERT_EQ(log.size(), 150u);
  EXPECT_EQ(log.back()["text"], "Engine stopped");
  // Skipped orders 153 to 301 fill the rest, in order.
  for (size_t i = 0; i < 149; ++i) {
    EXPECT_EQ(log[i]["text"],
              "skipped BUY S" + std::to_string(153 + i) + ": only stocks are copied");
  }
  Json snap = rig.snap();
  std::vector<std::string> keys;
  for (auto& [k, v] : snap.items()) keys.push_back(k);
  // The snapshot's keys must come out in this exact order.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "version", "counts", "log", "settings",
                                            "baseline", "last_seq", "netliq", "currency",
                                            "master_netliq", "master_currency", "drawdown",
                                            "master_ok", "master_error", "behind", "positions",
                                            "account", "manager_hold", "connect_error"}));
  // The key "cv_test" is shown as eight asterisks plus its last four characters, not as one
  // asterisk per hidden character.
  EXPECT_EQ(snap["settings"]["api_key"], "********test");
}

TEST(EngineState, AStateFileThatIsNotJsonIsReplacedAtTheFirstSave) {
  EngineRig rig;
  write_file_atomic(rig.state_path, "{ not json");
  rig.master->add(order_event("order_new", "a", "BUY", "SPY", 100, "LMT", 500));
  rig.build();
  Json snap = rig.snap();
  // After the unparsable file, the engine starts with no last_seq and a baseline of 0 rather than
  // failing to build.
  EXPECT_TRUE(snap["last_seq"].is_null());
  EXPECT_EQ(snap["baseline"], 0.0);
  rig.start();
  ASSERT_TRUE(rig.wait_seq(1));
  rig.stop();
  Json state = rig.state_file();
  EXPECT_EQ(state["last_seq"], 1);
  // With no last_seq, the first event only sets the position in the stream; the next save
  // overwrites the bad file.
  EXPECT_TRUE(state["mapping"].empty());  // first contact copies nothing
}

TEST(EngineState, AReaderNeverSeesAHalfWrittenStateFile) {
  EngineRig rig;
  rig.write_state(0);
  for (int i = 1; i <= 100; ++i)
    rig.master->add(
        order_event("order_new", "k" + std::to_string(i), "BUY", "SPY", 100, "LMT", 500));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      // Parsing with exceptions off returns a discarded value instead of throwing, so each bad
      // read is counted rather than ending the thread.
      auto parsed = Json::parse(read_file(rig.state_path), nullptr, false);
      if (parsed.is_discarded() || !parsed.contains("last_seq")) ++bad;
    }
  });
  rig.start();
  bool finished = rig.wait_seq(100);
  done = true;
  reader.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(bad, 0);
}

TEST(EngineState, TheMappingKeepsInsertionOrderThroughTheFile) {
  EngineRig rig;
  rig.write_state(0);
  for (const char* key : {"zeta", "alpha", "mid"})
    rig.master->add(order_event("order_new", key, "BUY", "SPY", 100, "LMT", 500));
  rig.start();
  ASSERT_TRUE(rig.wait_seq(3));
  rig.stop();
  std::vector<std::string> keys;
  Json state = rig.state_file();
  // Keys come back as zeta, alpha, mid, the order the events arrived in and not alphabetical
  // order.
  for (auto& [k, v] : state["mapping"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));

  // A new engine on the same file keeps the order and appends after it.
  EngineRig again;
  std::filesystem::copy_file(rig.state_path, again.state_path);
  again.master->add(
      order_event("order_new", "first", "BUY", "SPY", 100, "LMT", 500, 0, {{"seq", 4}}));
  again.start();
  ASSERT_TRUE(again.wait_seq(4));
  again.stop();
  keys.clear();
  state = again.state_file();
  for (auto& [k, v] : state["mapping"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid", "first"}));
}

TEST(EngineLifetime, TheEngineOutlivesItsOwnerUntilItsThreadEnds) {
  EngineRig rig;
  rig.start();
  ASSERT_TRUE(wait_for([&] { return rig.engine->status() == "running"; }));
  std::weak_ptr<Engine> weak = rig.engine;
  // The stop command ends the thread on its own; after the owner's reset, only the thread keeps
  // the Engine alive, and the weak pointer expires when the thread ends.
  rig.engine->command("stop");
  rig.engine.reset();  // the owner lets go while the thread still runs
  EXPECT_TRUE(wait_for([&] { return weak.expired(); }));
}

TEST(EngineLifetime, StatusAndSnapshotAreSafeFromOtherThreads) {
  EngineRig rig;
  rig.write_state(0);
  for (int i = 1; i <= 50; ++i)
    rig.master->add(
        order_event("order_new", "k" + std::to_string(i), "BUY", "SPY", 100, "LMT", 500));
  rig.start();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!done) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        (void)rig.engine->snapshot();
        (void)rig.engine->status();
        // Each call changes only the middle field, long_only; the check below shows the multiplier
        // stays 1.0 through the concurrent updates.
        rig.engine->update_settings({std::nullopt, true, std::nullopt});
      }
    });
  bool finished = rig.wait_seq(50);
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(rig.snap()["settings"]["long_only"], true);
  EXPECT_EQ(rig.snap()["settings"]["multiplier"], 1.0);
}

TEST(EngineCreate, RefusesInvalidSettings) {
  testing::Sandbox box;
  // A default Settings has no API key, so create throws ValidationError.
  Settings s;  // no key
  EXPECT_THROW(Engine::create(s, std::make_unique<DryRunExecutor>(), box / "s.json",
                              std::make_unique<testing::MemoryMaster>()),
               ValidationError);
}

}  // namespace
}  // namespace corvane
