#include "master/master_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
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

// Notes whether the reply's headers include X-Master-Wait.
size_t on_header(char* ptr, size_t size, size_t nitems, void* user) {
  size_t n = size * nitems;
  static constexpr char NAME[] = "x-master-wait:";
  constexpr size_t LEN = sizeof NAME - 1;
  if (n >= LEN) {
    bool match = true;
    for (size_t i = 0; i < LEN && match; ++i) {
      match = std::tolower(static_cast<unsigned char>(ptr[i])) == NAME[i];
    }
    if (match) *static_cast<bool*>(user) = true;
  }
  return n;
}

// Lets a closing client abort the watcher's held request.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

}  // namespace

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

MasterClient::MasterClient(const std::string& base_url, const std::string& api_key, double timeout,
                           std::string ca_file)
    : base_url_(strip_trailing_slashes(base_url)),
      api_key_(api_key),
      timeout_(timeout),
      ca_file_(std::move(ca_file)) {
  global_init();
  curl_ = curl_easy_init();
  if (curl_ == nullptr) throw TransportError("Cannot start the HTTP client");
}

MasterClient::~MasterClient() {
  {
    std::scoped_lock lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  curl_easy_cleanup(static_cast<CURL*>(curl_));
}

void MasterClient::set_account(const std::string& account) {
  std::scoped_lock lock(mu_);
  account_ = account;
}

void MasterClient::set_news_handler(std::function<void()> wake) {
  std::scoped_lock lock(mu_);
  wake_ = std::move(wake);
}

void MasterClient::watch_after(int64_t last_seq) {
  if (after_.exchange(last_seq) == last_seq) return;
  cv_.notify_all();
}

bool MasterClient::_pause(double seconds) {
  std::unique_lock lock(mu_);
  int64_t seen = after_.load();
  cv_.wait_for(lock, std::chrono::duration<double>(seconds),
               [&] { return closing_.load() || after_.load() != seen; });
  return !closing_;
}

void MasterClient::_watch() {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return;
  double backoff = 0.0;
  // The head last signalled: news already told is not told again, so an
  // engine that does not poll (paused) is not woken over and over.
  int64_t told = -1;
  while (!closing_) {
    {
      // Only while the master holds requests and the engine has a place
      // in the log to watch from.
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return closing_ || (holds_ && after_.load() >= 0); });
      if (closing_) break;
    }
    int64_t from = std::max(after_.load(), told);
    auto started = std::chrono::steady_clock::now();
    try {
      bool holds = false;
      Reply r = perform(handle, "GET",
                        "/v1/events?after=" + std::to_string(from) +
                            "&limit=0&wait=" + std::to_string(NEWS_WAIT_SECONDS),
                        nullptr, NEWS_WAIT_SECONDS, &holds);
      backoff = 0.0;
      if (!holds) holds_ = false;  // another kind of master now: polls only
      int64_t head = parse_events_reply(r.body).head();
      if (head > from) {
        told = head;
        std::function<void()> wake;
        {
          std::scoped_lock lock(mu_);
          wake = wake_;
        }
        if (wake) wake();
      } else if (std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) {
        // Answered at once with nothing new: this master does not really
        // hold requests. Never spin on it.
        if (!_pause(1.0)) break;
      }
    } catch (const std::exception&) {
      if (closing_) break;
      // Copying goes on through the normal polls meanwhile.
      backoff = backoff == 0.0 ? 1.0 : std::min(backoff * 2, MAX_NEWS_BACKOFF);
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::duration<double>(backoff),
                   [this] { return closing_.load(); });
    }
  }
  curl_easy_cleanup(handle);
}

MasterClient::Reply MasterClient::request(const std::string& method, const std::string& path,
                                          const std::string* body) {
  bool holds = false;
  Reply r = perform(curl_, method, path, body, 0, &holds);
  if (method == "GET") {
    holds_ = holds;
    if (holds) {
      std::scoped_lock lock(mu_);
      if (wake_ && !watcher_.joinable()) watcher_ = std::thread([this] { _watch(); });
    }
    cv_.notify_all();
  }
  return r;
}

MasterClient::Reply MasterClient::perform(void* handle, const std::string& method,
                                          const std::string& path, const std::string* body,
                                          int hold_seconds, bool* holds) {
  CURL* c = static_cast<CURL*>(handle);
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
  std::optional<std::string> account;
  {
    std::scoped_lock lock(mu_);
    account = account_;
  }
  if (account) {
    // "Name;" is curl's way of sending a header with an empty value.
    add_header(account->empty() ? std::string("X-Account;") : "X-Account: " + *account);
  }
  add_header("Accept: application/json");
  if (body != nullptr) add_header("Content-Type: application/json");
  add_header("Expect:");

  set_transfer_options(c, timeout_, ca_file_, errbuf);
  // The time-out above only catches a silent master. One that trickles its
  // reply a byte at a time would otherwise hold the engine thread, and with
  // it the loss-limit check, for as long as it likes.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   request_deadline_ms(timeout_) + static_cast<long>(hold_seconds) * 1000L);
  if (hold_seconds > 0) {
    // A held request is silent until the master has news or its wait ends.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::ceil(timeout_)) + static_cast<long>(hold_seconds));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &closing_);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, holds);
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
