/*
 * Decides access as pure functions over a RequestView, with no state kept between calls.
 * check_access tries each rule in turn and returns at the first that decides: forbid builds
 * refusals, same_server_location builds the hand-over target, and has_token_cookie checks the
 * Cookie headers.
 */
#include "app/access_guard.h"

#include <cctype>

#include "common/crypto.h"

namespace corvane {
namespace {

// Only spaces and tabs are stripped, the padding around cookie pairs; an all-blank view becomes
// empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when any `cv_t` cookie in the headers carries the token.
bool has_token_cookie(const std::vector<std::string>& headers, std::string_view token) {
  bool found = false;
  for (const auto& header : headers) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = trim(rest.substr(0, semi));
      // With no ';' left, rest empties and the loop ends after this last pair; "a=1; cv_t=x"
      // yields "a=1", then "cv_t=x".
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != TOKEN_COOKIE) continue;
      // Every candidate is compared, so the time taken tells nothing.
      found = constant_time_equal(trim(pair.substr(eq + 1)), token) || found;
    }
  }
  return found;
}

Verdict forbid(std::string reason) {
  Verdict v;
  v.kind = Verdict::Kind::forbidden;
  v.reason = std::move(reason);
  return v;
}

}  // namespace

// For "///a b", start skips three slashes, out starts as "/", 'a' stays, the space (0x20) becomes
// "%20" and 'b' stays, giving "/a%20b".
std::string same_server_location(std::string_view path) {
  size_t start = 0;
  while (start < path.size() && (path[start] == '/' || path[start] == '\\')) ++start;
  std::string out = "/";
  static const char* HEX = "0123456789ABCDEF";
  for (size_t i = start; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

Verdict check_access(const RequestView& request, std::string_view token) {
  std::string_view host = request.host;
  // With no colon, find gives npos and substr keeps the whole host; "localhost:8080" becomes
  // "localhost", and an empty Host is refused.
  host = host.substr(0, host.find(':'));
  if (host != "127.0.0.1" && host != "localhost") return forbid("host not allowed");

  if (request.token_param && constant_time_equal(*request.token_param, token)) {
    Verdict v;
    v.kind = Verdict::Kind::hand_over;
    v.location = same_server_location(request.path);
    v.set_cookie = std::string(TOKEN_COOKIE) + "=" + std::string(token) +
                   "; Path=/; HttpOnly; SameSite=Strict";
    return v;
  }

  if (!has_token_cookie(request.cookie_headers, token)) return forbid("missing or wrong cookie");

  // A missing header reads as "" and is refused like a wrong value.
  if (request.method == "POST" && request.corvane_header.value_or("") != "1") {
    return forbid("POST without X-Corvane: 1");
  }
  return Verdict{};
}

}  // namespace corvane
