// URL parsing with libcurl's URL API, so we split URLs the way a standard
// parser does instead of guessing with string searches.
#pragma once

#include <optional>
#include <string>

namespace corvane {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, no user info, no port, no IPv6 brackets
  std::string path;
};

// nullopt when the parser rejects the text outright (no scheme, a bad IPv6
// literal, a bad port, spaces and so on). The host may be empty for schemes
// that allow it (file:///x).
std::optional<UrlParts> parse_url(const std::string& url);

}  // namespace corvane
