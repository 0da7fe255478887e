/*
 * Exercises the Controller end to end: loading and saving the settings file, converting and
 * checking updates, masking the API key, probing the master, and starting, stopping and demoing
 * the copy engine. Each test gets a fresh Sandbox, so every Controller reads and writes
 * config.json and its state files in a folder of its own. Tests that need a master pair it with a
 * FakeMaster, which serves scripted replies and records each request. Engine activity is seen
 * through snapshot(), polled with wait_for. ControllerOptions.make_executor lets a test intercept
 * the broker executor to capture its arguments, hold up its connect, or change settings in the
 * middle of a start.
 */
#include "app/controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "app/executor_factory.h"
#include "broker/dry_run_executor.h"
#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/version.h"
#include "engine_fakes.h"
#include "fake_master.h"
#include "sandbox.h"
#include "test_helpers.h"

namespace corvane {
namespace {

using testing::FakeMaster;
using testing::Sandbox;
using testing::ScriptedReply;
using testing::wait_for;

// The message of the ValidationError `fn` throws, or "" when it throws none.
std::string refusal(const std::function<void()>& fn) {
  return testing::error_of<ValidationError>(fn);
}

// Keeps only the permission bits (st_mode & 0777), so an owner read-write file compares equal to
// 0600 whatever its file-type bits are; a failed stat is recorded as a test failure and yields 0
// from the zero-initialised struct.
mode_t file_mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Points each Controller at a "conf" subfolder of the sandbox that does not exist at first, so the
// tests also cover a config folder that is absent until something writes it.
class ControllerTest : public ::testing::Test {
 protected:
  std::filesystem::path cfg() const { return dir / "config.json"; }
  // Creates the folder first, because dir starts out absent and only the file path is given to
  // write_file_atomic.
  void write_config(const std::string& text) const {
    std::filesystem::create_directories(dir);
    write_file_atomic(cfg(), text);
  }

  // box is declared before dir on purpose: members are initialised in declaration order, and dir's
  // initialiser reads box.
  Sandbox box;
  std::filesystem::path dir = box / "conf";
};

// Beyond the exact value for "abc", checks that an empty, a short and a long host name each give
// an id from 21 to 998 (21 plus a remainder of 0 to 977), and the same id on a second call.
TEST(TwsClientId, IsTwentyOnePlusTheHostDigestModulo978) {
  EXPECT_EQ(tws_client_id("abc"), 98);
  for (const char* host : {"", "desk-01", "a-much-longer-host-name.example.internal"}) {
    SCOPED_TRACE(host);
    int id = tws_client_id(host);
    EXPECT_GE(id, 21);
    EXPECT_LE(id, 998);
    EXPECT_EQ(id, tws_client_id(host));
  }
}

// A missing file, a JSON list, a truncated object and a bare number must each give the defaults
// rather than an error; removing the folder at the start of each case keeps one case's file from
// leaking into the next.
TEST_F(ControllerTest, UnusableConfigFilesGiveTheDefaults) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file at all
  };
  const Case cases[] = {
      {"no file", nullptr},
      {"a JSON list", R"(["api_key", "k"])"},
      {"truncated", R"({"api_key": "k", "mode": "li)"},
      {"a number", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    if (c.text != nullptr) write_config(c.text);
    Controller ctl(dir);
    // Comparing to_json output checks every field at once against a default Settings.
    EXPECT_EQ(ctl.current_settings().to_json(), Settings{}.to_json());
    // The file stays as it was until the next save.
    EXPECT_EQ(std::filesystem::exists(cfg()), c.text != nullptr);
  }
}

// Unknown keys (colour, port2) are dropped, absent keys such as zoom take their defaults, and the
// next save writes all twelve keys in a fixed order, with the multiplier loaded as the integer 2
// written back as 2.0.
TEST_F(ControllerTest, LoadingKeepsKnownKeysAndTheNextSaveWritesAllTwelve) {
  write_config(R"({"api_key": "secret-1234", "mode": "live", "port": 4001, "multiplier": 2,
                   "long_only": true, "colour": "blue", "port2": 1})");
  Controller ctl(dir);
  Settings s = ctl.current_settings();
  EXPECT_EQ(s.api_key, "secret-1234");
  EXPECT_EQ(s.mode, "live");
  EXPECT_EQ(s.port, 4001);
  EXPECT_EQ(s.multiplier, 2.0);
  EXPECT_TRUE(s.long_only);
  EXPECT_EQ(s.zoom, 1.0);

