/*
 * Decides what to do with a new master order and checks whether a change to one can be applied.
 * decide_new runs its checks in a fixed order: security type, order type, required fields, then
 * the broker's ref_known flag, and only then sizing. A bracket child takes its size from its
 * copied parent's ratio. Any other order is sized from the ratio of the two net liquidation values
 * times both multipliers, then trimmed by long-only mode and the manager's share cap. The helpers
 * read event members defensively, so a missing or mistyped field becomes a reason rather than an
 * exception.
 */
#include "engine/decide.h"

#include <cmath>

#include "common/json.h"
#include "engine/sizing.h"

namespace corvane {
namespace {

// A string member that is present and not empty.
std::optional<std::string> text(const OrderEvent& e, const char* key) {
  const Json* v = e.get(key);
  // A number, a null or an empty string all count as absent, so callers see a single case.
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return v->get<std::string>();
}

// A numeric member that is present, finite and above 0.
bool positive(const OrderEvent& e, const char* key) {
  const Json* v = e.get(key);
  if (v == nullptr || !v->is_number()) return false;
  double d = v->get<double>();
  // NaN and the infinities fail isfinite, and 0 or negatives fail d > 0, so a quantity of 0 is
  // rejected the same way as a missing one.
  return std::isfinite(d) && d > 0;
}

// "STP LMT" passes both has_limit and has_stop, so check_new demands both prices for it and
// request_for copies both.
bool has_limit(const std::string& type) { return type == "LMT" || type == "STP LMT"; }
bool has_stop(const std::string& type) { return type == "STP" || type == "STP LMT"; }

// Everything a placement needs, present and sensible; "" when it is, else
// the reason in plain words. A limit order at 0 would be a market order,
// so a missing price is never read as 0.
std::string check_new(const OrderEvent& e, const std::string& type) {
  // Checks stop at the first failure, so the reason names only the earliest problem in this order.
  if (!text(e, "order_key")) return "the master sent it without an order key";
  std::optional<std::string> action = text(e, "action");
  if (!action) return "the master sent it without an action";
  if (*action != "BUY" && *action != "SELL") {
    return "the master sent it with the action " + *action + ", not BUY or SELL";
  }
  if (!text(e, "symbol")) return "the master sent it without a symbol";
  if (!positive(e, "quantity")) return "the master sent it without a valid quantity";
  if (!text(e, "currency")) return "the master sent it without a currency";
  if (has_limit(type) && !positive(e, "limit_price")) {
    return "the master sent it without a limit price";
  }
  if (has_stop(type) && !positive(e, "stop_price")) {
    return "the master sent it without a stop price";
  }
  return "";
}

// Absent or null gives false, and a number is true unless it is exactly 0 (1 or 0.5 give true). A
// string such as "true" gives false.
bool flag(const OrderEvent& e, const char* key) {
  const Json* v = e.get(key);
  if (v == nullptr || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  return false;
}

// Prices are copied only for the types that use them, so an "LMT" request never takes the event's
// stop_price. The whole event JSON travels along as source.
OrderRequest request_for(const OrderEvent& e, const std::string& type, int64_t qty,
                         const std::string& ref, std::optional<OrderId> parent) {
  OrderRequest r;
  r.action = e.str("action");
  r.symbol = e.str("symbol");
  r.quantity = qty;
  r.order_type = type;
  if (has_limit(type)) r.limit_price = e.num("limit_price");
  if (has_stop(type)) r.stop_price = e.num("stop_price");
  r.tif = e.str("tif");
  r.outside_rth = flag(e, "outside_rth");
  r.exchange = e.str("exchange");
  r.currency = e.str("currency");
  r.oca_group = e.str("oca_group");
  r.parent_id = parent;
  r.ref = ref;
  r.source = e.json();
  return r;
}

}  // namespace

// Sequence 42 gives "CV42". The same event always yields the same reference, which is what lets
// ref_known recognise a repeat.
std::string order_ref(int64_t seq) { return "CV" + std::to_string(seq); }

Decision decide_new(const OrderEvent& event, const AccountFigures& figures,
                    const Settings& settings, const ManagerControl& control,
                    const OrderMapping& mapping) {
  const Json* sec = event.get("sec_type");
  // An absent sec_type passes as a stock. A present one that is not the string "STK", null
  // included, is skipped.
  if (sec != nullptr && !(sec->is_string() && sec->get<std::string>() == "STK")) {
    return Skip{"only stocks are copied"};
  }
  std::optional<std::string> type = text(event, "order_type");
  // A missing type is a Reject, counted as failed, while an unsupported one is only a Skip.
  if (!type) return Reject{"the master sent it without an order type"};
  if (!is_supported_type(*type)) return Skip{*type + " orders are not supported"};
  if (std::string bad = check_new(event, *type); !bad.empty()) return Reject{bad};

  std::string ref = order_ref(event.seq());
  // This comes after validation but before sizing, so a repeated valid event is reported as
  // AlreadyPlaced without reading net liquidation or positions.
  if (figures.ref_known) return AlreadyPlaced{ref};

  const double master_qty = event.num("quantity");
  const std::string action = event.str("action");
  int64_t qty = 0;
  double exact = 0.0;
  std::optional<OrderId> parent;
  std::optional<CapNote> cap;

  std::string parent_key = event.str("parent_key");
  if (!parent_key.empty()) {
    const MappingEntry* entry = mapping.find(parent_key);
    if (entry == nullptr) return Skip{"its parent order was not copied"};
    // With no reported fate the parent is treated as Working, and the child is attached to its id.
    switch (figures.parent_fate.value_or(OrderFate::Working)) {
      case OrderFate::Working:
      case OrderFate::Pending:
        parent = entry->oid;
        break;
      case OrderFate::Filled:
        // The parent is done: the child now stands on its own.
        break;
      case OrderFate::Cancelled:
        return Skip{"its parent order was cancelled"};
      case OrderFate::Unknown:
        // Attaching to an order TWS does not know would be refused, and
        // placing it alone could open a position the parent never did.
        return Skip{"its parent order is not known to TWS"};
    }
    // A child follows its parent's size, not the account rules.
    qty = whole_shares(static_cast<double>(entry->qty) * master_qty / entry->master_qty);
    // For a child, exact equals the whole quantity, so the too-small message shows that number.
    exact = static_cast<double>(qty);
  } else {
    const NetLiq& mine = figures.netliq;
    double master_netliq = event.num("master_netliq");
    std::string master_currency = event.str("master_currency");
    // The negated form also catches NaN; both values must be above 0.
    if (!(mine.value > 0) || !(master_netliq > 0)) {
      return Skip{"account values not available yet"};
    }
    // If either currency is empty, the comparison is skipped.
    if (!master_currency.empty() && !mine.currency.empty() && master_currency != mine.currency) {
      return Skip{"master is in " + master_currency + ", this account is in " + mine.currency};
    }
    double mult = settings.multiplier * control.multiplier;
    qty = calc_quantity(master_qty, mine.value, master_netliq, mult);
    // Kept for the too-small message only. Example: master 10 shares, 20000 here, 100000 on the
    // master, multipliers 1 and 1, gives 2.00. It ignores the long-only and cap trims below.
    exact = master_qty * mine.value / master_netliq * settings.multiplier * control.multiplier;

    if (settings.long_only && action == "SELL") {
      auto it = figures.positions.find(event.str("symbol"));
      double held = it == figures.positions.end() ? 0.0 : it->second;
      // A symbol with no position entry counts as 0 held, and is skipped.
      if (!(held > 0)) return Skip{"long only mode: would open a short"};
      // Fractional holdings are floored: with 3.7 held, at most 3 shares are sold.
      qty = std::min(qty, whole_shares(std::floor(held)));
    }

    // A max_shares of 0 means no cap. CapNote keeps both the cap and the size it cut.
    if (control.max_shares != 0 && qty > control.max_shares) {
      cap = CapNote{control.max_shares, qty};
      qty = control.max_shares;
    }
  }

  // Reached by both paths, so a child whose ratio comes to under one share is also skipped.
  if (qty < 1) {
    return Skip{"too small for this account (" + format_fixed(exact, 2) + " shares)"};
  }
  return Place{request_for(event, *type, qty, ref, parent), cap, event.str("order_key"),
               master_qty};
}

std::string check_modify(const OrderEvent& event) {
  if (!positive(event, "quantity")) return "the master sent the change without a valid quantity";
  // Both prices must be there; null or 0 leaves the broker's price alone.
  for (const char* key : {"limit_price", "stop_price"}) {
    const Json* v = event.get(key);
    // A missing key, or a string or boolean value, counts as "without". Null is allowed and leaves
    // the broker's price alone.
    if (v == nullptr || !(v->is_null() || v->is_number())) {
      return std::string("the master sent the change without a ") +
             (key[0] == 'l' ? "limit price" : "stop price");
    }
    // 0 is allowed here, unlike in check_new; negative or non-finite values are impossible.
    if (v->is_number() && !(std::isfinite(v->get<double>()) && v->get<double>() >= 0)) {
      return std::string("the master sent the change with an impossible ") +
             (key[0] == 'l' ? "limit price" : "stop price");
    }
  }
  return "";
}

}  // namespace corvane
