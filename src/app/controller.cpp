#include "app/controller.h"

#include <algorithm>
#include <cctype>

#include "app/executor_factory.h"
#include "broker/dry_run_executor.h"
#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/version.h"
#include "demo/demo_master.h"
#include "master/master_client.h"

namespace corvane {
namespace {

// The longest a key test waits for the master.
constexpr double TEST_MASTER_TIMEOUT = 6.0;
// How long a start waits for an engine that outlived its stop.
constexpr double RETIRE_WAIT = 10.0;

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Runs `fn` when the scope ends, however it ends.
class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> fn_;
};

// The live values a running engine takes from `s`.
LiveSettings live_values(const Settings& s) {
  // LiveSettings has a member for each live field of SETTINGS_FIELDS.
  static_assert(LIVE_FIELDS.size() == 3, "a new live field needs its LiveSettings member here");
  LiveSettings live;
  live.multiplier = s.multiplier;
  live.long_only = s.long_only;
  live.max_drawdown_pct = s.max_drawdown_pct;
  return live;
}

// Throws the rule's own ValidationError when a live value of `s` is out of
// its range. The rules are those of validate: a record that is otherwise
// acceptable leaves it only the live values to refuse.
void check_live_values(const Settings& s) {
  Settings probe;
  probe.api_key = DEMO_API_KEY;
  copy_live_fields(s, probe);
  probe.validate();
}

}  // namespace

Controller::Controller(std::filesystem::path dir_, bool dry_run_, double dry_netliq_,
                       ControllerOptions options)
    : dir(std::move(dir_)),
      dry_run(dry_run_),
      dry_netliq(dry_netliq_),
      cfg_path(dir / "config.json"),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : system_clock()),
      settings(_load(cfg_path)),
      upd(Json{{"status", "none"}}) {
  if (!options_.make_executor) options_.make_executor = make_broker_executor;
  if (options_.host_name.empty()) options_.host_name = this_host_name();
}

Controller::~Controller() {
  try {
    stop();
  } catch (const std::exception&) {
    // stop() only waits for the engine; nothing here can be reported.
  }
  MutexLock lock(worker_mu_);
  if (worker_.joinable()) worker_.join();
}

Settings Controller::_load(const std::filesystem::path& path) {
  // A missing, unreadable or damaged file gives the defaults without a
  // word; it is left alone until the next save.
  try {
    if (auto s = settings_from_config(read_file(path))) return *s;
  } catch (const std::exception&) {
    // Unreadable: the defaults, as for a damaged file.
  }
  return Settings{};
}

void Controller::_save(const Settings& s) const {
  // Written to a temporary file and renamed, owner-only: a crash in the
  // middle never loses the settings, and the API key is never readable by
  // other users, even when an older file was.
  write_file_atomic(cfg_path, config_text(s), 0600);
}

void Controller::save() {
  MutexLock serial(update_mu_);
  _save(current_settings());
}

Settings Controller::current_settings() const {
  MutexLock lock(mu_);
  return settings;
}

void Controller::update(const Json& changes) {
  MutexLock serial(update_mu_);
  Settings next = apply_settings_update(current_settings(), changes);
  std::optional<ValidationError> live_refusal;
  try {
    check_live_values(next);
  } catch (const ValidationError& e) {
    live_refusal = e;
  }
  std::shared_ptr<Engine> e;
  {
    MutexLock lock(mu_);
    // A running engine takes the live values at once, unchecked: a typo of
    // 15 for 1.5 would size the very next order ten times too big. Such a
    // value is refused while copying runs or is being started (the start
    // hands the engine the values saved meanwhile); with nothing running it
    // is saved and the next start refuses it.
    if (live_refusal && ((engine && !engine->stop_requested()) || starting_)) throw *live_refusal;
    settings = next;
    e = engine;
  }
  _save(next);
  if (e && !live_refusal) e->update_settings(live_values(next));
}

void Controller::test_master(const std::string& url, const std::string& key) {
  Settings probe;
  probe.master_url = trim(url);
  probe.api_key = (key.empty() || key[0] == '*') ? current_settings().api_key : key;
  probe.validate();
  try {
    MasterClient client(probe.master_url, probe.api_key, TEST_MASTER_TIMEOUT, options_.ca_file);
    (void)client.events(0, 0);
  } catch (const HttpStatusError& e) {
    if (e.status() == 401 || e.status() == 403) {
      throw ValidationError("The master did not accept this key. Check it with your manager.");
    }
    throw ValidationError("The master replied with an error. Try again in a moment.");
  } catch (const std::exception&) {
    throw ValidationError("Cannot reach the master at that address.");
  }
}

bool Controller::running() const {
  MutexLock lock(mu_);
  return engine && !engine->stop_requested();
}

EngineOptions Controller::_engine_options() const {
  EngineOptions o;
  o.clock = &clock_;
  o.sync_state = options_.sync_state;
  return o;
}