  // An update with no changes still saves, which is how this test makes the controller rewrite the
  // file.
  ctl.update(Json::object());
  EXPECT_EQ(read_file(cfg()),
            R"({"master_url": "https://master.corvane.app", "api_key": "secret-1234", )"
            R"("mode": "live", "host": "127.0.0.1", "port": 4001, "account": "", )"
            R"("multiplier": 2.0, "long_only": true, "max_drawdown_pct": 10.0, )"
            R"("allow_insecure": false, "sidebar": "", "zoom": 1.0})");
}

TEST_F(ControllerTest, ConfigFileIsOwnerOnlyAndEscapesNonAscii) {
  Controller ctl(dir);
  ctl.update(Json{{"account", "Müller"}});
  EXPECT_EQ(file_mode(cfg()), 0600u);
  EXPECT_NE(read_file(cfg()).find(R"("account": "M\u00fcller")"), std::string::npos);

  // A file some other program left readable is made owner-only again.
  ::chmod(cfg().c_str(), 0644);
  ctl.update(Json{{"zoom", 1.25}});
  EXPECT_EQ(file_mode(cfg()), 0600u);
  EXPECT_EQ(Controller(dir).current_settings().account, "Müller");
}

// Each case starts from an empty folder with a stored key, applies one change, and checks both the
// settings in memory and those a fresh Controller reads from disk, so each converted value must
// also survive a save. " 4002 " is trimmed to 4002, 4002.9 is cut to 4002 and 12345 becomes the
// text "12345"; the word "no" sets the flag, while 0 and an empty list clear it.
TEST_F(ControllerTest, UpdateConvertsValuesToTheFieldTypes) {
  struct Case {
    const char* name;
    Json changes;
    std::function<void(const Settings&)> check;
  };
  const Case cases[] = {
      {"port as a string", Json{{"port", " 4002 "}}, [](auto& s) { EXPECT_EQ(s.port, 4002); }},
      {"port with a fraction", Json{{"port", 4002.9}}, [](auto& s) { EXPECT_EQ(s.port, 4002); }},
      {"multiplier as a string", Json{{"multiplier", "2.5"}},
       [](auto& s) { EXPECT_EQ(s.multiplier, 2.5); }},
      {"drawdown as an integer", Json{{"max_drawdown_pct", 7}},
       [](auto& s) { EXPECT_EQ(s.max_drawdown_pct, 7.0); }},
      {"text from a number", Json{{"account", 12345}},
       [](auto& s) { EXPECT_EQ(s.account, "12345"); }},
      {"flag from a word", Json{{"long_only", "no"}}, [](auto& s) { EXPECT_TRUE(s.long_only); }},
      {"flag from zero", Json{{"long_only", 0}}, [](auto& s) { EXPECT_FALSE(s.long_only); }},
      {"flag from an empty list", Json{{"allow_insecure", Json::array()}},
       [](auto& s) { EXPECT_FALSE(s.allow_insecure); }},
      {"empty key keeps the key", Json{{"api_key", ""}},
       [](auto& s) { EXPECT_EQ(s.api_key, "old-key-9876"); }},
      {"null key keeps the key", Json{{"api_key", nullptr}},
       [](auto& s) { EXPECT_EQ(s.api_key, "old-key-9876"); }},
      {"masked key keeps the key", Json{{"api_key", "********9876"}},
       [](auto& s) { EXPECT_EQ(s.api_key, "old-key-9876"); }},
      {"new key replaces it", Json{{"api_key", "new-key"}},
       [](auto& s) { EXPECT_EQ(s.api_key, "new-key"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    Controller ctl(dir);
    // The stored key ends in 9876, the same four characters as the masked value in the cases
    // above, so the masked case looks exactly like the key shown back to the user.
    ctl.update(Json{{"api_key", "old-key-9876"}});
    ctl.update(c.changes);
    c.check(ctl.current_settings());
    c.check(Controller(dir).current_settings());
  }
}

TEST_F(ControllerTest, RefusedUpdateChangesNeitherMemoryNorFile) {
  struct Case {
    const char* name;
    Json changes;
    const char* message;
  };
  const Case cases[] = {
      {"unknown mode", Json{{"host", "10.0.0.9"}, {"mode", "demo"}}, "Mode must be paper or live"},
      {"mode not text", Json{{"mode", true}}, "Mode must be paper or live"},
      {"multiplier in letters", Json{{"host", "10.0.0.9"}, {"multiplier", "lots"}},
       "Multiplier must be a number"},
      {"null number", Json{{"zoom", nullptr}}, "Zoom must be a number"},
      {"port not whole", Json{{"port", "40o2"}}, "Port must be a whole number"},
      {"port out of range", Json{{"port", 1e12}}, "Port must be a whole number"},
      {"text from a list", Json{{"host", Json::array({1})}}, "Host must be text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    Controller ctl(dir);
    ctl.update(Json{{"api_key", "k"}});
    std::string before = read_file(cfg());
    EXPECT_EQ(refusal([&] { ctl.update(c.changes); }), c.message);
    EXPECT_EQ(ctl.current_settings().to_json(), Controller(dir).current_settings().to_json());
    EXPECT_EQ(ctl.current_settings().host, "127.0.0.1");
    EXPECT_EQ(read_file(cfg()), before);
  }
}

// While idle, update does not check ranges: multiplier 20 is stored as it is, and only start()
// refuses it, leaving the controller stopped.
TEST_F(ControllerTest, UpdateAcceptsOutOfRangeValuesThatStartThenRefuses) {
  Controller ctl(dir, /*dry_run=*/true);
  ctl.update(Json{{"api_key", "k"}, {"master_url", "http://127.0.0.1:9"}, {"multiplier", 20}});
  EXPECT_EQ(ctl.current_settings().multiplier, 20.0);
  EXPECT_EQ(refusal([&] { ctl.start(); }), "Multiplier must be between 0 and 10");
  EXPECT_FALSE(ctl.running());
}

// The master's event `seq`: a buy of 100 `symbol` against a master net
// liquidation of 10000, so a client of 1000 copies 10 shares for each unit
// of its multiplier.
std::string master_order(int64_t seq, const std::string& symbol) {
  Json e =
      testing::order_event("order_new", "m" + std::to_string(seq), "BUY", symbol, 100, "LMT", 10.0);
  // seq is set after the event is built, so each caller chooses the event's place in the served
  // log.
  e["seq"] = seq;
  return e.dump();
}

// The shares of `symbol` the engine placed, once it has logged the order.
std::optional<int64_t> placed_qty(const Json& snap, const std::string& symbol) {
  // Scans the log in order and returns the first placed entry for the symbol, so an earlier
  // placement of the same symbol hides any later one.
  for (const auto& e : snap["log"]) {
    if (e.value("result", "") == "placed" && e.value("symbol", "") == symbol)
      return e["qty"].get<int64_t>();
  }
  return std::nullopt;
}

// The idle snapshot must hold exactly these nineteen keys in this order. Its figures must be
// integers, not floats, master_ok must be null before any contact, and the update entry must be
// {"status": "none"}.
TEST_F(ControllerTest, IdleSnapshotHasExactlyItsKeysWithIntegerFigures) {
  Controller ctl(dir);
  Json j = ctl.snapshot();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "status", "settings", "log", "positions", "counts", "netliq", "master_netliq",
                      "currency", "master_currency", "drawdown", "baseline", "master_ok", "behind",
                      "account", "version", "dry_run", "demo", "update", "updates_signed"}));
  EXPECT_EQ(j["status"], "idle");
  for (const char* k : {"netliq", "master_netliq", "drawdown", "baseline", "behind"}) {
    EXPECT_TRUE(j[k].is_number_integer()) << k;
  }
  EXPECT_TRUE(j["counts"]["placed"].is_number_integer());
  EXPECT_TRUE(j["master_ok"].is_null());
  EXPECT_EQ(j["version"], APP_VERSION);
  EXPECT_EQ(j["update"], (Json{{"status", "none"}}));
}

// The key is shown as eight asterisks followed by its last four characters, so "abcdefgh1234"
// becomes "********1234"; a one-character key such as "k" is shown in full after the asterisks.
TEST_F(ControllerTest, SnapshotShowsTheKeyMasked) {
  Controller ctl(dir);
  ctl.update(Json{{"api_key", "abcdefgh1234"}});
  EXPECT_EQ(ctl.snapshot()["settings"]["api_key"], "********1234");
}

// Gives each test its own FakeMaster, and master.url() serves as the master address.
class ControllerMasterTest : public ControllerTest {
 protected:
  FakeMaster master;
};

// Each scripted reply maps to one message, with "" meaning accepted. Both 401 and 403 give the key
// message, and a 200 reply that is not JSON counts as unreachable. The URL is passed with spaces
// around it, so it must be trimmed. The probe asks for events after 0 with limit 0, sends the key
// in x-api-key without x-account, and saves nothing.
TEST_F(ControllerMasterTest, TestMasterMapsEachOutcomeToItsMessage) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    const char* message;
  };
  const Case cases[] = {
      {"accepted", {200, R"({"events":[],"head":3})"}, ""},
      {"key refused 401",
       {401, "{}"},
       "The master did not accept this key. Check it with your manager."},
      {"key refused 403",
       {403, "{}"},
       "The master did not accept this key. Check it with your manager."},
      {"server error", {500, "{}"}, "The master replied with an error. Try again in a moment."},
      {"not JSON",
       {200, "<html>hi</html>", "text/html"},
       "Cannot reach the master at that address."},
  };
  Controller ctl(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queues one reply for each case, used by the probe that follows.
    master.queue_events(c.reply);
    EXPECT_EQ(refusal([&] { ctl.test_master("  " + master.url() + " ", "key-1"); }), c.message);
  }
  auto asked = master.requests_to("/v1/events");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().params.find("after")->second, "0");
  EXPECT_EQ(asked.back().params.find("limit")->second, "0");
  EXPECT_EQ(asked.back().header("x-api-key"), "key-1");
  EXPECT_FALSE(asked.back().has_header("x-account"));
  EXPECT_FALSE(std::filesystem::exists(cfg()));
}

