/*
 * Splits one command line into words and dispatches on the first word to a FakeTws call, turning
 * the result into one JSON reply. Order words go through order_from. It fills a FakeOrder from the
 * fixed ACTION QTY SYMBOL TYPE words, then from NAME=VALUE options, with the login's first account
 * and currency as defaults. A malformed word throws BadCommand anywhere inside run.
 * run_tws_command turns that into an ok:false reply, so a bad line never ends the program.
 */
#include "commands.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>

#include "common/json.h"

namespace corvane::testing {

namespace {

// A command the fake cannot carry out; its text is the reply's error.
class BadCommand : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Steady-clock seconds, read before the order reaches FakeTws, so the reply's at is the moment
// just before it was entered.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// strtod must consume the whole text: "1.5" gives 1.5, while "1.5x" or "" throws an error naming
// `what`.
double number(const std::string& text, const std::string& what) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end == nullptr || *end != '\0')
    throw BadCommand(what + " is not a number: " + text);
  return v;
}

// The same rule for base-10 integers, so "12.0" throws.
int64_t whole(const std::string& text, const std::string& what) {
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || end == nullptr || *end != '\0')
    throw BadCommand(what + " is not a whole number: " + text);
  return v;
}

// Words k.. of a command: NAME=VALUE each.
std::map<std::string, std::string> options(const std::vector<std::string>& words, size_t k) {
  std::map<std::string, std::string> out;
  for (; k < words.size(); ++k) {
    size_t eq = words[k].find('=');
    // A word without '=', or starting with it, has no name. A repeated name keeps its last value,
    // and the map hands names back in sorted order, not the order typed.
    if (eq == std::string::npos || eq == 0)
      throw BadCommand("expected NAME=VALUE, got " + words[k]);
    out[words[k].substr(0, eq)] = words[k].substr(eq + 1);
  }
  return out;
}

// ACTION QTY SYMBOL TYPE [NAME=VALUE...] from word `k` on.
FakeOrder order_from(const CommandContext& ctx, const std::vector<std::string>& words, size_t k) {
  if (words.size() < k + 4) throw BadCommand("expected ACTION QTY SYMBOL TYPE");
  FakeOrder o;
  o.action = upper(words[k]);
  o.quantity = number(words[k + 1], "QTY");
  o.contract.symbol = words[k + 2];
  o.order_type = upper(words[k + 3]);
  // TWS's order types contain a space, which cannot sit inside one word, so STP_LMT becomes "STP
  // LMT".
  std::replace(o.order_type.begin(), o.order_type.end(), '_', ' ');
  o.account = ctx.accounts.empty() ? "" : ctx.accounts.front();
  o.contract.currency = ctx.currency;
  for (const auto& [name, value] : options(words, k + 4)) {
    if (name == "limit") {
      o.lmt_price = number(value, name);
    } else if (name == "stop") {
      o.aux_price = number(value, name);
    } else if (name == "tif") {
      o.tif = upper(value);
    } else if (name == "oca") {
      o.oca_group = value;
    } else if (name == "parent") {
      // The parent must already exist. Its perm id is checked and its order id copied, so the
      // child points to it both ways.
      int64_t perm = whole(value, name);
      auto parent = ctx.tws.order_by_perm(perm);
      if (!parent) throw BadCommand("no order with perm id " + value);
      o.parent_perm_id = perm;
      o.parent_id = parent->order_id;
    } else if (name == "sec") {
      o.contract.sec_type = upper(value);
    } else if (name == "exchange") {
      o.contract.exchange = value;
    } else if (name == "currency") {
      o.contract.currency = value;
    } else if (name == "account") {
      o.account = value;
    } else if (name == "rth") {
      o.outside_rth = value == "1";
    } else if (name == "ref") {
      o.order_ref = value;
    } else if (name == "perm") {
      o.perm_id = whole(value, name);
    } else {
      throw BadCommand("unknown option " + name);
    }
  }
  return o;
}

// Prices that FakeOrder leaves unset show as JSON null instead of the sentinel number.
Json price_json(double v) { return v == FAKE_UNSET_DOUBLE ? Json(nullptr) : Json(v); }

Json order_json(const FakeOrder& o) {
  return Json{{"perm_id", o.perm_id},
              {"client_id", o.client_id},
              {"order_id", o.order_id},
              {"account", o.account},
              {"symbol", o.contract.symbol},
              {"sec_type", o.contract.sec_type},
              {"action", o.action},
              {"quantity", o.quantity},
              {"order_type", o.order_type},
              {"limit_price", price_json(o.lmt_price)},
              {"stop_price", price_json(o.aux_price)},
              {"tif", o.tif},
              {"oca_group", o.oca_group},
              {"parent_id", o.parent_id},
              {"order_ref", o.order_ref},
              {"status", o.status},
              {"filled", o.filled}};
}

