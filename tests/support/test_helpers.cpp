/*
 * Builds the plain contract, order and new-order event the test suites share. new_order only
 * forwards to order_event, so every field it sets beyond these arguments comes from there, with
 * `extra` passed on unchanged.
 */
#include "test_helpers.h"

#include "engine_fakes.h"

namespace corvane::testing {

tws::Contract stock_contract(const std::string& symbol) {
  tws::Contract c;
  c.symbol = symbol;
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

tws::Order stock_order(const std::string& action, double quantity, const std::string& order_type,
                       const std::string& account) {
  tws::Order o;
  o.action = action;
  o.total_quantity = quantity;
  o.order_type = order_type;
  o.tif = "DAY";
  o.account = account;
  return o;
}

Json new_order(const std::string& key, const std::string& action, const std::string& symbol,
               double quantity, const std::string& order_type, double limit_price,
               double stop_price, Json extra) {
  return order_event("order_new", key, action, symbol, quantity, order_type, limit_price,
                     stop_price, std::move(extra));
}

}  // namespace corvane::testing