// A masked key and an empty key given to test_master both fall back to the stored key: both calls
// succeed, and every recorded request carries "stored-key".
TEST_F(ControllerMasterTest, TestMasterUsesTheStoredKeyForAMaskedOne) {
  Controller ctl(dir);
  ctl.update(Json{{"api_key", "stored-key"}});
  EXPECT_EQ(refusal([&] { ctl.test_master(master.url(), "********-key"); }), "");
  EXPECT_EQ(refusal([&] { ctl.test_master(master.url(), ""); }), "");
  for (const auto& r : master.requests_to("/v1/events"))
    EXPECT_EQ(r.header("x-api-key"), "stored-key");
}

TEST_F(ControllerTest, TestMasterRefusesBeforeAnyRequest) {
  Controller ctl(dir);
  ctl.update(Json{{"allow_insecure", true}});
  EXPECT_EQ(refusal([&] { ctl.test_master("http://192.168.1.5:8000", "k"); }),
            "Use an https:// master URL. Plain http would expose your API key.");
  EXPECT_EQ(refusal([&] { ctl.test_master("master.acme.com", "k"); }),
            "Master URL must look like https://master.example.com");
  EXPECT_EQ(refusal([&] { ctl.test_master("https://master.acme.com", ""); }),
            "API key is required");
  // A port nobody listens on.
  EXPECT_EQ(refusal([&] { ctl.test_master("http://127.0.0.1:1", "k"); }),
            "Cannot reach the master at that address.");
}

