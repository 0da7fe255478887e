#include "app/control_api.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "app/access_guard.h"
#include "app/browser.h"
#include "app/controller.h"
#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/json.h"

namespace corvane {
namespace {

using httplib::Request;
using httplib::Response;
using Handler = std::function<void(const Request&, Response&)>;

// Said by a 500 answer; what went wrong goes to the log, not to the page.
constexpr const char* INTERNAL_ERROR = "Something went wrong inside Corvane.";
// Every path, for the answers to methods with a body on a path without a route.
constexpr const char* ANY_PATH = R"([\s\S]*)";

void send_json(Response& res, const Json& j, int status = 200) {
  res.status = status;
  res.set_content(j.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void send_ok(Response& res) { send_json(res, Json{{"ok", true}}); }

// Header values and paths come from outside: keep log lines on one line.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200))
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

// The request body as a JSON object; anything else is refused with 400.
Json body_object(const Request& req) {
  Json j = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) throw ValidationError("The request body is not JSON");
  if (!j.is_object()) throw ValidationError("The request body must be a JSON object");
  return j;
}

std::string text_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

// The message of an error answer that carries no body of its own: those of
// the access guard and of the HTTP library.
std::string status_message(int status) {
  switch (status) {
    case 400:
      return "The request could not be read";
    case 403:
      return "Forbidden";
    case 404:
      return "Not found";
    case 405:
      return "Method not allowed";
    case 413:
      return "The request is too large";
    case 414:
      return "The request address is too long";
    case 500:
      return INTERNAL_ERROR;
    default:
      return "The request failed (HTTP " + std::to_string(status) + ")";
  }
}

// Reads the request body. A request without Content-Length and without
// Transfer-Encoding has none (RFC 9112, 6.3), which is what `curl -X POST`
// sends; the library would instead wait for the client to close the
// connection and then answer 400. False when the body cannot be read or is
// too large, with the answer's status set.
bool read_body(const Request& req, Response& res, const httplib::ContentReader& reader,
               std::string& body) {
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return true;
  bool too_large = false;
  bool ok = reader([&](const char* data, size_t n) {
    // The library limits a declared length; this limits a chunked body too.
    if (body.size() + n > MAX_BODY_BYTES) {
      too_large = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (too_large) res.status = 413;
  if (!ok && res.status < 400) res.status = 400;
  return ok;
}

// A handler for a method whose requests may carry a body: the body is read
// (see read_body) before `handler` sees the request, whatever it answers.
httplib::Server::HandlerWithContentReader with_body(Handler handler) {
  return [handler = std::move(handler)](const Request& req, Response& res,
                                        const httplib::ContentReader& reader) {
    Request full = req;
    if (!read_body(req, res, reader, full.body)) return;
    handler(full, res);
  };
}

class App {
 public:
  App(Controller& controller, std::string token, AppOptions options)
      : ctl_(controller), token_(std::move(token)), opt_(std::move(options)) {
    if (!opt_.log)
      opt_.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    if (!opt_.open_url) opt_.open_url = [](const std::string& url) { open_in_browser(url); };
  }

  void install(httplib::Server& server) {
    server.set_default_headers({{"X-Frame-Options", "DENY"}, {"Cache-Control", "no-store"}});
    server.set_payload_max_length(MAX_BODY_BYTES);
    server.set_pre_routing_handler(
        [this](const Request& req, Response& res) { return guard(req, res); });
    // Every answer is JSON, also the errors the guard and the library give
    // without a body of their own.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
          if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
          send_json(res, Json{{"error", status_message(res.status)}}, res.status);
          return httplib::Server::HandlerResponse::Handled;
        }));
    // Without this the library would answer a text page and put the
    // exception's text in a header of the answer.
    server.set_exception_handler(
        [this](const Request& req, Response& res, const std::exception_ptr& ep) {
          std::string what = "unknown failure";
          try {
            if (ep) std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          internal_error(req, res, what);
        });

    route(server, "GET", "/", [this](auto&, auto& res) { file(res, opt_.web_dir / "index.html"); });
    route(server, "GET", "/icon.png",
          [this](auto&, auto& res) { file(res, opt_.web_dir / "icon.png"); });
    route(server, "GET", R"(/fonts/(.*))", [this](const Request& req, Response& res) {
      auto found = resolve_font(opt_.web_dir / "fonts", req.matches[1].str());
      if (!found) {
        res.status = 404;
        return;
      }
      file(res, *found);
    });
    route(server, "GET", "/api/state",
          [this](auto&, auto& res) { send_json(res, ctl_.snapshot()); });
    route(server, "POST", "/api/open_site", [this](auto&, auto& res) {
      opt_.open_url(SITE_URL);
      send_ok(res);
    });
    route(server, "POST", "/api/settings", [this](const Request& req, Response& res) {
      ctl_.update(body_object(req));
      send_ok(res);
    });
    route(server, "POST", "/api/test_master", [this](const Request& req, Response& res) {
      Json body = body_object(req);
      ctl_.test_master(text_member(body, "master_url"), text_member(body, "api_key"));
      send_ok(res);
    });
    action(server, "/api/update/check", [this] { ctl_.check_update(true); });
    action(server, "/api/update/install", [this] { ctl_.install_update(); });
    action(server, "/api/start", [this] { ctl_.start(); });
    action(server, "/api/demo/start", [this] { ctl_.start_demo(); });
    action(server, "/api/stop", [this] { ctl_.stop(); });
    action(server, "/api/pause", [this] { ctl_.command("pause"); });
    action(server, "/api/resume", [this] { ctl_.command("resume"); });
    action(server, "/api/close_all", [this] { ctl_.command("close_all"); });
    Handler not_found = [](const Request&, Response& res) { res.status = 404; };
    server.Post(ANY_PATH, with_body(not_found));
    server.Put(ANY_PATH, with_body(not_found));
    server.Patch(ANY_PATH, with_body(not_found));
    server.Delete(ANY_PATH, with_body(not_found));
  }

  void answered(const Request& req, const Response& res) const {
    if (opt_.on_answer) opt_.on_answer(req.method, req.path, res.status);
  }

 private:
  httplib::Server::HandlerResponse guard(const Request& req, Response& res) {
    RequestView view;
    view.method = req.method;
    view.path = req.path;
    view.host = req.get_header_value("Host");
    if (req.has_param("t")) view.token_param = req.get_param_value("t");
    auto cookies = req.headers.equal_range("Cookie");
    for (auto it = cookies.first; it != cookies.second; ++it)
      view.cookie_headers.push_back(it->second);
    if (req.has_header("X-Corvane")) view.corvane_header = req.get_header_value("X-Corvane");

    Verdict v = check_access(view, token_);
    switch (v.kind) {
      case Verdict::Kind::pass:
        return httplib::Server::HandlerResponse::Unhandled;
      case Verdict::Kind::hand_over:
        res.status = 302;
        res.set_header("Location", v.location);
        res.set_header("Set-Cookie", v.set_cookie);
        return httplib::Server::HandlerResponse::Handled;
      case Verdict::Kind::forbidden:
        break;
    }
    opt_.log("corvane: refused " + printable(req.method) + " " + printable(req.path) + ": " +
             v.reason + " (Host: " + printable(view.host) + ")");
    res.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  }

  // Registers `handler` for one method of an exact path and 405 for the
  // others, with errors turned into answers in one place.
  void route(httplib::Server& server, const std::string& method, const std::string& pattern,
             Handler handler) {
    Handler wrapped = [this, handler = std::move(handler)](const Request& req, Response& res) {
      try {
        handler(req, res);
      } catch (const ValidationError& e) {
        send_json(res, Json{{"error", e.what()}}, 400);
      } catch (const std::exception& e) {
        internal_error(req, res, e.what());
      }
    };
    Handler not_allowed = [method](const Request&, Response& res) {
      res.status = 405;
      res.set_header("Allow", method);
    };
    server.Get(pattern, method == "GET" ? wrapped : not_allowed);
    server.Post(pattern, with_body(method == "POST" ? wrapped : not_allowed));
    server.Put(pattern, with_body(not_allowed));
    server.Patch(pattern, with_body(not_allowed));
    server.Delete(pattern, with_body(not_allowed));
    server.Options(pattern, not_allowed);
  }

  void internal_error(const Request& req, Response& res, const std::string& what) {
    opt_.log("corvane: " + printable(req.method) + " " + printable(req.path) +
             " failed: " + printable(what));
    send_json(res, Json{{"error", INTERNAL_ERROR}}, 500);
  }

  // A POST route whose body is ignored and whose answer is ok.
  void action(httplib::Server& server, const std::string& path, std::function<void()> op) {
    route(server, "POST", path, [op = std::move(op)](const Request&, Response& res) {
      op();
      send_ok(res);
    });
  }

  static void file(Response& res, const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      res.status = 404;
      return;
    }
    res.set_content(read_file(path), content_type_for(path));
  }

  Controller& ctl_;
  const std::string token_;
  AppOptions opt_;
};

}  // namespace

namespace {

constexpr size_t CONTROL_API_THREADS = 64;
constexpr time_t CONTROL_API_READ_TIMEOUT_S = 3;

}  // namespace

std::unique_ptr<httplib::Server> create_app(Controller& controller, const std::string& token,
                                            AppOptions options) {
  auto server = std::make_unique<httplib::Server>();
  // httplib's default sets SO_REUSEPORT, which lets a second program (or a
  // second Corvane) listen on the same port and take some of our requests.
  // Only SO_REUSEADDR, so a restart can reuse a port in TIME_WAIT.
  // Answers go out as headers and body in two writes; without this the
  // second waits for the client's delayed acknowledgement (about 40 ms).
  server->set_tcp_nodelay(true);
  // A connection holds a worker thread until its request is read. Any local
  // program could otherwise open a handful of connections that never finish
  // a request and lock the page out while they last: give the pool room for
  // many such connections and drop a connection that stalls.
  server->new_task_queue = [] { return new httplib::ThreadPool(CONTROL_API_THREADS); };
  server->set_read_timeout(CONTROL_API_READ_TIMEOUT_S, 0);
  server->set_keep_alive_timeout(CONTROL_API_READ_TIMEOUT_S);
  server->set_socket_options([](auto sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&yes), sizeof(yes));
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
  });
  auto app = std::make_shared<App>(controller, token, std::move(options));
  app->install(*server);
  // The handlers use the App; the server's logger holds it, so it lives
  // exactly as long as the server.
  server->set_logger([app](const Request& req, const Response& res) { app->answered(req, res); });
  return server;
}

