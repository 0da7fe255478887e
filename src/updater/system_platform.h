// SystemPlatform: the real Platform of the running process, for Linux,
// macOS and Windows.
//
// Start-up builds one and lends it to the updater and the controller. It
// holds no mutable state; every query may run on any thread. Every program
// it starts begins with no signal blocked and SIGINT and SIGTERM at their
// defaults, whatever the calling thread has blocked.
#pragma once

#include "updater/platform.h"

namespace corvane {

// True when this build is the packaged application: release packaging
// configures it with the CMake option CORVANE_PACKAGED=ON. Developer
// builds and the run script are never packaged.
bool built_as_packaged();

class SystemPlatform : public Platform {
 public:
  // `packaged` defaults to what the build says.
  explicit SystemPlatform(bool packaged = built_as_packaged()) : packaged_(packaged) {}

  [[nodiscard]] bool is_packaged() const override { return packaged_; }
  [[nodiscard]] std::filesystem::path executable_path() const override;
  [[nodiscard]] std::optional<std::string> platform_key() const override;
  [[nodiscard]] std::filesystem::path home_dir() const override;
  [[nodiscard]] std::filesystem::path temp_dir() const override;
  [[nodiscard]] std::optional<std::string> env(const std::string& name) const override;
  [[nodiscard]] Environment environment() const override;
  [[nodiscard]] long process_id() const override;
  [[nodiscard]] bool can_write(const std::filesystem::path& folder) const override;
  int run(const std::vector<std::string>& argv) override;
  void start_detached(const std::vector<std::string>& argv,
                      const std::optional<Environment>& env) override;
  [[noreturn]] void exit_now() override;

 private:
  bool packaged_;
};

}  // namespace corvane
