// The engine's persisted state: where it is in the master's log, which
// broker order copies which master order, and the day's baseline.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/json.h"

namespace corvane {

// Which broker order copies one master order.
struct MappingEntry {
  int64_t oid = 0;
  std::string ref;
  double master_qty = 0.0;
  int64_t qty = 0;
  std::string action;
  std::string symbol;

  [[nodiscard]] Json to_json() const;
  // Throws std::runtime_error when the object lacks a field or has a wrong type.
  static MappingEntry from_json(const Json& j);
};

// The order mapping, keyed by the master's order_key, in insertion order
// (oldest first). Replacing or changing an entry keeps its place.
class OrderMapping {
 public:
  OrderMapping() = default;
  // The index points into the list, so a copy rebuilds it; a move keeps the
  // list's nodes and with them the index.
  OrderMapping(const OrderMapping& other);
  OrderMapping& operator=(const OrderMapping& other);
  OrderMapping(OrderMapping&&) noexcept = default;
  OrderMapping& operator=(OrderMapping&&) noexcept = default;

  [[nodiscard]] MappingEntry* find(const std::string& key);
  [[nodiscard]] const MappingEntry* find(const std::string& key) const;
  void put(const std::string& key, MappingEntry entry);
  // Removes the entry of `key`; false when there is none.
  bool erase(const std::string& key);
  // Drops the oldest entries until at most `max` remain.
  void trim(size_t max);
  [[nodiscard]] size_t size() const { return order_.size(); }
  [[nodiscard]] bool empty() const { return order_.empty(); }
  [[nodiscard]] Json to_json() const;
  static OrderMapping from_json(const Json& j);
  [[nodiscard]] const std::list<std::pair<std::string, MappingEntry>>& entries() const {
    return order_;
  }

 private:
  std::list<std::pair<std::string, MappingEntry>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, MappingEntry>>::iterator> index_;
};

struct Baseline {
  std::optional<std::string> date;  // local YYYY-MM-DD
  double value = 0.0;               // 0.0: not set
};

struct EngineState {
  std::optional<int64_t> last_seq;
  OrderMapping mapping;
  Baseline baseline;

  [[nodiscard]] Json to_json() const;
  // The state in a file's text; the fallback state for anything that is not
  // JSON or not an object with the three keys of the right types.
  static EngineState parse(const std::string& text);
};

}  // namespace corvane
