// The local control API: the HTTP routes through which the control page
// drives the controller, the page's static files, and the access guard
// (access_guard.h) in front of all of them.
//
// create_app builds an httplib server around a borrowed controller; the
// caller binds it to 127.0.0.1 (bind_local) and runs listen_after_bind on a
// thread of its own. Requests are served on the server's thread pool and
// call the controller on their own threads. Every answer carries
// X-Frame-Options: DENY and Cache-Control: no-store.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace httplib {
class Server;
}

namespace corvane {

class Controller;

// The maker's web site, opened by POST /api/open_site.
inline constexpr const char* SITE_URL = "https://corvane.app";
// Bodies larger than this are refused with 413: no settings form comes near it.
inline constexpr size_t MAX_BODY_BYTES = 64 * 1024;

using LogFn = std::function<void(const std::string&)>;
using OpenUrlFn = std::function<void(const std::string&)>;
// Told of every answer: method, path and status (diagnostics and tests).
using AnswerFn = std::function<void(const std::string&, const std::string&, int)>;

struct AppOptions {
  std::filesystem::path web_dir;  // holds index.html, icon.png and fonts/
  LogFn log;                      // standard error when empty
  OpenUrlFn open_url;             // the system browser when empty
  AnswerFn on_answer;             // nothing when empty
};

// REQUIRES: `controller` outlives the server.
std::unique_ptr<httplib::Server> create_app(Controller& controller, const std::string& token,
                                            AppOptions options);

// Binds the server to 127.0.0.1 at `port` (0: a free port) and returns the
// port bound. Throws std::runtime_error when the port cannot be bound.
int bind_local(httplib::Server& server, int port);

// The content type for a file name's extension.
std::string content_type_for(const std::filesystem::path& file);

// The file `name` names inside `fonts_dir`, or nullopt when the name would
// lead outside it or names no regular file.
std::optional<std::filesystem::path> resolve_font(const std::filesystem::path& fonts_dir,
                                                  const std::string& name);

// Where the page's files are: a `web` folder beside the executable (or in
// the usual places of an installed app), else the source tree's.
std::filesystem::path find_web_dir();

}  // namespace corvane
