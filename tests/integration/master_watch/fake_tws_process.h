// fake_tws as a process with its commands read from a pipe: as the manager's
// TWS, a test trades at it as a manager trades in TWS (orders entered by
// hand, modified, cancelled, filled) while the watcher, in a process of its
// own, sees the same TWS; as a client's TWS, a test asks it for the orders
// the app placed. Also the watcher itself as a process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"

namespace corvane::testing {

class FakeTwsProcess {
 public:
  // Starts `fake_tws` with `args` and --commands -; its output goes to
  // `out_file`. Throws when it does not listen within 20 s.
  FakeTwsProcess(const std::filesystem::path& fake_tws, const std::vector<std::string>& args,
                 const std::filesystem::path& out_file);
  ~FakeTwsProcess();
  FakeTwsProcess(const FakeTwsProcess&) = delete;
  FakeTwsProcess& operator=(const FakeTwsProcess&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // Sends one command line and returns its JSON reply; throws when the reply
  // is {"ok":false} or none comes within 20 s.
  Json command(const std::string& line);
  // Sends SIGTERM and waits; the exit status, or -1.
  int stop();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int port_ = 0;
  std::filesystem::path out_;
  size_t replies_ = 0;  // reply lines read so far
};

// `corvane-master --db DB watch-tws --port PORT` in the background, its
// standard output in `out_file` and its standard error beside it (".err").
class WatchProcess {
 public:
  WatchProcess(const std::filesystem::path& db, int tws_port,
               const std::filesystem::path& out_file);
  ~WatchProcess();
  WatchProcess(const WatchProcess&) = delete;
  WatchProcess& operator=(const WatchProcess&) = delete;

  // What it said on standard error so far.
  [[nodiscard]] std::string said() const;
  // Waits until it says `text`; false after `seconds`.
  bool wait_for_line(const std::string& text, int seconds = 30) const;
  // Sends `signal` and waits; the exit status, or -1 (ended by a signal).
  int stop_with(int signal);

 private:
  pid_t pid_ = -1;
  std::filesystem::path err_;
};

}  // namespace corvane::testing
