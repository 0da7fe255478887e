// FakeTws's own encoders for what TWS sends, and its reader for placeOrder,
// written from the server's side of the protocol at version 176.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_tws.h"

namespace corvane::testing {

namespace {

// TWS writes an unset double as Java's Double.MAX_VALUE.
const char* const UNSET_TEXT = "1.7976931348623157E308";

// Values equal to FAKE_UNSET_DOUBLE go out as Java's text for Double.MAX_VALUE. Anything else is
// printed with 10 significant digits, and %g drops trailing zeros, so 100.0 becomes "100" and
// 150.25 stays "150.25".
std::string num(double v) {
  if (v == FAKE_UNSET_DOUBLE) return UNSET_TEXT;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// Plain decimal with no sentinel check, so an id that is 0 goes out as "0".
std::string num(int64_t v) { return std::to_string(v); }

// Appends eleven fields: conId, symbol, secType, then the four slots that placeOrder names
// lastTradeDate, strike, right and multiplier (left empty, with strike "0"), then exchange,
// currency, localSymbol and tradingClass.
void contract_fields(std::vector<std::string>& f, const FakeContract& c) {
  f.insert(f.end(), {num(c.con_id), c.symbol, c.sec_type, "", "0", "", "", c.exchange, c.currency,
                     c.local_symbol, c.trading_class});
}

// --- lenient readers for the placeOrder walk ---------------------------------

bool is_unset_text(const std::string& s) {
  // Empty text, the largest 32-bit and 64-bit signed integers, and Double.MAX_VALUE in both Java's
  // and C's exponent spelling all count as "no value".
  return s.empty() || s == "2147483647" || s == "9223372036854775807" ||
         s == "1.7976931348623157E308" || s == "1.7976931348623157e+308";
}

std::string norm(char type, const std::string& s) {
  // The type letter picks how a raw field is made comparable. 'i' reprints as an integer with ""
  // as 0 ("007" becomes "7", junk becomes "0"). 'I' is the same but maps unset texts to "unset".
  // 'b' is "1" for any nonzero integer and "0" otherwise. 'd' reprints through num with "" as 0
  // ("1.50" becomes "1.5"). 'D' keeps "unset" and "Infinity" apart. Any other letter passes the
  // text through unchanged.
  switch (type) {
    case 'i':  // int, "" is 0
      return s.empty() ? "0" : std::to_string(std::strtoll(s.c_str(), nullptr, 10));
    case 'I':  // int, "" is unset
      return is_unset_text(s) ? "unset" : std::to_string(std::strtoll(s.c_str(), nullptr, 10));
    case 'b':
      return (!s.empty() && std::strtoll(s.c_str(), nullptr, 10) != 0) ? "1" : "0";
    case 'd':
      return s.empty() ? "0" : num(std::strtod(s.c_str(), nullptr));
    case 'D':
      if (is_unset_text(s)) return "unset";
      if (s == "Infinity") return "Infinity";
      return num(std::strtod(s.c_str(), nullptr));
    default:
      return s;
  }
}

// A cursor over one message's fields. It consumes them strictly in order and records a (name,
// normalised value) pair for each one taken, so a reading that branches wrong shifts every later
// name.
class Walk {
 public:
  explicit Walk(const std::vector<std::string>& f) : f_(f) {}
  // Reads the next field as `type` under `name`; a missing field reads "".
  std::string take(const char* name, char type) {
    // Past the end of the fields, both the recorded value and the returned text are "<missing>",
    // and norm is not applied.
    std::string raw = pos_ < f_.size() ? f_[pos_] : std::string("<missing>");
    ++pos_;
    std::string v = raw == "<missing>" ? raw : norm(type, raw);
    out_.emplace_back(name, v);
    // Returns the raw text, not the normalised one, so callers compare against wire spellings such
    // as "PEG BEST" or "BAG".
    return raw;
  }
  void fields(std::initializer_list<std::pair<const char*, char>> list) {
    for (const auto& [n, t] : list) take(n, t);
  }
  NamedFields finish() {
    // Fields not consumed by the walk are kept as "extra" pairs with their raw text. A test can
    // see that the client sent more than was read. out_ is moved out, so the Walk is spent
    // afterwards.
    for (; pos_ < f_.size(); ++pos_) out_.emplace_back("extra", f_[pos_]);
    return std::move(out_);
  }

 private:
  // Only a reference to the caller's vector is held, so a Walk must not outlive the fields it
  // reads.
  const std::vector<std::string>& f_;
  size_t pos_ = 0;
  NamedFields out_;
};

}  // namespace

// Frames a message: each field is followed by a NUL, then a 4-byte big-endian length of that
// payload is put in front. For example, {"3","7"} gives the payload "3\0" "7\0" of 4 bytes, so the
// prefix is 00 00 00 04.
std::string FakeTws::encode_fields(const std::vector<std::string>& fields) {
  std::string payload;
  for (const auto& f : fields) {
    payload += f;
    payload.push_back('\0');
  }
  std::string out;
  // The length counts only the payload, not the four prefix bytes themselves.
  uint32_t n = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  return out + payload;
}

// An openOrder message, id "5": orderId, the contract, then the order. The client reads fields by
// position, so each placeholder below holds a slot. Adding or dropping one moves every later
// value, including parent_id and status.
std::vector<std::string> FakeTws::encode_open_order(const FakeOrder& o) {
  std::vector<std::string> f = {"5", num(o.order_id)};
  contract_fields(f, o.contract);
  // Here orderRef is followed by client_id and then perm_id. outside_rth is written as "1" or "0".
  f.insert(f.end(), {o.action, num(o.quantity), o.order_type, num(o.lmt_price), num(o.aux_price),
                     o.tif, o.oca_group, o.account, "", "0", o.order_ref, num(o.client_id),
                     num(o.perm_id), o.outside_rth ? "1" : "0", "0", "0", "", ""});
  f.insert(f.end(), {"", "", "", "", "", "", "", ""});  // fa x3, faProfile, model, GTD, 80A, %
  f.insert(f.end(), {"", "0", "", "-1", "0"});          // settlingFirm .. auctionStrategy
  f.insert(f.end(), {"", "", "", "", ""});              // startingPrice .. stockRangeUpper
  f.insert(f.end(), {"", "0", "0", "0", "", "0", "0", "0", ""});  // displaySize .. nbboPriceCap
  f.insert(f.end(), {num(o.parent_id), "0", "", "0", "", "", "0", "0"});
  f.insert(f.end(), {"", "", "", "", ""});             // trail x2, basisPoints x2, comboLegsDescrip
  f.insert(f.end(), {"0", "0", "0", "", "", "", ""});  // 3 counts, scale x3, hedgeType
  f.insert(f.end(), {"0", "", "", "0", "0", "", "0", "0", o.status});
  f.insert(f.end(), {"", "", "", "", "", "", "", "", ""});  // margins
  f.insert(f.end(), {"", "", "", "", "", "0", "0", "0"});   // commissions, warning, rnd x2, conds
  f.insert(f.end(), {"", "", "", "", "", "", "", "0"});     // adjusted block
  f.insert(f.end(), {"", "", "", "", "0", "0", "0", "0"});  // soft dollar .. usePriceMgmtAlgo
  f.insert(f.end(), {"", "", "0", "", "", "", "", ""});     // duration .. midOffsetAtHalf
  return f;
}

// An orderStatus message, id "3". Remaining is quantity minus filled, clamped at zero: quantity
// 100 with 40 filled gives 60, and 120 filled gives 0, never -20.
std::vector<std::string> FakeTws::encode_order_status(const FakeOrder& o) {
  return {"3",
          num(o.order_id),
          o.status,
          num(o.filled),
          num(std::max(0.0, o.quantity - o.filled)),
          num(o.avg_fill_price),
          num(o.perm_id),
          num(o.parent_id),
          num(o.filled > 0 ? o.avg_fill_price : 0.0),
          num(o.client_id),
          "",
          "0"};
}

// A completedOrder message, id "101". Unlike openOrder, it has no orderId before the contract, and
// no client_id between orderRef and perm_id.
std::vector<std::string> FakeTws::encode_completed_order(const FakeOrder& o) {
  std::vector<std::string> f = {"101"};
  contract_fields(f, o.contract);
  f.insert(f.end(), {o.action, num(o.quantity), o.order_type, num(o.lmt_price), num(o.aux_price),
                     o.tif, o.oca_group, o.account, "", "0", o.order_ref, num(o.perm_id),
                     o.outside_rth ? "1" : "0", "0", "0", ""});
  f.insert(f.end(), {"", "", "", "", "", "", "", "", ""});  // fa x4, model, GTD, 80A, %, firm
  f.insert(f.end(), {"0", "", "-1", "", "", "", "", ""});   // short sale x3, box x3, range x2
  f.insert(f.end(), {"", "0", "0", "", "0", "0", "", "0", "", ""});  // displaySize .. dnAux
  f.insert(f.end(), {"0", "0", "", "", ""});  // continuous, refPriceType, trail x2, descrip
  f.insert(f.end(), {"0", "0", "0", "", "", "", ""});  // 3 counts, scale x3, hedgeType
  f.insert(f.end(), {"", "", "0", "0", "", "0", o.status, "0", "0", "0"});
  // filled and parent_perm_id sit at fixed positions inside this run of placeholders.
  f.insert(f.end(), {"", "", "", "0", "0", "", num(o.filled), "0", "0", "", "0", "0",
                     num(o.parent_perm_id)});
  // A fixed completion-time string, then the completion text. It is "Filled" only for status
  // "Filled"; every other status reads "Cancelled by Trader".
  f.insert(f.end(), {"20250102 15:30:00 America/New_York",
                     o.status == "Filled" ? "Filled" : "Cancelled by Trader"});
  f.insert(f.end(), {"", "", "", "", ""});  // PEG BEST / PEG MID attributes
  return f;
}

std::vector<std::string> FakeTws::encode_order_bound(int64_t perm_id, int64_t client_id,
                                                     int64_t order_id) {
  // Message id "100", carrying perm id, client id and order id in that order.
  return {"100", num(perm_id), num(client_id), num(order_id)};
}

// A position message, id "61". The contract slots follow the same layout as contract_fields,
// except that exchange "SMART" is written as an empty field; any other exchange goes out as is.
std::vector<std::string> FakeTws::encode_position(const FakePosition& p) {
  const FakeContract& c = p.contract;
  return {"61",
          "3",
          p.account,
          num(c.con_id),
          c.symbol,
          c.sec_type,
          "",
          "0",
          "",
          "",
          c.exchange == "SMART" ? "" : c.exchange,
          c.currency,
          c.local_symbol,
          c.trading_class,
          num(p.position),
          num(p.avg_cost)};
}

std::vector<std::string> FakeTws::encode_account_value(const FakeAccountValue& v) {
  // Message id "6" with "2", then key, value, currency and account, all passed through as text.
  return {"6", "2", v.key, v.value, v.currency, v.account};
}

// Reads a placeOrder message in the order the client writes it. Several blocks appear only when an
// earlier value calls for them: a BAG secType, a non-empty delta-neutral order type, a positive
// scale increment, a hedge type, the delta-neutral contract flag, an algo strategy, PEG
// BENCH/BEST/MID order types, conditions, and the IBKRATS exchange. Misjudging one branch shows up
// as "<missing>" or "extra" entries in the result.
NamedFields FakeTws::parse_place_order(const std::vector<std::string>& f) {
  Walk w(f);
  w.fields({{"msgId", 's'}, {"orderId", 'i'}, {"conId", 'i'}, {"symbol", 's'}});
  // Kept raw for the BAG branch below.
  std::string sec_type = w.take("secType", 's');
  w.fields({{"lastTradeDate", 's'}, {"strike", 'd'}, {"right", 's'}, {"multiplier", 's'}});
  // Kept raw for the IBKRATS check near the end.
  std::string exchange = w.take("exchange", 's');
  w.fields({{"primaryExchange", 's'},
            {"currency", 's'},
            {"localSymbol", 's'},
            {"tradingClass", 's'},
            {"secIdType", 's'},
            {"secId", 's'},
            {"action", 's'},
            {"totalQuantity", 'd'}});
  // Kept raw for the PEG BENCH, PEG BEST and PEG MID branches; both the spaced and the joined
  // spellings are accepted.
  std::string order_type = w.take("orderType", 's');
  w.fields({{"lmtPrice", 'D'},
            {"auxPrice", 'D'},
            {"tif", 's'},
            {"ocaGroup", 's'},
            {"account", 's'},
            {"openClose", 's'},
            {"origin", 'i'},
            {"orderRef", 's'},
            {"transmit", 'b'},
            {"parentId", 'i'},
            {"blockOrder", 'b'},
            {"sweepToFill", 'b'},
            {"displaySize", 'i'},
            {"triggerMethod", 'i'},
            {"outsideRth", 'b'},
            {"hidden", 'b'}});
  if (sec_type == "BAG") {
    // Counts are parsed from the raw text. A negative count or junk gives no iterations, and the
    // cap of 100 bounds the loop against a garbage count.
    int legs = std::atoi(w.take("comboLegs", 'i').c_str());
    for (int k = 0; k < legs && k < 100; ++k)
      w.fields({{"leg.conId", 'i'},
                {"leg.ratio", 'i'},
                {"leg.action", 's'},
                {"leg.exchange", 's'},
                {"leg.openClose", 'i'},
                {"leg.shortSaleSlot", 'i'},
                {"leg.designatedLocation", 's'},
                {"leg.exemptCode", 'i'}});
    int prices = std::atoi(w.take("orderComboLegs", 'i').c_str());
    for (int k = 0; k < prices && k < 100; ++k) w.take("leg.price", 'D');
    int params = std::atoi(w.take("smartComboRoutingParams", 'i').c_str());
    for (int k = 0; k < params && k < 100; ++k) w.fields({{"tag", 's'}, {"value", 's'}});
  }
  w.fields({{"sharesAllocation", 's'},
            {"discretionaryAmt", 'd'},
            {"goodAfterTime", 's'},
            {"goodTillDate", 's'},
            {"faGroup", 's'},
            {"faMethod", 's'},
            {"faPercentage", 's'},
            {"faProfile", 's'},
            {"modelCode", 's'},
            {"shortSaleSlot", 'i'},
            {"designatedLocation", 's'},
            {"exemptCode", 'i'},
            {"ocaType", 'i'},
            {"rule80A", 's'},
            {"settlingFirm", 's'},
            {"allOrNone", 'b'},
            {"minQty", 'I'},
            {"percentOffset", 'D'},
            {"eTradeOnly", 'b'},
            {"firmQuoteOnly", 'b'},
            {"nbboPriceCap", 'D'},
            {"auctionStrategy", 'i'},
            {"startingPrice", 'D'},
            {"stockRefPrice", 'D'},
            {"delta", 'D'},
            {"stockRangeLower", 'D'},
            {"stockRangeUpper", 'D'},
            {"overridePercentageConstraints", 'b'},
            {"volatility", 'D'},
            {"volatilityType", 'I'}});
  std::string dn_type = w.take("deltaNeutralOrderType", 's');
  // The aux price is always present; the eight dn.* fields follow only when the order type read
  // just before is non-empty.
  w.take("deltaNeutralAuxPrice", 'D');
  if (!dn_type.empty())
    w.fields({{"dn.conId", 'i'},
              {"dn.settlingFirm", 's'},
              {"dn.clearingAccount", 's'},
              {"dn.clearingIntent", 's'},
              {"dn.openClose", 's'},
              {"dn.shortSale", 'b'},
              {"dn.shortSaleSlot", 'i'},
              {"dn.designatedLocation", 's'}});
  w.fields({{"continuousUpdate", 'i'},
            {"referencePriceType", 'I'},
            {"trailStopPrice", 'D'},
            {"trailingPercent", 'D'},
            {"scaleInitLevelSize", 'I'},
            {"scaleSubsLevelSize", 'I'}});
  std::string increment = w.take("scalePriceIncrement", 'D');
  // The seven scale fields are present only when the increment is set and parses above zero:
  // "0.05" reads them, while "", "0" or the unset texts do not.
  if (!is_unset_text(increment) && std::strtod(increment.c_str(), nullptr) > 0)
    w.fields({{"scalePriceAdjustValue", 'D'},
              {"scalePriceAdjustInterval", 'I'},
              {"scaleProfitOffset", 'D'},
              {"scaleAutoReset", 'b'},
              {"scaleInitPosition", 'I'},
              {"scaleInitFillQty", 'I'},
              {"scaleRandomPercent", 'b'}});
  w.fields({{"scaleTable", 's'}, {"activeStartTime", 's'}, {"activeStopTime", 's'}});
  // hedgeParam is present only after a non-empty hedgeType.
  if (!w.take("hedgeType", 's').empty()) w.take("hedgeParam", 's');
  w.fields({{"optOutSmartRouting", 'b'},
            {"clearingAccount", 's'},
            {"clearingIntent", 's'},
            {"notHeld", 'b'}});
  // The raw flag is normalised here, so any nonzero integer such as "2" opens the three dnc.*
  // fields, and "" does not.
  if (norm('b', w.take("deltaNeutralContract", 'b')) == "1")
    w.fields({{"dnc.conId", 'i'}, {"dnc.delta", 'd'}, {"dnc.price", 'd'}});
  // algoParams, a count of tag/value pairs, is present only when algoStrategy is non-empty.
  if (!w.take("algoStrategy", 's').empty()) {
    int n = std::atoi(w.take("algoParams", 'i').c_str());
    for (int k = 0; k < n && k < 100; ++k) w.fields({{"tag", 's'}, {"value", 's'}});
  }
  w.fields({{"algoId", 's'},
            {"whatIf", 'b'},
            {"orderMiscOptions", 's'},
            {"solicited", 'b'},
            {"randomizeSize", 'b'},
            {"randomizePrice", 'b'}});
  if (order_type == "PEG BENCH" || order_type == "PEGBENCH")
    w.fields({{"referenceContractId", 'i'},
              {"isPeggedChangeAmountDecrease", 'b'},
              {"peggedChangeAmount", 'd'},
              {"referenceChangeAmount", 'd'},
              {"referenceExchangeId", 's'}});
  int conditions = std::atoi(w.take("conditions", 'i').c_str());
  for (int k = 0; k < conditions && k < 100; ++k) {
    // Each condition starts with its type, which fixes how many fields follow: type 1 has 6, type
    // 5 has 4, types 6 and 7 have 5, and any other type has 3. They are recorded as plain
    // "cond.field" entries.
    int type = std::atoi(w.take("cond.type", 'i').c_str());
    int n = type == 1 ? 6 : type == 5 ? 4 : (type == 6 || type == 7) ? 5 : 3;
    for (int j = 0; j < n; ++j) w.take("cond.field", 's');
  }
  // The two condition flags exist only when at least one condition was announced.
  if (conditions > 0) w.fields({{"conditionsIgnoreRth", 'b'}, {"conditionsCancelOrder", 'b'}});
  w.fields({{"adjustedOrderType", 's'},
            {"triggerPrice", 'D'},
            {"lmtPriceOffset", 'D'},
            {"adjustedStopPrice", 'D'},
            {"adjustedStopLimitPrice", 'D'},
            {"adjustedTrailingAmount", 'D'},
            {"adjustableTrailingUnit", 'i'},
            {"extOperator", 's'},
            {"softDollarTierName", 's'},
            {"softDollarTierValue", 's'},
            {"cashQty", 'D'},
            {"mifid2DecisionMaker", 's'},
            {"mifid2DecisionAlgo", 's'},
            {"mifid2ExecutionTrader", 's'},
            {"mifid2ExecutionAlgo", 's'},
            {"dontUseAutoPriceForHedge", 'b'},
            {"isOmsContainer", 'b'},
            {"discretionaryUpToLimitPrice", 'b'},
            {"usePriceMgmtAlgo", 'I'},
            {"duration", 'I'},
            {"postToAts", 'I'},
            {"autoCancelParent", 'b'},
            {"advancedErrorOverride", 's'},
            {"manualOrderTime", 's'}});
  // minTradeQty follows only when the raw exchange is exactly "IBKRATS".
  if (exchange == "IBKRATS") w.take("minTradeQty", 'I');
  bool peg_best = order_type == "PEG BEST" || order_type == "PEGBEST";
  bool peg_mid = order_type == "PEG MID" || order_type == "PEGMID";
  std::string compete;
  if (peg_best) {
    w.take("minCompeteSize", 'I');
    compete = w.take("competeAgainstBestOffset", 'D');
  }
  // The mid offsets follow for PEG MID, or for PEG BEST when competeAgainstBestOffset arrived as
  // the raw text "Infinity". A PEG BEST order with offset "0.02" ends after that offset.
  if (peg_mid || (peg_best && compete == "Infinity"))
    w.fields({{"midOffsetAtWhole", 'D'}, {"midOffsetAtHalf", 'D'}});
  return w.finish();
}

}  // namespace corvane::testing
