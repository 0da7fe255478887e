// UpdateServer: an update server on loopback (plain http, or https with the
// test authority's certificate) that serves scripted replies by path.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace corvane::testing {

struct Reply {
  enum class Body { whole, chunked, cut_short };
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Body mode = Body::whole;   // chunked: no Content-Length; cut_short: half of the announced length
  std::string location;      // sent as Location when not empty
  double delay_seconds = 0;  // real time before the reply starts
};

inline Reply body_reply(int status, std::string body,
                        std::string content_type = "application/json") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}
inline Reply redirect_reply(int status, std::string location) {
  Reply r;
  r.status = status;
  r.location = std::move(location);
  return r;
}

class UpdateServer {
 public:
  UpdateServer();
  UpdateServer(const std::string& cert_file, const std::string& key_file);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // "http://127.0.0.1:PORT/path" or "https://...".
  [[nodiscard]] std::string url(const std::string& path) const;
  void set(const std::string& path, Reply reply);
  // How many requests asked for `path`.
  [[nodiscard]] int hits(const std::string& path) const;

 private:
  void start();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
};

}  // namespace corvane::testing
