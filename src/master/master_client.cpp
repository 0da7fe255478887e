#include "master/master_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "common/curl_options.h"
#include "common/errors.h"

namespace corvane {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  bool too_large = false;
};

size_t on_data(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * nmemb;
  if (sink->body->size() + n > MasterClient::MAX_REPLY_BYTES) {
    sink->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body->append(ptr, n);
  return n;
}

// How many time-outs a whole request may take, reply included.
constexpr double REQUEST_DEADLINE_FACTOR = 3.0;

long request_deadline_ms(double timeout) {
  return std::max(1L, std::lround(timeout * REQUEST_DEADLINE_FACTOR * 1000.0));
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

MasterClient::MasterClient(const std::string& base_url, const std::string& api_key,
                           double timeout, std::string ca_file)
    : base_url_(strip_trailing_slashes(base_url)),
      api_key_(api_key),
      timeout_(timeout),
      ca_file_(std::move(ca_file)) {
  global_init();
  curl_ = curl_easy_init();
  if (curl_ == nullptr) throw TransportError("Cannot start the HTTP client");
}

MasterClient::~MasterClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

void MasterClient::set_account(const std::string& account) { account_ = account; }

MasterClient::Reply MasterClient::request(const std::string& method, const std::string& path,
                                          const std::string* body) {
  CURL* c = static_cast<CURL*>(curl_);
  // Reset per request but keep the handle: its connection cache survives.
  curl_easy_reset(c);

  std::string url = base_url_ + path;
  Reply reply;
  Sink sink{&reply.body};
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& h) {
    headers.reset(curl_slist_append(headers.release(), h.c_str()));
  };
  add_header("X-API-Key: " + api_key_);
  if (account_) {
    // "Name;" is curl's way of sending a header with an empty value.
    add_header(account_->empty() ? std::string("X-Account;") : "X-Account: " + *account_);
  }
  add_header("Accept: application/json");
  if (body != nullptr) add_header("Content-Type: application/json");
  add_header("Expect:");

  set_transfer_options(c, timeout_, ca_file_, errbuf);
  // The time-out above only catches a silent master. One that trickles its
  // reply a byte at a time would otherwise hold the engine thread, and with
  // it the loss-limit check, for as long as it likes.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request_deadline_ms(timeout_));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (sink.too_large) throw TransportError("The master's reply is too large");
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    throw TransportError(detail);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  if (reply.status >= 400) {
    throw HttpStatusError(static_cast<int>(reply.status),
                          "Master answered HTTP " + std::to_string(reply.status));
  }
  return reply;
}

EventsResponse MasterClient::events(int64_t after, int64_t limit) {
  Reply r = request("GET",
                    "/v1/events?after=" + std::to_string(after) + "&limit=" + std::to_string(limit),
                    nullptr);
  return parse_events_reply(r.body);
}

EventsResponse parse_events_reply(const std::string& body) {
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) throw BodyError("The master's reply is not JSON");
  return EventsResponse(std::move(j));
}

void MasterClient::heartbeat(const HeartbeatPayload& payload) {
  std::string body = payload.to_json().dump(-1, ' ', false, Json::error_handler_t::replace);
  request("POST", "/v1/heartbeat", &body);
}

}  // namespace corvane
