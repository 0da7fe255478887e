#include "server/watch/watch_command.h"

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "common/clock.h"

namespace corvane::server {

CLI::App* add_watch_command(CLI::App& app, WatchCommandOptions& options) {
  auto* cmd = app.add_subcommand(
      "watch-tws", "publish every stock order of the manager's TWS account as events");
  WatchOptions& w = options.watch;
  cmd->add_option("--host", w.host, "where TWS or IB Gateway runs")->option_text("HOST");
  cmd->add_option("--port", w.port,
                  "its API port; 0 tries 7497, 4002 (paper), then 7496, 4001 (live)")
      ->check(CLI::Range(0, 65535))
      ->option_text("PORT");
  cmd->add_flag("--live", w.live, "with port 0, try only the live ports 7496 and 4001");
  cmd->add_option("--account", w.account,
                  "the account to publish; needed when the login has several")
      ->option_text("ACCOUNT");
  return cmd;
}

int run_watch_command(Store& store, const WatchCommandOptions& options) {
  // Signals are taken by sigwait on one thread, never by the watcher, so a
  // stop always finds the watcher between two steps.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  StopFlag stop;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stop.set();
  });
  int code = run_watch_tws(options.watch, store, system_clock(), stop, std::cerr);
  // The watcher may end on its own (an account that cannot be chosen); the
  // waiter is released with a signal it alone takes.
  if (!stop.is_set()) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return code;
}

}  // namespace corvane::server
