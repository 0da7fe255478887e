// The socket side of TwsClient: connecting, the handshake, reading, and
// paced sending. The message handlers are in client_views.cpp.
#include "tws/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace corvane::tws {

namespace {

using SteadyClock = std::chrono::steady_clock;

#ifdef POLLRDHUP
constexpr short PEER_CLOSED = POLLRDHUP;
#else
constexpr short PEER_CLOSED = POLLHUP;
#endif

// Milliseconds left, rounded up so that a wait shorter than a millisecond
// still polls the socket.
int ms_until(SteadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 1000 * 1000));
}

SteadyClock::time_point after(double seconds) {
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                  std::chrono::duration<double>(std::max(0.0, seconds)));
}

// The text with anything outside printable ASCII shown as '?'.
std::string printable(const std::string& text) {
  std::string out = text.substr(0, 64);
  for (char& ch : out)
    if (ch < 32 || ch > 126) ch = '?';
  return out;
}

std::string where(const std::string& host, int port) { return host + ":" + std::to_string(port); }

// A non-blocking TCP connect bounded by `deadline`; returns the socket.
Socket open_socket(const std::string& host, int port, SteadyClock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0)
    throw TransportError("Could not resolve " + host + ": " + std::string(::gai_strerror(rc)));
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Socket sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!sock.is_open()) continue;
    const int fd = sock.fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      r = ::poll(&p, 1, ms_until(deadline));
      if (r == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        r = err == 0 ? 0 : -1;
        errno = err;
      } else {
        r = -1;
        errno = ETIMEDOUT;
      }
    }
    if (r == 0) {
      ::freeaddrinfo(res);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Writes block (bounded by a send time-out); reads are polled.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      return sock;
    }
    last = std::strerror(errno);
  }
  ::freeaddrinfo(res);
  throw TransportError("Could not connect to Trader Workstation or IB Gateway at " +
                       where(host, port) + ": " + last);
}

}  // namespace

TwsClient::~TwsClient() { disconnect(); }

void TwsClient::connect(const std::string& host, int port, int64_t client_id,
                        double timeout_seconds) {
  disconnect();
  conn_ = Connection{};
  conn_.client_id = client_id;
  auto deadline = after(timeout_seconds);
  socket_ = open_socket(host, port, deadline);
  auto fail = [&](const std::string& text) {
    _close(text);
    throw TransportError(text);
  };
  try {
    _write_raw(handshake_prefix(MIN_CLIENT_VERSION, SERVER_VERSION));
    std::string payload;
    while (!conn_.decoder.next(payload)) {
      if (ms_until(deadline) == 0)
        fail("Trader Workstation or IB Gateway at " + where(host, port) +
             " did not answer the API handshake in time");
      if (!_read_some(ms_until(deadline)))
        fail("Trader Workstation or IB Gateway at " + where(host, port) +
             " closed the connection during the handshake");
    }
    ServerHello hello = parse_server_hello(payload);
    if (hello.version == -1)
      fail("Trader Workstation asked to redirect the API connection to " + hello.detail +
           "; redirects are not supported");
    if (hello.version < SERVER_VERSION)
      fail("TWS/IB Gateway too old: server version " + std::to_string(hello.version) +
           ", need 176 (10.19 or later)");
    if (hello.version != SERVER_VERSION)
      fail("TWS/IB Gateway answered an unexpected server version " + std::to_string(hello.version) +
           ", need 176");
    conn_.server_version = hello.version;
    _send(encode_start_api(client_id));
    // Frames that came with the answer are handled before waiting for more.
    while (conn_.decoder.next(payload)) handle_payload(payload);
    while (!(conn_.got_next_id && conn_.got_accounts)) {
      // TWS refuses a client id that is in use with error 326 and then
      // closes the socket; its text tells the user what to do.
      for (const auto& n : conn_.notices)
        if (n.code == 326) fail(n.message);
      if (!socket_.is_open())
        fail(conn_.close_reason.empty() ? "Trader Workstation or IB Gateway at " +
                                              where(host, port) + " closed the API connection"
                                        : conn_.close_reason);
      if (ms_until(deadline) == 0)
        fail("Trader Workstation or IB Gateway at " + where(host, port) +
             " accepted the connection but did not start the API in time");
      if (_read_some(ms_until(deadline))) {
        while (socket_.is_open() && conn_.decoder.next(payload)) handle_payload(payload);
      }
    }
  } catch (const ProtocolError& e) {
    fail(e.what());
  }
  connected_.store(true);
}

