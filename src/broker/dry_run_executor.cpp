#include "broker/dry_run_executor.h"

#include <algorithm>

namespace corvane {

DryRunExecutor::DryRunExecutor(double netliq, std::string currency, std::string account,
                               Clock& clock)
    : netliq_(netliq), currency_(std::move(currency)), account_(std::move(account)), clock_(clock) {}

void DryRunExecutor::sleep(double seconds) { clock_.sleep(std::min(seconds, MAX_SLEEP)); }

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

OrderId DryRunExecutor::place(const OrderEvent& event, int64_t quantity, const std::string& ref,
                              std::optional<OrderId> parent) {
  OrderId id = next_id_++;
  Json record = event.json().is_object() ? event.json() : Json::object();
  record["qty"] = quantity;
  record["ref"] = ref;
  record["parent"] = parent ? Json(*parent) : Json(nullptr);
  record["status"] = "Submitted";
  if (event.str("order_type") == "MKT" && !parent) {
    record["status"] = "Filled";
    double& pos = positions_[event.str("symbol")];
    pos += event.str("action") == "BUY" ? static_cast<double>(quantity)
                                        : -static_cast<double>(quantity);
  }
  orders_.emplace(id, std::move(record));
  refs_.insert(ref);
  return id;
}

bool DryRunExecutor::modify(OrderId id, int64_t quantity, double limit_price, double stop_price) {
  if (!is_working(id)) return false;
  Json& rec = orders_.at(id);
  rec["qty"] = quantity;
  if (limit_price != 0.0) rec["limit_price"] = limit_price;
  if (stop_price != 0.0) rec["stop_price"] = stop_price;
  return true;
}

bool DryRunExecutor::cancel(OrderId id) {
  if (!is_working(id)) return false;
  orders_.at(id)["status"] = "Cancelled";
  return true;
}

int DryRunExecutor::cancel_all() {
  int n = 0;
  for (auto& [id, rec] : orders_) {
    if (cancel(id)) ++n;
  }
  return n;
}

int DryRunExecutor::close_all_positions() {
  int n = static_cast<int>(positions_.size());
  positions_.clear();
  return n;
}

}  // namespace corvane
