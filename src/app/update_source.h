// UpdateSource: what the controller's update workflow needs of the
// self-updater (check, download with proof, install, a fresh temporary
// folder), behind one interface so the workflow is tested with a scripted
// source and without servers.
//
// The application builds one UpdaterSource over the real Updater at
// start-up; the controller borrows it for its whole life. Its operations may
// be called from several threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "updater/updater.h"

namespace corvane {

class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  // A newer release, or nullopt. Throws UpdateError.
  virtual std::optional<UpdateInfo> check() = 0;
  // Downloads `info` into `dir` and proves it; the file's path. Throws
  // UpdateError (CHECKSUM_MISMATCH for a bad digest) or the system's error.
  virtual std::filesystem::path download(const UpdateInfo& info, const std::filesystem::path& dir,
                                         const ProgressFn& progress) = 0;
  // Hands over to the new version; on success the process ends.
  virtual void install(const std::filesystem::path& file) = 0;
  // A new, empty folder in the system's temporary location.
  virtual std::filesystem::path new_temp_dir() = 0;
};

// The real source: the Updater on the given platform.
class UpdaterSource : public UpdateSource {
 public:
  explicit UpdaterSource(Platform& platform);
  std::optional<UpdateInfo> check() override;
  std::filesystem::path download(const UpdateInfo& info, const std::filesystem::path& dir,
                                 const ProgressFn& progress) override;
  void install(const std::filesystem::path& file) override;
  std::filesystem::path new_temp_dir() override;

 private:
  Platform& platform_;
  Updater updater_;
};

}  // namespace corvane
