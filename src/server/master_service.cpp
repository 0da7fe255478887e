#include "server/master_service.h"

#include <charconv>
#include <limits>

#include "common/errors.h"

namespace corvane::server {
namespace {

constexpr const char* NO_KEY = "An API key is required in the X-API-Key header";
constexpr const char* BAD_KEY = "This API key is not valid";
constexpr const char* KEY_IN_USE = "This key is already used with another account";

// A whole number of 0 or more in plain decimal digits; nullopt otherwise
// (signs, spaces, fractions, overflow).
std::optional<int64_t> whole(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return v;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view query_of(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

ApiReply json_reply(int status, const Json& body) {
  return ApiReply{status, body.dump(-1, ' ', false, Json::error_handler_t::replace), false};
}

}  // namespace

ApiReply error_reply(int status, const std::string& message) {
  Json j = Json::object();
  j["error"] = message;
  return json_reply(status, j);
}

EventsParams parse_events_query(std::string_view query) {
  EventsParams p;
  bool have_after = false, have_limit = false, have_wait = false;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // The first of a repeated parameter counts, as for most servers.
    if (name == "after" && !have_after) {
      have_after = true;
      auto v = whole(value);
      if (!v) throw ValidationError("after must be a whole number of 0 or more");
      p.after = *v;
    } else if (name == "limit" && !have_limit) {
      have_limit = true;
      auto v = whole(value);
      if (!v) throw ValidationError("limit must be a whole number from 0 to 200");
      p.limit = std::min<int64_t>(*v, MAX_LIMIT);
    } else if (name == "wait" && !have_wait) {
      have_wait = true;
      auto v = whole(value);
      if (!v) throw ValidationError("wait must be a whole number of seconds from 0 to 30");
      p.wait = static_cast<int>(std::min<int64_t>(*v, MAX_WAIT_SECONDS));
    }
  }
  if (!have_after) throw ValidationError("after must be a whole number of 0 or more");
  return p;
}

MasterService::MasterService(Store& store) : store_(store) { refresh(); }

int64_t MasterService::refresh() {
  int64_t head = store_.head();
  Json master = store_.get_meta("master", Json::object());
  if (!master.is_object()) master = Json::object();
  {
    MutexLock lock(mu_);
    master_ = std::move(master);
    clients_.clear();
    ++generation_;
  }
  head_.store(head);
  return head;
}

std::shared_ptr<const MasterService::Client> MasterService::_client(const std::string& key) {
  std::string digest = hash_key(key);
  uint64_t generation;
  {
    MutexLock lock(mu_);
    auto it = clients_.find(digest);
    if (it != clients_.end()) return it->second;
    generation = generation_;
  }
  std::optional<Json> row = store_.client_by_key(key);
  if (!row) return nullptr;
  auto c = std::make_shared<Client>();
  c->id = (*row)["id"].get<int64_t>();
  c->name = str_or(*row, "name");
  c->control = store_.control_for(*row);
  MutexLock lock(mu_);
  if (generation == generation_) clients_[digest] = c;
  return c;
}

std::variant<std::shared_ptr<const MasterService::Client>, ApiReply> MasterService::_authorise(
    const ApiRequest& r) {
  if (!r.api_key || r.api_key->empty()) return error_reply(401, NO_KEY);
  std::shared_ptr<const Client> c = _client(*r.api_key);
  if (!c) return error_reply(401, BAD_KEY);
  if (r.account && !r.account->empty()) {
    bool known;
    {
      MutexLock lock(mu_);
      known = c->accounts.count(*r.account) != 0;
    }
    if (!known) {
      if (!store_.claim_account(c->id, *r.account)) return error_reply(403, KEY_IN_USE);
      MutexLock lock(mu_);
      // The entry is shared; accounts change only under the lock.
      const_cast<Client&>(*c).accounts.insert(*r.account);
    }
  }
  return c;
}

std::variant<ApiReply, Hold> MasterService::begin(const ApiRequest& r) {
  std::string_view path = path_of(r.target);
  if (path == "/healthz") {
    if (r.method != "GET") return error_reply(405, "Use GET for this address");
    Json j = Json::object();
    j["ok"] = true;
    j["head"] = head_.load();
    return json_reply(200, j);
  }
  bool events = path == "/v1/events";
  bool heartbeat = path == "/v1/heartbeat";
  if (!events && !heartbeat) return error_reply(404, "No such address");
  if (events && r.method != "GET") return error_reply(405, "Use GET for this address");
  if (heartbeat && r.method != "POST") return error_reply(405, "Use POST for this address");

  EventsParams q;
  if (events) {
    try {
      q = parse_events_query(query_of(r.target));
    } catch (const ValidationError& e) {
      return error_reply(400, e.what());
    }
  }
  auto who = _authorise(r);
  if (auto* refused = std::get_if<ApiReply>(&who)) return *refused;
  const Client& client = *std::get<std::shared_ptr<const Client>>(who);
  if (heartbeat) return _heartbeat(client, r);
  // A long poll is held only when there is nothing to send yet.
  if (q.wait > 0 && q.after >= head_.load()) return Hold{r, q.after, q.limit, q.wait};
  return _events(client, q.after, q.limit);
}

ApiReply MasterService::finish(const Hold& hold) {
  auto who = _authorise(hold.request);
  if (auto* refused = std::get_if<ApiReply>(&who)) return *refused;
  return _events(*std::get<std::shared_ptr<const Client>>(who), hold.after, hold.limit);
}

ApiReply MasterService::_events(const Client& client, int64_t after, int64_t limit) {
  int64_t head = head_.load();
  Json events = Json::array();
  // Nothing to read when the client is up to date, the common case.
  if (limit > 0 && after < head) {
    for (Json& e : store_.events_after(after, limit)) {
      const Json* seq = member(e, "seq");
      if (seq != nullptr && seq->is_number_integer()) head = std::max(head, seq->get<int64_t>());
      events.push_back(std::move(e));
    }
  }
  Json j = Json::object();
  j["events"] = std::move(events);
  j["head"] = head;
  {
    MutexLock lock(mu_);
    j["master"] = master_;
  }
  j["control"] = client.control;
  ApiReply reply = json_reply(200, j);
  reply.master_wait = true;
  return reply;
}

ApiReply MasterService::_heartbeat(const Client& client, const ApiRequest& r) {
  if (r.body.size() > MAX_BODY) return error_reply(413, "The request body is too large");
  Json body;
  try {
    body = Json::parse(r.body);
  } catch (const Json::exception&) {
    return error_reply(400, "The heartbeat must be a JSON object");
  }
  if (!body.is_object()) return error_reply(400, "The heartbeat must be a JSON object");
  const Json* issues = member(body, "issues");
  try {
    // Alerts first: their check refuses a bad list before anything is kept.
    if (issues != nullptr && !issues->is_null()) store_.add_alerts(client.name, *issues);
    store_.heartbeat(client.id, body);
  } catch (const ValidationError& e) {
    return error_reply(400, e.what());
  }
  return ApiReply{204, "", false};
}

}  // namespace corvane::server
