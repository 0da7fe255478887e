/*
 * Serves the master's HTTP API on Boost.Asio coroutines. An accept loop spawns one session per
 * connection, each on its own strand; a session reads requests with Beast, passes them to
 * MasterService and writes the reply. A held poll waits in NewsHub until the head passes its
 * sequence number or its timer runs out, and a heartbeat waits for the writer's callback. A
 * watcher thread polls the store's data version, refreshes the service and publishes the new head.
 * start() binds the socket and starts the pool threads and the watcher; stop() winds them down in
 * order.
 */
#include "server/http_server.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_map>

#include "common/errors.h"
#include "common/thread_annotations.h"
#include "server/asio.h"

namespace corvane::server {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

// Long polls waiting for the log to grow. A waiter's timer is cancelled on
// its own strand, the only place it is touched.
class NewsHub {
 public:
  // The timer both bounds the hold and acts as the wake signal: cancelling it ends the wait early.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex, int64_t after_seq)
        : timer(ex), after(after_seq) {}
    asio::steady_timer timer;
    int64_t after;
  };

  // Starts from the service's head, so polls that arrive before the first publish are compared
  // against it.
  explicit NewsHub(int64_t head) : head_(head) {}

  // False when there is news already (the caller answers at once).
  bool add(const std::shared_ptr<Waiter>& w) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // With head 10, a poll after 10 waits, while a poll after 9 already has news and is answered
    // at once.
    if (head_ > w->after) return false;
    // Keyed by raw pointer so that remove() can find the entry; the stored shared_ptr keeps the
    // waiter alive until it is woken or removed.
    waiters_.emplace(w.get(), w);
    return true;
  }

  void remove(Waiter* w) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    waiters_.erase(w);
  }

  void publish(int64_t head) EXCLUDES(mu_) {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      MutexLock lock(mu_);
      head_ = head;
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        // Waiters below the new head are taken out and woken, and the rest stay. A head of 12
        // wakes a waiter after 11 and keeps one after 12.
        if (it->second->after < head) {
          woken.push_back(std::move(it->second));
          it = waiters_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : woken) {
      // Cancels outside the lock, on the timer's own strand; the lambda's copy of w keeps the
      // waiter alive until the cancel has run.
      asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
    }
  }

  // Wakes everyone (the server is stopping).
  void wake_all() EXCLUDES(mu_) { publish(std::numeric_limits<int64_t>::max()); }

 private:
  Mutex mu_;
  int64_t head_ GUARDED_BY(mu_);
  std::unordered_map<Waiter*, std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
};

// The numeric code is cast as it is, so codes that Beast does not name still convert.
http::status status_of(int code) { return static_cast<http::status>(code); }

}  // namespace

struct HttpServer::Impl {
  Impl(Store& s, ServerOptions o)
      : store(s), options(std::move(o)), service(s), hub(service.head()), acceptor(ioc) {}

  awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      // Each socket gets a new strand, so one connection's coroutine and the handlers posted to it
      // run one at a time.
      tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(ioc),
                                                          asio::redirect_error(use_awaitable, ec));
      if (ec) {
        // stop() closes the acceptor, which ends the pending accept with operation_aborted and
        // finishes the loop.
        if (ec == asio::error::operation_aborted || stopping) co_return;
        // Out of descriptors, for instance: wait a moment rather than spin.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      auto ex = socket.get_executor();
      asio::co_spawn(ex, session(std::move(socket)), asio::detached);
    }
  }

  static http::response<http::string_body> to_response(const ApiReply& reply, unsigned version,
                                                       bool keep_alive) {
    http::response<http::string_body> res{status_of(reply.status), version};
    res.set(http::field::server, "corvane-master");
    // A 204 carries no body and no content type; prepare_payload then sets the length.
    if (reply.status != 204) {
      res.set(http::field::content_type, "application/json");
      res.body() = reply.body;
    }
    res.set(http::field::cache_control, "no-store");
    // Marks replies from a master that holds requests; the client's watcher starts long polls only
    // while it sees this header.
    if (reply.master_wait) res.set("X-Master-Wait", std::to_string(MAX_WAIT_SECONDS));
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
  }

  // One open connection, so that stop() can close the idle ones.
  struct Slot {
    // Shared so that close_idle's posted lambda keeps the stream alive. `reading` is true only
    // while a read is pending.
    std::shared_ptr<beast::tcp_stream> stream;
    std::atomic<bool> reading{false};
  };

  void close_idle() EXCLUDES(sessions_mu) {
    MutexLock lock(sessions_mu);
    for (const auto& slot : sessions) {
      // Only connections waiting for a request are closed; those busy with one finish it, and
      // `stopping` then turns their keep-alive off.
      if (!slot->reading) continue;
      auto stream = slot->stream;
      asio::post(stream->get_executor(), [stream] {
        error_code ignored;
        stream->socket().close(ignored);
      });
    }
  }

  awaitable<void> session(tcp::socket socket) {
    auto slot = std::make_shared<Slot>();
    slot->stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    {
      MutexLock lock(sessions_mu);
      sessions.insert(slot);
    }
    co_await serve_connection(*slot);
    MutexLock lock(sessions_mu);
    sessions.erase(slot);
    // Wakes stop(), which waits for the set to empty.
    if (sessions.empty()) sessions_cv.notify_all();
  }

  awaitable<void> serve_connection(Slot& slot) {
    beast::tcp_stream& stream = *slot.stream;
    beast::flat_buffer buffer;
    while (!stopping) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      parser.body_limit(MAX_BODY);
      // Covers an idle keep-alive connection and a client that stalls
      // mid-request alike.
      stream.expires_after(options.request_timeout);
      error_code ec;
      slot.reading = true;
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      slot.reading = false;
      if (ec) {
        std::optional<ApiReply> answer;
        if (ec == http::error::body_limit) {
          answer = error_reply(413, "The request body is too large");
        } else if (ec == http::error::header_limit) {
          answer = error_reply(431, "The request headers are too large");
        } else if (ec.category() == make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          answer = error_reply(400, "The request is not valid HTTP");
        }
        if (answer) {
          // Answers as HTTP/1.1 with keep-alive off, under a 5-second deadline so that a client
          // which never reads cannot keep the connection open.
          auto res = to_response(*answer, 11, false);
          stream.expires_after(std::chrono::seconds(5));
          co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
        }
        break;
      }
      auto& req = parser.get();
      ApiRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      if (auto it = req.find("X-API-Key"); it != req.end()) r.api_key = std::string(it->value());
      if (auto it = req.find("X-Account"); it != req.end()) r.account = std::string(it->value());
      r.body = std::move(req.body());
      bool keep_alive = req.keep_alive();
      unsigned version = req.version();

      ApiReply reply;
      try {
        // begin gives one of three results: a reply at once, a Hold, or a heartbeat that is still
        // pending.
        auto step = service.begin(r);
        if (auto* hold = std::get_if<Hold>(&step)) {
          // The hold's own timer bounds the wait, so the stream deadline is lifted; otherwise a
          // hold longer than request_timeout would be cut off.
          stream.expires_never();
          co_await hold_until_news(stream.get_executor(), *hold);
          // finish runs whether the wait ended through news, through its timer, or through stop.
          reply = service.finish(*hold);
        } else if (auto* pending = std::get_if<std::shared_ptr<PendingReply>>(&step)) {
          reply = co_await written(stream.get_executor(), *pending);
        } else {
          reply = std::get<ApiReply>(std::move(step));
        }
      } catch (const std::exception& e) {
        // A database that is busy or broken: say so, keep serving.
        reply = unavailable_reply(e.what());
      }
      // During shutdown each connection closes after its current reply.
      if (stopping) keep_alive = false;
      auto res = to_response(reply, version, keep_alive);
      stream.expires_after(options.request_timeout);
      co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
      if (ec || !keep_alive) break;
    }
    error_code ignored;
    // Half-closes the sending side so the client sees the end of the stream after the last reply;
    // errors are ignored because the peer may already be gone.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  awaitable<void> hold_until_news(asio::any_io_executor ex, const Hold& hold) {
    auto waiter = std::make_shared<NewsHub::Waiter>(ex, hold.after);
    waiter->timer.expires_after(std::chrono::seconds(hold.seconds));
    // When add finds news already there, or the server is stopping, the function returns at once
    // and the caller answers straight away.
    if (stopping || !hub.add(waiter)) co_return;
    error_code ec;
    // The cancel that publish posts runs on this strand, so it cannot run before this wait begins,
    // and news that arrives between add and the wait is not lost.
    co_await waiter->timer.async_wait(asio::redirect_error(use_awaitable, ec));
    // This covers the case where the timer ran out; after a wake the entry is already gone and the
    // erase does nothing.
    hub.remove(waiter.get());
  }

  // The answer of a heartbeat, once the writer thread has committed it. The
  // coroutine sleeps on a timer meanwhile; the writer's callback wakes it
  // on the connection's strand, the only place `reply` is touched.
  static awaitable<ApiReply> written(asio::any_io_executor ex,
                                     std::shared_ptr<PendingReply> pending) {
    struct Wake {
      explicit Wake(const asio::any_io_executor& e) : timer(e) {}
      asio::steady_timer timer;
      std::optional<ApiReply> reply;
    };
    auto wake = std::make_shared<Wake>(ex);
    // The timer never expires by itself; only the cancel posted with the reply ends a wait.
    wake->timer.expires_at(asio::steady_timer::time_point::max());
    // on_done may be called from the writer thread, so the reply is handed over by posting to the
    // connection's strand.
    pending->on_done([wake](const ApiReply& r) {
      asio::post(wake->timer.get_executor(), [wake, r] {
        wake->reply = r;
        wake->timer.cancel();
      });
    });
    // A wait that ends without a reply simply goes round again.
    while (!wake->reply) {
      error_code ec;
      co_await wake->timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    co_return *wake->reply;
  }

  // Another process (publish, the TWS watcher, a manager's command) wrote
  // to the database: reload what every request reads and wake the polls.
  void watch_database() {
    // Starting at -1 makes the first pass always refresh and publish.
    int64_t seen = -1;
    while (!stopping) {
      try {
        int64_t version = store.data_version();
        if (version != seen) {
          seen = version;
          // refresh returns the new head, which is published to wake the polls that are behind it.
          hub.publish(service.refresh());
        }
      } catch (const std::exception&) {
        // A busy database: the next look will do.
      }
      std::unique_lock lock(watch_mu);
      // The predicate returns at once once stopping is set, so stop() does not wait out a full
      // interval.
      watch_cv.wait_for(lock, options.watch_interval, [this] { return stopping.load(); });
    }
  }

  Store& store;
  ServerOptions options;
  MasterService service;
  NewsHub hub;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  std::thread watcher;
  std::atomic<bool> stopping{false};
  // The watcher's sleep, cut short by stop(); guards no data.
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  Mutex sessions_mu;
  std::condition_variable sessions_cv;  // signalled when the last session ends
  // Every live connection is kept here so that stop() can close the idle ones and wait for the
  // rest to end.
  std::set<std::shared_ptr<Slot>> sessions GUARDED_BY(sessions_mu);
};

