// fake_tws: FakeTws as a standalone program, so end-to-end and crash tests
// can run it beside the app, as a client's TWS or as a manager's.
//
//   fake_tws [--port N] [--accounts DU1,DU2] [--netliq 100000] [--currency USD]
//            [--next-id N] [--server-version N] [--auto-fill] [--dump FILE]
//            [--drop-first-place] [--commands FILE]
//
// --drop-first-place keeps the first placeOrder (TWS got it) but closes the
// connection before answering. SIGUSR1 sends every client error 1100 (TWS
// lost IB), SIGUSR2 sends 1102 (restored).
// With --dump, every placeOrder received is written to FILE as a JSON line
// (orderRef, orderId, clientId, totalQuantity and "at", the steady-clock
// second it arrived) when the program ends, for crash and latency runs.
// With --commands, the manager trades at this TWS: orders entered by hand,
// modified, cancelled and filled, one command per line read from FILE ("-"
// for standard input; a FIFO stays open for writer after writer), each
// answered by one JSON line on standard output (commands.h lists them).
// Prints "port N" on its first line once it listens, then serves until it
// gets SIGINT or SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "fake_tws.h"

namespace {

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: fake_tws [--port N] [--accounts A,B] [--netliq V] [--currency C] "
               "[--next-id N] [--server-version N] [--auto-fill] [--dump FILE] "
               "[--drop-first-place] [--commands FILE]\n");
  return 2;
}

// The file descriptor commands are read from; -1 when it cannot be opened.
// A FIFO is opened for writing too, so that it never reads as ended between
// one writer and the next.
int open_commands(const std::string& path) {
  if (path == "-") return STDIN_FILENO;
  struct stat st {};
  bool fifo = ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  return ::open(path.c_str(), (fifo ? O_RDWR : O_RDONLY) | O_CLOEXEC);
}

void answer(const corvane::testing::CommandContext& ctx, const std::string& line) {
  std::string reply = corvane::testing::run_tws_command(ctx, line);
  if (reply.empty()) return;
  std::printf("%s\n", reply.c_str());
  std::fflush(stdout);
}

// Runs the command lines read from `fd` until it ends or `stop` is set.
void serve_commands(int fd, const corvane::testing::CommandContext& ctx,
                    const std::atomic<bool>& stop) {
  std::string pending;
  char buf[4096];
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      answer(ctx, pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!stop.load()) answer(ctx, pending);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::vector<std::string> accounts = {"DU111111"};
  std::string netliq = "100000";
  std::string currency = "USD";
  long long next_id = 1;
  int version = 176;
  bool auto_fill = false;
  std::string dump;
  bool drop_first_place = false;
  std::string commands;
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    auto value = [&]() -> std::string { return k + 1 < argc ? argv[++k] : ""; };
    if (arg == "--port") {
      port = std::atoi(value().c_str());
    } else if (arg == "--accounts") {
      accounts = split(value());
    } else if (arg == "--netliq") {
      netliq = value();
    } else if (arg == "--currency") {
      currency = value();
    } else if (arg == "--next-id") {
      next_id = std::atoll(value().c_str());
    } else if (arg == "--server-version") {
      version = std::atoi(value().c_str());
    } else if (arg == "--auto-fill") {
      auto_fill = true;
    } else if (arg == "--dump") {
      dump = value();
    } else if (arg == "--drop-first-place") {
      drop_first_place = true;
    } else if (arg == "--commands") {
      commands = value();
      if (commands.empty()) return usage();
    } else {
      return usage();
    }
  }
  // Signals are taken by sigwait below, not by whichever thread they hit.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGUSR1);
  sigaddset(&stop_signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  corvane::testing::FakeTws tws(port);
  tws.set_accounts(accounts);
  tws.set_next_order_id(next_id);
  tws.set_server_version(version);
  tws.set_auto_fill_market(auto_fill);
  for (const auto& account : accounts) {
    tws.set_account_value(account, "NetLiquidation", netliq, "BASE");
    tws.set_account_value(account, "NetLiquidation", netliq, currency);
  }
  if (drop_first_place) tws.drop_after_next_place();
  int commands_fd = commands.empty() ? -1 : open_commands(commands);
  if (!commands.empty() && commands_fd < 0) {
    std::fprintf(stderr, "fake_tws: cannot read commands from %s\n", commands.c_str());
    return 1;
  }
  std::printf("port %d\n", tws.port());
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::thread manager;
  corvane::testing::CommandContext ctx{tws, accounts, currency};
  if (commands_fd >= 0) manager = std::thread([&] { serve_commands(commands_fd, ctx, stop); });
  int sig = 0;
  for (;;) {
    sigwait(&stop_signals, &sig);
    if (sig == SIGUSR1) {
      tws.send_error(-1, 1100, "Connectivity between IB and Trader Workstation has been lost.");
    } else if (sig == SIGUSR2) {
      tws.send_error(-1, 1102,
                     "Connectivity between IB and Trader Workstation has been restored - data "
                     "maintained.");
    } else {
      break;
    }
  }
  stop.store(true);
  if (manager.joinable()) manager.join();
  if (!dump.empty()) {
    std::FILE* out = std::fopen(dump.c_str(), "w");
    if (out == nullptr) return 1;
    for (const auto& msg : tws.received(3)) {
      std::string ref, id, qty;
      for (const auto& [name, value] : corvane::testing::FakeTws::parse_place_order(msg.fields)) {
        if (name == "orderRef") ref = value;
        if (name == "orderId") id = value;
        if (name == "totalQuantity") qty = value;
      }
      std::fprintf(out,
                   "{\"ref\":\"%s\",\"order_id\":%s,\"client_id\":%lld,\"qty\":%s,\"at\":%.6f}\n",
                   ref.c_str(), id.empty() ? "0" : id.c_str(),
                   static_cast<long long>(msg.client_id), qty.empty() ? "0" : qty.c_str(), msg.at);
    }
    std::fclose(out);
  }
  return 0;
}
