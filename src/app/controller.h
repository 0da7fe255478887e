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
// The fields name their locks (GUARDED_BY), and a clang build checks them.
// A start hands its new engine, under update_mu_, the live values saved
// since it copied the settings. The destructor stops the engine and joins
// the install worker.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/update_source.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/thread_annotations.h"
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
  void save() EXCLUDES(update_mu_, mu_);
  // Applies a JSON object of settings and saves them. Throws ValidationError
  // (nothing changes) or the system's error from save. While an engine runs
  // or is being started, a live value outside its range is refused with the
  // message of its rule; otherwise it is saved and the next start refuses it.
  void update(const Json& changes) EXCLUDES(update_mu_, mu_);
  // One request to the master with this address and key. Throws
  // ValidationError with a message for the user.
  void test_master(const std::string& url, const std::string& key) EXCLUDES(mu_);
  [[nodiscard]] bool running() const EXCLUDES(mu_);
  // Start copying; a no-op while an engine runs. Throws ValidationError.
  void start() EXCLUDES(lifecycle_mu_, update_mu_, mu_);
  void start_demo() EXCLUDES(lifecycle_mu_, update_mu_, mu_);
  // Stops the engine (at most 10 s) and forgets it; clears the demo flag.
  void stop() EXCLUDES(lifecycle_mu_, mu_);
  void command(const std::string& name) EXCLUDES(mu_);
  [[nodiscard]] Json snapshot() const EXCLUDES(mu_);

  // Update workflow (controller_update.cpp).
  void check_update(bool manual = false) EXCLUDES(mu_);
  // Checks 5 s after it begins, then every six hours, until `stop` is set.
  void update_loop(const StopFlag& stop) EXCLUDES(mu_);
  void install_update() EXCLUDES(lifecycle_mu_, worker_mu_, mu_);

  [[nodiscard]] Settings current_settings() const EXCLUDES(mu_);
  [[nodiscard]] const std::filesystem::path& config_path() const { return cfg_path; }

 private:
  // The settings in config.json; the defaults when it is missing or damaged.
  static Settings _load(const std::filesystem::path& path);
  void _save(const Settings& s) const;
  // Stops the current engine and waits for every engine whose thread has
  // not ended; throws ValidationError when one will not end.
  void _retire_old_engine() REQUIRES(lifecycle_mu_) EXCLUDES(mu_);
  // A start copies the settings and marks itself under way (_begin_start),
  // installs its engine (_install_engine), and ends the mark however it
  // ends (_end_start).
  Settings _begin_start() EXCLUDES(mu_);
  void _install_engine(const std::shared_ptr<Engine>& e, bool is_demo) EXCLUDES(update_mu_, mu_);
  void _end_start() EXCLUDES(mu_);
  void _install_worker(UpdateInfo info) EXCLUDES(mu_);
  [[nodiscard]] bool _update_busy_locked() const REQUIRES(mu_);
  [[nodiscard]] EngineOptions _engine_options() const;

  const std::filesystem::path dir;
  const bool dry_run;
  const double dry_netliq;
  const std::filesystem::path cfg_path;
  ControllerOptions options_;
  Clock& clock_;

  Mutex lifecycle_mu_;
  // Stopped engines whose threads had not ended yet.
  std::vector<std::shared_ptr<Engine>> lingering_ GUARDED_BY(lifecycle_mu_);
  // Settings updates and the hand-over of live values to a new engine.
  Mutex update_mu_ ACQUIRED_BEFORE(mu_);

  mutable Mutex mu_;
  std::shared_ptr<Engine> engine GUARDED_BY(mu_);
  Settings settings GUARDED_BY(mu_);
  bool demo GUARDED_BY(mu_) = false;
  bool starting_ GUARDED_BY(mu_) = false;  // a start is under way
  Json upd GUARDED_BY(mu_);
  std::optional<UpdateInfo> _update_info GUARDED_BY(mu_);

  Mutex worker_mu_;
  std::thread worker_ GUARDED_BY(worker_mu_);
};

// The settings from a config.json text: known keys kept, defaults for the
// rest; nullopt when the text is not a JSON object.
std::optional<Settings> settings_from_config(const std::string& text);
// The config.json text: one line, ", " and ": " separators, ASCII only.
std::string config_text(const Settings& s);
// A copy of `base` with the page's changes applied. Throws ValidationError.
Settings apply_settings_update(const Settings& base, const Json& changes);

}  // namespace corvane