// A start without a key refuses before anything runs, so the status stays idle.
TEST_F(ControllerTest, StartWithoutKeyStaysIdle) {
  Controller ctl(dir, /*dry_run=*/true);
  EXPECT_EQ(refusal([&] { ctl.start(); }), "API key is required");
  EXPECT_FALSE(ctl.running());
  EXPECT_EQ(ctl.snapshot()["status"], "idle");
}

// The 2500.0 given at construction shows up as netliq in the snapshot once the engine is up. A
// second start while running changes nothing, pause is reported as status paused, and stop returns
// to idle and leaves state.json in the folder.
TEST_F(ControllerMasterTest, DryRunStartPollsTheMasterAndSecondStartDoesNothing) {
  Controller ctl(dir, /*dry_run=*/true, 2500.0);
  ctl.update(Json{{"api_key", "k"}, {"master_url", master.url()}});
  ctl.start();
  EXPECT_TRUE(ctl.running());
  ASSERT_TRUE(wait_for([&] { return !master.requests_to("/v1/events").empty(); }));
  ASSERT_TRUE(wait_for([&] { return ctl.snapshot()["netliq"] == 2500.0; }));
  ctl.start();
  Json j = ctl.snapshot();
  EXPECT_EQ(j["dry_run"], true);
  EXPECT_EQ(j["demo"], false);
  EXPECT_EQ(j["settings"]["api_key"], "********k");

  ctl.command("pause");
  EXPECT_TRUE(wait_for([&] { return ctl.snapshot()["status"] == "paused"; }));
  ctl.stop();
  EXPECT_FALSE(ctl.running());
  EXPECT_EQ(ctl.snapshot()["status"], "idle");
  EXPECT_TRUE(std::filesystem::exists(dir / "state.json"));
}

