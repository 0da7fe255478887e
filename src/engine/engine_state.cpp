/*
 * Saves the engine's state as JSON and reads it back. OrderMapping keeps its entries in a list for
 * insertion order, and an unordered_map from key to list iterator for lookup. put, erase and trim
 * change both together, so every index entry points at a live node. The from_json helpers throw on
 * a bad shape; EngineState::parse catches that and returns the fallback state instead.
 */
#include "engine/engine_state.h"

#include <stdexcept>

namespace corvane {
namespace {

// Returns the value under `key`, or throws runtime_error naming the key, so callers can call get
// on the result without checking it first.
const Json& need(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) throw std::runtime_error(std::string("state lacks ") + key);
  return *it;
}

}  // namespace

Json MappingEntry::to_json() const {
  Json j = Json::object();
  j["oid"] = oid;
  j["ref"] = ref;
  j["master_qty"] = master_qty;
  j["qty"] = qty;
  j["action"] = action;
  j["symbol"] = symbol;
  return j;
}

MappingEntry MappingEntry::from_json(const Json& j) {
  if (!j.is_object()) throw std::runtime_error("mapping entry is not an object");
  MappingEntry e;
  e.oid = need(j, "oid").get<int64_t>();
  e.ref = need(j, "ref").get<std::string>();
  const Json& mq = need(j, "master_qty");
  if (!mq.is_number()) throw std::runtime_error("master_qty is not a number");
  e.master_qty = mq.get<double>();
  e.qty = need(j, "qty").get<int64_t>();
  e.action = need(j, "action").get<std::string>();
  e.symbol = need(j, "symbol").get<std::string>();
  return e;
}

OrderMapping::OrderMapping(const OrderMapping& other) {
  for (const auto& [key, entry] : other.order_) put(key, entry);
}

OrderMapping& OrderMapping::operator=(const OrderMapping& other) {
  if (this != &other) {
    // Copy then move: the copy constructor rebuilds the index against the new list, and a throw
    // during the copy leaves *this unchanged.
    OrderMapping copy(other);
    *this = std::move(copy);
  }
  return *this;
}

MappingEntry* OrderMapping::find(const std::string& key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second->second;
}

const MappingEntry* OrderMapping::find(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second->second;
}

bool OrderMapping::erase(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  order_.erase(it->second);
  index_.erase(it);
  return true;
}

void OrderMapping::put(const std::string& key, MappingEntry entry) {
  if (auto it = index_.find(key); it != index_.end()) {
    // Replacing the entry in place keeps its list node, its position and its index iterator. For
    // example, putting a, then b, then a again leaves the order as a, b.
    it->second->second = std::move(entry);
    return;
  }
  order_.emplace_back(key, std::move(entry));
  // A list iterator stays valid through other inserts and erases, so the stored iterator needs no
  // refresh.
  index_[key] = std::prev(order_.end());
}

void OrderMapping::trim(size_t max) {
  while (order_.size() > max) {
    // The key is erased from the index before pop_front, because the key string lives in the node.
    // For example, trim(2) on a, b, c drops a.
    index_.erase(order_.front().first);
    order_.pop_front();
  }
}

Json OrderMapping::to_json() const {
  Json j = Json::object();
  // Keys are unique already; appending to the underlying vector skips the
  // linear duplicate search that would make every save quadratic.
  auto& items = static_cast<Json::object_t::Container&>(j.get_ref<Json::object_t&>());
  items.reserve(order_.size());
  for (const auto& [key, entry] : order_) items.emplace_back(key, entry.to_json());
  return j;
}

OrderMapping OrderMapping::from_json(const Json& j) {
  if (!j.is_object()) throw std::runtime_error("mapping is not an object");
  OrderMapping m;
  for (const auto& [key, value] : j.items()) m.put(key, MappingEntry::from_json(value));
  return m;
}

Json EngineState::to_json() const {
  Json j = Json::object();
  // Null means no position in the log yet; parse reads null back as an empty optional.
  j["last_seq"] = last_seq ? Json(*last_seq) : Json(nullptr);
  j["mapping"] = mapping.to_json();
  Json b = Json::object();
  b["date"] = baseline.date ? Json(*baseline.date) : Json(nullptr);
  b["value"] = baseline.value;
  j["baseline"] = std::move(b);
  return j;
}

EngineState EngineState::parse(const std::string& text) {
  try {
    Json j = Json::parse(text);
    // {} is the fallback state: no last_seq, an empty mapping and an unset baseline.
    if (!j.is_object()) return {};
    EngineState s;
    const Json& seq = need(j, "last_seq");
    if (!seq.is_null()) {
      // A non-integer number such as 3.5 rejects the whole state rather than being truncated.
      if (!seq.is_number_integer()) return {};
      s.last_seq = seq.get<int64_t>();
    }
    s.mapping = OrderMapping::from_json(need(j, "mapping"));
    const Json& b = need(j, "baseline");
    if (!b.is_object()) return {};
    const Json& date = need(b, "date");
    if (!date.is_null()) s.baseline.date = date.get<std::string>();
    const Json& value = need(b, "value");
    if (!value.is_number()) return {};
    s.baseline.value = value.get<double>();
    return s;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace corvane
