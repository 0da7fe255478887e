// Fakes for driving a real Engine in tests: an in-memory master that serves
// its event log the way a real master does, and an executor that wraps the
// dry-run executor and lets a test switch on one failure at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker/dry_run_executor.h"
#include "common/json.h"
#include "master/master_feed.h"

namespace corvane::testing {

// An order event with the usual fields; `extra` overrides or adds fields.
Json order_event(const std::string& type, const std::string& key, const std::string& action,
                 const std::string& symbol, double quantity, const std::string& order_type,
                 double limit_price = 0.0, double stop_price = 0.0, Json extra = Json::object());

// The order an executor receives for `event` (fields read as copying reads
// them), sized, referenced and attached as given.
OrderRequest order_request(const Json& event, int64_t quantity, const std::string& ref,
                           std::optional<OrderId> parent = std::nullopt);

class MemoryMaster : public MasterFeed {
 public:
  struct Call {
    int64_t after;
    int64_t limit;
  };

  // Appends an event with the next seq (unless it carries one) and returns its seq.
  int64_t add(Json event);
  void set_control(Json control);
  void set_master(Json master);
  // The next `events` calls throw what these functions throw, in order.
  void fail_next(std::function<void()> thrower, int times = 1);
  // Runs on the engine thread at each `events` call, before answering.
  void on_events(std::function<void(size_t call)> hook);
  // The next `events` call answers this body as it is.
  void queue_raw(Json body);
  void fail_heartbeats(bool on);
  // Calls the engine's news handler, as a master with news would.
  void send_news();
  void set_news_handler(std::function<void()> wake) override;

  EventsResponse events(int64_t after, int64_t limit) override;
  void heartbeat(const HeartbeatPayload& payload) override;
  void set_account(const std::string& account) override;

  [[nodiscard]] std::vector<Call> calls() const;
  [[nodiscard]] size_t call_count() const;
  [[nodiscard]] std::vector<HeartbeatPayload> heartbeats() const;
  [[nodiscard]] size_t heartbeat_attempts() const;
  [[nodiscard]] std::vector<std::string> accounts() const;

 private:
  mutable std::mutex mu_;
  std::vector<Json> events_;
  Json control_ = nullptr;
  Json master_ = Json{{"netliq", 10000.0}, {"currency", "USD"}};
  std::deque<std::function<void()>> failures_;
  std::deque<Json> raw_;
  bool fail_heartbeats_ = false;
  std::vector<Call> calls_;
  std::vector<HeartbeatPayload> heartbeats_;
  size_t heartbeat_attempts_ = 0;
  std::vector<std::string> accounts_;
  std::function<void(size_t)> hook_;
  std::function<void()> news_;
};

// A DryRunExecutor with switches. All switches are atomics, so a test may
// flip them while the engine thread runs.
class FlakyExecutor : public DryRunExecutor {
 public:
  using DryRunExecutor::DryRunExecutor;

  std::atomic<int> connect_failures{0};  // the next N connects fail
  std::atomic<bool> connect_always_fails{false};
  std::atomic<int> place_failures{0};  // the next N placements fail while connected
  std::atomic<bool> drop_on_place{
      false};  // the next placement reaches the broker, then the connection drops
  std::atomic<bool> drop_now{false};  // the connection drops at the next sleep
  std::atomic<int> netliq_failures{0};
  std::atomic<double> netliq_value{-1.0};  // overrides the net liquidation when >= 0
  std::atomic<int> connects{0};
  // Runs on the engine thread before each placement; set before start.
  std::function<void(const std::string& ref)> on_place;
  std::atomic<int> place_calls{0};
  std::atomic<int> sleeps{0};
  // The next placement seems to succeed but never reaches the broker, and
  // the connection drops at the next sleep.
  std::atomic<bool> lose_next_place{false};
  // The next N connects shake hands, then find the connection gone.
  std::atomic<int> connect_lost{0};
  // Close-all meets a lost connection: before any cancel is sent, or after
  // the cancels and the first closing order.
  std::atomic<bool> drop_before_cancels{false};
  std::atomic<bool> drop_after_first_close{false};

  void connect() override;
  void sleep(double seconds) override;
  NetLiq netliq() override;
  OrderId place(const OrderRequest& order) override;
  void cancel_all(CancelReport& report) override;
  void close_all_positions(CloseReport& report) override;

 private:
  OrderId lost_id_ = 1'000'000;
};

}  // namespace corvane::testing
