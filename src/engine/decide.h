// The copy decision for a new master order, as a pure function: given the
// event and what the broker, the settings, the manager and the order
// mapping say, it tells whether to place an order (and exactly which) or why
// not. The engine then only acts on the answer and records it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "broker/executor.h"
#include "engine/engine_state.h"
#include "engine/settings.h"
#include "master/records.h"

namespace corvane {

// What the broker said about the account and the event, asked just before
// deciding.
struct AccountFigures {
  NetLiq netliq;
  Positions positions;
  // An order with the event's reference is already known to the broker.
  bool ref_known = false;
  // For a bracket child whose parent was copied: what became of the parent.
  std::optional<OrderFate> parent_fate;
};

// Not copied, for a reason the user should read; counted as skipped.
struct Skip {
  std::string reason;
};

// The master sent an event that cannot be copied safely (a missing or
// impossible field); counted as failed and passed over.
struct Reject {
  std::string reason;
};

// The event was placed before (the broker knows its reference).
struct AlreadyPlaced {
  std::string ref;
};

// The manager's share cap cut the size.
struct CapNote {
  int64_t cap = 0;
  int64_t was = 0;
};

struct Place {
  OrderRequest order;
  std::optional<CapNote> cap;
  std::string order_key;
  double master_qty = 0.0;
};

using Decision = std::variant<Skip, Reject, AlreadyPlaced, Place>;

// The order reference of an event: "CV" followed by its sequence number.
std::string order_ref(int64_t seq);

// What to do with a new master order (`event` must carry a valid `seq`).
Decision decide_new(const OrderEvent& event, const AccountFigures& figures,
                    const Settings& settings, const ManagerControl& control,
                    const OrderMapping& mapping);

// Why a modification cannot be applied, or "" when it can; the mapping
// entry has been found already.
std::string check_modify(const OrderEvent& event);

}  // namespace corvane
