// The access guard of the local control API: a pure decision from a plain
// view of one request to a verdict, so every case is tested without a
// server. The control API runs it before every request, before the path is
// looked up, and acts on the verdict. The checks, in order:
//
//   1. Host: the Host header cut at the first ":" must be exactly
//      "127.0.0.1" or "localhost" (a page of another site that a DNS trick
//      points at us still sends its own name). Otherwise 403.
//   2. Token hand-over: a query parameter `t` equal to the token answers
//      302 to the same path without the query and sets the cookie `cv_t`.
//      The request itself is not carried out.
//   3. Cookie: the request must carry `cv_t` equal to the token. Otherwise 403.
//   4. Header: a POST must carry `X-Corvane: 1`, which a cross-site form
//      cannot send. Otherwise 403.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Name of the cookie that carries the access token.
inline constexpr const char* TOKEN_COOKIE = "cv_t";

struct RequestView {
  std::string method;
  std::string path;                           // decoded, without the query
  std::string host;                           // the Host header, "" when absent
  std::optional<std::string> token_param;     // the query parameter `t`
  std::vector<std::string> cookie_headers;    // every Cookie header as sent
  std::optional<std::string> corvane_header;  // X-Corvane
};

struct Verdict {
  enum class Kind { pass, forbidden, hand_over };
  Kind kind = Kind::pass;
  // Why a request was refused, for the log; never holds the token.
  std::string reason;
  // For a hand-over: the Location (always a path on this server) and the
  // Set-Cookie value.
  std::string location;
  std::string set_cookie;
};

[[nodiscard]] Verdict check_access(const RequestView& request, std::string_view token);

// A Location value that can only lead to `path` on this server: leading
// slashes and backslashes collapse to one "/" (so "//evil.example" stays
// here) and anything outside the plain path characters is percent-encoded.
[[nodiscard]] std::string same_server_location(std::string_view path);

}  // namespace corvane
