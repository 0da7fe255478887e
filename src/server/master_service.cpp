/*
 * Carries each request through begin(): route by path, check the method, parse the events query,
 * then check the key and account against the cached clients. An events request is answered from
 * the in-memory window, from the database when it is too far behind, or returned as a Hold when
 * there is nothing new; finish() later answers that Hold the same way. A heartbeat is validated,
 * queued under queue_mu_ and returned as a PendingReply, which the writer thread settles after
 * storing its batch. refresh() swaps new snapshots in under mu_, so readers copy shared pointers
 * under the lock and work on them outside it.
 */
#include "server/master_service.h"

#include <algorithm>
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
  // An empty text or more than 19 digits cannot be a valid int64; a 19-digit value above the
  // maximum is still caught by from_chars as overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars accepts a leading '-', hence the sign check, and stops at the first non-digit, so
  // "5x" is refused by the end check.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  // Catches what the checks above let through, such as "-0", which parses to 0.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return v;
}

// With no '?', find gives npos and the whole target is the path.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view query_of(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

ApiReply json_reply(int status, const Json& body) {
  // Compact output; invalid UTF-8 in any string is replaced instead of making dump throw.
  return ApiReply{status, body.dump(-1, ' ', false, Json::error_handler_t::replace), false};
}

// Splits the comma-separated accounts: empty items are skipped and repeats collapse, so "a,,b,a"
// gives {a, b}.
std::set<std::string> bound_accounts(const std::string& text) {
  std::set<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    // find gives npos after the last comma; clamping to the size ends the last item there.
    size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) out.insert(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Throws when an event has no "seq"; every event in the window is read through this.
int64_t seq_of(const Json& event) { return event.at("seq").get<int64_t>(); }

}  // namespace

void PendingReply::on_done(std::function<void(const ApiReply&)> done) {
  ApiReply known;
  {
    MutexLock lock(mu_);
    // Not answered yet: set() will call the stored callback. A second on_done before the answer
    // replaces the first.
    if (!reply_) {
      done_ = std::move(done);
      return;
    }
    known = *reply_;
  }
  // Already answered: called here, outside the lock.
  done(known);
}

ApiReply PendingReply::wait() {
  MutexLock lock(mu_);
  while (!reply_) mu_.wait(known_);
  return *reply_;
}

void PendingReply::set(const ApiReply& reply) {
  std::function<void(const ApiReply&)> done;
  {
    MutexLock lock(mu_);
    // Only the first answer counts; done_ is moved out so the callback runs at most once.
    if (reply_) return;
    reply_ = reply;
    done = std::move(done_);
  }
  // Waiters are woken and the callback run after the lock is released.
  known_.notify_all();
  if (done) done(reply);
}

ApiReply unavailable_reply(const std::string& why) {
  return error_reply(503, "The master cannot answer right now: " + why);
}

ApiReply error_reply(int status, const std::string& message) {
  Json j = Json::object();
  j["error"] = message;
  return json_reply(status, j);
}

// Splits on '&' and then on the first '='; a pair with no '=' has an empty value, which whole()
// refuses, and unknown names are ignored. "after=5&limit=500&wait=60" gives after 5, limit 200,
// wait 30.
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
      // Too large a limit or wait is clamped, not refused.
      p.limit = std::min<int64_t>(*v, MAX_LIMIT);
    } else if (name == "wait" && !have_wait) {
      have_wait = true;
      auto v = whole(value);
      if (!v) throw ValidationError("wait must be a whole number of seconds from 0 to 30");
      p.wait = static_cast<int>(std::min<int64_t>(*v, MAX_WAIT_SECONDS));
    }
  }
  // after is required: a query without it gets 400.
  if (!have_after) throw ValidationError("after must be a whole number of 0 or more");
  return p;
}

MasterService::MasterService(Store& store) : store_(store) {
  // The caches are loaded before the writer starts; if this throws, there is no thread yet to
  // join.
  refresh();
  writer_ = std::thread([this] { _write_heartbeats(); });
}

