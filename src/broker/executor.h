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

#include "master/records.h"

namespace corvane {

// The order types that can be copied, as TWS API codes.
inline constexpr std::array<std::string_view, 4> SUPPORTED_TYPES = {"MKT", "LMT", "STP",
                                                                    "STP LMT"};

using OrderId = int64_t;
using Positions = std::map<std::string, double>;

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
  // Waits, processing broker messages meanwhile.
  virtual void sleep(double seconds) = 0;
  // (0.0, "") while the broker has reported none.
  virtual NetLiq netliq() = 0;
  virtual Positions positions() = 0;
  // Whether any known order carries this reference, in whatever state.
  virtual bool has_ref(const std::string& ref) = 0;
  // False for an id that names no order.
  virtual bool is_filled(OrderId id) = 0;
  // Places one order; throws an error whose text explains the failure.
  virtual OrderId place(const OrderEvent& event, int64_t quantity, const std::string& ref,
                        std::optional<OrderId> parent) = 0;
  // Prices of 0 leave the order's price unchanged. False when the order is
  // unknown or finished.
  virtual bool modify(OrderId id, int64_t quantity, double limit_price, double stop_price) = 0;
  // False when the order is unknown or finished.
  virtual bool cancel(OrderId id) = 0;
  virtual int cancel_all() = 0;
  virtual int close_all_positions() = 0;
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
