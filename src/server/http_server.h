// The HTTP side of corvane-master: Boost.Beast on a small pool of threads,
// asynchronous throughout, so thousands of keep-alive clients and held long
// polls cost memory, not threads. Plain HTTP, meant for loopback behind a
// TLS proxy (deploy/Caddyfile).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/master_service.h"

namespace corvane::server {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8750;  // 0 picks a free port
  int threads = 2;
  // A request (its header and body) must arrive within this time, and an
  // idle keep-alive connection is closed after it.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // How often the database is asked whether another process wrote to it.
  std::chrono::milliseconds watch_interval{10};
  size_t header_limit = 16 * 1024;
};

class HttpServer {
 public:
  HttpServer(Store& store, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving; returns the bound port. Throws Error with a
  // plain message when the address cannot be bound.
  int start();
  // Stops accepting, ends every connection and joins the threads.
  void stop();
  [[nodiscard]] int port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace corvane::server