// While the engine runs, range checks apply on update: each out-of-range case is refused, with
// file and memory unchanged, and SPY is still sized at 10 shares with multiplier 1. The edges,
// multiplier 10 and drawdown 100, are accepted and reach the engine, so QQQ is sized at 10 × 10 =
// 100 shares. After stop, the same 15 is accepted and saved.
TEST_F(ControllerMasterTest, WhileCopyingLiveValuesOutOfRangeAreRefusedAndNeverReachTheEngine) {
  Controller ctl(dir, /*dry_run=*/true);
  ctl.update(Json{{"api_key", "k"}, {"master_url", master.url()}});
  ctl.start();
  // last_seq appears only once the engine has polled, so waiting for it makes the checks below run
  // against a live engine.
  ASSERT_TRUE(wait_for([&] { return ctl.snapshot()["last_seq"] == 0; }));
  const std::string saved = read_file(cfg());
  const Json before = ctl.current_settings().to_json();

  struct Case {
    const char* name;
    Json changes;
    const char* message;
  };
  const Case cases[] = {
      {"15 for 1.5", Json{{"host", "10.0.0.9"}, {"multiplier", 15}},
       "Multiplier must be between 0 and 10"},
      {"zero multiplier", Json{{"multiplier", 0}}, "Multiplier must be between 0 and 10"},
      {"multiplier as text", Json{{"multiplier", "10.5"}}, "Multiplier must be between 0 and 10"},
      {"no loss limit", Json{{"max_drawdown_pct", 0}}, "Max drawdown must be between 0 and 100"},
      {"loss limit over 100", Json{{"long_only", true}, {"max_drawdown_pct", 150}},
       "Max drawdown must be between 0 and 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { ctl.update(c.changes); }), c.message);
    EXPECT_EQ(read_file(cfg()), saved);
    EXPECT_EQ(ctl.current_settings().to_json(), before);
  }
  // The engine still sizes with multiplier 1.
  master.serve_log({master_order(1, "SPY")});
  ASSERT_TRUE(wait_for([&] { return placed_qty(ctl.snapshot(), "SPY").has_value(); }));
  EXPECT_EQ(placed_qty(ctl.snapshot(), "SPY"), 10);

  // The edges of the ranges are accepted and reach the engine at once.
  EXPECT_EQ(refusal([&] { ctl.update(Json{{"multiplier", 10}, {"max_drawdown_pct", 100}}); }), "");
  // SPY at seq 1 is served again with QQQ added at seq 2; placed_qty returns the first SPY entry,
  // so the new sizing is read from QQQ.
  master.serve_log({master_order(1, "SPY"), master_order(2, "QQQ")});
  ASSERT_TRUE(wait_for([&] { return placed_qty(ctl.snapshot(), "QQQ").has_value(); }));
  EXPECT_EQ(placed_qty(ctl.snapshot(), "QQQ"), 100);

  // With nothing running the value is kept, for the next start to refuse.
  ctl.stop();
  EXPECT_EQ(refusal([&] { ctl.update(Json{{"multiplier", 15}}); }), "");
  EXPECT_EQ(Controller(dir).current_settings().multiplier, 15.0);
}

// Seeding state.json with last_seq 0 makes the new engine copy event 1. The factory runs during
// start(); an update made there to 15 is already range-checked and refused, while 2.5 is accepted
// and must reach the new engine: 10 shares × 2.5 = 25.
TEST_F(ControllerMasterTest, SettingsChangedWhileAStartIsUnderWayReachTheNewEngine) {
  // The new engine goes on after event 0, so it copies event 1.
  std::filesystem::create_directories(dir);
  write_file_atomic(dir / "state.json",
                    R"({"last_seq":0,"mapping":{},"baseline":{"date":null,"value":0.0}})");
  master.serve_log({master_order(1, "SPY")});
  // The factory lambda is built before ctl exists, so it reaches ctl through self, set right after
  // construction; the lambda runs only inside start(), and by then self points at ctl.
  Controller* self = nullptr;
  std::string refused_meanwhile;
  ControllerOptions options;
  // The executor is built after the start has copied the settings and
  // before it installs the engine: the moment to change them.
  options.make_executor = [&](const std::string&, const std::vector<int>&, int,
                              const std::string&) -> std::unique_ptr<Executor> {
    refused_meanwhile = refusal([&] { self->update(Json{{"multiplier", 15}}); });
    self->update(Json{{"multiplier", 2.5}});
    return std::make_unique<DryRunExecutor>(1000.0);
  };
  Controller ctl(dir, false, 1000.0, options);
  self = &ctl;
  ctl.update(Json{{"api_key", "k"}, {"master_url", master.url()}});
  ctl.start();
  EXPECT_EQ(refused_meanwhile, "Multiplier must be between 0 and 10");
  ASSERT_TRUE(wait_for([&] { return placed_qty(ctl.snapshot(), "SPY").has_value(); }));
  EXPECT_EQ(placed_qty(ctl.snapshot(), "SPY"), 25);
  ctl.stop();
}

// With host name "abc" the client id is 98, as in the TwsClientId test. Host and account pass
// through from the settings, and live mode gives the port list {7496, 4001}.
TEST_F(ControllerTest, BrokerStartBuildsTheExecutorFromTheSettings) {
  struct Args {
    std::string host;
    std::vector<int> ports;
    int client_id = 0;
    std::string account;
  };
  Args got;
  ControllerOptions options;
  options.host_name = "abc";
  options.make_executor = [&](const std::string& host, const std::vector<int>& ports, int id,
                              const std::string& account) -> std::unique_ptr<Executor> {
    got = {host, ports, id, account};
    return std::make_unique<DryRunExecutor>();
  };
  Controller ctl(dir, false, 1000.0, options);
  ctl.update(Json{{"api_key", "k"},
                  {"master_url", "http://127.0.0.1:1"},
                  {"host", "10.1.1.1"},
                  {"mode", "live"},
                  {"account", "U123"}});
  ctl.start();
  EXPECT_EQ(got.host, "10.1.1.1");
  EXPECT_EQ(got.ports, (std::vector<int>{7496, 4001}));
  EXPECT_EQ(got.client_id, 98);
  EXPECT_EQ(got.account, "U123");
  ctl.stop();
}

// With nothing on port 1, start still leaves the controller running: the status stays "connecting"
// and the snapshot gains a non-empty connect_error.
TEST_F(ControllerTest, BrokerStartWithoutTwsKeepsConnectingAndExplainsWhy) {
  Controller ctl(dir);
  // Port 1 on this computer: nothing answers there.
  ctl.update(Json{{"api_key", "k"}, {"master_url", "http://127.0.0.1:1"}, {"port", 1}});
  ctl.start();
  EXPECT_TRUE(ctl.running());
  ASSERT_TRUE(wait_for([&] { return !ctl.snapshot().value("connect_error", "").empty(); }));
  EXPECT_EQ(ctl.snapshot()["status"], "connecting");
  ctl.stop();
}

// A broker connect that hangs until released, as against a TWS that
// accepts the socket and never answers.
class HangingExecutor : public DryRunExecutor {
 public:
  // The three flags belong to the test and must outlive the executor; entered_ is set before the
  // wait and returned_ after it, before the normal connect runs.
  HangingExecutor(StopFlag& release, std::atomic<bool>& entered, std::atomic<bool>& returned)
      : release_(release), entered_(entered), returned_(returned) {}
  void connect() override {
    entered_ = true;
    // The wait is bounded, so a test that never sets release still gets back out of connect.
    release_.wait_for(60);
    returned_ = true;
    DryRunExecutor::connect();
  }

 private:
  StopFlag& release_;
  std::atomic<bool>& entered_;
  std::atomic<bool>& returned_;
};

// The first engine's connect hangs past stop, which gives up on it. The next start must not
// connect a second engine until the first has returned. A helper thread sets release after 300 ms,
// while the second start is under way.
TEST_F(ControllerTest, StartWaitsForAnEngineThatOutlivedItsStop) {
  StopFlag release;
  std::atomic<bool> first_entered{false}, first_returned{false}, overlapped{false};
  // Counts the factory calls: the first call builds the hanging executor, and any later call
  // builds Second.
  int built = 0;
  ControllerOptions options;
  options.make_executor = [&](const std::string&, const std::vector<int>&, int,
                              const std::string&) -> std::unique_ptr<Executor> {
    if (built++ == 0)
      return std::make_unique<HangingExecutor>(release, first_entered, first_returned);
    // Two engines at once could copy the same master events twice.
    struct Second : DryRunExecutor {
      explicit Second(std::atomic<bool>& first, std::atomic<bool>& overlap)
          : first_(first), overlap_(overlap) {}
      void connect() override {
        // If the first engine's connect has not yet returned when this one runs, two engines
        // overlap, and the test fails through overlapped.
        if (!first_) overlap_ = true;
        DryRunExecutor::connect();
      }
      std::atomic<bool>& first_;
      std::atomic<bool>& overlap_;
    };
    return std::make_unique<Second>(first_returned, overlapped);
  };
  Controller ctl(dir, false, 1000.0, options);
  ctl.update(Json{{"api_key", "k"}, {"master_url", "http://127.0.0.1:1"}});
  ctl.start();
  ASSERT_TRUE(wait_for([&] { return first_entered.load(); }));
  ctl.stop();  // gives up on the hanging engine after 10 s
  // After stop returns, the first connect is still blocked, so stop did not wait for it to finish.
  EXPECT_FALSE(first_returned);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release.set();
  });
  ctl.start();
  late.join();
  ASSERT_TRUE(wait_for([&] { return ctl.snapshot()["status"] == "running"; }));
  EXPECT_FALSE(overlapped);
  ctl.stop();
}