void Controller::_retire_old_engine() {
  {
    MutexLock lock(mu_);
    if (engine) lingering_.push_back(std::move(engine));
    engine.reset();
  }
  // An engine whose thread has not ended may still place orders and write
  // its state file; a new engine beside it could copy the same master
  // events twice. Wait for it, and refuse the start if it will not end.
  for (auto it = lingering_.begin(); it != lingering_.end();) {
    (*it)->stop();
    if (!(*it)->wait_finished(RETIRE_WAIT)) {
      throw ValidationError(
          "Copying from the last start has not ended yet. Try again in a moment.");
    }
    it = lingering_.erase(it);
  }
}

Settings Controller::_begin_start() {
  MutexLock lock(mu_);
  starting_ = true;
  return settings;
}

void Controller::_end_start() {
  MutexLock lock(mu_);
  starting_ = false;
}

void Controller::_install_engine(const std::shared_ptr<Engine>& e, bool is_demo) {
  // The engine's settings were copied when the start began, and a start can
  // take seconds. Under update_mu_ no settings update is half done: those
  // made meanwhile are handed over here, later ones reach the engine
  // themselves.
  MutexLock serial(update_mu_);
  LiveSettings live;
  {
    MutexLock lock(mu_);
    demo = is_demo;
    engine = e;
    live = live_values(settings);
  }
  e->update_settings(live);
}

void Controller::start() {
  MutexLock serial(lifecycle_mu_);
  if (running()) return;
  Settings s = _begin_start();
  OnExit started([this] { _end_start(); });
  s.validate();
  std::unique_ptr<Executor> ex;
  if (dry_run) {
    ex = std::make_unique<DryRunExecutor>(dry_netliq);
  } else {
    ex =
        options_.make_executor(s.host, s.tws_ports(), tws_client_id(options_.host_name), s.account);
  }
  _retire_old_engine();
  auto e = Engine::create(s, std::move(ex), dir / "state.json", nullptr, _engine_options());
  _install_engine(e, false);
  e->start();
}

void Controller::start_demo() {
  MutexLock serial(lifecycle_mu_);
  if (running()) return;
  Settings s = _begin_start();
  OnExit started([this] { _end_start(); });
  s.master_url = DEMO_MASTER_URL;
  s.api_key = DEMO_API_KEY;
  s.mode = "paper";
  s.account = "";
  _retire_old_engine();
  // Every demo starts from a fresh state.
  std::filesystem::remove(dir / "demo-state.json");
  auto e = Engine::create(s, std::make_unique<DryRunExecutor>(1000.0), dir / "demo-state.json",
                          std::make_unique<DemoMaster>(clock_), _engine_options());
  _install_engine(e, true);
  e->start();
}

void Controller::stop() {
  MutexLock serial(lifecycle_mu_);
  std::shared_ptr<Engine> e;
  {
    MutexLock lock(mu_);
    demo = false;
    e = engine;
  }
  if (!e) return;
  // The engine stays present while it stops, so the page sees "stopped".
  e->stop();
  {
    MutexLock lock(mu_);
    if (engine == e) engine.reset();
  }
  // Its thread did not end in time: the next start waits for it.
  if (!e->wait_finished(0)) lingering_.push_back(std::move(e));
}

void Controller::command(const std::string& name) {
  std::shared_ptr<Engine> e;
  {
    MutexLock lock(mu_);
    if (engine && !engine->stop_requested()) e = engine;
  }
  if (e) e->command(name);
}

Json Controller::snapshot() const {
  std::shared_ptr<Engine> e;
  Json settings_view, update;
  bool is_demo = false;
  {
    MutexLock lock(mu_);
    e = engine;
    settings_view = settings.public_view();
    update = upd;
    is_demo = demo;
  }
  Json j;
  if (e) {
    j = e->snapshot();
    j["settings"] = std::move(settings_view);
  } else {
    // Not Engine::snapshot() on empty figures: the idle answer is a fixed
    // form that the page and scripts already read (whole-number zeros, and
    // no last_seq, master_error, manager_hold or connect_error, which only
    // mean something while an engine runs). A controller test checks that
    // every key here has the same kind of value in an engine's snapshot.
    j = Json::object();
    j["status"] = "idle";
    j["settings"] = std::move(settings_view);
    j["log"] = Json::array();
    j["positions"] = Json::object();
    j["counts"] = Json{{"received", 0}, {"placed", 0}, {"skipped", 0}, {"failed", 0}};
    j["netliq"] = 0;
    j["master_netliq"] = 0;
    j["currency"] = "";
    j["master_currency"] = "";
    j["drawdown"] = 0;
    j["baseline"] = 0;
    j["master_ok"] = nullptr;
    j["behind"] = 0;
    j["account"] = "";
  }
  j["version"] = APP_VERSION;
  j["dry_run"] = dry_run;
  j["demo"] = is_demo;
  j["update"] = std::move(update);
  // Whether this build installs only releases signed with the release key;
  // the page says so when it does not.
  j["updates_signed"] = !built_in_release_key().empty();
  return j;
}

}  // namespace corvane