MasterService::~MasterService() { stop_writer(); }

int64_t MasterService::refresh() {
  MutexLock serial(refresh_mu_);
  Json master = store_.get_meta("master", Json::object());
  if (!master.is_object()) master = Json::object();
  bool halt = store_.halted();
  // The version is read before the clients: a change that lands between
  // the two moves it again, and the next refresh loads the clients anew.
  int64_t version = store_.registry_version();
  // The current window is only copied under mu_; the database is read without it, so requests keep
  // being answered from the old window meanwhile.
  std::shared_ptr<const EventWindow> old;
  {
    MutexLock lock(mu_);
    old = window_;
  }
  std::shared_ptr<const EventWindow> window = _next_window(std::move(old));
  std::optional<std::unordered_map<std::string, std::shared_ptr<Client>>> clients;
  // registry_version_ starts at -1, so the first refresh always loads the clients.
  if (version != registry_version_) {
    // One query for every active client, so the polls that a publish wakes
    // all find theirs in the cache.
    clients.emplace();
    for (const Json& row : store_.list_clients()) {
      const Json* revoked = member(row, "revoked");
      // Revoked clients are left out of the map, so their keys miss the cache and go to _client's
      // database lookup.
      if (revoked != nullptr && truthy(*revoked)) continue;
      clients->emplace(str_or(row, "key_hash"), _client_from_row(row, halt));
    }
  }
  {
    MutexLock lock(mu_);
    master_ = std::move(master);
    halt_ = halt;
    window_ = window;
    if (clients) {
      clients_ = std::move(*clients);
      // Lets a lookup in _client that read the database before this reload see that its row may be
      // stale.
      ++generation_;
    }
  }
  registry_version_ = version;
  // head_ is stored after window_ is swapped in, so a reader that sees the new head finds a window
  // that already holds it.
  head_.store(window->hi);
  return window->hi;
}

std::shared_ptr<const MasterService::EventWindow> MasterService::_next_window(
    std::shared_ptr<const EventWindow> old) {
  // With old events 4001..5000 (lo 4000, hi 5000) and 30 new ones, the copy grows to 1030, drops
  // the oldest 30, and ends with lo 4030 and hi 5030.
  constexpr auto N = static_cast<int64_t>(EVENT_WINDOW);
  if (old) {
    std::vector<Json> fresh = store_.events_after(old->hi, N);
    // Nothing new: the same window is kept.
    if (fresh.empty()) return old;
    // Fewer than a window's worth of new events: add them to the old ones.
    if (fresh.size() < EVENT_WINDOW) {
      // The copy shares the old events' pointers; only the vector is new.
      auto w = std::make_shared<EventWindow>(*old);
      for (Json& e : fresh) w->events.push_back(std::make_shared<const Json>(std::move(e)));
      w->hi = seq_of(*w->events.back());
      if (w->events.size() > EVENT_WINDOW) {
        size_t drop = w->events.size() - EVENT_WINDOW;
        // lo becomes the seq of the last dropped event, so every kept event has lo < seq.
        w->lo = seq_of(*w->events[drop - 1]);
        w->events.erase(w->events.begin(), w->events.begin() + static_cast<ptrdiff_t>(drop));
      }
      return w;
    }
  }
  // The first load, or a burst too big to add: the newest events alone.
  std::vector<Json> newest = store_.recent_events(N);
  auto w = std::make_shared<EventWindow>();
  // Newest first from the store; the window keeps them oldest first.
  std::reverse(newest.begin(), newest.end());
  for (Json& e : newest) {
    w->events.push_back(std::make_shared<const Json>(std::move(e)));
  }
  if (!w->events.empty()) {
    w->hi = seq_of(*w->events.back());
    // Fewer than asked for: the window holds the whole log.
    w->lo = newest.size() < EVENT_WINDOW ? 0 : seq_of(*w->events.front()) - 1;
  }
  return w;
}