void TwsClient::disconnect() {
  if (!socket_.is_open()) return;
  // Closing a socket that still holds unread input resets the connection,
  // and TWS may then drop our last messages unread. So the sending side is
  // closed first and what is still coming is read and dropped, briefly.
  connected_.store(false);
  socket_.shutdown_write();
  auto deadline = after(0.5);
  char sink[65536];
  while (true) {
    pollfd p{socket_.fd(), POLLIN, 0};
    if (::poll(&p, 1, ms_until(deadline)) <= 0) break;
    ssize_t n = ::recv(socket_.fd(), sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  _close("");
}

void TwsClient::_close(const std::string& reason) {
  connected_.store(false);
  socket_.close();
  if (!reason.empty() && conn_.close_reason.empty()) conn_.close_reason = reason;
  conn_.recent_sends.clear();
}

namespace {

// Empties a wake-up descriptor so the next wait blocks again.
void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

bool TwsClient::_read_some(int timeout_ms, int wake_fd, bool* woken) {
  if (!socket_.is_open()) return false;
  pollfd p[2] = {{socket_.fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int r = ::poll(p, wake_fd >= 0 ? 2 : 1, timeout_ms);
  if (r <= 0) return true;
  if (wake_fd >= 0 && (p[1].revents & POLLIN) != 0) {
    drain(wake_fd);
    if (woken != nullptr) *woken = true;
  }
  if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
  char buf[65536];
  ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) {
    _close("Trader Workstation or IB Gateway closed the API connection");
    return false;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    _close(std::string("The API connection broke: ") + std::strerror(errno));
    return false;
  }
  try {
    conn_.decoder.feed(buf, static_cast<size_t>(n));
  } catch (const ProtocolError& e) {
    _close(e.what());
    return false;
  }
  return true;
}

void TwsClient::process(double seconds) { process(seconds, -1); }

bool TwsClient::process(double seconds, int wake_fd) {
  auto deadline = after(seconds);
  std::string payload;
  // The socket is read at least once, even for a zero wait.
  bool read_once = false;
  bool woken = false;
  while (true) {
    // Handle what is buffered first, so a burst is not held back by polling.
    try {
      while (socket_.is_open() && conn_.decoder.next(payload)) handle_payload(payload);
    } catch (const ProtocolError& e) {
      _close(e.what());
    }
    if (conn_.resync_pending && socket_.is_open()) _resync();
    if (woken) return true;
    if (!socket_.is_open()) {
      if (wake_fd < 0) {
        std::this_thread::sleep_until(deadline);
        return false;
      }
      pollfd p{wake_fd, POLLIN, 0};
      if (::poll(&p, 1, ms_until(deadline)) > 0) {
        drain(wake_fd);
        return true;
      }
      return false;
    }
    int left = ms_until(deadline);
    if (left == 0 && read_once) return false;
    read_once = true;
    _read_some(left, wake_fd, &woken);
  }
}

void TwsClient::_wait_for_send_slot() {
  auto now = SteadyClock::now();
  while (!conn_.recent_sends.empty() && now - conn_.recent_sends.front() >= std::chrono::seconds(1))
    conn_.recent_sends.pop_front();
  while (static_cast<int>(conn_.recent_sends.size()) >= MAX_MESSAGES_PER_SECOND &&
         socket_.is_open()) {
    auto free_at = conn_.recent_sends.front() + std::chrono::seconds(1);
    // Incoming messages are handled while we wait for the slot.
    process(std::chrono::duration<double>(free_at - SteadyClock::now()).count());
    now = SteadyClock::now();
    while (!conn_.recent_sends.empty() &&
           now - conn_.recent_sends.front() >= std::chrono::seconds(1))
      conn_.recent_sends.pop_front();
  }
}

void TwsClient::_send(const std::string& payload) {
  if (!socket_.is_open()) throw ConnectionLost("Not connected to Trader Workstation or IB Gateway");
  _wait_for_send_slot();
  if (!socket_.is_open()) throw ConnectionLost("Not connected to Trader Workstation or IB Gateway");
  // A message written after TWS closed its side is lost without an error
  // (the send only fills our buffer), and an order would look placed. So a
  // close that has already arrived fails the send instead.
  pollfd p{socket_.fd(), PEER_CLOSED, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (PEER_CLOSED | POLLHUP | POLLERR)) != 0) {
    _close("Trader Workstation or IB Gateway closed the API connection");
    throw ConnectionLost("Trader Workstation or IB Gateway closed the API connection");
  }
  conn_.recent_sends.push_back(SteadyClock::now());
  ++conn_.sent_total;
  _write_raw(frame(payload));
}

void TwsClient::_write_raw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(socket_.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = std::string("The API connection broke: ") + std::strerror(errno);
      _close(why);
      throw ConnectionLost(why);
    }
    done += static_cast<size_t>(n);
  }
}

void TwsClient::req_account_updates(const std::string& account) {
  conn_.subscribed_account = account;
  _send(encode_req_account_updates(true, account));
}

void TwsClient::req_positions() {
  conn_.positions_requested = true;
  _send(encode_req_positions());
}

void TwsClient::req_all_open_orders() { _send(encode_req_all_open_orders()); }

void TwsClient::req_open_orders() { _send(encode_req_open_orders()); }

void TwsClient::req_auto_open_orders(bool auto_bind) {
  _send(encode_req_auto_open_orders(auto_bind));
}

void TwsClient::req_completed_orders() { _send(encode_req_completed_orders(false)); }

void TwsClient::req_global_cancel() { _send(encode_req_global_cancel()); }

void TwsClient::req_current_time() { _send(encode_req_current_time()); }

int64_t TwsClient::place_order(const Contract& contract, Order order) {
  if (!socket_.is_open()) throw ConnectionLost("Not connected to Trader Workstation or IB Gateway");
  // A NUL or control character would split or corrupt the message's fields,
  // and TWS takes printable ASCII only.
  for (const std::string* text : std::initializer_list<const std::string*>{
           &contract.symbol, &contract.sec_type, &contract.exchange, &contract.primary_exchange,
           &contract.currency, &contract.local_symbol, &contract.trading_class, &order.action,
           &order.order_type, &order.tif, &order.oca_group, &order.account, &order.order_ref,
           &order.good_after_time, &order.good_till_date, &contract.last_trade_date,
           &contract.right, &contract.multiplier}) {
    for (char ch : *text)
      if (ch < 32 || ch > 126)
        throw ValidationError("The order cannot be sent: '" + printable(*text) +
                              "' holds characters that Trader Workstation does not accept");
  }
  if (order.order_id == 0) order.order_id = conn_.next_id;
  order.client_id = conn_.client_id;
  std::string payload = encode_place_order(contract, order);
  _send(payload);
  // Known only once it is on its way, so a failed send leaves no ghost order.
  size_t index = _slot(conn_.client_id, order.order_id, 0);
  KnownOrder& k = conn_.orders[index];
  bool is_new = k.status.empty();
  int64_t perm = k.order.perm_id;
  k.contract = contract;
  std::string ref = order.order_ref;
  k.order = std::move(order);
  k.order.perm_id = perm;
  k.order.order_ref.clear();
  if (is_new) k.status = "PendingSubmit";
  _set_ref(index, ref);
  _note_id(conn_.client_id, k.order.order_id);
  return k.order.order_id;
}

void TwsClient::cancel_order(int64_t order_id) { _send(encode_cancel_order(order_id)); }

}  // namespace corvane::tws
