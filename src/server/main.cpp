// corvane-master: the manager's side of Corvane. `serve` publishes the
// event log to the clients; the other commands manage clients, controls,
// alerts and the log itself. Every command works on one SQLite database
// (--db), which several processes may share.
#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "common/errors.h"
#include "server/commands.h"
#include "server/http_server.h"
#include "store/store.h"
#ifdef CORVANE_HAS_WATCH
#include "server/watch/watch_command.h"
#endif

namespace {

using namespace corvane;
using namespace corvane::server;

// "HOST:PORT", "[v6]:PORT" or ":PORT".
bool split_listen(const std::string& text, std::string& host, int& port) {
  // The last colon separates the port, so colons inside an IPv6 host stay with it: "[::1]:8750"
  // gives "[::1]", unbracketed below to "::1", and port 8750.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // ":8750" leaves an empty host, which becomes loopback.
  if (host.empty()) host = "127.0.0.1";
  std::string p = text.substr(colon + 1);
  // An empty port, a sign or a sixth digit is refused before std::stoi, which therefore never
  // throws; "99999" passes here and fails the 65535 check.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::stoi(p);
  return port <= 65535;
}

// Every client holds a connection, and the usual soft limit of 1,024 open
// files would turn clients away long before the server is busy: take as
// many as the system allows this process.
void raise_open_file_limit() {
  rlimit limit{};
  // Nothing to do when the limits cannot be read or the soft limit already equals the hard one; a
  // failed setrlimit leaves the old limit in place.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

int serve(Store& store, const std::string& listen, int threads) {
  ServerOptions options;
  if (!split_listen(listen, options.host, options.port)) {
    std::cerr << "--listen must look like 127.0.0.1:8750\n";
    // Exit status 2, as for the other usage errors in main.
    return 2;
  }
  options.threads = threads;
  raise_open_file_limit();
  // Signals are taken by sigwait below, never by a server thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the server starts its threads, which inherit this mask, so SIGINT and SIGTERM
  // stay pending for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  HttpServer server(store, options);
  // Throws when the address cannot be bound; main catches it, prints the message and exits with 1.
  int port = server.start();
  std::string shown =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  std::cout << "Corvane master is serving on http://" << shown << ":" << port << std::endl;
  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::cerr << "Stopping\n";
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Corvane master: serves a manager's orders to the clients", "corvane-master");
  // Exactly one subcommand, so a single dispatch branch below applies.
  app.require_subcommand(1);
  std::string db;
  app.add_option("--db", db, "the master's database file (created when missing)")
      ->required()
      ->option_text("FILE");
  // Lets top-level options such as --db be given after the subcommand's name too.
  app.fallthrough();

  std::string listen = "127.0.0.1:8750";
  int threads = 2;
  auto* serve_cmd = app.add_subcommand("serve", "serve the event log to the clients");
  serve_cmd->add_option("--listen", listen, "address to listen on; port 0 picks a free one")
      ->option_text("HOST:PORT");
  serve_cmd->add_option("--threads", threads, "threads serving requests")->check(CLI::Range(1, 64));

  // One variable for NAME in add-client, revoke, delete and control; only one subcommand runs, so
  // they never clash.
  std::string name;
  auto* add_cmd = app.add_subcommand("add-client", "add a client and print its new API key");
  add_cmd->add_option("NAME", name)->required();

  // Shared by clients and alerts in the same way.
  bool json = false;
  auto* clients_cmd = app.add_subcommand("clients", "list the clients");
  clients_cmd->add_flag("--json", json, "as JSON");

  auto* revoke_cmd = app.add_subcommand("revoke", "revoke a client's key");
  revoke_cmd->add_option("NAME", name)->required();
  auto* delete_cmd = app.add_subcommand("delete", "delete a revoked client");
  delete_cmd->add_option("NAME", name)->required();

  ControlChange change;
  // --paused is read as "on" or "off" and turned into change.paused after parsing.
  std::string paused;
  auto* control_cmd = app.add_subcommand("control", "set a client's controls");
  control_cmd->add_option("NAME", name)->required();
  control_cmd->add_option("--multiplier", change.multiplier, "size factor for this client");
  control_cmd->add_option("--paused", paused, "pause this client")
      ->check(CLI::IsMember({"on", "off"}));
  control_cmd->add_option("--max-loss-pct", change.max_loss_pct,
                          "daily loss limit in percent; 0: none");
  control_cmd->add_option("--max-shares", change.max_shares, "largest size per order; 0: no cap");

  std::string halt;
  auto* halt_cmd = app.add_subcommand("halt", "halt or release copying for every client");
  halt_cmd->add_option("STATE", halt)->required()->check(CLI::IsMember({"on", "off"}));

  int64_t count = 60;
  auto* alerts_cmd = app.add_subcommand("alerts", "the newest alerts from the clients");
  alerts_cmd->add_option("-n", count, "how many")->check(CLI::Range(int64_t{1}, int64_t{500}));
  alerts_cmd->add_flag("--json", json, "as JSON");

  double netliq = 0;
  std::string currency;
  auto* account_cmd = app.add_subcommand("account", "record the manager's net liquidation");
  account_cmd->add_option("--netliq", netliq)->required();
  account_cmd->add_option("--currency", currency)->required();

  auto* publish_cmd =
      app.add_subcommand("publish", "append order events read as JSON lines from standard input");

#ifdef CORVANE_HAS_WATCH
  WatchCommandOptions watch;
  auto* watch_cmd = add_watch_command(app, watch);
#endif

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // --help prints the help and exits through CLI11 with status 0.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n\n" << app.help();
    return 2;
  }

  try {
    // The database is opened only after a successful parse, for every subcommand; a failure to
    // open it ends in the catch below with status 1.
    Store store(db);
    // change.paused is set only when --paused was given, so it stays at its default when that
    // option is absent.
    if (change.multiplier || change.max_loss_pct || change.max_shares || !paused.empty()) {
      if (!paused.empty()) change.paused = paused == "on";
    }
    if (*serve_cmd) return serve(store, listen, threads);
    if (*add_cmd) return cmd_add_client(store, name, std::cout, std::cerr);
    if (*clients_cmd) return cmd_clients(store, json, std::cout);
    if (*revoke_cmd) return cmd_revoke(store, name, std::cout, std::cerr);
    if (*delete_cmd) return cmd_delete(store, name, std::cout, std::cerr);
    if (*control_cmd) return cmd_control(store, name, change, std::cout, std::cerr);
    if (*halt_cmd) return cmd_halt(store, halt == "on", std::cout);
    if (*alerts_cmd) return cmd_alerts(store, count, json, std::cout);
    if (*account_cmd) return cmd_account(store, netliq, currency, std::cout, std::cerr);
    if (*publish_cmd) return cmd_publish(store, std::cin, std::cout, std::cerr);
#ifdef CORVANE_HAS_WATCH
    if (*watch_cmd) return run_watch_command(store, watch);
#endif
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  // Reached only when no dispatch branch above returned.
  return 2;
}