int bind_local(httplib::Server& server, int port) {
  if (port == 0) {
    int bound = server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) throw std::runtime_error("Cannot open a local port for the control page");
    return bound;
  }
  if (!server.bind_to_port("127.0.0.1", port)) {
    throw std::runtime_error("Cannot use port " + std::to_string(port) +
                             " on 127.0.0.1: it is in use or not allowed");
  }
  return port;
}

std::string content_type_for(const std::filesystem::path& file) {
  static const std::array<std::pair<const char*, const char*>, 11> TYPES = {{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  std::string ext = file.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : TYPES) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

std::optional<std::filesystem::path> resolve_font(const std::filesystem::path& fonts_dir,
                                                  const std::string& name) {
  namespace fs = std::filesystem;
  if (name.empty() || name.find('\0') != std::string::npos ||
      name.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  fs::path rel(name);
  if (rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  // A link inside the folder must not lead out of it either.
  std::error_code ec;
  fs::path base = fs::canonical(fonts_dir, ec);
  if (ec) return std::nullopt;
  fs::path target = fs::canonical(base / rel, ec);
  if (ec || !fs::is_regular_file(target, ec)) return std::nullopt;
  auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (b != base.end()) return std::nullopt;
  return target;
}

std::filesystem::path find_web_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path dir = exe.parent_path();
    for (const fs::path& candidate : {dir / "web", dir / ".." / "Resources" / "web",
                                      dir / ".." / "share" / "corvane" / "web"}) {
      if (fs::is_regular_file(candidate / "index.html", ec)) return candidate.lexically_normal();
    }
  }
  return CORVANE_SOURCE_WEB_DIR;
}

}  // namespace corvane
