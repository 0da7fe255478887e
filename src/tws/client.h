// One API connection to Trader Workstation or IB Gateway.
//
// The client is single-threaded by design: it reads the socket only while
// its owner calls connect() or process() (or waits for a send slot), and all
// its views (managed accounts, account values, positions, known orders)
// change only then, on that thread. is_connected() is the one member that
// any thread may call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tws/messages.h"
#include "tws/socket.h"

namespace corvane::tws {

// IB disconnects clients that send more than 50 messages a second; we stay
// well below that.
inline constexpr int MAX_MESSAGES_PER_SECOND = 40;

// An order known to the current connection, placed through it or reported
// by TWS.
struct KnownOrder {
  Contract contract;
  Order order;
  std::string status;
  double filled = 0.0;
  // Filled, cancelled, inactive, or rejected by TWS.
  bool finished = false;
  // The latest error TWS reported for this order, if any.
  std::string last_error;
};

struct AccountValue {
  std::string key;
  std::string value;
  std::string currency;
};

struct Position {
  std::string account;
  Contract contract;
  double position = 0.0;
  double avg_cost = 0.0;
};

class TwsClient {
 public:
  TwsClient() = default;
  ~TwsClient();
  TwsClient(const TwsClient&) = delete;
  TwsClient& operator=(const TwsClient&) = delete;

  // Opens the socket, agrees on server version 176, starts the API with
  // `client_id` and waits for the first order id and the managed accounts.
  // Every view starts empty again.
  // Throws TransportError (text for the user) when any step fails or takes
  // longer than `timeout_seconds` in total; the socket is closed then.
  void connect(const std::string& host, int port, int64_t client_id, double timeout_seconds);
  // Closes the socket; harmless when it is closed already.
  void disconnect();
  // Safe from any thread.
  [[nodiscard]] bool is_connected() const noexcept { return connected_.load(); }
  // Why the connection ended, when TWS closed it or broke the protocol.
  [[nodiscard]] const std::string& close_reason() const { return conn_.close_reason; }
  // False between TWS reporting its link to IB lost (1100, 2110) and restored.
  [[nodiscard]] bool broker_link_up() const { return conn_.link_up; }
  [[nodiscard]] int64_t client_id() const { return conn_.client_id; }

  // Reads and handles incoming messages for `seconds` (waits the full time
  // even when the connection is gone).
  void process(double seconds);
  // The same, ended early when `wake_fd` (an eventfd or a pipe's read end)
  // becomes readable; what it holds is drained. True when woken.
  bool process(double seconds, int wake_fd);

  // Requests; each throws ConnectionLost when the connection is down.
  void req_account_updates(const std::string& account);
  void req_positions();
  void req_all_open_orders();
  // This client's open orders; for client id 0 also the orders entered by
  // hand in TWS, which TWS then binds to it (orderBound).
  void req_open_orders();
  // Client id 0 only: TWS binds every order entered by hand from now on to
  // this client and reports it like one of its own.
  void req_auto_open_orders(bool auto_bind);
  void req_completed_orders();
  void req_current_time();
  // Sends the order; an order_id of 0 gets the next free id. Returns the id.
  // The order joins the known orders at once, with status "PendingSubmit".
  int64_t place_order(const Contract& contract, Order order);
  void cancel_order(int64_t order_id);
  // Cancels every open order of the login, whoever placed it (other API
  // clients, TWS by hand, every account).
  void req_global_cancel();

