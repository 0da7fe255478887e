/*
 * Typed readers and writers for the master protocol's JSON records. Required fields of events and
 * replies throw a runtime_error naming the record and the key when they are missing or of the
 * wrong type. The control and figure readers fall back to defaults instead of throwing. Heartbeats
 * and issues are built into fresh JSON objects.
 */
#include "master/records.h"

#include <stdexcept>

namespace corvane {
namespace {

// Returns the error rather than throwing it, so each caller writes `throw missing(...)`; the
// message reads, for example, "event lacks seq".
std::runtime_error missing(const std::string& what, const std::string& key) {
  return std::runtime_error(what + " lacks " + key);
}

}  // namespace

int64_t OrderEvent::seq() const {
  const Json* v = get("seq");
  // Only integer JSON numbers pass, so a seq of 3.0 is refused here, while head() accepts a float
  // by its whole part.
  if (v == nullptr || !v->is_number_integer()) throw missing("event", "seq");
  return v->get<int64_t>();
}

std::string OrderEvent::require_str(const std::string& key) const {
  const Json* v = get(key);
  if (v == nullptr || !v->is_string()) throw missing("event", key);
  return v->get<std::string>();
}

double OrderEvent::require_num(const std::string& key) const {
  const Json* v = get(key);
  // Any JSON number passes, integer or float; an integer 5 comes back as 5.0.
  if (v == nullptr || !v->is_number()) throw missing("event", key);
  return v->get<double>();
}

MasterInfo MasterInfo::from_json(const Json* block) {
  MasterInfo info;
  if (block == nullptr || !block->is_object()) return info;
  info.netliq = num_or(*block, "netliq", 0.0);
  info.currency = str_or(*block, "currency", "");
  return info;
}

ManagerControl ManagerControl::from_json(const Json* block) {
  ManagerControl c;
  if (block == nullptr || !block->is_object()) return c;
  // A key whose value is not truthy counts as absent, so halt false, 0 or "" all leave the
  // default.
  auto given = [&](const char* key) -> const Json* {
    const Json* v = member(*block, key);
    return (v != nullptr && truthy(*v)) ? v : nullptr;
  };
  c.halt = given("halt") != nullptr;
  c.paused = given("paused") != nullptr;
  // A truthy value that is not a number, such as "2", also leaves the default multiplier of 1.0.
  if (const Json* v = given("multiplier"); v && v->is_number()) c.multiplier = v->get<double>();
  if (const Json* v = given("max_loss_pct"); v && v->is_number()) c.max_loss_pct = v->get<double>();
  if (const Json* v = given("max_shares"); v && v->is_number()) {
    // A float cap such as 12.7 is taken by its whole part.
    c.max_shares = v->is_number_integer() ? v->get<int64_t>() : whole_part(v->get<double>());
  }
  return c;
}

int64_t EventsResponse::head() const {
  const Json* v = member(j_, "head");
  if (v == nullptr || !v->is_number()) throw missing("master reply", "head");
  // A head sent as 41.0 is read as 41.
  return v->is_number_integer() ? v->get<int64_t>() : whole_part(v->get<double>());
}

std::vector<OrderEvent> EventsResponse::events() const {
  const Json* v = member(j_, "events");
  if (v == nullptr || !v->is_array()) throw missing("master reply", "events");
  std::vector<OrderEvent> out;
  out.reserve(v->size());
  // Each element is wrapped as it is, even one that is not an object; its fields are checked only
  // when an accessor is called.
  for (const auto& e : *v) out.emplace_back(e);
  return out;
}

Json Issue::to_json() const {
  Json j = Json::object();
  j["ts"] = ts;
  j["kind"] = kind;
  j["text"] = text;
  return j;
}

Json HeartbeatPayload::to_json() const {
  Json j = Json::object();
  j["account"] = account;
  j["netliq"] = netliq;
  j["currency"] = currency;
  j["version"] = version;
  j["status"] = status;
  // An unset last_seq is sent as JSON null rather than left out.
  j["last_seq"] = last_seq ? Json(*last_seq) : Json(nullptr);
  Json list = Json::array();
  for (const auto& i : issues) list.push_back(i.to_json());
  j["issues"] = std::move(list);
  return j;
}

}  // namespace corvane
