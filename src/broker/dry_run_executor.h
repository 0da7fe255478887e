// DryRunExecutor simulates a broker inside the process: orders, fills and
// positions are records in memory, so the whole app works without TWS.
//
// A market order without a parent fills at once; every other order stays
// "Submitted" until cancelled. Net liquidation never changes.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <unordered_set>

#include "broker/executor.h"
#include "common/clock.h"
#include "common/json.h"

namespace corvane {

class DryRunExecutor : public Executor {
 public:
  // The longest a sleep() lasts, so a dry-run engine makes many passes a second.
  static constexpr double MAX_SLEEP = 0.05;

  explicit DryRunExecutor(double netliq = 1000.0, std::string currency = "USD",
                          std::string account = "DRYRUN", Clock& clock = system_clock());

  [[nodiscard]] std::string account() const override { return account_; }
  void connect() override { connected_ = true; }
  [[nodiscard]] bool is_connected() const override { return connected_.load(); }
  void disconnect() override { connected_ = false; }
  void sleep(double seconds) override;
  void wake() override { wake_.notify(); }
  NetLiq netliq() override { return {netliq_, currency_}; }
  Positions positions() override { return positions_; }
  bool has_ref(const std::string& ref) override { return refs_.count(ref) != 0; }
  bool is_filled(OrderId id) override;
  OrderFate fate(OrderId id, const std::string& ref) override;
  OrderId place(const OrderRequest& order) override;
  bool modify(OrderId id, int64_t quantity, double limit_price, double stop_price) override;
  bool cancel(OrderId id) override;
  void cancel_all(CancelReport& report) override;
  void close_all_positions(CloseReport& report) override;

  // The order records by id, in placement order: every field of the order's
  // source (the master's event) plus qty, ref, parent and status.
  [[nodiscard]] const std::map<OrderId, Json>& orders() const { return orders_; }

 private:
  [[nodiscard]] bool is_working(OrderId id) const;

  double netliq_;
  std::string currency_;
  std::string account_;
  Clock& clock_;
  std::atomic<bool> connected_{false};
  WakeSignal wake_;
  OrderId next_id_ = 1;
  std::map<OrderId, Json> orders_;
  std::unordered_set<std::string> refs_;
  Positions positions_;
};

}  // namespace corvane
