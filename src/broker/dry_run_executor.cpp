/*
 * Simulates a broker in memory. place stores each order as a JSON record under an increasing id,
 * and a parentless market order fills at once and moves its position. modify, cancel and
 * cancel_all act only on orders whose status is neither Filled nor Cancelled. fate, is_filled and
 * has_ref read those records.
 */
#include "broker/dry_run_executor.h"

#include <algorithm>

namespace corvane {

DryRunExecutor::DryRunExecutor(double netliq, std::string currency, std::string account,
                               Clock& clock)
    : netliq_(netliq),
      currency_(std::move(currency)),
      account_(std::move(account)),
      clock_(clock) {}

void DryRunExecutor::sleep(double seconds) {
  // sleep(2) waits at most 0.05 seconds, and wake() can end it sooner.
  clock_.wait_wake(wake_, std::min(seconds, MAX_SLEEP));
}

bool DryRunExecutor::is_filled(OrderId id) {
  auto it = orders_.find(id);
  return it != orders_.end() && it->second.value("status", "") == "Filled";
}

bool DryRunExecutor::is_working(OrderId id) const {
  auto it = orders_.find(id);
  if (it == orders_.end()) return false;
  std::string status = it->second.value("status", "");
  return status != "Filled" && status != "Cancelled";
}

// The reference is ignored, because only ids placed in this run exist.
OrderFate DryRunExecutor::fate(OrderId id, const std::string& /*ref*/) {
  auto it = orders_.find(id);
  if (it == orders_.end()) return OrderFate::Unknown;
  std::string status = it->second.value("status", "");
  if (status == "Filled") return OrderFate::Filled;
  if (status == "Cancelled") return OrderFate::Cancelled;
  return OrderFate::Working;
}

OrderId DryRunExecutor::place(const OrderRequest& order) {
  OrderId id = next_id_++;
  // The source's fields are copied first, then overwritten by what was actually sent.
  Json record = order.source.is_object() ? order.source : Json::object();
  // The record shows what was sent, whatever the source said.
  record["action"] = order.action;
  record["symbol"] = order.symbol;
  record["order_type"] = order.order_type;
  record["qty"] = order.quantity;
  record["ref"] = order.ref;
  record["parent"] = order.parent_id ? Json(*order.parent_id) : Json(nullptr);
  record["status"] = "Submitted";
  if (order.order_type == "MKT" && !order.parent_id) {
    record["status"] = "Filled";
    // operator[] starts an unseen symbol at 0, so BUY 10 then SELL 4 leaves 6.
    double& pos = positions_[order.symbol];
    pos += order.action == "BUY" ? static_cast<double>(order.quantity)
                                 : -static_cast<double>(order.quantity);
  }
  orders_.emplace(id, std::move(record));
  refs_.insert(order.ref);
  return id;
}

bool DryRunExecutor::modify(OrderId id, int64_t quantity, double limit_price, double stop_price) {
  if (!is_working(id)) return false;
  Json& rec = orders_.at(id);
  rec["qty"] = quantity;
  // A price of 0 leaves the stored price unchanged, as Executor::modify requires.
  if (limit_price != 0.0) rec["limit_price"] = limit_price;
  if (stop_price != 0.0) rec["stop_price"] = stop_price;
  return true;
}

bool DryRunExecutor::cancel(OrderId id) {
  if (!is_working(id)) return false;
  orders_.at(id)["status"] = "Cancelled";
  return true;
}

// Orders already filled or cancelled fail cancel and are not counted; pending and outside stay 0.
void DryRunExecutor::cancel_all(CancelReport& report) {
  report.sent = true;
  for (auto& [id, rec] : orders_) {
    if (cancel(id)) ++report.cancelled;
  }
}

// Every position counts as sent and is dropped, while the order records stay unchanged.
void DryRunExecutor::close_all_positions(CloseReport& report) {
  report.total = static_cast<int>(positions_.size());
  report.sent = report.total;
  positions_.clear();
}

}  // namespace corvane
