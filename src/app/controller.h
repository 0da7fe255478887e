// Controller: the one object of the desktop application that owns the
// user's settings (config.json), the current engine, the demo flag and the
// update status, and assembles the state the control page shows.
//
// Start-up builds exactly one and stops it at the end; the control API
// calls it from its request threads, the update loop and the install
// worker from theirs. One lock (mu_) guards the fields and is held only for
// short copies, never while waiting for an engine or the network; start,
// start_demo and stop run one at a time under lifecycle_mu_, and settings
// updates one at a time under update_mu_ (taken before mu_, never after).
// A start hands its new engine, under update_mu_, the live values saved
// since it copied the settings. The destructor stops the engine and joins
// the install worker.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/update_source.h"
#include "common/clock.h"
#include "common/json.h"
#include "engine/engine.h"
#include "engine/settings.h"

namespace corvane {

// Builds the broker executor from host, ports, client id and account.
using ExecutorFactory = std::function<std::unique_ptr<Executor>(
    const std::string&, const std::vector<int>&, int, const std::string&)>;

// Seams for tests; every default is the real thing.
struct ControllerOptions {
  Clock* clock = nullptr;  // engines, the demo master and the update loop; system clock when null
  ExecutorFactory make_executor;    // make_broker_executor when empty
  std::string host_name;            // for the TWS client id; this computer's when empty
  std::string ca_file;              // an extra authority trusted by the master test
  UpdateSource* updates = nullptr;  // borrowed; no update is ever offered when null
  bool sync_state = true;           // fsync engine state files
};

// Placeholder settings of a demo engine: they pass validation and reach no
// real master.
inline constexpr const char* DEMO_MASTER_URL = "http://127.0.0.1:1";
inline constexpr const char* DEMO_API_KEY = "demo-key";

class Controller {
 public:
  explicit Controller(std::filesystem::path dir, bool dry_run = false, double dry_netliq = 1000.0,
                      ControllerOptions options = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Writes config.json (atomically, owner-only). Throws the system's error.
  void save();
  // Applies a JSON object of settings and saves them. Throws ValidationError
  // (nothing changes) or the system's error from save. While an engine runs
  // or is being started, a live value outside its range is refused with the
  // message of its rule; otherwise it is saved and the next start refuses it.
  void update(const Json& changes);
  // One request to the master with this address and key. Throws
  // ValidationError with a message for the user.
  void test_master(const std::string& url, const std::string& key);
  [[nodiscard]] bool running() const;
  // Start copying; a no-op while an engine runs. Throws ValidationError.
  void start();
  void start_demo();
  // Stops the engine (at most 10 s) and forgets it; clears the demo flag.
  void stop();
  void command(const std::string& name);
  [[nodiscard]] Json snapshot() const;

  // Update workflow (controller_update.cpp).
  void check_update(bool manual = false);
  // Checks 5 s after it begins, then every six hours, until `stop` is set.
  void update_loop(const StopFlag& stop);
  void install_update();

  [[nodiscard]] Settings current_settings() const;
  [[nodiscard]] const std::filesystem::path& config_path() const { return cfg_path; }

 private:
  void _load();
  void _save(const Settings& s) const;
  // Stops the current engine and waits for every engine whose thread has
  // not ended; throws ValidationError when one will not end.
  // REQUIRES: lifecycle_mu_ held.
  void _retire_old_engine();
  // A start copies the settings and marks itself under way (_begin_start),
  // installs its engine (_install_engine), and ends the mark however it
  // ends (_end_start).
  Settings _begin_start();
  void _install_engine(const std::shared_ptr<Engine>& e, bool is_demo);
  void _end_start();
  void _install_worker(UpdateInfo info);
  [[nodiscard]] bool _update_busy_locked() const;
  [[nodiscard]] EngineOptions _engine_options() const;

  const std::filesystem::path dir;
  const bool dry_run;
  const double dry_netliq;
  const std::filesystem::path cfg_path;
  ControllerOptions options_;
  Clock& clock_;

  mutable std::mutex mu_;
  std::shared_ptr<Engine> engine;          // guarded by mu_
  Settings settings;                       // guarded by mu_
  bool demo = false;                       // guarded by mu_
  bool starting_ = false;                  // guarded by mu_; a start is under way
  Json upd;                                // guarded by mu_
  std::optional<UpdateInfo> _update_info;  // guarded by mu_

  std::mutex lifecycle_mu_;
  // Stopped engines whose threads had not ended yet; guarded by lifecycle_mu_.
  std::vector<std::shared_ptr<Engine>> lingering_;
  std::mutex update_mu_;
  std::mutex worker_mu_;
  std::thread worker_;  // guarded by worker_mu_
};

// The settings from a config.json text: known keys kept, defaults for the
// rest; nullopt when the text is not a JSON object.
std::optional<Settings> settings_from_config(const std::string& text);
// The config.json text: one line, ", " and ": " separators, ASCII only.
std::string config_text(const Settings& s);
// A copy of `base` with the page's changes applied. Throws ValidationError.
Settings apply_settings_update(const Settings& base, const Json& changes);

}  // namespace corvane