// The caller takes `at` before placing. The order is looked up again only to report the order id
// it got, 0 if it is not found.
Json placed(const CommandContext& ctx, int64_t perm, double at) {
  auto o = ctx.tws.order_by_perm(perm);
  return Json{{"ok", true}, {"perm_id", perm}, {"order_id", o ? o->order_id : 0}, {"at", at}};
}

// Modify, cancel and fill return false both for an unknown perm id and for an ended order, and
// both get this one error.
void require(bool done, const std::string& perm) {
  if (!done) throw BadCommand("order " + perm + " is unknown or has ended");
}

Json run(const CommandContext& ctx, const std::vector<std::string>& w) {
  const std::string& verb = w[0];
  FakeTws& tws = ctx.tws;
  if (verb == "enter") {
    FakeOrder o = order_from(ctx, w, 1);
    double at = steady_seconds();
    return placed(ctx, tws.enter_by_hand(o), at);
  }
  if (verb == "place") {
    if (w.size() < 3) throw BadCommand("expected CLIENT ORDER ACTION QTY SYMBOL TYPE");
    FakeOrder o = order_from(ctx, w, 3);
    o.client_id = whole(w[1], "CLIENT");
    o.order_id = whole(w[2], "ORDER");
    double at = steady_seconds();
    return placed(ctx, tws.place_for_client(o), at);
  }
  if (verb == "modify") {
    if (w.size() < 3) throw BadCommand("expected PERM QTY");
    int64_t perm = whole(w[1], "PERM");
    auto o = tws.order_by_perm(perm);
    require(o.has_value(), w[1]);
    // Starting from the order's current prices lets a price left out keep its value; only limit
    // and stop are accepted as options.
    double limit = o->lmt_price;
    double stop = o->aux_price;
    for (const auto& [name, value] : options(w, 3)) {
      if (name == "limit") {
        limit = number(value, name);
      } else if (name == "stop") {
        stop = number(value, name);
      } else {
        throw BadCommand("unknown option " + name);
      }
    }
    // QTY is parsed only after the options, so a bad option is reported before a bad QTY.
    require(tws.modify_by_perm(perm, number(w[2], "QTY"), limit, stop), w[1]);
    return Json{{"ok", true}};
  }
  if (verb == "cancel") {
    if (w.size() < 2) throw BadCommand("expected PERM");
    std::string status = w.size() > 2 ? w[2] : "Cancelled";
    if (status != "Cancelled" && status != "ApiCancelled")
      throw BadCommand("the status is Cancelled or ApiCancelled, not " + status);
    require(tws.cancel_by_perm(whole(w[1], "PERM"), status), w[1]);
    return Json{{"ok", true}};
  }
  if (verb == "fill") {
    if (w.size() < 2) throw BadCommand("expected PERM");
    double qty = w.size() > 2 ? number(w[2], "QTY") : 0.0;
    double price = w.size() > 3 ? number(w[3], "PRICE") : 100.0;
    require(tws.fill_by_perm(whole(w[1], "PERM"), qty, price), w[1]);
    return Json{{"ok", true}};
  }
  if (verb == "netliq") {
    if (w.size() < 2) throw BadCommand("expected VALUE");
    // The value is parsed only to reject a non-number. The original text is what gets stored, so
    // "1e5" stays "1e5", under BASE and under the login currency.
    number(w[1], "VALUE");
    for (const auto& account : ctx.accounts) {
      tws.set_account_value(account, "NetLiquidation", w[1], "BASE");
      tws.set_account_value(account, "NetLiquidation", w[1], ctx.currency);
    }
    return Json{{"ok", true}};
  }
  if (verb == "notice") {
    if (w.size() < 2) throw BadCommand("expected CODE");
    std::string text;
    // The words after CODE are joined with single spaces, so runs of spaces in the line are lost,
    // since the stream split on them.
    for (size_t k = 2; k < w.size(); ++k) text += (k > 2 ? " " : "") + w[k];
    tws.send_error(-1, static_cast<int>(whole(w[1], "CODE")), text);
    return Json{{"ok", true}};
  }
  if (verb == "drop") {
    tws.drop_connections();
    return Json{{"ok", true}};
  }
  if (verb == "orders") {
    Json list = Json::array();
    for (const auto& o : tws.orders()) list.push_back(order_json(o));
    return Json{{"ok", true}, {"orders", list}};
  }
  throw BadCommand("unknown command " + verb);
}

}  // namespace

std::string run_tws_command(const CommandContext& ctx, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  // A line of only spaces gives no words and is passed over like a '#' line. A word read by >> is
  // never empty, so words[0][0] is in range.
  if (words.empty() || words[0][0] == '#') return "";
  try {
    return run(ctx, words).dump();
  } catch (const BadCommand& e) {
    return Json{{"ok", false}, {"error", e.what()}}.dump();
  }
}

}  // namespace corvane::testing
