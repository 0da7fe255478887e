// The TWS API messages this client sends and reads, at server version 176:
// plain records, the encoders for outgoing requests and the parser for
// incoming messages. Field layouts are listed in README.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tws/wire.h"

namespace corvane::tws {

// Outgoing message ids.
namespace out {
inline constexpr int PLACE_ORDER = 3;
inline constexpr int CANCEL_ORDER = 4;
inline constexpr int REQ_OPEN_ORDERS = 5;
inline constexpr int REQ_ACCOUNT_UPDATES = 6;
inline constexpr int REQ_IDS = 8;
inline constexpr int REQ_AUTO_OPEN_ORDERS = 15;
inline constexpr int REQ_ALL_OPEN_ORDERS = 16;
inline constexpr int REQ_MANAGED_ACCTS = 17;
inline constexpr int REQ_CURRENT_TIME = 49;
inline constexpr int REQ_GLOBAL_CANCEL = 58;
inline constexpr int REQ_POSITIONS = 61;
inline constexpr int START_API = 71;
inline constexpr int REQ_COMPLETED_ORDERS = 99;
}  // namespace out

// Incoming message ids.
namespace in {
inline constexpr int ORDER_STATUS = 3;
inline constexpr int ERR_MSG = 4;
inline constexpr int OPEN_ORDER = 5;
inline constexpr int ACCT_VALUE = 6;
inline constexpr int PORTFOLIO_VALUE = 7;
inline constexpr int ACCT_UPDATE_TIME = 8;
inline constexpr int NEXT_VALID_ID = 9;
inline constexpr int MANAGED_ACCTS = 15;
inline constexpr int CURRENT_TIME = 49;
inline constexpr int OPEN_ORDER_END = 53;
inline constexpr int ACCT_DOWNLOAD_END = 54;
inline constexpr int POSITION_DATA = 61;
inline constexpr int POSITION_END = 62;
inline constexpr int ORDER_BOUND = 100;
inline constexpr int COMPLETED_ORDER = 101;
inline constexpr int COMPLETED_ORDERS_END = 102;
}  // namespace in

struct Contract {
  int64_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date;
  double strike = 0.0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
};

// The order fields this client sets or reads; every other field of the
// protocol is sent with its default.
struct Order {
  int64_t order_id = 0;
  int64_t client_id = 0;
  int64_t perm_id = 0;
  std::string action;
  double total_quantity = 0.0;
  std::string order_type;
  double lmt_price = UNSET_DOUBLE;
  double aux_price = UNSET_DOUBLE;
  std::string tif;
  std::string oca_group;
  std::string account;
  std::string order_ref;
  bool transmit = true;
  int64_t parent_id = 0;
  bool outside_rth = false;
  // Deprecated attributes: a true value makes TWS reject the order.
  bool e_trade_only = false;
  bool firm_quote_only = false;
  std::string good_after_time;
  std::string good_till_date;
};

struct OrderStatusMsg {
  int64_t order_id = 0;
  std::string status;
  double filled = 0.0;
  double remaining = 0.0;
  double avg_fill_price = 0.0;
  int64_t perm_id = 0;
  int64_t parent_id = 0;
  double last_fill_price = 0.0;
  int64_t client_id = 0;
  std::string why_held;
};

struct OpenOrderMsg {
  Contract contract;
  Order order;
  std::string status;
};

// A filled or cancelled order of the day. TWS reports no order id, client
// id or parent id for these; a child names its parent by perm id instead.
struct CompletedOrderMsg {
  Contract contract;
  Order order;
  std::string status;
  // Shares filled; UNSET_DOUBLE when the message's tail could not be read.
  double filled = UNSET_DOUBLE;
  // The parent's perm id for a bracket child, else 0.
  int64_t parent_perm_id = 0;
  std::string completed_time;
  // TWS's own words on how it ended ("Cancelled by Trader", ...).
  std::string completed_status;
};

// An order entered by hand in TWS now has an API order id: client id 0 binds
// such orders (reqOpenOrders, reqAutoOpenOrders) and TWS tells it the id.
struct OrderBoundMsg {
  int64_t perm_id = 0;
  int64_t client_id = 0;
  int64_t order_id = 0;
};

struct ErrorMsg {
  int64_t id = -1;
  int64_t code = 0;
  std::string message;
  std::string advanced_reject_json;
};

struct AccountValueMsg {
  std::string key;
  std::string value;
  std::string currency;
  std::string account;
};

struct PositionMsg {
  std::string account;
  Contract contract;
  double position = 0.0;
  double avg_cost = 0.0;
};

struct NextValidIdMsg {
  int64_t order_id = 0;
};
struct ManagedAccountsMsg {
  std::vector<std::string> accounts;
};
struct CurrentTimeMsg {
  int64_t epoch = 0;
};
// An end marker (open orders, positions, account download, completed orders).
struct EndMsg {
  int id = 0;
};
// A message this client does not use; it is skipped whole.
struct OtherMsg {
  int id = 0;
};

using Message = std::variant<OtherMsg, EndMsg, NextValidIdMsg, ManagedAccountsMsg, CurrentTimeMsg,
                             ErrorMsg, OrderStatusMsg, OpenOrderMsg, CompletedOrderMsg,
                             AccountValueMsg, PositionMsg, OrderBoundMsg>;

// Parses one payload (after the handshake). Throws ProtocolError for a
// message we use that is malformed; unknown ids give OtherMsg.
Message parse_message(std::string_view payload);

// The server's answer to the handshake: its version and connection time, or a
// redirect when the version is -1.
struct ServerHello {
  int64_t version = 0;
  std::string detail;
};
ServerHello parse_server_hello(std::string_view payload);

// Outgoing payloads (without the length prefix).
std::string encode_start_api(int64_t client_id);
std::string encode_req_ids();
std::string encode_req_managed_accounts();
std::string encode_req_current_time();
std::string encode_req_account_updates(bool subscribe, std::string_view account);
std::string encode_req_positions();
std::string encode_req_all_open_orders();
// This client's open orders; from client id 0 it also binds the open orders
// entered by hand in TWS (orderBound follows for each).
std::string encode_req_open_orders();
// Client id 0 only: binds every order entered by hand in TWS from now on
// (`auto_bind` true) or stops doing so.
std::string encode_req_auto_open_orders(bool auto_bind);
std::string encode_req_completed_orders(bool api_only);
std::string encode_req_global_cancel();
// The full placeOrder layout; `order.order_id` is the id sent.
std::string encode_place_order(const Contract& contract, const Order& order);
std::string encode_cancel_order(int64_t order_id);

// Whether TWS considers an order with this status finished for good.
bool is_done_status(std::string_view status);

}  // namespace corvane::tws
