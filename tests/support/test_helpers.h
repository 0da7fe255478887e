// Small builders and checks the test suites share: a stock contract and
// order for our TWS client, a new-order event from the master, and the
// message of the error a call throws.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "common/json.h"
#include "tws/messages.h"

namespace corvane::testing {

// A US stock routed through SMART, in dollars.
tws::Contract stock_contract(const std::string& symbol);

// A DAY order of `account` without an id, so the client gives it the next
// free one; prices stay unset unless the test sets them.
tws::Order stock_order(const std::string& action, double quantity, const std::string& order_type,
                       const std::string& account = "DU111111");

// An "order_new" event from the master with the usual fields (see
// order_event); `extra` overrides or adds fields. No seq: a MemoryMaster
// numbers what it is given.
Json new_order(const std::string& key, const std::string& action, const std::string& symbol,
               double quantity, const std::string& order_type, double limit_price = 0.0,
               double stop_price = 0.0, Json extra = Json::object());

// The message of the E that `call` throws, or "" when it throws nothing.
// An exception of another type passes through and fails the test, so a
// check of the message checks the kind of error too.
template <typename E = std::exception, typename Call>
std::string error_of(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

}  // namespace corvane::testing
