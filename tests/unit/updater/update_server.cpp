#include "update_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace corvane::testing {

UpdateServer::UpdateServer() : server_(std::make_unique<httplib::Server>()) { start(); }

UpdateServer::UpdateServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
      tls_(true) {
  // Throwing here, before start, leaves no listening thread behind for unusable certificate or key
  // files.
  if (!server_->is_valid()) throw std::runtime_error("UpdateServer: bad certificate files");
  start();
}

UpdateServer::~UpdateServer() {
  // Stopping first makes listen_after_bind return; joining without it would block forever.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string UpdateServer::url(const std::string& path) const {
  // port_ is only known after start has bound, which every constructor does before returning.
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void UpdateServer::set(const std::string& path, Reply reply) {
  std::scoped_lock lock(mu_);
  replies_[path] = std::move(reply);
}

int UpdateServer::hits(const std::string& path) const {
  std::scoped_lock lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void UpdateServer::start() {
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Reply r;
    {
      std::scoped_lock lock(mu_);
      // Counted before the lookup, so requests that end in 404 show up in hits as well.
      ++hits_[req.path];
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        res.set_content("<html>not here</html>", "text/html");
        return;
      }
      // Copied out so the lock is released before the delay and the write, letting hits and set
      // run meanwhile.
      r = it->second;
    }
    if (r.delay_seconds > 0)
      std::this_thread::sleep_for(std::chrono::duration<double>(r.delay_seconds));
    res.status = r.status;
    if (!r.location.empty()) res.set_header("Location", r.location);
    // Shared ownership keeps the body alive inside the provider lambdas, which httplib calls after
    // this handler has returned.
    auto body = std::make_shared<std::string>(std::move(r.body));
    switch (r.mode) {
      case Reply::Body::whole:
        res.set_content(*body, r.content_type.c_str());
        break;
      case Reply::Body::chunked:
        res.set_chunked_content_provider(
            r.content_type.c_str(), [body](size_t offset, httplib::DataSink& sink) {
              if (offset >= body->size()) {
                sink.done();
                return true;
              }
              // Pieces of at most 10000 bytes: a 25000-byte body goes out as 10000, 10000 and
              // 5000, then done() at offset 25000.
              size_t n = std::min<size_t>(10000, body->size() - offset);
              return sink.write(body->data() + offset, n);
            });
        break;
      case Reply::Body::cut_short:
        // Announces twice the body, sends the body, then drops the connection.
        res.set_content_provider(body->size() * 2, r.content_type.c_str(),
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   // Returning false ends the transfer with only half of the
                                   // announced length sent.
                                   if (offset >= body->size()) return false;
                                   return sink.write(body->data() + offset, body->size() - offset);
                                 });
        break;
    }
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // A port of zero or less means binding failed.
  if (port_ <= 0) throw std::runtime_error("UpdateServer: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace corvane::testing