// The demo ignores an old demo-state.json (last_seq 999) and shows the user's own masked key and
// the default master URL. A normal start during the demo does nothing. After stop, demo is false
// again and the user's stored key is unchanged.
TEST_F(ControllerTest, DemoStartsFreshWithTheUsersOwnSettingsShown) {
  Controller ctl(dir);
  ctl.update(Json{{"api_key", "mine-5678"}, {"multiplier", 2}});
  std::filesystem::create_directories(dir);
  write_file_atomic(dir / "demo-state.json", R"({"last_seq": 999})");
  ctl.start_demo();
  EXPECT_TRUE(ctl.running());
  Json j = ctl.snapshot();
  EXPECT_EQ(j["demo"], true);
  EXPECT_EQ(j["settings"]["api_key"], "********5678");
  EXPECT_EQ(j["settings"]["master_url"], "https://master.corvane.app");
  EXPECT_NE(j["last_seq"], 999);

  // A normal start while the demo runs does nothing.
  ctl.start();
  EXPECT_EQ(ctl.snapshot()["demo"], true);
  ctl.stop();
  EXPECT_EQ(ctl.snapshot()["demo"], false);
  EXPECT_EQ(ctl.current_settings().api_key, "mine-5678");
}

// The idle snapshot is written out by hand; the page reads both forms the
// same way, so a key it has must mean the same kind of value while copying.
TEST_F(ControllerTest, IdleSnapshotKeysHoldTheSameKindOfValueAsARunningOne) {
  Controller ctl(dir);
  Json idle = ctl.snapshot();
  ctl.start_demo();
  Json running = ctl.snapshot();
  ctl.stop();
  // Numbers of any kind count as one kind, and null and boolean as another, so an idle null may
  // stand in for a running boolean, and an integer for a float.
  auto kind = [](const Json& v) -> std::string {
    if (v.is_number()) return "number";
    if (v.is_null() || v.is_boolean()) return "null or boolean";
    return v.type_name();
  };
  for (const auto& [key, value] : idle.items()) {
    // Every idle key must also be present while running; the running snapshot may hold more keys,
    // such as last_seq.
    ASSERT_TRUE(running.contains(key)) << key;
    EXPECT_EQ(kind(value), kind(running[key])) << key;
  }
}

