// FakeMaster: a real HTTP(S) master server on loopback that records every
// request and answers with scripted replies.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace corvane::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // path and query as sent
  std::multimap<std::string, std::string> params;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  [[nodiscard]] bool has_header(const std::string& lower_name) const {
    return headers.count(lower_name) != 0;
  }
  [[nodiscard]] std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

struct ScriptedReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  double delay_seconds = 0.0;  // real time before answering
};

class FakeMaster {
 public:
  // Plain HTTP, or HTTPS with the given certificate and key.
  // Plain HTTP on a free port, or on `port` (to stand in for a master that
  // comes back where it was).
  explicit FakeMaster(int port = 0);
  FakeMaster(const std::string& cert_file, const std::string& key_file);
  ~FakeMaster();
  FakeMaster(const FakeMaster&) = delete;
  FakeMaster& operator=(const FakeMaster&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  [[nodiscard]] std::string url() const;
  [[nodiscard]] int port() const { return port_; }

  // Replies for GET /v1/events and POST /v1/heartbeat: queued ones are used
  // first, in order; then the default.
  void queue_events(ScriptedReply r);
  void set_events_default(ScriptedReply r);
  void queue_heartbeat(ScriptedReply r);
  void set_heartbeat_default(ScriptedReply r);

  // Answers events requests (once the queue is empty) like a real master:
  // the events of `log` after `after`, at most `limit`, and the head.
  void serve_log(std::vector<std::string> events_json);
  // Events requests that carry `wait` (held polls) get this answer instead.
  void set_wait_reply(ScriptedReply r);
  // A header every events answer carries from now on.
  void add_events_header(const std::string& name, const std::string& value);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::vector<RecordedRequest> requests_to(const std::string& path) const;

 private:
  void install_routes();
  void start();
  ScriptedReply next(std::deque<ScriptedReply>& queue, const ScriptedReply& fallback);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> log_;
  std::deque<ScriptedReply> events_queue_, heartbeat_queue_;
  ScriptedReply events_default_{200, R"({"events":[],"head":0})"};
  std::optional<std::vector<std::string>> log_events_;
  std::optional<ScriptedReply> wait_reply_;
  std::map<std::string, std::string> events_headers_;
  ScriptedReply heartbeat_default_{204, "", "text/plain"};
};

}  // namespace corvane::testing
