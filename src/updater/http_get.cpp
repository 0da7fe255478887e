/*
 * Fetches an update address with one request per redirect hop on a single reused libcurl handle,
 * so update_get can check every new address with require_https_rule before requesting it. Each hop
 * gets a fresh Hop that both callbacks share. on_header tracks the status, Content-Length and
 * Location, and at the head's blank line it either marks a redirect or calls the sink's on_head.
 * on_body drops redirect bodies and passes the rest to on_data. Exceptions from the sink are
 * parked in the Hop and rethrown after curl returns.
 */
#include "updater/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include "common/curl_options.h"
#include "common/errors.h"
#include "updater/updater.h"

namespace corvane {
namespace {

constexpr int MAX_REDIRECTS = 10;

// curl_global_init must run once per process before any handle exists, and call_once keeps it to
// one call even when several threads start updates.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Only `s` is lowered, so `prefix` must already be lower-case, as every caller's prefix is.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

std::optional<uint64_t> parse_length(const std::string& v) {
  // Nineteen digits always fit in 64 bits (at most 9999999999999999999), so the loop cannot
  // overflow; longer or empty values count as absent.
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// State of one request (one hop of a redirect chain).
struct Hop {
  CURL* curl = nullptr;
  GetSink* sink = nullptr;
  long status = 0;
  std::optional<uint64_t> length;
  bool has_location = false;
  bool is_redirect = false;
  bool head_done = false;
  std::exception_ptr error;  // thrown by the sink, rethrown after curl returns
};

size_t on_header(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t n = size * nmemb;
  std::string_view line(ptr, n);
  // A reply such as 100 Continue followed by 200 OK sends two status lines. Resetting here drops
  // what the first one set, and the first one's blank line is ignored because its status is below
  // 200.
  if (starts_with_nocase(line, "http/")) {
    // A new status line: an interim reply (100) or the real one begins.
    hop->status = 0;
    hop->length.reset();
    hop->has_location = false;
    hop->head_done = false;
    curl_easy_getinfo(hop->curl, CURLINFO_RESPONSE_CODE, &hop->status);
    return n;
  }
  if (starts_with_nocase(line, "content-length:")) {
    hop->length = parse_length(trim(line.substr(15)));
  } else if (starts_with_nocase(line, "location:")) {
    hop->has_location = !trim(line.substr(9)).empty();
  } else if (trim(line).empty() && hop->status >= 200) {
    hop->head_done = true;
    // A 3xx without a Location, such as 304, counts as the final reply and goes to the sink.
    hop->is_redirect = hop->status >= 300 && hop->status < 400 && hop->has_location;
    if (hop->is_redirect) return n;  // its body is not ours to keep
    try {
      if (!hop->sink->on_head(hop->status, hop->length)) return 0;
    } catch (...) {
      hop->error = std::current_exception();
      return 0;
    }
  }
  return n;
}

size_t on_body(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t n = size * nmemb;
  if (hop->is_redirect) return n;
  try {
    // Splits whatever curl delivers into pieces of at most DOWNLOAD_PIECE bytes, as on_data
    // promises, whatever buffer size curl actually uses.
    for (size_t off = 0; off < n; off += DOWNLOAD_PIECE)
      hop->sink->on_data(std::string_view(ptr + off, std::min(DOWNLOAD_PIECE, n - off)));
  } catch (...) {
    hop->error = std::current_exception();
    return 0;  // makes curl stop with a write error
  }
  return n;
}

}  // namespace

void update_get(const std::string& url, const std::string& ca_file, double timeout, GetSink& sink) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw TransportError("Cannot start the HTTP client");
  CURL* c = handle.get();

  std::string current = url;
  // hops runs from 0 to 10. If the eleventh reply is still a redirect, its target is checked and
  // the loop ends in Too many redirects.
  for (int hops = 0; hops <= MAX_REDIRECTS; ++hops) {
    Hop hop;
    hop.curl = c;
    hop.sink = &sink;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_PIECE));
    // Redirects are followed below, one checked hop at a time.
    set_transfer_options(c, timeout, ca_file, errbuf);

    CURLcode rc = curl_easy_perform(c);
    // The sink's exception goes first, because the curl code is then only the write error that the
    // exception caused.
    if (hop.error) std::rethrow_exception(hop.error);
    if (rc != CURLE_OK) throw TransportError(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    if (!hop.head_done) throw TransportError("The reply ended before its head");
    if (!hop.is_redirect) return;

    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) throw TransportError("A redirect without a usable address");
    current = next;
    require_https_rule(current);
  }
  throw TransportError("Too many redirects");
}

}  // namespace corvane