// While idle, a zero multiplier can be saved, but start_demo checks ranges like start and refuses
// it, so no demo is left running.
TEST_F(ControllerTest, DemoRefusesAZeroMultiplier) {
  Controller ctl(dir);
  ctl.update(Json{{"multiplier", 0}});
  EXPECT_EQ(refusal([&] { ctl.start_demo(); }), "Multiplier must be between 0 and 10");
  EXPECT_FALSE(ctl.running());
  EXPECT_EQ(ctl.snapshot()["demo"], false);
}

// Pause and stop while idle are no-ops, and neither writes a config file.
TEST_F(ControllerTest, StopAndCommandsWhenIdleChangeNothing) {
  Controller ctl(dir);
  ctl.command("pause");
  ctl.stop();
  EXPECT_EQ(ctl.snapshot()["status"], "idle");
  EXPECT_FALSE(std::filesystem::exists(cfg()));
}

TEST_F(ControllerTest, FailedSaveIsReportedAsTheSystemsError) {
  // A folder where the file should be: no user, root included, can replace it.
  std::filesystem::create_directories(cfg());
  Controller ctl(dir);
  // The failed save surfaces as std::runtime_error, and the folder in the file's place is left as
  // it was.
  EXPECT_THROW(ctl.update(Json{{"host", "h"}}), std::runtime_error);
  EXPECT_TRUE(std::filesystem::is_directory(cfg()));
}

}  // namespace
}  // namespace corvane
