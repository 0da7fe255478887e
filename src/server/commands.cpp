/*
 * The manager's commands over a Store. Each command checks its arguments first; on bad input it
 * writes a line to `err` and returns 1, and otherwise it makes its store calls, prints to `out`
 * and returns 0. cmd_publish passes every input line through check_event before storing it, and
 * check_event fills in the master's figures that cmd_account saved under the "master" meta entry.
 * The remaining commands add, list, revoke, delete and tune clients, set the halt for every
 * client, and list alerts.
 */
#include "server/commands.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <istream>
#include <ostream>
#include <sstream>

#include "broker/executor.h"
#include "common/errors.h"
#include "store/sqlite.h"

namespace corvane::server {
namespace {

// True only for a string member that is not empty; a number or null under the key counts as
// missing.
bool non_empty_text(const Json& e, const char* key) {
  const Json* v = member(e, key);
  return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty();
}

bool positive_number(const Json& e, const char* key) {
  const Json* v = member(e, key);
  if (v == nullptr || !v->is_number()) return false;
  double d = v->get<double>();
  // NaN and infinities fail, as do 0 and negatives: a quantity of 0.5 passes, while 0 and -1 do
  // not.
  return std::isfinite(d) && d > 0;
}

// A price that is there: a number of 0 or more (0 or null leave a price
// unchanged in a modification).
bool price_present(const Json& e, const char* key) {
  const Json* v = member(e, key);
  if (v == nullptr) return false;
  // Null counts as present, so a modification can send null to keep a price as it is.
  if (v->is_null()) return true;
  return v->is_number() && std::isfinite(v->get<double>()) && v->get<double>() >= 0;
}

// Anything that is not a number, such as null for a client never seen, prints "never". Numbers are
// seconds since the epoch, cut to whole seconds and shown in local time.
std::string when(const Json& v) {
  if (!v.is_number()) return "never";
  std::time_t t = static_cast<std::time_t>(v.get<double>());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Null prints as blank so that empty columns stay empty; floats go through format_g, and integers
// and other values print as their JSON text.
std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return format_g(v.get<double>());
  return v.dump();
}

}  // namespace

Json check_event(Json e, const Json& master_entry) {
  if (!e.is_object()) throw ValidationError("the line is not a JSON object");
  const Json* type_v = member(e, "type");
  // A missing or non-string type becomes "", which then fails with the same message as an unknown
  // type.
  std::string type = type_v != nullptr && type_v->is_string() ? type_v->get<std::string>() : "";
  if (type != "order_new" && type != "order_modify" && type != "order_cancel") {
    throw ValidationError("type must be order_new, order_modify or order_cancel");
  }
  if (!non_empty_text(e, "order_key")) throw ValidationError("order_key is missing");
  if (type == "order_new") {
    if (!non_empty_text(e, "symbol")) throw ValidationError("symbol is missing");
    std::string action = str_or(e, "action");
    if (action != "BUY" && action != "SELL") throw ValidationError("action must be BUY or SELL");
    std::string order_type = str_or(e, "order_type");
    if (!is_supported_type(order_type)) {
      throw ValidationError("order_type must be one of MKT, LMT, STP, STP LMT");
    }
    if (!positive_number(e, "quantity")) throw ValidationError("quantity must be above 0");
    // LMT needs limit_price, STP needs stop_price and STP LMT needs both; MKT needs neither, and
    // prices sent with a MKT order are kept without a check.
    if ((order_type == "LMT" || order_type == "STP LMT") && !positive_number(e, "limit_price")) {
      throw ValidationError("limit_price must be above 0 for a " + order_type + " order");
    }
    if ((order_type == "STP" || order_type == "STP LMT") && !positive_number(e, "stop_price")) {
      throw ValidationError("stop_price must be above 0 for a " + order_type + " order");
    }
    if (!non_empty_text(e, "currency")) throw ValidationError("currency is missing");
    // The figures are filled in only when the key is absent or null, so a value sent with the
    // event, even 0, is kept. A master entry without netliq gives 0.0.
    if (member(e, "master_netliq") == nullptr || e["master_netliq"].is_null()) {
      e["master_netliq"] = num_or(master_entry, "netliq", 0.0);
    }
    if (member(e, "master_currency") == nullptr || e["master_currency"].is_null()) {
      e["master_currency"] = str_or(master_entry, "currency");
    }
  } else if (type == "order_modify") {
    // A modification needs all three fields. An order_cancel needs only the order_key that was
    // checked above.
    if (!positive_number(e, "quantity")) throw ValidationError("quantity must be above 0");
    if (!price_present(e, "limit_price")) throw ValidationError("limit_price is missing");
    if (!price_present(e, "stop_price")) throw ValidationError("stop_price is missing");
  }
  // The log gives these; anything sent for them would only be overwritten.
  e.erase("seq");
  e.erase("ts");
  return e;
}

int cmd_add_client(Store& store, const std::string& name, std::ostream& out, std::ostream& err) {
  if (name.empty()) {
    err << "A client needs a name\n";
    return 1;
  }
  try {
    // A duplicate name arrives as a constraint StoreError; any other store error is rethrown to
    // the caller. On success the new key is printed once on stdout.
    NewClient c = store.add_client(name);
    out << c.key << "\n";
    return 0;
  } catch (const StoreError& e) {
    if (!e.is_constraint()) throw;
    err << "A client named " << name << " already exists\n";
    return 1;
  }
}

int cmd_clients(Store& store, bool json, std::ostream& out) {
  std::vector<Json> rows = store.list_clients();
  // The key hash is removed before both the JSON output and the table.
  for (Json& r : rows) r.erase("key_hash");
  if (json) {
    out << Json(rows).dump(2) << "\n";
    return 0;
  }
  if (rows.empty()) {
    out << "No clients yet. Add one with: corvane-master add-client NAME\n";
    return 0;
  }
  out << std::left << std::setw(20) << "NAME" << std::setw(9) << "STATE" << std::setw(22)
      << "LAST SEEN" << std::setw(12) << "ACCOUNT" << std::setw(10) << "STATUS" << std::setw(10)
      << "LAST SEQ"
      << "CONTROLS\n";
  for (const Json& r : rows) {
    std::ostringstream controls;
    // A row with multiplier 2, paused, and max_loss_pct 5 prints "x2 paused loss 5%". A missing
    // multiplier shows as 1.0, and limits of 0 are left out because 0 is not truthy.
    controls << "x" << text_of(r.value("multiplier", Json(1.0)));
    if (truthy(r.value("paused", Json(0)))) controls << " paused";
    if (truthy(r.value("max_loss_pct", Json(0))))
      controls << " loss " << text_of(r["max_loss_pct"]) << "%";
    if (truthy(r.value("max_shares", Json(0)))) controls << " cap " << text_of(r["max_shares"]);
    out << std::left << std::setw(20) << text_of(r.value("name", Json(""))) << std::setw(9)
        << (truthy(r.value("revoked", Json(0))) ? "revoked" : "active") << std::setw(22)
        << when(r.value("last_seen", Json(nullptr))) << std::setw(12)
        << text_of(r.value("account", Json(nullptr))) << std::setw(10)
        << text_of(r.value("status", Json(nullptr))) << std::setw(10)
        << text_of(r.value("last_seq", Json(nullptr))) << controls.str() << "\n";
  }
  return 0;
}

int cmd_revoke(Store& store, const std::string& name, std::ostream& out, std::ostream& err) {
  // A false result is reported as no active client by that name.
  if (store.revoke_client(name)) {
    out << "Revoked " << name << ": its key no longer works\n";
    return 0;
  }
  err << "No active client named " << name << "\n";
  return 1;
}

int cmd_delete(Store& store, const std::string& name, std::ostream& out, std::ostream& err) {
  // A false result is reported with the hint that a client must be revoked before it can be
  // deleted.
  if (store.delete_client(name)) {
    out << "Deleted " << name << "\n";
    return 0;
  }
  err << "No revoked client named " << name << " (revoke a client before deleting it)\n";
  return 1;
}

int cmd_control(Store& store, const std::string& name, const ControlChange& change,
                std::ostream& out, std::ostream& err) {
  std::optional<Json> current;
  // Scans every client for an exact name match; the row found supplies the limit a change leaves
  // unset.
  for (Json& r : store.list_clients())
    if (str_or(r, "name") == name) current = std::move(r);
  if (!current) {
    err << "No client named " << name << "\n";
    return 1;
  }
  // Every value is checked before any write, so one bad value leaves all settings unchanged. For
  // example, a multiplier of 10 is accepted, while 10.5 and NaN are rejected.
  if (change.multiplier &&
      !(std::isfinite(*change.multiplier) && *change.multiplier > 0 && *change.multiplier <= 10)) {
    err << "The multiplier must be above 0 and at most 10\n";
    return 1;
  }
  if (change.max_loss_pct && !(std::isfinite(*change.max_loss_pct) && *change.max_loss_pct >= 0 &&
                               *change.max_loss_pct <= 100)) {
    err << "The loss limit must be from 0 (none) to 100 percent\n";
    return 1;
  }
  if (change.max_shares && *change.max_shares < 0) {
    err << "The share cap must be 0 (none) or more\n";
    return 1;
  }
  if (change.multiplier) store.set_client_multiplier(name, *change.multiplier);
  if (change.paused) store.set_client_paused(name, *change.paused);
  // The loss limit and the share cap are written together. When only one of them is given, the
  // other is carried over from the current row, so a new cap of 100 keeps a loss limit of 5.
  if (change.max_loss_pct || change.max_shares) {
    double loss = change.max_loss_pct.value_or(num_or(*current, "max_loss_pct", 0.0));
    double cap = change.max_shares ? static_cast<double>(*change.max_shares)
                                   : num_or(*current, "max_shares", 0.0);
    store.set_client_limits(name, loss, cap);
  }
  // The rows are read again after the writes, so the printed controls are those control_for
  // derives from the stored state.
  for (Json& r : store.list_clients()) {
    if (str_or(r, "name") != name) continue;
    out << name << ": " << store.control_for(r).dump() << "\n";
  }
  return 0;
}

int cmd_halt(Store& store, bool on, std::ostream& out) {
  store.set_halted(on);
  out << (on ? "Copying is halted for every client\n" : "Copying may go on for every client\n");
  return 0;
}

int cmd_alerts(Store& store, int64_t n, bool json, std::ostream& out) {
  std::vector<Json> alerts = store.recent_alerts(n);
  if (json) {
    out << Json(alerts).dump(2) << "\n";
    return 0;
  }
  if (alerts.empty()) out << "No alerts\n";
  for (const Json& a : alerts) {
    out << when(a.value("ts", Json(nullptr))) << "  " << std::left << std::setw(16)
        << text_of(a.value("client", Json(""))) << std::setw(9)
        << text_of(a.value("kind", Json(""))) << text_of(a.value("text", Json(""))) << "\n";
  }
  return 0;
}

int cmd_account(Store& store, double netliq, const std::string& currency, std::ostream& out,
                std::ostream& err) {
  // Written as a negated conjunction so that NaN and infinity fail along with 0 and negative
  // values.
  if (!(std::isfinite(netliq) && netliq > 0)) {
    err << "The net liquidation must be above 0\n";
    return 1;
  }
  if (currency.empty()) {
    err << "The currency is missing\n";
    return 1;
  }
  Json entry = Json::object();
  entry["netliq"] = netliq;
  entry["currency"] = currency;
  entry["ts"] = system_clock().now();
  // This entry is what cmd_publish passes to check_event to fill in master_netliq and
  // master_currency.
  store.set_meta("master", entry);
  out << "Net liquidation " << format_money(netliq) << " " << currency << "\n";
  return 0;
}

int cmd_publish(Store& store, std::istream& in, std::ostream& out, std::ostream& err) {
  std::string line;
  int64_t number = 0;
  while (std::getline(in, line)) {
    // Blank lines are counted too, so the error messages match the line numbers of the input.
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json event;
    try {
      // The master entry is read again for each line. When it has never been set, the empty
      // default gives netliq 0 and currency "".
      event = check_event(Json::parse(line), store.get_meta("master", Json::object()));
    } catch (const Json::exception&) {
      // Lines before the bad one are already stored; only the bad line and the lines after it are
      // not.
      err << "Line " << number << ": not valid JSON; nothing of it was stored\n";
      return 1;
    } catch (const ValidationError& e) {
      err << "Line " << number << ": " << e.what() << "; nothing of it was stored\n";
      return 1;
    }
    std::string type = event["type"].get<std::string>();
    std::string key = event["order_key"].get<std::string>();
    // std::endl flushes each new seq as soon as it is stored, so a reader of the output sees them
    // one line at a time.
    out << store.add_event(type, key, event) << std::endl;
  }
  return 0;
}

}  // namespace corvane::server
