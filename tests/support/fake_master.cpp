#include "fake_master.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace corvane::testing {

FakeMaster::FakeMaster() : server_(std::make_unique<httplib::Server>()) { start(); }

FakeMaster::FakeMaster(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
      tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("FakeMaster: bad certificate files");
  start();
}

FakeMaster::~FakeMaster() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeMaster::start() {
  install_routes();
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("FakeMaster: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string FakeMaster::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

ScriptedReply FakeMaster::next(std::deque<ScriptedReply>& queue, const ScriptedReply& fallback) {
  if (queue.empty()) return fallback;
  ScriptedReply r = queue.front();
  queue.pop_front();
  return r;
}

void FakeMaster::install_routes() {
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
      s = next(events_queue_, events_default_);
    }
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

std::vector<RecordedRequest> FakeMaster::requests() const {
  std::scoped_lock lock(mu_);
  return log_;
}

std::vector<RecordedRequest> FakeMaster::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

}  // namespace corvane::testing
