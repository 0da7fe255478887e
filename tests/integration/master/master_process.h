// corvane-master run as a child process: one-shot commands with their
// output, and `serve` running in the background.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs corvane-master with `args` (after --db `db`), feeding `input` on its
// standard input, and waits for it.
CommandResult run_master(const std::filesystem::path& db, const std::vector<std::string>& args,
                         const std::string& input = "");

// `corvane-master --db DB serve --listen 127.0.0.1:0`, until destroyed.
class ServeProcess {
 public:
  ServeProcess(const std::filesystem::path& db, const std::filesystem::path& out_dir);
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Sends `signal` and waits; the exit status, or -1 (killed by a signal).
  int stop_with(int signal);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Starts corvane-master in the background with its stdin from `input_file`;
// the caller waits with wait_child().
pid_t start_master(const std::filesystem::path& db, const std::vector<std::string>& args,
                   const std::filesystem::path& input_file, const std::filesystem::path& out_file);
int wait_child(pid_t pid);

}  // namespace corvane::testing
