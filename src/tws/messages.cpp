#include "tws/messages.h"

namespace corvane::tws {

namespace {

// Contract block shared by openOrder and completedOrder: conId through
// tradingClass (10 fields, no primary exchange).
void read_order_contract(FieldReader& r, Contract& c) {
  c.con_id = r.i();
  c.symbol = r.str();
  c.sec_type = r.str();
  c.last_trade_date = r.str();
  c.strike = r.d();
  c.right = r.str();
  c.multiplier = r.str();
  c.exchange = r.str();
  c.currency = r.str();
  c.local_symbol = r.str();
  c.trading_class = r.str();
}

void read_head(FieldReader& r, Order& o) {
  o.action = r.str();
  o.total_quantity = r.dec();
  o.order_type = r.str();
  o.lmt_price = r.d_max();
  o.aux_price = r.d_max();
  o.tif = r.str();
  o.oca_group = r.str();
  o.account = r.str();
  r.skip(1);  // openClose
  r.i();      // origin
  o.order_ref = r.str();
}

// Combo legs, order combo legs and smart-routing parameters: three counted lists.
void skip_combo_lists(FieldReader& r) {
  r.skip(static_cast<size_t>(r.count()) * 8);
  r.skip(static_cast<size_t>(r.count()));
  r.skip(static_cast<size_t>(r.count()) * 2);
}

void skip_scale(FieldReader& r) {
  r.i_max();  // scaleInitLevelSize
  r.i_max();  // scaleSubsLevelSize
  double increment = r.d_max();
  if (increment > 0.0 && increment != UNSET_DOUBLE) r.skip(7);
}

void skip_hedge(FieldReader& r) {
  if (!r.raw().empty()) r.skip(1);
}

void skip_algo(FieldReader& r) {
  if (!r.raw().empty()) r.skip(static_cast<size_t>(r.count()) * 2);
}

OpenOrderMsg parse_open_order(FieldReader& r) {
  OpenOrderMsg m;
  m.order.order_id = r.i();
  read_order_contract(r, m.contract);
  read_head(r, m.order);
  m.order.client_id = r.i();
  m.order.perm_id = r.l();
  m.order.outside_rth = r.b();
  r.skip(1);  // hidden
  r.d();      // discretionaryAmt
  m.order.good_after_time = r.str();
  r.skip(6);  // sharesAllocation, faGroup, faMethod, faPercentage, faProfile, modelCode
  m.order.good_till_date = r.str();
  r.skip(2);  // rule80A, percentOffset
  r.skip(1);  // settlingFirm
  r.skip(3);  // shortSaleSlot, designatedLocation, exemptCode
  r.skip(1);  // auctionStrategy
  r.skip(5);  // startingPrice .. stockRangeUpper
  r.skip(6);  // displaySize, blockOrder, sweepToFill, allOrNone, minQty, ocaType
  r.skip(3);  // eTradeOnly, firmQuoteOnly, nbboPriceCap
  m.order.parent_id = r.i();
  r.skip(3);  // triggerMethod, volatility, volatilityType
  bool delta_neutral = !r.raw().empty();
  r.skip(1);  // deltaNeutralAuxPrice
  if (delta_neutral) r.skip(8);
  r.skip(2);  // continuousUpdate, referencePriceType
  r.skip(5);  // trailStopPrice, trailingPercent, basisPoints, basisPointsType, comboLegsDescrip
  skip_combo_lists(r);
  skip_scale(r);
  skip_hedge(r);
  r.skip(4);             // optOutSmartRouting, clearingAccount, clearingIntent, notHeld
  if (r.b()) r.skip(3);  // delta-neutral contract
  skip_algo(r);
  r.skip(2);  // solicited, whatIf
  m.status = r.str();
  // The margin block, commissions and the tail carry nothing we use.
  return m;
}

// Order conditions: a count, each condition's type and its fields, then two
// flags when there was any condition.
void skip_conditions(FieldReader& r) {
  int n = r.count();
  for (int k = 0; k < n; ++k) {
    int64_t type = r.i();
    switch (type) {
      case 1:
        r.skip(6);
        break;  // price
      case 3:   // time
      case 4:
        r.skip(3);
        break;  // margin
      case 5:
        r.skip(4);
        break;  // execution
      case 6:   // volume
      case 7:
        r.skip(5);
        break;  // percent change
      default:
        r.fail("unknown order condition type " + std::to_string(type));
    }
  }
  if (n > 0) r.skip(2);  // conditionsIgnoreRth, conditionsCancelOrder
}

// completedOrder after its status: randomize flags, the PEG BENCH block,
// conditions, then the fields that only completed orders carry.
void read_completed_tail(FieldReader& r, CompletedOrderMsg& m) {
  r.skip(2);  // randomizeSize, randomizePrice
  if (m.order.order_type == "PEG BENCH" || m.order.order_type == "PEGBENCH") r.skip(5);
  skip_conditions(r);
  r.d_max();  // trailStopPrice
  r.d_max();  // lmtPriceOffset
  r.d_max();  // cashQty
  r.skip(3);  // dontUseAutoPriceForHedge, isOmsContainer, autoCancelDate
  m.filled = r.dec();
  r.skip(5);  // refFuturesConId, autoCancelParent, shareholder, imbalanceOnly, routeMarketableToBbo
  m.parent_perm_id = r.l();
  m.completed_time = r.str();
  m.completed_status = r.str();
  // The five PEG BEST / PEG MID fields carry nothing we use.
}

CompletedOrderMsg parse_completed_order(FieldReader& r) {
  CompletedOrderMsg m;
  read_order_contract(r, m.contract);
  read_head(r, m.order);
  m.order.perm_id = r.l();
  m.order.outside_rth = r.b();
  r.skip(1);  // hidden
  r.d();      // discretionaryAmt
  m.order.good_after_time = r.str();
  r.skip(5);  // faGroup, faMethod, faPercentage, faProfile, modelCode
  m.order.good_till_date = r.str();
  r.skip(3);  // rule80A, percentOffset, settlingFirm
  r.skip(3);  // shortSaleSlot, designatedLocation, exemptCode
  r.skip(5);  // startingPrice, stockRefPrice, delta, stockRangeLower, stockRangeUpper
  r.skip(5);  // displaySize, sweepToFill, allOrNone, minQty, ocaType
  r.skip(3);  // triggerMethod, volatility, volatilityType
  bool delta_neutral = !r.raw().empty();
  r.skip(1);  // deltaNeutralAuxPrice
  if (delta_neutral) r.skip(4);
  r.skip(2);  // continuousUpdate, referencePriceType
  r.skip(3);  // trailStopPrice, trailingPercent, comboLegsDescrip
  skip_combo_lists(r);
  skip_scale(r);
  skip_hedge(r);
  r.skip(3);  // clearingAccount, clearingIntent, notHeld
  if (r.b()) r.skip(3);
  skip_algo(r);
  r.skip(1);  // solicited
  m.status = r.str();
  // The tail holds the filled size and the parent's perm id. Should it ever
  // hold something we cannot read (a condition type added later, say), the
  // order is still worth knowing by its status, so only the tail is lost.
  try {
    read_completed_tail(r, m);
  } catch (const ProtocolError&) {
    m.filled = UNSET_DOUBLE;
    m.parent_perm_id = 0;
  }
  return m;
}

}  // namespace

Message parse_message(std::string_view payload) {
  auto fields = split_fields(payload);
  int64_t id = 0;
  if (!parse_int(fields[0], id))
    throw ProtocolError("Trader Workstation sent a message without a valid id");
  switch (id) {
    case in::NEXT_VALID_ID: {
      FieldReader r(fields, "nextValidId");
      r.skip(2);
      return NextValidIdMsg{r.i()};
    }
    case in::MANAGED_ACCTS: {
      FieldReader r(fields, "managedAccounts");
      r.skip(2);
      ManagedAccountsMsg m;
      std::string_view list = r.raw();
      while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view part = list.substr(0, comma);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (!part.empty()) m.accounts.emplace_back(part);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      return m;
    }
    case in::ERR_MSG: {
      FieldReader r(fields, "error");
      r.skip(1);
      int64_t version = r.i();
      ErrorMsg m;
      if (version < 2) {
        m.message = decode_unicode_escapes(r.raw());
        return m;
      }
      m.id = r.i();
      m.code = r.i();
      m.message = decode_unicode_escapes(r.raw());
      if (r.left() > 0) m.advanced_reject_json = decode_unicode_escapes(r.raw());
      return m;
    }
    case in::ORDER_STATUS: {
      FieldReader r(fields, "orderStatus");
      r.skip(1);
      OrderStatusMsg m;
      m.order_id = r.i();
      m.status = r.str();
      m.filled = r.dec();
      m.remaining = r.dec();
      m.avg_fill_price = r.d();
      m.perm_id = r.l();
      m.parent_id = r.i();
      m.last_fill_price = r.d();
      m.client_id = r.i();
      m.why_held = r.str();
      return m;
    }
    case in::OPEN_ORDER: {
      FieldReader r(fields, "openOrder");
      r.skip(1);
      return parse_open_order(r);
    }
    case in::COMPLETED_ORDER: {
      FieldReader r(fields, "completedOrder");
      r.skip(1);
      return parse_completed_order(r);
    }
    case in::ORDER_BOUND: {
      FieldReader r(fields, "orderBound");
      r.skip(1);
      OrderBoundMsg m;
      m.perm_id = r.l();
      m.client_id = r.i();
      m.order_id = r.i();
      return m;
    }
    case in::ACCT_VALUE: {
      FieldReader r(fields, "updateAccountValue");
      r.skip(1);
      int64_t version = r.i();
      AccountValueMsg m;
      m.key = r.str();
      m.value = r.str();
      m.currency = r.str();
      if (version >= 2) m.account = r.str();
      return m;
    }
    case in::POSITION_DATA: {
      FieldReader r(fields, "position");
      r.skip(1);
      int64_t version = r.i();
      PositionMsg m;
      m.account = r.str();
      m.contract.con_id = r.i();
      m.contract.symbol = r.str();
      m.contract.sec_type = r.str();
      m.contract.last_trade_date = r.str();
      m.contract.strike = r.d();
      m.contract.right = r.str();
      m.contract.multiplier = r.str();
      m.contract.exchange = r.str();
      m.contract.currency = r.str();
      m.contract.local_symbol = r.str();
      if (version >= 2) m.contract.trading_class = r.str();
      m.position = r.dec();
      if (m.position == UNSET_DOUBLE) m.position = 0.0;
      if (version >= 3) m.avg_cost = r.d();
      return m;
    }
    case in::CURRENT_TIME: {
      FieldReader r(fields, "currentTime");
      r.skip(2);
      return CurrentTimeMsg{r.l()};
    }
    case in::OPEN_ORDER_END:
    case in::ACCT_DOWNLOAD_END:
    case in::POSITION_END:
    case in::COMPLETED_ORDERS_END:
      return EndMsg{static_cast<int>(id)};
    default:
      return OtherMsg{static_cast<int>(id)};
  }
}

ServerHello parse_server_hello(std::string_view payload) {
  auto fields = split_fields(payload);
  FieldReader r(fields, "handshake answer");
  ServerHello h;
  std::string_view v = r.raw();
  if (!parse_int(v, h.version)) r.fail("bad server version");
  if (r.left() > 0) h.detail = r.str();
  return h;
}

std::string encode_start_api(int64_t client_id) {
  FieldWriter w;
  w.i(out::START_API).i(2).i(client_id).empty();
  return w.take();
}

std::string encode_req_ids() { return FieldWriter().i(out::REQ_IDS).i(1).i(1).take(); }

std::string encode_req_managed_accounts() {
  return FieldWriter().i(out::REQ_MANAGED_ACCTS).i(1).take();
}

std::string encode_req_current_time() { return FieldWriter().i(out::REQ_CURRENT_TIME).i(1).take(); }

std::string encode_req_account_updates(bool subscribe, std::string_view account) {
  return FieldWriter().i(out::REQ_ACCOUNT_UPDATES).i(2).b(subscribe).str(account).take();
}

std::string encode_req_positions() { return FieldWriter().i(out::REQ_POSITIONS).i(1).take(); }

std::string encode_req_all_open_orders() {
  return FieldWriter().i(out::REQ_ALL_OPEN_ORDERS).i(1).take();
}

std::string encode_req_open_orders() { return FieldWriter().i(out::REQ_OPEN_ORDERS).i(1).take(); }

std::string encode_req_auto_open_orders(bool auto_bind) {
  return FieldWriter().i(out::REQ_AUTO_OPEN_ORDERS).i(1).b(auto_bind).take();
}

std::string encode_req_completed_orders(bool api_only) {
  return FieldWriter().i(out::REQ_COMPLETED_ORDERS).b(api_only).take();
}

std::string encode_req_global_cancel() {
  return FieldWriter().i(out::REQ_GLOBAL_CANCEL).i(1).take();
}

std::string encode_place_order(const Contract& c, const Order& o) {
  FieldWriter w;
  w.i(out::PLACE_ORDER).i(o.order_id);
  // Contract.
  w.i(c.con_id).str(c.symbol).str(c.sec_type).str(c.last_trade_date).d(c.strike).str(c.right);
  w.str(c.multiplier).str(c.exchange).str(c.primary_exchange).str(c.currency);
  w.str(c.local_symbol).str(c.trading_class).empty().empty();  // secIdType, secId
  // Main order fields.
  w.str(o.action).d(o.total_quantity).str(o.order_type).d_max(o.lmt_price).d_max(o.aux_price);
  w.str(o.tif).str(o.oca_group).str(o.account).empty().i(0);  // openClose, origin
  w.str(o.order_ref).b(o.transmit).i(o.parent_id);
  w.b(false).b(false).i(0).i(0);  // blockOrder, sweepToFill, displaySize, triggerMethod
  w.b(o.outside_rth).b(false);    // hidden
  // No combo legs: never a BAG contract.
  w.empty();  // sharesAllocation (deprecated)
  w.d(0).str(o.good_after_time).str(o.good_till_date);
  w.empty().empty().empty().empty();  // faGroup, faMethod, faPercentage, faProfile
  w.empty();                          // modelCode
  w.i(0).empty().i(-1);               // shortSaleSlot, designatedLocation, exemptCode
  w.i(0).empty().empty();             // ocaType, rule80A, settlingFirm
  w.b(false).empty().empty();         // allOrNone, minQty, percentOffset
  w.b(o.e_trade_only).b(o.firm_quote_only).empty();  // nbboPriceCap
  w.i(0);                                            // auctionStrategy
  w.empty().empty().empty().empty().empty();         // startingPrice .. stockRangeUpper
  w.b(false);                                        // overridePercentageConstraints
  w.empty().empty().empty().empty();    // volatility, volatilityType, dnOrderType, dnAuxPrice
  w.i(0).empty();                       // continuousUpdate, referencePriceType
  w.empty().empty();                    // trailStopPrice, trailingPercent
  w.empty().empty().empty();            // scaleInitLevelSize, scaleSubsLevelSize, increment
  w.empty().empty().empty();            // scaleTable, activeStartTime, activeStopTime
  w.empty();                            // hedgeType
  w.b(false).empty().empty().b(false);  // optOutSmartRouting, clearing x2, notHeld
  w.b(false);                           // deltaNeutralContract
  w.empty().empty();                    // algoStrategy, algoId
  w.b(false).empty();                   // whatIf, orderMiscOptions
  w.b(false).b(false).b(false);         // solicited, randomizeSize, randomizePrice
  w.i(0);                               // conditions
  w.empty().empty().empty();            // adjustedOrderType, triggerPrice, lmtPriceOffset
  w.empty().empty().empty();  // adjustedStopPrice, adjustedStopLimitPrice, adjustedTrailingAmount
  w.i(0).empty();             // adjustableTrailingUnit, extOperator
  w.empty().empty();          // softDollarTier name, value
  w.empty();                  // cashQty
  w.empty().empty().empty().empty();  // mifid2 fields
  w.b(false).b(false).b(false);       // dontUseAutoPriceForHedge, isOmsContainer, discretionaryUpTo
  w.empty();                          // usePriceMgmtAlgo (unset)
  w.empty().empty();                  // duration, postToAts
  w.b(false);                         // autoCancelParent
  w.empty().empty();                  // advancedErrorOverride, manualOrderTime
  return w.take();
}

std::string encode_cancel_order(int64_t order_id) {
  return FieldWriter().i(out::CANCEL_ORDER).i(1).i(order_id).empty().take();
}

bool is_done_status(std::string_view status) {
  return status == "Filled" || status == "Cancelled" || status == "ApiCancelled" ||
         status == "Inactive";
}

}  // namespace corvane::tws
