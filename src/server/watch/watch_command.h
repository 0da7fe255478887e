// `corvane-master watch-tws`: the command line of the TWS watcher.
#pragma once

#include <CLI/CLI.hpp>

#include "server/watch/tws_watcher.h"
#include "store/store.h"

namespace corvane::server {

struct WatchCommandOptions {
  WatchOptions watch;
};

// Adds the subcommand "watch-tws" with --host, --port, --live and --account
// to `app`; the parsed values land in `options`, which must outlive `app`.
CLI::App* add_watch_command(CLI::App& app, WatchCommandOptions& options);

// Runs the watcher on `store` until SIGINT or SIGTERM, saying what it does on
// standard error. Returns its exit code (0 when stopped by a signal, 1 when
// the account cannot be chosen).
int run_watch_command(Store& store, const WatchCommandOptions& options);

}  // namespace corvane::server
