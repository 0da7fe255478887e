// The master protocol as a master serves it, apart from any transport: the
// key and account checks, the events reply with the manager's figures and
// controls, heartbeats and alerts. The HTTP server hands it requests and
// holds the long polls it asks for.
//
// What every request reads (the log's head, the "master" entry, the clients
// by key with their controls) is cached; refresh() reloads it when another
// process has written to the database. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>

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

class MasterService {
 public:
  explicit MasterService(Store& store);

  // Answers a request, or tells the caller to hold it (a long poll with
  // nothing new yet).
  std::variant<ApiReply, Hold> begin(const ApiRequest& request);
  // Answers a held request with the state of now (the key is checked again:
  // it may have been revoked meanwhile).
  ApiReply finish(const Hold& hold);

  // Reloads the cached head, figures and clients. Returns the head.
  int64_t refresh() EXCLUDES(mu_);
  [[nodiscard]] int64_t head() const { return head_.load(); }

 private:
  struct Client {
    int64_t id = 0;
    std::string name;
    Json control;
    std::set<std::string> accounts;  // accepted for this key so far; guarded by mu_
  };
  // The client of the request's key and account, or the error answer.
  std::variant<std::shared_ptr<const Client>, ApiReply> _authorise(const ApiRequest& r)
      EXCLUDES(mu_);
  ApiReply _events(const Client& client, int64_t after, int64_t limit) EXCLUDES(mu_);
  ApiReply _heartbeat(const Client& client, const ApiRequest& r);
  std::shared_ptr<const Client> _client(const std::string& key) EXCLUDES(mu_);

  Store& store_;
  std::atomic<int64_t> head_{0};
  Mutex mu_;
  Json master_ GUARDED_BY(mu_) = Json::object();
  // By key digest.
  std::unordered_map<std::string, std::shared_ptr<Client>> clients_ GUARDED_BY(mu_);
  // Grows at every refresh, so a lookup that read the database before a
  // refresh never caches what it read.
  uint64_t generation_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvane::server
