// IBExecutor trades in the client's Interactive Brokers account through
// Trader Workstation or IB Gateway, over our own TWS API client.
//
// Every call comes from the engine thread, and the client processes broker
// messages only inside connect() and sleep(), so the views need no lock.
// is_connected() may be called from any thread: `ib_mu_` guards the
// replacement of the client against it. Fields without GUARDED_BY belong to
// the engine thread alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "broker/executor.h"
#include "common/thread_annotations.h"
#include "tws/client.h"

namespace corvane {

class IBExecutor : public Executor {
 public:
  // Opens nothing. An empty account is settled by the first connect() when
  // the login manages exactly one.
  IBExecutor(std::string host, std::vector<int> ports, int64_t client_id, std::string account = "");
  IBExecutor(std::string host, int port, int64_t client_id, std::string account = "")
      : IBExecutor(std::move(host), std::vector<int>{port}, client_id, std::move(account)) {}
  ~IBExecutor() override;

  [[nodiscard]] std::string account() const override { return account_; }
  void connect() override EXCLUDES(ib_mu_);
  [[nodiscard]] bool is_connected() const override EXCLUDES(ib_mu_);
  void disconnect() override;
  void sleep(double seconds) override;
  void wake() override;
  NetLiq netliq() override;
  Positions positions() override;
  bool has_ref(const std::string& ref) override;
  bool is_filled(OrderId id) override;
  OrderFate fate(OrderId id, const std::string& ref) override;
  OrderId place(const OrderRequest& order) override;
  bool modify(OrderId id, int64_t quantity, double limit_price, double stop_price) override;
  bool cancel(OrderId id) override;
  // With one account on the login: a global cancel, which reaches orders
  // of every client and those entered by hand. Otherwise only our own
  // orders, since TWS lets a client cancel only what it placed.
  void cancel_all(CancelReport& report) override;
  void close_all_positions(CloseReport& report) override;

  // How long connect() waits at most for the lists of open and completed orders.
  static constexpr double CONNECT_LISTS_SECONDS = 4.0;
  // How long close-all waits for TWS to confirm its cancels.
  static constexpr double CANCEL_CONFIRM_SECONDS = 5.0;
  // TWS's link to Interactive Brokers going down and coming back (1100,
  // 1101, 1102), and refusals of our own orders, in plain words.
  std::vector<std::string> take_notices() override;

  // The client of the current connection, or nullptr before the first
  // successful connect (tests and diagnostics).
  [[nodiscard]] const tws::TwsClient* client() const EXCLUDES(ib_mu_) { return _client(); }

 private:
  // The client of the current connection, or nullptr. The pointer stays
  // valid on the engine thread until that thread's next connect().
  [[nodiscard]] tws::TwsClient* _client() const EXCLUDES(ib_mu_);
  // One of our own working or finished orders, found by id and client id.
  [[nodiscard]] const tws::KnownOrder* _trade(OrderId id) const;
  [[nodiscard]] tws::TwsClient& _ib();
  // Lets `ib` process messages until `done` holds, `seconds` pass or the
  // connection ends.
  template <typename Done>
  void _process_until(tws::TwsClient& ib, double seconds, Done done);

  std::string host_;
  std::vector<int> ports_;
  int64_t client_id_;
  std::string account_;
  mutable Mutex ib_mu_;
  // Replaced only by connect(); the engine thread reads it through _client().
  std::unique_ptr<tws::TwsClient> ib_ GUARDED_BY(ib_mu_);
  // An eventfd that wake() writes to; sleep() watches it beside the socket.
  int wake_fd_ = -1;
  // How many of the current client's notices take_notices() has looked at.
  int64_t notices_taken_ = 0;
};

}  // namespace corvane
