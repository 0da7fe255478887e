// FakeTws's server side: the listener, the handshake and the answers to each
// request. Its encoders are in fake_tws_codec.cpp.
#include "fake_tws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace corvane::testing {

// One accepted socket. Its client_id, ready and auto_bind change under mu_; write_mu is held for a
// whole frame so frames from the serve thread and from broadcasting calls never interleave.
struct FakeTws::Conn {
  int fd = -1;
  int64_t client_id = -1;
  bool ready = false;      // handshake done
  bool auto_bind = false;  // client id 0 asked for reqAutoOpenOrders(true)
  std::mutex write_mu;
};

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads exactly n bytes; false on EOF, error or stop.
bool read_exact(int fd, char* out, size_t n, const std::atomic<bool>& stop) {
  // Polls in 100 ms steps so a set stop flag ends the read within about that time even when the
  // peer sends nothing.
  size_t got = 0;
  while (got < n) {
    if (stop.load()) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0) return false;
    if (r == 0) continue;
    ssize_t k = ::recv(fd, out + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

// A frame is a 4-byte big-endian length, then NUL-separated fields; a length of 0 or above
// 0xFFFFFF ends the connection. A trailing NUL adds no empty field: "a\0b\0" gives {"a","b"},
// while "a\0\0b" gives {"a","","b"}.
bool read_frame(int fd, std::vector<std::string>& fields, const std::atomic<bool>& stop) {
  unsigned char len[4];
  if (!read_exact(fd, reinterpret_cast<char*>(len), 4, stop)) return false;
  uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) |
               uint32_t{len[3]};
  if (n == 0 || n > 0xFFFFFF) return false;
  std::string payload(n, '\0');
  if (!read_exact(fd, payload.data(), n, stop)) return false;
  fields.clear();
  size_t start = 0;
  while (start < payload.size()) {
    size_t end = payload.find('\0', start);
    if (end == std::string::npos) end = payload.size();
    fields.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

std::string value_of(const NamedFields& named, const std::string& name) {
  for (const auto& [n, v] : named)
    if (n == name) return v;
  return "";
}

// A missing field or "unset" becomes FAKE_UNSET_DOUBLE, so unset prices stay unset; other text
// goes through strtod.
double num_of(const NamedFields& named, const std::string& name) {
  std::string v = value_of(named, name);
  if (v == "unset" || v.empty()) return FAKE_UNSET_DOUBLE;
  return std::strtod(v.c_str(), nullptr);
}

// Only these four statuses count as finished; any other, such as Submitted or PreSubmitted, keeps
// an order open.
bool is_done(const std::string& status) {
  return status == "Filled" || status == "Cancelled" || status == "ApiCancelled" ||
         status == "Inactive";
}

}  // namespace

FakeTws::FakeTws(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("FakeTws could not listen on port " + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { _accept_loop(); });
}

// Order matters: the acceptor is joined before connections are dropped, so no new serving thread
// appears afterwards; threads_ is swapped out under mu_ and joined without it, because each
// thread's finish step takes mu_.
FakeTws::~FakeTws() {
  stop_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  drop_connections();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

// Each accepted socket gets a shared Conn, kept in conns_ for broadcasts, and its own serving
// thread, kept in threads_ for the destructor to join.
void FakeTws::_accept_loop() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    std::lock_guard lock(mu_);
    conns_.push_back(c);
    threads_.emplace_back([this, c] { _serve(c); });
  }
}

// Loops over partial sends; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and a failed
// send drops the rest of the frame without reporting it.
void FakeTws::_send(const std::shared_ptr<Conn>& c, const std::vector<std::string>& fields) {
  std::string bytes = encode_fields(fields);
  std::lock_guard lock(c->write_mu);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(c->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void FakeTws::_serve(const std::shared_ptr<Conn>& c) {
  // Closing and erasing under mu_ means broadcasting code never sees this fd after it is closed.
  auto finish = [&] {
    std::lock_guard lock(mu_);
    ::shutdown(c->fd, SHUT_RDWR);
    ::close(c->fd);
    conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
  };
  // Read once when the thread starts, so set_silent affects only connections served after the
  // change.
  bool silent;
  {
    std::lock_guard lock(mu_);
    silent = silent_;
  }
  char prefix[8];
  // A silent connection reads and discards bytes until the peer closes or stop is set; otherwise
  // the 8-byte prefix must be "API\0" followed by the big-endian length of the version text.
  if (silent || !read_exact(c->fd, prefix, 8, stop_) ||
      std::string(prefix, 4) != std::string("API\0", 4)) {
    char sink[256];
    while (silent && !stop_.load() && read_exact(c->fd, sink, 1, stop_)) {
    }
    return finish();
  }
  uint32_t n = (uint32_t{static_cast<unsigned char>(prefix[4])} << 24) |
               (uint32_t{static_cast<unsigned char>(prefix[5])} << 16) |
               (uint32_t{static_cast<unsigned char>(prefix[6])} << 8) |
               uint32_t{static_cast<unsigned char>(prefix[7])};
  if (n == 0 || n > 1024) return finish();
  std::string text(n, '\0');
  if (!read_exact(c->fd, text.data(), n, stop_)) return finish();
  // The range is the text before the first space; the client's maximum follows "..", or, without
  // "..", is everything after the first character: "v100..176" and "v176" both give 176.
  std::string range = text.substr(0, text.find(' '));
  size_t dots = range.find("..");
  int client_max = std::atoi(range.substr(dots == std::string::npos ? 1 : dots + 2).c_str());
  int version;
  {
    std::lock_guard lock(mu_);
    announced_.push_back(text);
    version = std::min(client_max, server_version_);
  }
  std::vector<std::string> answer = {std::to_string(version), "20250102 10:11:12 EST"};
  {
    std::lock_guard lock(mu_);
    if (!forced_answer_.empty()) answer = forced_answer_;
  }
  _send(c, answer);
  std::vector<std::string> f;
  // The first frame after the answer must have at least three fields with "71" first; field 2 is
  // the client id. Anything else closes the connection.
  if (!read_frame(c->fd, f, stop_) || f.size() < 3 || f[0] != "71") return finish();
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    c->client_id = std::atoll(f[2].c_str());
    taken = c->client_id == taken_client_id_;
  }
  // A taken client id gets error 326 and is closed before ready is set, so it never counts in
  // handshakes_ or live_connections().
  if (taken) {
    _send(c, {"4", "2", "-1", "326",
              "Unable to connect as the client id is already in use. Retry with a unique "
              "client id.",
              ""});
    return finish();
  }
  {
    std::lock_guard lock(mu_);
    std::string list;
    for (const auto& a : accounts_) list += a + ",";
    // The next id skips past this client id's stored orders, so a reconnecting client does not
    // reuse one: next_order_id_ 1 and orders 1 to 7 for the client give 8.
    int64_t next = next_order_id_;
    for (const auto& o : orders_)
      if (o.client_id == c->client_id) next = std::max(next, o.order_id + 1);
    _send(c, {"15", "1", list});
    _send(c, {"9", "1", std::to_string(next)});
    _send(c, {"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""});
    _send(c, {"4", "2", "-1", "2106", "HMDS data farm connection is OK:ushmds", ""});
    _send(c, {"4", "2", "-1", "2158", "Sec-def data farm connection is OK:secdefnj", ""});
    // Ready is set under mu_ after the welcome messages, and broadcasts also hold mu_, so none
    // reaches a connection before its handshake is done.
    c->ready = true;
    ++handshakes_;
  }
  while (read_frame(c->fd, f, stop_)) {
    // Each message is logged and handled with mu_ held; _handle and the helpers it calls rely on
    // that lock.
    std::lock_guard lock(mu_);
    received_.push_back({c->client_id, steady_seconds(), f});
    _handle(c, f);
  }
  finish();
}

void FakeTws::_handle(const std::shared_ptr<Conn>& c, const std::vector<std::string>& f) {
  int id = std::atoi(f[0].c_str());
  switch (id) {
    case 3:
      return _place(c, f);
    case 4:
      return _cancel(c, f);
    case 5:
    case 16:
      // Client id 0 binds the open orders entered by hand when it asks for
      // its own open orders.
      if (id == 5 && c->client_id == 0) {
        // Only open hand-entered orders still without an order id are bound, each announced with
        // orderBound before the listing below.
        for (auto& o : orders_) {
          if (is_done(o.status) || o.client_id != 0 || o.order_id != 0) continue;
          _bind(o);
          _send(c, encode_order_bound(o.perm_id, 0, o.order_id));
        }
      }
      for (const auto& o : orders_) {
        // Id 5 lists only the open orders of this connection's client id; id 16 lists every open
        // order.
        if (is_done(o.status) || (id == 5 && o.client_id != c->client_id)) continue;
        _send(c, encode_open_order(o));
        _send(c, encode_order_status(o));
      }
      return _send(c, {"53", "1"});
    case 6: {
      // Without the subscribe flag nothing is answered; an empty account sends the values of every
      // account.
      bool subscribe = f.size() > 2 && f[2] == "1";
      std::string account = f.size() > 3 ? f[3] : "";
      if (!subscribe) return;
      for (const auto& v : values_)
        if (account.empty() || v.account == account) _send(c, encode_account_value(v));
      _send(c, {"8", "1", "15:30"});
      return _send(c, {"54", "1", account});
    }
    case 8:
      return _send(c, {"9", "1", std::to_string(next_order_id_)});
    case 15:
      if (c->client_id == 0) c->auto_bind = f.size() > 2 && f[2] == "1";
      return;
    case 17: {
      std::string list;
      for (const auto& a : accounts_) list += a + ",";
      return _send(c, {"15", "1", list});
    }
    case 49:
      return _send(c, {"49", "1", "1735830672"});
    case 58:
      // Cancels every open order of every client, each status going to its owner and the master
      // client id.
      for (auto& o : orders_) {
        if (is_done(o.status)) continue;
        o.status = "Cancelled";
        _send_to_owner(o.client_id, {encode_order_status(o)});
      }
      return;
    case 61:
      for (const auto& p : positions_) _send(c, encode_position(p));
      return _send(c, {"62", "1"});
    case 99:
      // Orders given as completed, then those that finished here today.
      for (const auto& o : completed_) _send(c, encode_completed_order(_as_completed(o)));
      for (const auto& o : orders_)
        if (is_done(o.status)) _send(c, encode_completed_order(_as_completed(o)));
      return _send(c, {"102"});
    default:
      return;
  }
}

// An order id this client id already holds is a modification: the stored order is copied and
// overwritten field by field, so perm_id, status and fill keep their values; a finished one gets
// error 103 instead.
void FakeTws::_place(const std::shared_ptr<Conn>& c, const std::vector<std::string>& f) {
  NamedFields named = parse_place_order(f);
  int64_t id = std::atoll(value_of(named, "orderId").c_str());
  FakeOrder* existing = _find(c->client_id, id);
  if (existing != nullptr && is_done(existing->status)) {
    _send(c, {"4", "2", std::to_string(id), "103", "Duplicate order id", ""});
    return;
  }
  FakeOrder o = existing != nullptr ? *existing : FakeOrder{};
  o.client_id = c->client_id;
  o.order_id = id;
  o.contract.con_id = std::atoll(value_of(named, "conId").c_str());
  o.contract.symbol = value_of(named, "symbol");
  o.contract.sec_type = value_of(named, "secType");
  o.contract.exchange = value_of(named, "exchange");
  o.contract.primary_exchange = value_of(named, "primaryExchange");
  o.contract.currency = value_of(named, "currency");
  // A missing contract id is made from the symbol length, so "ABC" gives 1003.
  if (o.contract.con_id == 0)
    o.contract.con_id = 1000 + static_cast<int64_t>(o.contract.symbol.size());
  o.action = value_of(named, "action");
  o.quantity = num_of(named, "totalQuantity");
  o.order_type = value_of(named, "orderType");
  o.lmt_price = num_of(named, "lmtPrice");
  o.aux_price = num_of(named, "auxPrice");
  o.tif = value_of(named, "tif");
  o.oca_group = value_of(named, "ocaGroup");
  o.account = value_of(named, "account");
  o.order_ref = value_of(named, "orderRef");
  o.transmit = value_of(named, "transmit") == "1";
  o.parent_id = std::atoll(value_of(named, "parentId").c_str());
  o.outside_rth = value_of(named, "outsideRth") == "1";
  if (existing == nullptr) {
    o.perm_id = next_perm_id_++;
    o.status = o.parent_id != 0 ? "PreSubmitted" : "Submitted";
    orders_.push_back(o);
  } else {
    *existing = o;
  }
  // One-shot: the order is already stored, and shutting the socket makes read_frame fail, so the
  // serve loop closes the connection without any answer.
  if (drop_after_place_) {
    drop_after_place_ = false;
    ::shutdown(c->fd, SHUT_RDWR);
    return;
  }
  // Looked up again because o is only a copy; stored points into orders_.
  FakeOrder* stored = _find(c->client_id, id);
  _send(c, encode_open_order(*stored));
  _send(c, encode_order_status(*stored));
  if (master_client_id_ >= 0 && master_client_id_ != c->client_id)
    _send_to_owner(master_client_id_, {encode_open_order(*stored), encode_order_status(*stored)});
  // Only new market orders without a parent fill, at 100.0, reported as status then open order.
  if (existing == nullptr && auto_fill_market_ && o.order_type == "MKT" && o.parent_id == 0) {
    _apply_fill(*stored, 100.0);
    _send(c, encode_order_status(*stored));
    _send(c, encode_open_order(*stored));
  }
}

void FakeTws::_cancel(const std::shared_ptr<Conn>& c, const std::vector<std::string>& f) {
  // A missing id field becomes 0, which _find never matches, so it gets error 10147 like an
  // unknown or finished order.
  int64_t id = f.size() > 2 ? std::atoll(f[2].c_str()) : 0;
  FakeOrder* o = _find(c->client_id, id);
  if (o == nullptr || is_done(o->status)) {
    _send(c, {"4", "2", std::to_string(id), "10147",
              "OrderId " + std::to_string(id) + " that needs to be cancelled is not found.", ""});
    return;
  }
  o->status = "Cancelled";
  _send(c, encode_order_status(*o));
  _send(c, {"4", "2", std::to_string(id), "202", "Order Canceled - reason:", ""});
}

FakeOrder* FakeTws::_find(int64_t client_id, int64_t order_id) {
  // Order id 0 never matches, so unbound hand-entered orders cannot be found by client lookups.
  if (order_id == 0) return nullptr;
  for (auto& o : orders_)
    if (o.client_id == client_id && o.order_id == order_id) return &o;
  return nullptr;
}

// Fills the whole quantity. The position is matched by account and symbol only: a SELL of 30
// against a held 100 leaves 70, and with no match a new position starts at the fill price.
void FakeTws::_apply_fill(FakeOrder& o, double price) {
  o.filled = o.quantity;
  o.avg_fill_price = price;
  o.status = "Filled";
  double signed_qty = o.action == "BUY" ? o.quantity : -o.quantity;
  for (auto& p : positions_) {
    if (p.account == o.account && p.contract.symbol == o.contract.symbol) {
      p.position += signed_qty;
      return;
    }
  }
  positions_.push_back({o.account, o.contract, signed_qty, price});
}

void FakeTws::_send_to_owner(int64_t client_id, const std::vector<std::vector<std::string>>& msgs) {
  for (const auto& c : conns_) {
    if (!c->ready || (c->client_id != client_id && c->client_id != master_client_id_)) continue;
    for (const auto& m : msgs) _send(c, m);
  }
}

// Here rather than with the other scripted events: it needs the connections.
int64_t FakeTws::enter_by_hand(FakeOrder order) {
  std::lock_guard lock(mu_);
  // Forces the hand-entered identity; binding happens only when some ready client id 0 connection
  // has auto_bind, and each such connection then gets orderBound.
  order.client_id = 0;
  order.order_id = 0;
  if (order.perm_id == 0) order.perm_id = next_perm_id_++;
  bool bind = false;
  for (const auto& c : conns_) bind = bind || (c->ready && c->client_id == 0 && c->auto_bind);
  if (bind) _bind(order);
  orders_.push_back(order);
  // Taken after push_back so it refers to the stored order; left unbound, _report sends it only to
  // the master client id, since ownership needs an order id.
  const FakeOrder& o = orders_.back();
  if (bind) {
    for (const auto& c : conns_)
      if (c->ready && c->client_id == 0 && c->auto_bind)
        _send(c, encode_order_bound(o.perm_id, 0, o.order_id));
  }
  _report(o, {encode_open_order(o), encode_order_status(o)});
  return o.perm_id;
}

void FakeTws::_report(const FakeOrder& o, const std::vector<std::vector<std::string>>& msgs) {
  for (const auto& c : conns_) {
    bool owner = o.order_id != 0 && c->client_id == o.client_id;
    if (!c->ready || !(owner || c->client_id == master_client_id_)) continue;
    for (const auto& m : msgs) _send(c, m);
  }
}

void FakeTws::_bind(FakeOrder& o) {
  // Takes the largest of next_order_id_, 1 and one past each client id 0 order id: with
  // next_order_id_ 1 and client id 0 orders 0 and 3, the result is 4.
  int64_t id = std::max<int64_t>(next_order_id_, 1);
  for (const auto& other : orders_)
    if (other.client_id == 0) id = std::max(id, other.order_id + 1);
  o.order_id = id;
}

FakeOrder* FakeTws::_find_perm(int64_t perm_id) {
  for (auto& o : orders_)
    if (o.perm_id == perm_id) return &o;
  return nullptr;
}

FakeOrder FakeTws::_as_completed(const FakeOrder& o) const {
  FakeOrder out = o;
  // A given parent perm id, or no parent, is kept as is; otherwise open then completed orders of
  // the same client id are searched for the parent order id, and the last match wins.
  if (out.parent_perm_id != 0 || out.parent_id == 0) return out;
  for (const auto* list : {&orders_, &completed_})
    for (const auto& p : *list)
      if (p.client_id == o.client_id && p.order_id == o.parent_id) out.parent_perm_id = p.perm_id;
  return out;
}

void FakeTws::send_error(int64_t id, int code, const std::string& text) {
  std::lock_guard lock(mu_);
  for (const auto& c : conns_)
    if (c->ready) _send(c, {"4", "2", std::to_string(id), std::to_string(code), text, ""});
}

// Bytes go out unframed in one send call; holding write_mu keeps them from landing inside another
// frame.
void FakeTws::send_raw(const std::string& bytes) {
  std::lock_guard lock(mu_);
  for (const auto& c : conns_) {
    if (!c->ready) continue;
    std::lock_guard wlock(c->write_mu);
    ::send(c->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
}

void FakeTws::drop_connections() {
  std::lock_guard lock(mu_);
  // Only shuts the sockets down; each serve thread then sees its read fail and closes and removes
  // its own connection.
  for (const auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
}

int FakeTws::live_connections() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& c : conns_) n += c->ready ? 1 : 0;
  return n;
}

}  // namespace corvane::testing
