// FakeTws: a stand-in for Trader Workstation that speaks the TWS API socket
// protocol (text form, server version 176) on a loopback port.
//
// It keeps its own small codec on purpose: it shares no code with our client
// in src/tws, so the two check each other, and the interop test checks both
// against an independent client. Every public member is thread-safe; each
// connection runs on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::testing {

inline constexpr double FAKE_UNSET_DOUBLE = std::numeric_limits<double>::max();

struct FakeContract {
  int64_t con_id = 0;
  std::string symbol;
  std::string sec_type = "STK";
  std::string exchange = "SMART";
  std::string primary_exchange;
  std::string currency = "USD";
  std::string local_symbol;
  std::string trading_class;
};

struct FakeOrder {
  int64_t client_id = 0;  // 0 with order_id 0: entered by hand in TWS
  int64_t order_id = 0;
  int64_t perm_id = 0;  // given by the fake when 0
  FakeContract contract;
  std::string account;
  std::string action = "BUY";
  double quantity = 0.0;
  std::string order_type = "LMT";
  double lmt_price = FAKE_UNSET_DOUBLE;
  double aux_price = FAKE_UNSET_DOUBLE;
  std::string tif = "DAY";
  std::string oca_group;
  std::string order_ref;
  int64_t parent_id = 0;
  // Completed orders name their parent by perm id; 0: found from parent_id.
  int64_t parent_perm_id = 0;
  bool outside_rth = false;
  bool transmit = true;
  std::string status = "Submitted";
  double filled = 0.0;
  double avg_fill_price = 0.0;
};

struct FakePosition {
  std::string account;
  FakeContract contract;
  double position = 0.0;
  double avg_cost = 0.0;
};

struct FakeAccountValue {
  std::string account;
  std::string key;
  std::string value;
  std::string currency;
};

// One message a client sent after its handshake.
struct ReceivedMessage {
  int64_t client_id = 0;
  double at = 0.0;  // steady-clock seconds
  std::vector<std::string> fields;
  [[nodiscard]] int id() const { return fields.empty() ? 0 : std::atoi(fields[0].c_str()); }
};

// A placeOrder message read field by field: (name, value normalised by the
// field's type so that "" and "0" of an int, or "" and the max sentinel of an
// unset double, compare equal). Fields left over at the end appear as "extra".
using NamedFields = std::vector<std::pair<std::string, std::string>>;

class FakeTws {
 public:
  // Listens on 127.0.0.1:`port` (0 picks a free port).
  explicit FakeTws(int port = 0);
  ~FakeTws();
  FakeTws(const FakeTws&) = delete;
  FakeTws& operator=(const FakeTws&) = delete;

  [[nodiscard]] int port() const { return port_; }

  // --- set-up -------------------------------------------------------------
  // The highest version the fake speaks; it answers min(client's max, this).
  void set_server_version(int v);
  // Answers the handshake with exactly these two fields, whatever the client
  // announced (a version above its range, or "-1" and a host for a redirect).
  void force_handshake_answer(const std::string& version, const std::string& detail);
  void set_accounts(std::vector<std::string> accounts);
  void set_next_order_id(int64_t id);
  void set_account_value(const std::string& account, const std::string& key,
                         const std::string& value, const std::string& currency);
  void clear_account_values();
  void set_position(const std::string& account, const FakeContract& contract, double position,
                    double avg_cost = 0.0);
  // An open order placed elsewhere (another client id, or by hand in TWS).
  int64_t add_open_order(FakeOrder order);
  // A filled or cancelled order of today.
  void add_completed_order(FakeOrder order);
  // Market orders without a parent fill as soon as they are placed.
  void set_auto_fill_market(bool on);
  // Accept TCP connections but never answer the handshake.
  void set_silent(bool on);
  // A client id that is "already in use": error 326, then the socket closes.
  void set_taken_client_id(int64_t id);
  // The next placeOrder is stored (TWS got it) but the connection closes
  // before any answer.
  void drop_after_next_place();

  // --- scripted events ----------------------------------------------------
  // Fills an order completely and tells its owner (orderStatus + openOrder).
  bool fill(int64_t client_id, int64_t order_id, double price = 100.0);
  // Error 201 then orderStatus Cancelled for the order.
  bool reject(int64_t client_id, int64_t order_id, const std::string& reason);
  // An error or notice to every connection.
  void send_error(int64_t id, int code, const std::string& text);
  // Closes every connection.
  void drop_connections();
  // Raw bytes (framed or not) to every connection that finished its handshake.
  void send_raw(const std::string& bytes);

