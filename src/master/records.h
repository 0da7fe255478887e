// The JSON records of the master protocol. Readers ignore keys they do not
// know; an order event stays a JSON object (the dry-run executor keeps every
// field of it) with typed accessors for the fields we read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace corvane {

// One entry of the master's event log.
class OrderEvent {
 public:
  OrderEvent() : j_(Json::object()) {}
  explicit OrderEvent(Json j) : j_(std::move(j)) {}

  [[nodiscard]] const Json& json() const { return j_; }

  // Required fields: these throw std::runtime_error naming the field when it
  // is absent or of the wrong type, which fails the engine's pass.
  [[nodiscard]] int64_t seq() const;
  [[nodiscard]] std::string require_str(const std::string& key) const;
  [[nodiscard]] double require_num(const std::string& key) const;

  // The member, or nullptr when absent. A null member is returned as null.
  [[nodiscard]] const Json* get(const std::string& key) const { return member(j_, key); }
  // A string member; `fallback` when absent, null or not a string.
  [[nodiscard]] std::string str(const std::string& key, const std::string& fallback = "") const {
    return str_or(j_, key, fallback);
  }
  // A numeric member; `fallback` when absent, null or not a number.
  [[nodiscard]] double num(const std::string& key, double fallback = 0.0) const {
    return num_or(j_, key, fallback);
  }
  [[nodiscard]] std::string type() const { return str("type"); }

 private:
  Json j_;
};

// The manager's figures.
struct MasterInfo {
  double netliq = 0.0;
  std::string currency;
  // From the reply's `master` block; absent, null or not an object gives the defaults.
  static MasterInfo from_json(const Json* block);
};

// The controls the manager set for this client.
struct ManagerControl {
  bool halt = false;
  bool paused = false;
  double multiplier = 1.0;
  double max_loss_pct = 0.0;
  int64_t max_shares = 0;
  // Absent, null, false, 0 and "" select each key's default; a fractional
  // share cap counts by its whole part.
  static ManagerControl from_json(const Json* block);
};

// The reply to an events request, kept as its JSON body: polling needs to
// know which keys were present and reads them in its own order.
class EventsResponse {
 public:
  EventsResponse() : j_(Json::object()) {}
  explicit EventsResponse(Json j) : j_(std::move(j)) {}
  [[nodiscard]] const Json& json() const { return j_; }
  // Required: throws std::runtime_error when the reply lacks a numeric head.
  [[nodiscard]] int64_t head() const;
  // Throws std::runtime_error when the reply lacks an events array.
  [[nodiscard]] std::vector<OrderEvent> events() const;
  [[nodiscard]] const Json* control() const { return member(j_, "control"); }
  [[nodiscard]] const Json* master() const { return member(j_, "master"); }

 private:
  Json j_;
};

// One problem reported to the master in a heartbeat.
struct Issue {
  double ts = 0.0;
  std::string kind;
  std::string text;
  [[nodiscard]] Json to_json() const;
};

// The body of a heartbeat, keys in the protocol's order.
struct HeartbeatPayload {
  std::string account;
  double netliq = 0.0;
  std::string currency;
  std::string version;
  std::string status;
  std::optional<int64_t> last_seq;
  std::vector<Issue> issues;
  [[nodiscard]] Json to_json() const;
};

}  // namespace corvane
