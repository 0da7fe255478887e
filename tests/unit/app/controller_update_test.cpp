/*
 * Tests the controller's update workflow (checks, installs, download retries) and its periodic
 * update loop against a ScriptedSource that plays queued answers in order. Each UpdateWorkflowTest
 * builds a dry-run Controller on a sandbox whose updates option points at the source. The tests
 * then read the "update" record from the controller's snapshot. Installs finish in the background,
 * so tests poll until the record reaches a status. The source's mutex guards both its queues and
 * its records, because the controller calls it from its own thread while the test reads them.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "app/controller.h"
#include "common/errors.h"
#include "fake_clock.h"
#include "sandbox.h"

namespace corvane {
namespace {

using testing::FakeClock;
using testing::Sandbox;
using testing::wait_for;

// An update source that plays scripted answers in order and records what
// the workflow asked of it.
class ScriptedSource : public UpdateSource {
 public:
  using CheckAnswer = std::variant<std::optional<UpdateInfo>, std::string>;  // string: UpdateError

  void queue_check(CheckAnswer a) {
    std::scoped_lock lock(mu_);
    checks_.push_back(std::move(a));
  }
  // Errors are used in queue order, one per download; once the queue is empty, every further
  // download succeeds.
  void queue_download(std::string error) {  // "" succeeds
    std::scoped_lock lock(mu_);
    downloads_.push_back(std::move(error));
  }

  // Every call is counted, even an unscripted one, and an empty queue answers "nothing found".
  std::optional<UpdateInfo> check() override {
    std::scoped_lock lock(mu_);
    ++check_calls;
    if (checks_.empty()) return std::nullopt;
    CheckAnswer a = checks_.front();
    checks_.pop_front();
    // A string answer becomes a thrown UpdateError rather than a result.
    if (auto* e = std::get_if<std::string>(&a)) throw UpdateError(*e);
    return std::get<std::optional<UpdateInfo>>(a);
  }
  // The version and folder are recorded before anything can fail, so tests also see attempts that
  // end in an error.
  std::filesystem::path download(const UpdateInfo& info, const std::filesystem::path& dir,
                                 const ProgressFn& progress) override {
    std::string error;
    {
      std::scoped_lock lock(mu_);
      downloaded.push_back(info.version);
      dirs.push_back(dir);
      if (!downloads_.empty()) {
        error = downloads_.front();
        downloads_.pop_front();
      }
    }
    // This 0.5 is the progress that the tests later find in the controller's record.
    if (progress) progress(0.5);
    // A test may hold the download here, in the middle of its transfer.
    {
      std::unique_lock lock(mu_);
      // The wait releases mu_ while blocked, so the test can still read the records and call
      // release_download.
      gate_cv.wait(lock, [this] { return !hold_download; });
    }
    // The scripted error is thrown only after the gate, so a held download fails late, as an
    // interrupted transfer would.
    if (!error.empty()) throw UpdateError(error);
    return dir / "Corvane.zip";
  }
  // The file is recorded before install_error is thrown, so installed also counts failed installs.
  void install(const std::filesystem::path& file) override {
    std::scoped_lock lock(mu_);
    installed.push_back(file);
    if (!install_error.empty()) throw UpdateError(install_error);
  }
  std::filesystem::path new_temp_dir() override {
    std::scoped_lock lock(mu_);
    // The counter gives each call its own folder, e.g. "/tmp/upd-1" and then "/tmp/upd-2", which
    // the checksum retry test relies on.
    return "/tmp/upd-" + std::to_string(++temp_count);
  }

  std::mutex mu_;
  std::deque<CheckAnswer> checks_;
  std::deque<std::string> downloads_;
  int check_calls = 0;
  int temp_count = 0;
  std::vector<std::string> downloaded;
  std::vector<std::filesystem::path> dirs;
  std::vector<std::filesystem::path> installed;
  std::string install_error;
  // While true, download blocks just after reporting progress until release_download clears it.
  bool hold_download = false;
  std::condition_variable gate_cv;

  // The flag is cleared under the lock before notifying, so a waiter that checks its predicate
  // cannot miss the change.
  void release_download() {
    {
      std::scoped_lock lock(mu_);
      hold_download = false;
    }
    gate_cv.notify_all();
  }
};

// The notes derive from the version, e.g. release("0.2.0") has notes "notes 0.2.0", which is what
// the expected records contain.
UpdateInfo release(const std::string& version) {
  return UpdateInfo{version, "notes " + version, "https://x/" + version, "00"};
}

class UpdateWorkflowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ControllerOptions o;
    o.updates = &source;
    // ctl is declared after box and source, so it is destroyed first and never outlives the source
    // it points to.
    ctl = std::make_unique<Controller>(box.path(), /*dry_run=*/true, 1000.0, o);
  }
  Json update() const { return ctl->snapshot()["update"]; }
  // An ASSERT in this void helper ends only the helper, not the calling test.
  void offer(const std::string& version) {
    source.queue_check(std::optional<UpdateInfo>(release(version)));
    ctl->check_update(true);
    ASSERT_EQ(update()["status"], "available");
  }
  // The result is whatever wait_for returns, so callers ASSERT on it rather than hang.
  bool ends_in(const std::string& status) {
    return wait_for([&] { return update()["status"] == status; });
  }

  Sandbox box;
  ScriptedSource source;
  std::unique_ptr<Controller> ctl;
};