  // --- the manager's own trading ------------------------------------------
  // Connections of this client id see every order's updates, as with TWS's
  // "Master API client ID" setting (-1, the default: none do).
  void set_master_client_id(int64_t id);
  // The manager enters an order by hand in TWS (client id and order id 0;
  // its perm id is given when 0). A client id 0 connection that asked for
  // reqAutoOpenOrders(true) gets it bound at once: orderBound with a new
  // order id, then openOrder and orderStatus. Otherwise it stays unbound
  // until client id 0 asks for reqOpenOrders. A child names its parent by
  // `parent_perm_id`. Returns the perm id.
  int64_t enter_by_hand(FakeOrder order);
  // Another API program (order.client_id, order.order_id) places an order;
  // its own connections and the master client id are told. Returns the
  // perm id.
  int64_t place_for_client(FakeOrder order);
  // The order's owner changes its size and prices (an unset price stays
  // unset); TWS reports it again with openOrder and orderStatus.
  bool modify_by_perm(int64_t perm_id, double quantity, double lmt_price, double aux_price);
  // The order ends with `status` ("Cancelled" or "ApiCancelled"); TWS
  // reports the status.
  bool cancel_by_perm(int64_t perm_id, const std::string& status = "Cancelled");
  // Fills `quantity` more shares, all that remain when 0; TWS reports the
  // status and the order.
  bool fill_by_perm(int64_t perm_id, double quantity = 0.0, double price = 100.0);
  [[nodiscard]] std::optional<FakeOrder> order_by_perm(int64_t perm_id) const;

  // --- inspection ---------------------------------------------------------
  [[nodiscard]] std::vector<ReceivedMessage> received(int msg_id = 0) const;
  [[nodiscard]] std::vector<FakeOrder> orders() const;
  [[nodiscard]] std::optional<FakeOrder> order(int64_t client_id, int64_t order_id) const;
  [[nodiscard]] std::vector<FakePosition> positions() const;
  // Connections that completed the handshake, ever / right now.
  [[nodiscard]] int handshakes() const;
  [[nodiscard]] int live_connections() const;
  // The version text each client announced, in order.
  [[nodiscard]] std::vector<std::string> announced_versions() const;

  // --- codec, for tests that build or read messages directly ---------------
  static std::string encode_fields(const std::vector<std::string>& fields);
  static std::vector<std::string> encode_open_order(const FakeOrder& o);
  static std::vector<std::string> encode_order_status(const FakeOrder& o);
  static std::vector<std::string> encode_completed_order(const FakeOrder& o);
  static std::vector<std::string> encode_order_bound(int64_t perm_id, int64_t client_id,
                                                     int64_t order_id);
  static std::vector<std::string> encode_position(const FakePosition& p);
  static std::vector<std::string> encode_account_value(const FakeAccountValue& v);
  static NamedFields parse_place_order(const std::vector<std::string>& fields);

 private:
  struct Conn;
  void _accept_loop();
  void _serve(const std::shared_ptr<Conn>& c);
  void _handle(const std::shared_ptr<Conn>& c, const std::vector<std::string>& f);
  void _place(const std::shared_ptr<Conn>& c, const std::vector<std::string>& f);
  void _cancel(const std::shared_ptr<Conn>& c, const std::vector<std::string>& f);
  void _send_to_owner(int64_t client_id, const std::vector<std::vector<std::string>>& msgs);
  // To whoever sees this order: its owner when it has an order id, and the
  // master client id.
  void _report(const FakeOrder& o, const std::vector<std::vector<std::string>>& msgs);
  // Gives an unbound order entered by hand an order id of client id 0.
  void _bind(FakeOrder& o);
  FakeOrder* _find_perm(int64_t perm_id);
  // The order as a completed order, with its parent's perm id filled in.
  FakeOrder _as_completed(const FakeOrder& o) const;
  static void _send(const std::shared_ptr<Conn>& c, const std::vector<std::string>& fields);
  FakeOrder* _find(int64_t client_id, int64_t order_id);
  void _apply_fill(FakeOrder& o, double price);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  int server_version_ = 176;
  std::vector<std::string> forced_answer_;
  std::vector<std::string> accounts_ = {"DU111111"};
  int64_t next_order_id_ = 1;
  int64_t next_perm_id_ = 900000001;
  std::vector<FakeAccountValue> values_;
  std::vector<FakePosition> positions_;
  std::vector<FakeOrder> orders_;
  std::vector<FakeOrder> completed_;
  bool auto_fill_market_ = false;
  bool silent_ = false;
  int64_t taken_client_id_ = -1;
  int64_t master_client_id_ = -1;
  bool drop_after_place_ = false;
  std::vector<ReceivedMessage> received_;
  std::vector<std::string> announced_;
  int handshakes_ = 0;
};

}  // namespace corvane::testing