std::shared_ptr<MasterService::Client> MasterService::_client_from_row(const Json& row,
                                                                       bool halt) const {
  auto c = std::make_shared<Client>();
  c->id = row.at("id").get<int64_t>();
  c->name = str_or(row, "name");
  c->control = Store::control_for(row, halt);
  c->accounts = bound_accounts(str_or(row, "locked_accounts"));
  return c;
}

// Cache hit under mu_; a miss reads the database outside the lock, after noting the generation.
std::shared_ptr<const MasterService::Client> MasterService::_client(const std::string& key) {
  std::string digest = hash_key(key);
  uint64_t generation;
  {
    MutexLock lock(mu_);
    auto it = clients_.find(digest);
    if (it != clients_.end()) return it->second;
    generation = generation_;
  }
  // Not cached: a client added since the last load, or an unknown key.
  std::optional<Json> row = store_.client_by_key(key);
  if (!row) return nullptr;
  // The halt given here does not matter for replies: _events writes the cached flag over it.
  auto c = _client_from_row(*row, false);
  MutexLock lock(mu_);
  // A reload during the read bumped the generation, and the row is then returned but not cached,
  // so it cannot overwrite the fresher map.
  if (generation == generation_) clients_[digest] = c;
  return c;
}

std::variant<std::shared_ptr<const MasterService::Client>, ApiReply> MasterService::_authorise(
    const ApiRequest& r) {
  if (!r.api_key || r.api_key->empty()) return error_reply(401, NO_KEY);
  std::shared_ptr<const Client> c = _client(*r.api_key);
  if (!c) return error_reply(401, BAD_KEY);
  // An absent or empty account skips binding; a new account is claimed in the database first and
  // added to the cache only when the claim succeeds.
  if (r.account && !r.account->empty()) {
    bool known;
    {
      MutexLock lock(mu_);
      known = c->accounts.count(*r.account) != 0;
    }
    if (!known) {
      // The claim goes to the database without mu_ held; when it refuses, the account belongs to
      // another key.
      if (!store_.claim_account(c->id, *r.account)) return error_reply(403, KEY_IN_USE);
      MutexLock lock(mu_);
      // The entry is shared; accounts change only under the lock.
      const_cast<Client&>(*c).accounts.insert(*r.account);
    }
  }
  return c;
}

std::variant<ApiReply, Hold, std::shared_ptr<PendingReply>> MasterService::begin(
    const ApiRequest& r) {
  std::string_view path = path_of(r.target);
  // /healthz needs no key and reports the cached head.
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

  // The query is checked before the key, so a malformed query is answered 400 even with a bad key.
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
  if (heartbeat) {
    auto answer = _heartbeat(client, r);
    if (auto* now = std::get_if<ApiReply>(&answer)) return std::move(*now);
    return std::get<std::shared_ptr<PendingReply>>(std::move(answer));
  }
  // A long poll is held only when there is nothing to send yet.
  if (q.wait > 0 && q.after >= head_.load()) return Hold{r, q.after, q.limit, q.wait};
  return _events(client, q.after, q.limit);
}

ApiReply MasterService::finish(const Hold& hold) {
  // The key is checked again, and the reply uses the caches as they are when the hold ends.
  auto who = _authorise(hold.request);
  if (auto* refused = std::get_if<ApiReply>(&who)) return *refused;
  return _events(*std::get<std::shared_ptr<const Client>>(who), hold.after, hold.limit);
}

