#include "fake_master.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace corvane::testing {

FakeMaster::FakeMaster(int port) : server_(std::make_unique<httplib::Server>()), port_(port) {
  start();
}

FakeMaster::FakeMaster(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
      tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("FakeMaster: bad certificate files");
  start();
}

FakeMaster::~FakeMaster() {
  // stop() makes listen_after_bind() return; without it the join below would wait forever.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeMaster::start() {
  install_routes();
  // Binding on the caller's thread lets a bind failure throw from the constructor and fixes port_
  // before the listening thread starts.
  if (port_ > 0) {
    if (!server_->bind_to_port("127.0.0.1", port_))
      throw std::runtime_error("FakeMaster: cannot bind");
  } else {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("FakeMaster: cannot bind");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string FakeMaster::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Queued replies are used once each; the fallback is copied, never consumed, so it answers every
// later request.
ScriptedReply FakeMaster::next(std::deque<ScriptedReply>& queue, const ScriptedReply& fallback) {
  if (queue.empty()) return fallback;
  ScriptedReply r = queue.front();
  queue.pop_front();
  return r;
}

void FakeMaster::install_routes() {
  // Header names are lower-cased so RecordedRequest::header() finds them whatever case the client
  // used; a repeated name keeps the later value.
  auto record = [this](const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      r.headers[lower] = v;
    }
    r.body = req.body;
    std::scoped_lock lock(mu_);
    log_.push_back(std::move(r));
  };
  // The delay is real time spent on the server's request thread; an empty body leaves the content
  // unset, as with the heartbeat default of 204 and "".
  auto answer = [](const ScriptedReply& s, httplib::Response& res) {
    if (s.delay_seconds > 0)
      std::this_thread::sleep_for(std::chrono::duration<double>(s.delay_seconds));
    res.status = s.status;
    if (!s.body.empty()) res.set_content(s.body, s.content_type.c_str());
  };
  server_->Get("/v1/events", [=, this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    ScriptedReply s;
    {
      std::scoped_lock lock(mu_);
      // Precedence: the wait reply for any request carrying wait, then the served log once the
      // queue is empty, then the queue and its default.
      if (wait_reply_ && req.has_param("wait")) {
        s = *wait_reply_;
      } else if (events_queue_.empty() && log_events_) {
        long after =
            std::stol(req.get_param_value("after").empty() ? "0" : req.get_param_value("after"));
        long limit =
            std::stol(req.get_param_value("limit").empty() ? "0" : req.get_param_value("limit"));
        std::string body = "{\"events\":[";
        long head = static_cast<long>(log_events_->size()), taken = 0;
        // Sequence numbers start at 1 while the vector starts at 0. With 3 events, after=1 and
        // limit=5 give events 2 and 3 with head 3; a missing limit counts as 0, so only the head
        // comes back.
        for (long seq = after + 1; seq <= head && taken < limit; ++seq, ++taken) {
          if (taken) body += ",";
          body += (*log_events_)[static_cast<size_t>(seq - 1)];
        }
        body += "],\"head\":" + std::to_string(head) + "}";
        s = ScriptedReply{200, body};
      } else {
        s = next(events_queue_, events_default_);
      }
      // The extra headers go on every events answer, whichever branch chose it.
      for (const auto& [name, value] : events_headers_) res.set_header(name, value);
    }
    // Answering outside the lock keeps a delayed reply from holding back other requests and the
    // setters.
    answer(s, res);
  });
  server_->Post("/v1/heartbeat", [=, this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    ScriptedReply s;
    {
      std::scoped_lock lock(mu_);
      s = next(heartbeat_queue_, heartbeat_default_);
    }
    answer(s, res);
  });
}

void FakeMaster::queue_events(ScriptedReply r) {
  std::scoped_lock lock(mu_);
  events_queue_.push_back(std::move(r));
}
void FakeMaster::set_events_default(ScriptedReply r) {
  std::scoped_lock lock(mu_);
  events_default_ = std::move(r);
}
void FakeMaster::queue_heartbeat(ScriptedReply r) {
  std::scoped_lock lock(mu_);
  heartbeat_queue_.push_back(std::move(r));
}
void FakeMaster::set_heartbeat_default(ScriptedReply r) {
  std::scoped_lock lock(mu_);
  heartbeat_default_ = std::move(r);
}

void FakeMaster::add_events_header(const std::string& name, const std::string& value) {
  std::scoped_lock lock(mu_);
  events_headers_[name] = value;
}

void FakeMaster::set_wait_reply(ScriptedReply r) {
  std::scoped_lock lock(mu_);
  wait_reply_ = std::move(r);
}

void FakeMaster::serve_log(std::vector<std::string> events_json) {
  std::scoped_lock lock(mu_);
  log_events_ = std::move(events_json);
}

std::vector<RecordedRequest> FakeMaster::requests() const {
  std::scoped_lock lock(mu_);
  return log_;
}

std::vector<RecordedRequest> FakeMaster::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  // Matching is on path, not target, so query strings do not change which requests are returned.
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

}  // namespace corvane::testing
