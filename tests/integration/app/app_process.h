// AppProcess: the corvane executable started as a child process with its
// output in files, and a client that drives it through its HTTP API the way
// the control page does (token hand-over, cookie, X-Corvane on POSTs).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace corvane::testing {

class AppProcess {
 public:
  // Starts the app with `args`. Its environment is this process's without
  // a display, with BROWSER set to a program that does nothing, plus `env`.
  AppProcess(const std::filesystem::path& out_dir, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // The start-up URL printed in browser mode, once it appears; nullopt when
  // the process ended or nothing came within the time-out.
  std::optional<std::string> wait_for_url(std::chrono::seconds timeout = std::chrono::seconds(30));
  // Sends a signal and waits for the exit; the exit status, or -1 when the
  // process did not end in time (or ended by a signal).
  int stop_with(int signal, std::chrono::seconds timeout = std::chrono::seconds(30));
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Waits for the process to end on its own; the exit status, or -1.
  int wait_exit(std::chrono::seconds timeout = std::chrono::seconds(30));

  [[nodiscard]] std::string out() const;
  [[nodiscard]] std::string err() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_, err_;
};

// The app's executable (set by the build).
std::filesystem::path app_binary();

// Speaks to the app like its page: hands the token over for the cookie,
// then sends the cookie with every request and X-Corvane: 1 with POSTs.
class PageClient {
 public:
  explicit PageClient(const std::string& startup_url);
  [[nodiscard]] int port() const { return port_; }
  // "cv_t=...", for clients of one's own.
  [[nodiscard]] const std::string& cookie() const { return cookie_; }
  [[nodiscard]] Json state();
  // The status and the JSON body of a POST.
  std::pair<int, Json> post(const std::string& path, const std::string& body = "");

 private:
  int port_ = 0;
  std::string cookie_;
};

// Writes a configuration folder for the real app: settings pointing at a
// master on 127.0.0.1:`master_port` with `api_key` and TWS on `tws_port`
// (0: the paper defaults), and a state that starts copying at the master's
// first event (a fresh engine would skip the backlog that is already there).
void prepare_copying(const std::filesystem::path& conf, int master_port, int tws_port,
                     const std::string& api_key = "cv_test");

}  // namespace corvane::testing
