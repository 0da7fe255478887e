// The controller's update workflow: checks (automatic and manual), the
// periodic loop, and the install worker that downloads, proves and installs
// a release. `upd` and `_update_info` change only under mu_; checks,
// downloads and installs run without it.
#include <string>

#include "app/controller.h"
#include "common/errors.h"

namespace corvane {
namespace {

constexpr double FIRST_CHECK_AFTER = 5.0;
constexpr double CHECK_EVERY = 21600.0;

}  // namespace

bool Controller::_update_busy_locked() const {
  std::string status = upd.value("status", "");
  return status == "downloading" || status == "installing";
}

void Controller::check_update(bool manual) {
  {
    MutexLock lock(mu_);
    if (_update_busy_locked()) return;
  }
  std::optional<UpdateInfo> info;
  std::string failure;
  try {
    if (options_.updates != nullptr) info = options_.updates->check();
  } catch (const UpdateError& e) {
    failure = e.what();
  } catch (const std::exception&) {
    // Anything the updater did not explain itself reads the same to a user.
    failure = "Could not check for updates";
  }
  MutexLock lock(mu_);
  // A check that ends while an install runs must not disturb it.
  if (_update_busy_locked()) return;
  if (!failure.empty()) {
    if (manual) upd = Json{{"status", "error"}, {"error", failure}};
  } else if (info) {
    _update_info = info;
    upd = Json{{"status", "available"}, {"version", info->version}, {"notes", info->notes}};
  } else if (manual) {
    upd = Json{{"status", "current"}};
  }
}

void Controller::update_loop(const StopFlag& stop) {
  if (clock_.wait(stop, FIRST_CHECK_AFTER)) return;
  while (true) {
    check_update(false);
    if (clock_.wait(stop, CHECK_EVERY)) return;
  }
}

void Controller::install_update() {
  UpdateInfo info;
  {
    MutexLock lock(mu_);
    std::string status = upd.value("status", "");
    if (!_update_info || (status != "available" && status != "error")) return;
    info = *_update_info;
    upd["status"] = "downloading";
    upd["progress"] = 0.0;
    upd["error"] = "";
  }
  stop();
  MutexLock lock(worker_mu_);
  // Only one install is accepted at a time, so an earlier worker has ended
  // (or is about to: it set "error" as its last step).
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, info] { _install_worker(info); });
}

void Controller::_install_worker(UpdateInfo info) {
  auto fail = [this](const std::string& message) {
    MutexLock lock(mu_);
    upd["status"] = "error";
    upd["error"] = message;
  };
  try {
    UpdateSource* src = options_.updates;
    if (src == nullptr) throw UpdateError("Automatic updates are not available on this system");
    auto progress = [this](double fraction) {
      MutexLock lock(mu_);
      if (upd.value("status", "") == "downloading") upd["progress"] = fraction;
    };
    if (auto fresh = src->check()) info = *fresh;
    std::filesystem::path file;
    try {
      file = src->download(info, src->new_temp_dir(), progress);
    } catch (const UpdateError& e) {
      // Only a digest mismatch is worth one more try: the release may have
      // been replaced between the check and the download.
      if (std::string(e.what()) != CHECKSUM_MISMATCH) throw;
      if (auto again = src->check()) info = *again;
      file = src->download(info, src->new_temp_dir(), progress);
    }
    {
      MutexLock lock(mu_);
      upd["status"] = "installing";
    }
    src->install(file);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

}  // namespace corvane
