// A real Engine on its own thread, with the in-memory master, the flaky
// dry-run executor and a virtual clock, plus helpers to read what a user
// would see (snapshot, log, state file, what reached the broker).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "engine/engine.h"
#include "engine_fakes.h"
#include "fake_clock.h"
#include "sandbox.h"

namespace corvane::testing {

inline Settings rig_settings() {
  Settings s;
  s.api_key = "cv_test";
  s.master_url = "http://127.0.0.1:9";
  return s;
}

class EngineRig {
 public:
  explicit EngineRig(double netliq = 1000.0, std::string currency = "USD", bool auto_clock = true)
      : clock(1'780'000'000.0, auto_clock),
        state_path(box / "state.json"),
        master_owned(std::make_unique<MemoryMaster>()),
        ex_owned(std::make_unique<FlakyExecutor>(netliq, std::move(currency), "DU123", clock)),
        master(master_owned.get()),
        ex(ex_owned.get()) {}

  ~EngineRig() {
    if (engine) {
      engine->stop();
      EXPECT_TRUE(engine->wait_finished(10)) << "engine thread still running";
    }
  }

  // A state file from an earlier run, so copying starts after `last_seq`.
  void write_state(int64_t last_seq, double baseline = 0.0, const std::string& date = "") {
    Json j = Json::object();
    j["last_seq"] = last_seq;
    j["mapping"] = Json::object();
    j["baseline"] = Json{{"date", date.empty() ? Json(nullptr) : Json(date)}, {"value", baseline}};
    write_file_atomic(state_path, j.dump());
  }

  void build() {
    EngineOptions opts;
    opts.clock = &clock;
    opts.diagnose = [](const Settings&, const std::exception& e) {
      return std::string("diagnosed: ") + e.what();
    };
    opts.sync_state = false;
    engine =
        Engine::create(settings, std::move(ex_owned), state_path, std::move(master_owned), opts);
  }

  void start() {
    if (!engine) build();
    engine->start();
  }

  void stop() {
    engine->stop();
    ASSERT_TRUE(engine->wait_finished(10));
  }

  Json snap() const { return engine->snapshot(); }

  std::vector<std::string> log_texts() const {
    std::vector<std::string> out;
    Json s = snap();
    for (const auto& e : s["log"]) out.push_back(e["text"]);
    return out;
  }

  bool logged(const std::string& text) const {
    for (const auto& t : log_texts())
      if (t == text) return true;
    return false;
  }

  std::vector<Json> order_log() const {
    std::vector<Json> out;
    Json s = snap();
    for (const auto& e : s["log"])
      if (e["kind"] == "order") out.push_back(e);
    return out;
  }

  // Waits until the engine has dealt with every event up to `seq`.
  bool wait_seq(int64_t seq, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return wait_for([&] { return snap()["last_seq"] == seq; }, timeout);
  }

  Json state_file() const { return Json::parse(read_file(state_path)); }

  // Every issue that reached the master, in order.
  std::vector<Issue> sent_issues() const {
    std::vector<Issue> out;
    for (const auto& hb : master->heartbeats())
      for (const auto& i : hb.issues) out.push_back(i);
    return out;
  }

  Sandbox box;
  FakeClock clock;
  Settings settings = rig_settings();
  std::filesystem::path state_path;
  std::unique_ptr<MemoryMaster> master_owned;
  std::unique_ptr<FlakyExecutor> ex_owned;
  // Owned by the engine once built; valid while it lives. Read the
  // executor's orders only after stop().
  MemoryMaster* master;
  FlakyExecutor* ex;
  std::shared_ptr<Engine> engine;
};

}  // namespace corvane::testing
