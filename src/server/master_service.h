// The master protocol as a master serves it, apart from any transport: the
// key and account checks, the events reply with the manager's figures and
// controls, heartbeats and alerts. The HTTP server hands it requests and
// holds the long polls it asks for.
//
// What every request reads is cached: the newest events, the log's head,
// the "master" entry, the halt flag, and the clients by key with their
// controls and bound accounts. refresh() brings it up to date when another
// process has written to the database; it reloads the clients only when the
// registry's version moved (a client added, revoked or deleted, a control
// changed), so a publish or a heartbeat leaves them cached.
//
// Heartbeats are written by the service's own writer thread, which stores
// all that are waiting in one transaction; a heartbeat is answered once
// the batch that holds it is committed (or failed). Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/thread_annotations.h"
#include "store/store.h"

namespace corvane::server {

// Every events reply tells the client that this master holds requests for
// up to this many seconds.
inline constexpr int MAX_WAIT_SECONDS = 30;
inline constexpr int64_t MAX_LIMIT = 200;
inline constexpr size_t MAX_BODY = 64 * 1024;

struct ApiRequest {
  std::string method;                  // "GET", "POST", ...
  std::string target;                  // path and query, as sent
  std::optional<std::string> api_key;  // X-API-Key, when sent
  std::optional<std::string> account;  // X-Account, when sent (may be empty)
  std::string body;
};

struct ApiReply {
  int status = 200;
  std::string body;          // JSON text; empty for 204
  bool master_wait = false;  // answer carries X-Master-Wait
};

// An events request to hold until the log grows past `after` or `seconds`
// pass; answered by finish().
struct Hold {
  ApiRequest request;
  int64_t after = 0;
  int64_t limit = 0;
  int seconds = 0;
};

// The answer to a request that waits for the writer thread: known once the
// batch that holds its write is committed (204) or has failed (503).
class PendingReply {
 public:
  // Calls `done` once with the answer: at once, on the calling thread, when
  // it is known already, otherwise on the writer thread. `done` must be
  // short and must not block.
  void on_done(std::function<void(const ApiReply&)> done) EXCLUDES(mu_);
  // Blocks the calling thread until the answer is known.
  ApiReply wait() EXCLUDES(mu_);
  // Gives the answer; only the first one counts.
  void set(const ApiReply& reply) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::condition_variable known_;  // signalled when reply_ is set
  std::optional<ApiReply> reply_ GUARDED_BY(mu_);
  std::function<void(const ApiReply&)> done_ GUARDED_BY(mu_);
};

// Parses "?after=N&limit=L&wait=S" of an events request; throws
// ValidationError with the answer's message.
struct EventsParams {
  int64_t after = 0;
  int64_t limit = MAX_LIMIT;
  int wait = 0;
};
EventsParams parse_events_query(std::string_view query);

// A JSON error answer: {"error": message}.
ApiReply error_reply(int status, const std::string& message);
// The 503 answer for a database that is busy or broken: "The master cannot
// answer right now: " and why.
ApiReply unavailable_reply(const std::string& why);

// How many of the newest events are kept in memory: a poll that is at most
// this far behind is answered without reading the database.
inline constexpr size_t EVENT_WINDOW = 1000;

class MasterService {
 public:
  // Loads the caches and starts the writer thread.
  explicit MasterService(Store& store);
  // Stores the heartbeats still waiting, then ends the writer thread.
  ~MasterService();
  MasterService(const MasterService&) = delete;
  MasterService& operator=(const MasterService&) = delete;

  // Answers a request, tells the caller to hold it (a long poll with
  // nothing new yet), or hands it the answer still to come of a heartbeat
  // queued for the writer.
  std::variant<ApiReply, Hold, std::shared_ptr<PendingReply>> begin(const ApiRequest& request);
  // Answers a held request with the state of now (the key is checked again:
  // it may have been revoked meanwhile).
  ApiReply finish(const Hold& hold);

  // Brings the caches up to date with the database: new events, the head,
  // the figures and the halt flag; the clients only when the registry's
  // version moved. Returns the head.
  int64_t refresh() EXCLUDES(mu_, refresh_mu_);
  [[nodiscard]] int64_t head() const { return head_.load(); }

  // Stores the heartbeats still waiting and ends the writer thread; a
  // heartbeat that comes later is answered 503. The HTTP server calls it
  // before it stops its threads. Idempotent.
  void stop_writer() EXCLUDES(queue_mu_);

 private:
  struct Client {
    int64_t id = 0;
    std::string name;
    // The control block with "halt" as loaded; each reply writes the
    // cached flag over it.
    Json control;
    std::set<std::string> accounts;  // bound to this key so far; guarded by mu_
  };
  // The newest events: every event with lo < seq <= hi, oldest first.
  struct EventWindow {
    int64_t lo = 0;
    int64_t hi = 0;
    std::vector<std::shared_ptr<const Json>> events;
  };
  struct QueuedHeartbeat {
    HeartbeatRecord record;
    std::shared_ptr<PendingReply> reply;
  };
  // The client of the request's key and account, or the error answer.
  std::variant<std::shared_ptr<const Client>, ApiReply> _authorise(const ApiRequest& r)
      EXCLUDES(mu_);
  ApiReply _events(const Client& client, int64_t after, int64_t limit) EXCLUDES(mu_);
  std::variant<ApiReply, std::shared_ptr<PendingReply>> _heartbeat(const Client& client,
                                                                   const ApiRequest& r)
      EXCLUDES(queue_mu_);
  std::shared_ptr<const Client> _client(const std::string& key) EXCLUDES(mu_);
  std::shared_ptr<Client> _client_from_row(const Json& row, bool halt) const;
  std::shared_ptr<const EventWindow> _next_window(std::shared_ptr<const EventWindow> old)
      REQUIRES(refresh_mu_);
  void _write_heartbeats() EXCLUDES(queue_mu_);

  Store& store_;
  std::atomic<int64_t> head_{0};
  // Serialises refresh(), which builds on what the last one loaded; taken
  // before mu_.
  Mutex refresh_mu_ ACQUIRED_BEFORE(mu_);
  int64_t registry_version_ GUARDED_BY(refresh_mu_) = -1;  // -1: nothing loaded yet
  Mutex mu_;
  Json master_ GUARDED_BY(mu_) = Json::object();
  bool halt_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const EventWindow> window_ GUARDED_BY(mu_);
  // By key digest.
  std::unordered_map<std::string, std::shared_ptr<Client>> clients_ GUARDED_BY(mu_);
  // Grows whenever the clients are reloaded, so a lookup that read the
  // database before a reload never caches what it read.
  uint64_t generation_ GUARDED_BY(mu_) = 0;

  Mutex queue_mu_;
  std::condition_variable queue_cv_;  // signalled when a heartbeat is queued or stopping
  std::vector<QueuedHeartbeat> queue_ GUARDED_BY(queue_mu_);
  bool stopping_ GUARDED_BY(queue_mu_) = false;
  std::thread writer_;
};

}  // namespace corvane::server
