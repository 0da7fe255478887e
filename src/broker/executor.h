// The operations every executor offers. The engine reaches the broker only
// through one Executor that it owns; all calls come from the engine thread,
// except is_connected(), which any thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace corvane {

// The order types that can be copied, as TWS API codes.
inline constexpr std::array<std::string_view, 4> SUPPORTED_TYPES = {"MKT", "LMT", "STP", "STP LMT"};

using OrderId = int64_t;
using Positions = std::map<std::string, double>;

// One order, decided and sized, as the broker is to receive it.
struct OrderRequest {
  std::string action;  // "BUY" or "SELL"
  std::string symbol;
  int64_t quantity = 0;
  std::string order_type;    // one of SUPPORTED_TYPES
  double limit_price = 0.0;  // 0 where the type has none
  double stop_price = 0.0;   // 0 where the type has none
  std::string tif;           // "" means DAY
  bool outside_rth = false;
  std::string exchange;  // "" means SMART
  std::string currency;
  std::string oca_group;  // "" when none
  std::optional<OrderId> parent_id;
  std::string ref;  // the order reference, "CV{seq}"
  // What the order was made from, kept whole by executors that keep their
  // own order records (the dry run); the broker never reads it.
  Json source = nullptr;
};

// What the broker knows of one order right now.
enum class OrderFate {
  Working,    // open at the broker
  Pending,    // sent, with no word from the broker yet (or its lists not in yet)
  Filled,     // filled completely
  Cancelled,  // cancelled, rejected or otherwise ended without a fill
  Unknown,    // the broker knows no such order (never received, or from another day)
};

// What close-all's cancels did. Filled as they go, so a caller still knows
// what happened when the connection is lost half-way.
struct CancelReport {
  int cancelled = 0;  // cancels the broker confirmed
  int pending = 0;    // asked for, not confirmed in time (still open)
  int outside = 0;    // open orders placed outside Corvane that we may not cancel
  bool sent = false;  // the cancel requests went out
};

// What close-all's closing orders did, filled as they go.
struct CloseReport {
  int total = 0;  // positions to close
  int sent = 0;   // closing orders sent
};

struct NetLiq {
  double value = 0.0;
  std::string currency;
};

class Executor {
 public:
  virtual ~Executor() = default;

  // The broker account traded in; settled by a successful connect().
  [[nodiscard]] virtual std::string account() const = 0;
  // Opens the connection; throws an error whose text is meant for the user.
  virtual void connect() = 0;
  // Safe from any thread.
  [[nodiscard]] virtual bool is_connected() const = 0;
  // Harmless when not connected.
  virtual void disconnect() = 0;
  // Waits, processing broker messages meanwhile; ends early after wake().
  virtual void sleep(double seconds) = 0;
  // Ends the sleep() under way, or else the next one, at once. Safe from
  // any thread: the master's news arrives on a thread of its own.
  virtual void wake() = 0;
  // (0.0, "") while the broker has reported none.
  virtual NetLiq netliq() = 0;
  virtual Positions positions() = 0;
  // Whether any known order carries this reference, in whatever state.
  virtual bool has_ref(const std::string& ref) = 0;
  // False for an id that names no order.
  virtual bool is_filled(OrderId id) = 0;
  // The order with this id, or failing that (a new connection knows today's
  // finished orders only by reference) the one with this reference.
  virtual OrderFate fate(OrderId id, const std::string& ref) = 0;
  // Places one order; throws an error whose text explains the failure.
  virtual OrderId place(const OrderRequest& order) = 0;
  // Prices of 0 leave the order's price unchanged. False when the order is
  // unknown or finished.
  virtual bool modify(OrderId id, int64_t quantity, double limit_price, double stop_price) = 0;
  // False when the order is unknown or finished.
  virtual bool cancel(OrderId id) = 0;
  // Cancels every open order of the account that may be cancelled and
  // counts only the cancels the broker confirms.
  virtual void cancel_all(CancelReport& report) = 0;
  // Sends a market order closing each position of the account.
  virtual void close_all_positions(CloseReport& report) = 0;
  // What the broker said since the last call that the user should know, in
  // plain words (a lost link to the exchange, an order it refused). Brokers
  // with nothing to say keep this empty default.
  virtual std::vector<std::string> take_notices() { return {}; }
};

inline bool is_supported_type(std::string_view type) {
  for (auto t : SUPPORTED_TYPES)
    if (t == type) return true;
  return false;
}

}  // namespace corvane