// The steps share one controller, so each starts from the record the step before it left behind.
TEST_F(UpdateWorkflowTest, ChecksReplaceTheRecordOnlyWhenTheyShouldAppear) {
  struct Step {
    const char* name;
    ScriptedSource::CheckAnswer answer;
    bool manual;
    Json expected;
  };
  const Step steps[] = {
      {"automatic finds nothing", std::optional<UpdateInfo>(), false, Json{{"status", "none"}}},
      {"automatic failure is silent", std::string("Could not check for updates"), false,
       Json{{"status", "none"}}},
      {"offer", std::optional<UpdateInfo>(release("0.2.0")), false,
       Json{{"status", "available"}, {"version", "0.2.0"}, {"notes", "notes 0.2.0"}}},
      {"automatic nothing keeps the offer", std::optional<UpdateInfo>(), false,
       Json{{"status", "available"}, {"version", "0.2.0"}, {"notes", "notes 0.2.0"}}},
      {"manual failure replaces the offer", std::string("Could not check for updates"), true,
       Json{{"status", "error"}, {"error", "Could not check for updates"}}},
      {"manual nothing", std::optional<UpdateInfo>(), true, Json{{"status", "current"}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    source.queue_check(s.answer);
    ctl->check_update(s.manual);
    EXPECT_EQ(update(), s.expected);
  }
  // The last offer is still known, but "current" does not offer it.
  ctl->install_update();
  EXPECT_EQ(update()["status"], "current");
}

TEST_F(UpdateWorkflowTest, InstallStopsTheEngineAndShowsTheDownload) {
  // The engine is given settings so that start() can run; this test does not care about the master
  // connection itself.
  ctl->update(Json{{"api_key", "k"}, {"master_url", "http://127.0.0.1:1"}});
  ctl->start();
  offer("0.2.0");
  // The error is set after the offer, so the download succeeds and only the install step fails.
  source.install_error = "Updates only apply to the installed app";
  ctl->install_update();
  // The engine is already stopped when install_update returns, before the background work ends.
  EXPECT_FALSE(ctl->running());
  ASSERT_TRUE(ends_in("error"));
  // A failed install keeps the offer's version and notes and the last progress alongside the
  // error.
  EXPECT_EQ(update(), (Json{{"status", "error"},
                            {"version", "0.2.0"},
                            {"notes", "notes 0.2.0"},
                            {"progress", 0.5},
                            {"error", "Updates only apply to the installed app"}}));
  EXPECT_EQ(source.installed.size(), 1u);
  EXPECT_FALSE(ctl->running());
}

// Neither the initial "none" record nor a "current" record after a manual check has anything to
// install.
TEST_F(UpdateWorkflowTest, InstallWithNothingOfferedChangesNothing) {
  ctl->update(Json{{"api_key", "k"}, {"master_url", "http://127.0.0.1:1"}});
  ctl->start();
  ctl->install_update();
  source.queue_check(std::optional<UpdateInfo>());
  ctl->check_update(true);
  ctl->install_update();
  EXPECT_TRUE(ctl->running());
  EXPECT_EQ(update(), (Json{{"status", "current"}}));
  EXPECT_TRUE(source.downloaded.empty());
}

// The queued answers are used in order: the worker's check finds nothing, so it keeps 0.2.0. The
// first download fails its checksum. A second check then offers 0.2.1, whose download fails too,
// and the workflow stops there.
TEST_F(UpdateWorkflowTest, ChecksumMismatchIsTriedOnceMoreInAnotherFolder) {
  offer("0.2.0");
  source.queue_check(std::optional<UpdateInfo>());  // worker's first check
  source.queue_download(CHECKSUM_MISMATCH);
  source.queue_check(std::optional<UpdateInfo>(release("0.2.1")));  // after the mismatch
  source.queue_download(CHECKSUM_MISMATCH);
  ctl->install_update();
  ASSERT_TRUE(ends_in("error"));
  EXPECT_EQ(update()["error"], CHECKSUM_MISMATCH);
  EXPECT_EQ(source.downloaded, (std::vector<std::string>{"0.2.0", "0.2.1"}));
  ASSERT_EQ(source.dirs.size(), 2u);
  // The retry gets a new temp folder rather than reusing the first.
  EXPECT_NE(source.dirs[0], source.dirs[1]);
  EXPECT_TRUE(source.installed.empty());
}

TEST_F(UpdateWorkflowTest, ACheckDuringTheDownloadChangesNothing) {
  offer("0.2.0");
  source.hold_download = true;
  source.queue_check(std::optional<UpdateInfo>());  // the worker's own check
  source.queue_download("The download was interrupted. Try again.");
  ctl->install_update();
  // value() gives 0.0 while the record has no progress key, so this waits until the held download
  // has reported its 0.5.
  ASSERT_TRUE(wait_for([&] { return update().value("progress", 0.0) == 0.5; }));
  Json during = update();
  EXPECT_EQ(during["status"], "downloading");
  // Both kinds of check, with answers that would otherwise replace the record.
  source.queue_check(std::optional<UpdateInfo>(release("0.3.0")));
  ctl->check_update(true);
  source.queue_check(std::string("Could not check for updates"));
  ctl->check_update(false);
  EXPECT_EQ(update(), during);
  source.release_download();
  ASSERT_TRUE(ends_in("error"));
  EXPECT_EQ(update()["version"], "0.2.0");
}

TEST_F(UpdateWorkflowTest, InterruptedDownloadIsNotRetried) {
  offer("0.2.0");
  source.queue_download("The download was interrupted. Try again.");
  ctl->install_update();
  // Only one download happens for this error, unlike a checksum mismatch.
  ASSERT_TRUE(ends_in("error"));
  EXPECT_EQ(update()["error"], "The download was interrupted. Try again.");
  EXPECT_EQ(source.downloaded.size(), 1u);

  // From "error" the known offer can be installed again.
  source.install_error = "x";
  ctl->install_update();
  EXPECT_TRUE(wait_for([&] {
    // installed is written on the controller's thread, so it is read under the source's lock.
    std::scoped_lock lock(source.mu_);
    return source.installed.size() == 1;
  }));
}

TEST_F(UpdateWorkflowTest, InstallAfterAFailedCheckUsesTheKnownOfferWithoutItsVersion) {
  offer("0.2.0");
  source.queue_check(std::string("Could not check for updates"));
  ctl->check_update(true);
  source.install_error = "The update package is not valid";
  ctl->install_update();
  ASSERT_TRUE(ends_in("error"));
  EXPECT_EQ(source.downloaded, (std::vector<std::string>{"0.2.0"}));
  // The failed manual check replaced the record and dropped its version; the install still used
  // the 0.2.0 offer it had kept.
  EXPECT_FALSE(update().contains("version"));
  EXPECT_EQ(update()["error"], "The update package is not valid");
}

TEST(UpdateLoop, ChecksFiveSecondsAfterStartThenEverySixHours) {
  Sandbox box;
  ScriptedSource source;
  // With auto_advance off, time moves only when the test calls advance.
  FakeClock clock(1'780'000'000.0, /*auto_advance=*/false);
  ControllerOptions o;
  o.updates = &source;
  o.clock = &clock;
  Controller ctl(box.path(), false, 1000.0, o);
  StopFlag stop;
  std::thread loop([&] { ctl.update_loop(stop); });
  auto checks = [&] {
    std::scoped_lock lock(source.mu_);
    return source.check_calls;
  };
  // One waiter means the loop is blocked on the clock, so the following advance cannot slip past
  // before it starts waiting.
  ASSERT_TRUE(wait_for([&] { return clock.waiters() == 1; }));
  clock.advance(4.9);
  EXPECT_EQ(checks(), 0);
  // 4.9 + 0.2 = 5.1 s, which is past the five-second mark.
  clock.advance(0.2);
  // The test also waits for the loop to block on the clock again, so that the next advance is
  // measured from there.
  ASSERT_TRUE(wait_for([&] { return checks() == 1 && clock.waiters() == 1; }));
  // 21599 s is one second short of six hours (21600 s), so no second check happens yet.
  clock.advance(21599);
  EXPECT_EQ(checks(), 1);
  clock.advance(1.5);
  EXPECT_TRUE(wait_for([&] { return checks() == 2; }));
  stop.set();
  loop.join();
}

}  // namespace
}  // namespace corvane
