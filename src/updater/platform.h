// Platform: the facts about the running program and the operating system
// that the updater needs, behind one interface so that the macOS and Windows
// install paths run in tests on any system.
//
// The application builds one real platform (SystemPlatform) at start-up and
// lends it to the updater; tests use a fake that records the programs it
// would start and the exit instead of ending the process. The query
// functions may be called from several threads at once.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

using Environment = std::map<std::string, std::string>;

class Platform {
 public:
  virtual ~Platform() = default;

  // True when this copy runs as the installed, packaged application.
  [[nodiscard]] virtual bool is_packaged() const = 0;
  // Absolute path of the running executable.
  [[nodiscard]] virtual std::filesystem::path executable_path() const = 0;
  // "mac", "win", or nullopt on any other system.
  [[nodiscard]] virtual std::optional<std::string> platform_key() const = 0;
  // The user's home folder.
  [[nodiscard]] virtual std::filesystem::path home_dir() const = 0;
  // The system's folder for temporary files.
  [[nodiscard]] virtual std::filesystem::path temp_dir() const = 0;
  // One environment variable; nullopt when it is not set.
  [[nodiscard]] virtual std::optional<std::string> env(const std::string& name) const = 0;
  // The whole environment of this process.
  [[nodiscard]] virtual Environment environment() const = 0;
  // This process's id.
  [[nodiscard]] virtual long process_id() const = 0;
  // True when the user may create and rename entries in `folder`.
  [[nodiscard]] virtual bool can_write(const std::filesystem::path& folder) const = 0;

  // Runs a program (argv[0] looked up in PATH) with our standard output and
  // error, waits for it and returns its exit status (128 + signal number
  // when a signal ended it). Throws std::system_error when it cannot start.
  virtual int run(const std::vector<std::string>& argv) = 0;

  // Starts a program (argv[0] a full path) detached from this process: in a session of its own,
  // without a console window, its input and output on the null device.
  // Does not wait for it. `env` replaces the environment when given.
  // Throws std::system_error when it cannot start.
  virtual void start_detached(const std::vector<std::string>& argv,
                              const std::optional<Environment>& env) = 0;

  // Ends the process at once with status 0, running no clean-up at all:
  // no exit handlers, no destructors, no thread joins. The real platform
  // never returns from it; a test fake records the call and returns.
  virtual void exit_now() = 0;
};

}  // namespace corvane
