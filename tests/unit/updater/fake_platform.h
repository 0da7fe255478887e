// A Platform for tests: plain fields for every fact, and records of the
// programs it would run or start and of the exit, instead of doing them.
#pragma once

#include <functional>

#include "updater/platform.h"

namespace corvane::testing {

class FakePlatform : public Platform {
 public:
  struct Started {
    std::vector<std::string> argv;
    std::optional<Environment> env;
  };

  bool packaged = true;
  std::filesystem::path exe = "/Applications/Corvane.app/Contents/MacOS/Corvane";
  std::optional<std::string> key;
  std::filesystem::path home = "/nonexistent-home";
  std::filesystem::path temp = "/tmp";
  Environment vars;
  long pid = 4242;
  bool writable = true;
  // Plays the program that run() starts; returns its exit status.
  std::function<int(const std::vector<std::string>&)> on_run = [](const auto&) { return 0; };

  std::vector<std::vector<std::string>> runs;
  std::vector<Started> started;
  int exits = 0;

  [[nodiscard]] bool is_packaged() const override { return packaged; }
  [[nodiscard]] std::filesystem::path executable_path() const override { return exe; }
  [[nodiscard]] std::optional<std::string> platform_key() const override { return key; }
  [[nodiscard]] std::filesystem::path home_dir() const override { return home; }
  [[nodiscard]] std::filesystem::path temp_dir() const override { return temp; }
  [[nodiscard]] std::optional<std::string> env(const std::string& name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] Environment environment() const override { return vars; }
  [[nodiscard]] long process_id() const override { return pid; }
  [[nodiscard]] bool can_write(const std::filesystem::path&) const override { return writable; }
  int run(const std::vector<std::string>& argv) override {
    runs.push_back(argv);
    return on_run(argv);
  }
  void start_detached(const std::vector<std::string>& argv,
                      const std::optional<Environment>& e) override {
    started.push_back({argv, e});
  }
  void exit_now() override { ++exits; }
};

}  // namespace corvane::testing