ApiReply MasterService::_events(const Client& client, int64_t after, int64_t limit) {
  std::shared_ptr<const EventWindow> window;
  Json master;
  // A copy of the cached control, so the halt written below never touches the shared entry.
  Json control = client.control;
  {
    MutexLock lock(mu_);
    window = window_;
    master = master_;
    control["halt"] = halt_;
  }
  // head_ can be ahead of this window when a refresh landed after the copy above.
  int64_t head = std::max(head_.load(), window->hi);
  Json events = Json::array();
  // Nothing to read when the client is up to date, the common case.
  if (limit > 0 && after < head) {
    // The window covers `after`: upper_bound finds the first event with seq > after, so with lo
    // 4000, after 4500 and limit 200 this sends 4501..4700.
    if (after >= window->lo) {
      auto from = std::upper_bound(
          window->events.begin(), window->events.end(), after,
          [](int64_t seq, const std::shared_ptr<const Json>& e) { return seq < seq_of(*e); });
      for (auto it = from; it != window->events.end() && limit > 0; ++it, --limit) {
        events.push_back(**it);
      }
    } else {
      // Too far behind for the window: read from the database, raising head to the newest seq
      // read.
      for (Json& e : store_.events_after(after, limit)) {
        const Json* seq = member(e, "seq");
        if (seq != nullptr && seq->is_number_integer()) head = std::max(head, seq->get<int64_t>());
        events.push_back(std::move(e));
      }
    }
  }
  // The keys in the protocol's order.
  Json reply = Json::object();
  reply["events"] = std::move(events);
  reply["head"] = head;
  reply["master"] = std::move(master);
  reply["control"] = std::move(control);
  ApiReply answer = json_reply(200, reply);
  // Every events reply carries X-Master-Wait, whether held or not.
  answer.master_wait = true;
  return answer;
}

std::variant<ApiReply, std::shared_ptr<PendingReply>> MasterService::_heartbeat(
    const Client& client, const ApiRequest& r) {
  // The size is checked before parsing, so an oversized body is never parsed.
  if (r.body.size() > MAX_BODY) return error_reply(413, "The request body is too large");
  Json body;
  try {
    body = Json::parse(r.body);
  } catch (const Json::exception&) {
    return error_reply(400, "The heartbeat must be a JSON object");
  }
  if (!body.is_object()) return error_reply(400, "The heartbeat must be a JSON object");
  const Json* issues = member(body, "issues");
  HeartbeatRecord record;
  try {
    // Checked here, before it is queued: a bad heartbeat is refused alone
    // and cannot fail the batch of the others.
    record =
        store_.check_heartbeat(client.id, client.name, body, issues != nullptr ? *issues : Json());
  } catch (const ValidationError& e) {
    return error_reply(400, e.what());
  }
  auto reply = std::make_shared<PendingReply>();
  {
    MutexLock lock(queue_mu_);
    // Checked under the same lock the writer drains with, so nothing is queued after its final
    // drain.
    if (stopping_) return unavailable_reply("the server is stopping");
    queue_.push_back({std::move(record), reply});
  }
  queue_cv_.notify_one();
  return reply;
}

void MasterService::_write_heartbeats() {
  for (;;) {
    std::vector<QueuedHeartbeat> batch;
    {
      MutexLock lock(queue_mu_);
      while (queue_.empty() && !stopping_) queue_mu_.wait(queue_cv_);
      // Returns only when stopping and the queue is empty, so heartbeats queued before the stop
      // are still written.
      if (queue_.empty()) return;
      // Takes the whole queue at once, leaving it empty for heartbeats that arrive during the
      // commit.
      batch.swap(queue_);
    }
    // Whatever came while the last batch was being committed goes in one
    // transaction: one sync for all of them.
    std::vector<HeartbeatRecord> records;
    records.reserve(batch.size());
    for (QueuedHeartbeat& q : batch) records.push_back(std::move(q.record));
    ApiReply answer{204, "", false};
    try {
      store_.record_heartbeats(records);
    } catch (const std::exception& e) {
      // A failed commit answers every heartbeat of the batch with the same 503.
      answer = unavailable_reply(e.what());
    }
    // Replies are settled without queue_mu_ held, so their callbacks never hold up new heartbeats.
    for (QueuedHeartbeat& q : batch) q.reply->set(answer);
  }
}

void MasterService::stop_writer() {
  {
    MutexLock lock(queue_mu_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  // A second call finds the thread already joined and skips the join.
  if (writer_.joinable()) writer_.join();
}

}  // namespace corvane::server