  // Views.
  [[nodiscard]] const std::vector<std::string>& managed_accounts() const { return conn_.accounts; }
  // The latest values of one account, in the order first reported.
  [[nodiscard]] std::vector<AccountValue> account_values(const std::string& account) const;
  // The latest position of every contract of every account, in the order of
  // their latest reports.
  [[nodiscard]] std::vector<Position> positions() const;
  [[nodiscard]] const std::deque<KnownOrder>& known_orders() const { return conn_.orders; }
  // The order with this id placed by this client id, or nullptr.
  [[nodiscard]] const KnownOrder* find(int64_t client_id, int64_t order_id) const;
  // Whether a known order of this connection carries `ref`. O(1).
  [[nodiscard]] bool has_ref(const std::string& ref) const;
  // Whether a completed order reported today carries `ref`. O(1).
  [[nodiscard]] bool has_completed_ref(const std::string& ref) const;
  // The final status of today's completed order with `ref` ("Filled",
  // "Cancelled", ...), "Filled" when any of several filled; "" when none.
  [[nodiscard]] std::string completed_status(const std::string& ref) const;
  [[nodiscard]] size_t completed_count() const { return conn_.completed_refs.size(); }
  // Today's completed orders reported on this connection, one per perm id
  // (a later report of the same order replaces the earlier one), in the
  // order first reported.
  [[nodiscard]] const std::deque<CompletedOrderMsg>& completed_orders() const {
    return conn_.completed;
  }
  // How many order messages (openOrder, orderStatus, orderBound,
  // completedOrder) this connection has handled: a reader that remembers it
  // knows whether any order may have changed since it last looked.
  [[nodiscard]] int64_t order_updates() const { return conn_.order_updates; }
  // End markers seen, for callers that want to wait for a full snapshot.
  [[nodiscard]] int open_order_ends() const { return conn_.open_order_ends; }
  [[nodiscard]] int position_ends() const { return conn_.position_ends; }
  [[nodiscard]] int completed_order_ends() const { return conn_.completed_ends; }
  [[nodiscard]] int account_download_ends() const { return conn_.account_ends; }
  // The latest notices and errors from TWS, newest last (at most 50).
  [[nodiscard]] const std::deque<ErrorMsg>& notices() const { return conn_.notices; }
  // How many notices this connection has received in all (the deque keeps
  // only the latest), so a reader can tell which ones are new.
  [[nodiscard]] int64_t notices_received() const { return conn_.notices_received; }
  // Messages sent so far on this connection.
  [[nodiscard]] int64_t messages_sent() const { return conn_.sent_total; }

  // Handles one payload as if it had arrived; the benchmark and the fuzz
  // target use it to drive the views without a socket.
  void handle_payload(std::string_view payload);

 private:
  void _send(const std::string& payload);
  void _write_raw(const std::string& bytes);
  void _wait_for_send_slot();
  // Reads what is there within `timeout_ms`; false when the socket closed.
  bool _read_some(int timeout_ms, int wake_fd = -1, bool* woken = nullptr);
  void _close(const std::string& reason);
  void _dispatch(Message&& m);
  void _on_error(const ErrorMsg& e);
  void _on_status(const OrderStatusMsg& s);
  void _on_open_order(OpenOrderMsg&& m);
  void _on_completed_order(const CompletedOrderMsg& m);
  void _on_order_bound(const OrderBoundMsg& b);
  void _on_position(PositionMsg&& p);
  void _on_account_value(AccountValueMsg&& v);
  void _resync();
  // The index of the order with this perm id or (client id, order id),
  // made when there is none.
  size_t _slot(int64_t client_id, int64_t order_id, int64_t perm_id);
  void _set_ref(size_t index, const std::string& ref);
  void _note_id(int64_t client_id, int64_t order_id);

  // Everything one connection learns and counts. connect() replaces it
  // whole, so nothing from an earlier connection (perhaps to another port)
  // can count for the next one.
  struct Connection {
    // Why the connection ended; the first reason given wins.
    std::string close_reason;
    FrameDecoder decoder;
    int64_t client_id = 0;
    int64_t server_version = 0;
    bool link_up = true;
    bool resync_pending = false;

    int64_t next_id = 0;
    bool got_next_id = false;
    bool got_accounts = false;
    std::vector<std::string> accounts;
    std::string subscribed_account;
    bool positions_requested = false;

    std::map<std::string, std::vector<AccountValue>> values;
    // (account, conId, symbol) -> (report number, position).
    std::map<std::tuple<std::string, int64_t, std::string>, std::pair<uint64_t, Position>>
        positions;
    uint64_t position_seq = 0;

    std::deque<KnownOrder> orders;
    std::map<std::pair<int64_t, int64_t>, size_t> by_id;
    std::unordered_map<int64_t, size_t> by_perm;
    std::unordered_map<std::string, int> ref_count;
    // Reference -> final status of today's completed orders.
    std::unordered_map<std::string, std::string> completed_refs;
    std::deque<CompletedOrderMsg> completed;
    std::unordered_map<int64_t, size_t> completed_by_perm;
    int64_t order_updates = 0;

    int open_order_ends = 0;
    int position_ends = 0;
    int completed_ends = 0;
    int account_ends = 0;
    std::deque<ErrorMsg> notices;
    int64_t notices_received = 0;

    // Send times within the last second, for the pacing.
    std::deque<std::chrono::steady_clock::time_point> recent_sends;
    int64_t sent_total = 0;
  };

  Socket socket_;
  // The one member other threads read (is_connected()).
  std::atomic<bool> connected_{false};
  Connection conn_;
};

}  // namespace corvane::tws