HttpServer::HttpServer(Store& store, ServerOptions options)
    : impl_(std::make_unique<Impl>(store, std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::start() {
  Impl& m = *impl_;
  error_code ec;
  auto address = asio::ip::make_address(m.options.host, ec);
  // The host must be a literal IP address; names are not resolved.
  if (ec) throw ValidationError("Cannot listen on " + m.options.host + ": not an IP address");
  tcp::endpoint endpoint(address, static_cast<unsigned short>(m.options.port));
  m.acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec holds the first failure.
  if (!ec) m.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) m.acceptor.bind(endpoint, ec);
  if (!ec) m.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw Error("Cannot listen on " + m.options.host + ":" + std::to_string(m.options.port) + ": " +
                ec.message());
  }
  // Reads the port actually bound, so asking for port 0 returns the free port the system chose.
  port_ = m.acceptor.local_endpoint().port();
  asio::co_spawn(m.ioc, m.accept_loop(), asio::detached);
  // At least one thread runs the io_context, even when options.threads is 0 or less.
  int n = std::max(1, m.options.threads);
  for (int i = 0; i < n; ++i) m.threads.emplace_back([&m] { m.ioc.run(); });
  m.watcher = std::thread([&m] { m.watch_database(); });
  return port_;
}

void HttpServer::stop() {
  Impl& m = *impl_;
  // exchange makes any later call, such as the destructor's after an explicit stop, return at
  // once.
  if (m.stopping.exchange(true)) return;
  { std::scoped_lock lock(m.watch_mu); }
  m.watch_cv.notify_all();
  if (m.watcher.joinable()) m.watcher.join();
  // The acceptor is closed from inside the io_context, which ends the pending accept with
  // operation_aborted.
  asio::post(m.ioc, [&m] {
    error_code ignored;
    m.acceptor.close(ignored);
  });
  // Held polls get their answer, idle connections are closed; whatever is
  // still going after a moment is cut off.
  m.hub.wake_all();
  m.close_idle();
  {
    MutexLock lock(m.sessions_mu);
    // Waits up to 2 seconds for sessions to end; those still running are cut off when the
    // io_context stops.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!m.sessions.empty()) {
      if (m.sessions_mu.wait_until(m.sessions_cv, deadline) == std::cv_status::timeout) break;
    }
  }
  // Heartbeats still waiting are committed and answered while the threads
  // still run to deliver the answers.
  m.service.stop_writer();
  // Makes run() return on every pool thread; coroutines that are still suspended are not resumed.
  m.ioc.stop();
  for (auto& t : m.threads)
    if (t.joinable()) t.join();
}

}  // namespace corvane::server
