// Store: the client registry, manager controls and alerts.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include "common/crypto.h"
#include "store/store.h"

namespace corvane {

namespace {

constexpr const char* KEY_PREFIX = "cv_";
constexpr size_t KEY_RANDOM_BYTES = 32;
constexpr size_t MAX_ISSUES_PER_CALL = 20;
constexpr size_t MAX_KIND_CHARS = 20;
constexpr size_t MAX_TEXT_CHARS = 240;
constexpr const char* REGISTRY_VERSION = "registry_version";
constexpr const char* INSERT_ALERT = "INSERT INTO alerts (ts, client, kind, text) VALUES (?,?,?,?)";
constexpr const char* TRIM_ALERTS =
    "DELETE FROM alerts WHERE id <= (SELECT MAX(id) FROM alerts) - 500";

// Columns the registry adds to a `clients` table made before they existed.
struct Migration {
  const char* column;
  const char* statement;
};
constexpr Migration CLIENT_MIGRATIONS[] = {
    {"multiplier", "ALTER TABLE clients ADD COLUMN multiplier REAL NOT NULL DEFAULT 1.0"},
    {"paused", "ALTER TABLE clients ADD COLUMN paused INTEGER NOT NULL DEFAULT 0"},
    {"max_loss_pct", "ALTER TABLE clients ADD COLUMN max_loss_pct REAL NOT NULL DEFAULT 0"},
    {"max_shares", "ALTER TABLE clients ADD COLUMN max_shares INTEGER NOT NULL DEFAULT 0"},
    {"locked_accounts", "ALTER TABLE clients ADD COLUMN locked_accounts TEXT NOT NULL DEFAULT ''"},
};

// The first `max_chars` Unicode characters of UTF-8 text (a character is a
// lead byte and its continuation bytes), so a cut never splits a character.
std::string first_chars(const std::string& s, size_t max_chars) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    bool starts_char = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (starts_char && count++ == max_chars) return s.substr(0, i);
  }
  return s;
}

// An issue's text field: the text itself, `fallback` when the key is absent,
// and any other JSON value as its JSON text.
std::string issue_text(const Json& issue, const char* key, const std::string& fallback) {
  const Json* v = member(issue, key);
  if (v == nullptr) return fallback;
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

// An issue's time: its `ts` as a number (a number or numeric text); `now`
// when the issue has none (absent, null, 0, false or empty).
double issue_time(const Json& issue, double now) {
  const Json* v = member(issue, "ts");
  if (v == nullptr || !truthy(*v)) return now;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() && *end == '\0') return d;
  }
  throw ValidationError("An issue's time is not a number: " + v->dump());
}

std::vector<std::string> split_accounts(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Every issue checked and cut to size before anything is written, so a bad
// issue leaves no partial batch behind.
std::vector<AlertRow> checked_alerts(const Json& issues, double now) {
  if (!issues.is_array()) throw ValidationError("Issues must be a JSON list.");
  std::vector<AlertRow> alerts;
  size_t count = std::min(issues.size(), MAX_ISSUES_PER_CALL);
  for (size_t i = 0; i < count; ++i) {
    const Json& issue = issues[i];
    if (!issue.is_object()) throw ValidationError("Each issue must be a JSON object.");
    alerts.push_back({issue_time(issue, now),
                      first_chars(issue_text(issue, "kind", "info"), MAX_KIND_CHARS),
                      first_chars(issue_text(issue, "text", ""), MAX_TEXT_CHARS)});
  }
  return alerts;
}

// The heartbeat's known fields with their column values; the others are
// ignored. Throws ValidationError for a value no column can hold.
std::vector<std::pair<std::string, SqlValue>> heartbeat_columns(const Json& fields) {
  if (!fields.is_object()) throw ValidationError("A heartbeat's fields must be a JSON object.");
  std::vector<std::pair<std::string, SqlValue>> out;
  for (const auto& [name, value] : fields.items()) {
    auto known = std::find(HEARTBEAT_FIELDS.begin(), HEARTBEAT_FIELDS.end(), name);
    if (known == HEARTBEAT_FIELDS.end()) continue;
    out.emplace_back(std::string(*known), from_json(value));
  }
  return out;
}

// Column names come only from HEARTBEAT_FIELDS (a record made by hand with
// another name is refused); values are always bound: last_seen, the fields
// in order, then the client's id.
std::string heartbeat_sql(const std::vector<std::pair<std::string, SqlValue>>& columns) {
  std::string sql = "UPDATE clients SET last_seen=?";
  for (const auto& column : columns) {
    if (std::find(HEARTBEAT_FIELDS.begin(), HEARTBEAT_FIELDS.end(), column.first) ==
        HEARTBEAT_FIELDS.end()) {
      throw ValidationError("A heartbeat cannot write the column " + column.first + ".");
    }
    sql += ", " + column.first + "=?";
  }
  return sql + " WHERE id=?";
}

void bind_heartbeat(Statement& st, const HeartbeatRecord& hb) {
  int i = 0;
  st.bind(++i, hb.seen);
  for (const auto& column : hb.fields) st.bind(++i, column.second);
  st.bind(++i, hb.client_id);
}

bool is_d_kind(const std::string& account) { return !account.empty() && account[0] == 'D'; }

std::vector<Json> records(const std::vector<Row>& rows) {
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(row.to_json_object());
  return out;
}

}  // namespace

// Runs inside the construction's transaction.
void Store::_migrate_clients() {
  std::vector<std::string> have;
  for (const Row& row : Statement(db, "PRAGMA table_info(clients)").all()) {
    have.push_back(row.text_or("name"));
  }
  for (const Migration& m : CLIENT_MIGRATIONS) {
    if (std::find(have.begin(), have.end(), m.column) == have.end()) db.exec(m.statement);
  }
}

// Runs inside the transaction of the change it counts.
void Store::_bump_registry() {
  Statement(db,
            "INSERT INTO meta (k, v) VALUES ('registry_version', '1') "
            "ON CONFLICT(k) DO UPDATE SET v = CAST(v AS INTEGER) + 1")
      .run();
}

int64_t Store::synchronous() {
  MutexLock hold(lock);
  return _synchronous();
}

int64_t Store::_synchronous() {
  std::vector<Row> rows = Statement(db, "PRAGMA synchronous").all();
  return rows.empty() ? 2 : rows.front().int_or("synchronous", 2);
}

int64_t Store::registry_version() {
  Json v = get_meta(REGISTRY_VERSION, 0);
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

NewClient Store::add_client(const std::string& name) {
  NewClient out;
  out.key = KEY_PREFIX + base64url(random_bytes(KEY_RANDOM_BYTES));
  std::string digest = hash_key(out.key);
  MutexLock hold(lock);
  Transaction tx(db);
  Statement st(db, "INSERT INTO clients (name, key_hash, created) VALUES (?,?,?)");
  st.bind(1, name).bind(2, digest).bind(3, clock_.now()).run();
  out.id = db.last_insert_rowid();
  _bump_registry();
  tx.commit();
  return out;
}

std::optional<Json> Store::client_by_key(std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::string digest = hash_key(key);
  std::vector<Row> rows;
  {
    MutexLock hold(lock);
    Statement st(db, "SELECT * FROM clients WHERE key_hash=? AND revoked=0");
    rows = st.bind(1, digest).all();
  }
  if (rows.empty()) return std::nullopt;
  return rows[0].to_json_object();
}

bool Store::revoke_client(const std::string& name) {
  MutexLock hold(lock);
  Transaction tx(db);
  Statement(db, "UPDATE clients SET revoked=1 WHERE name=? AND revoked=0").bind(1, name).run();
  bool changed = db.changes() > 0;
  if (changed) _bump_registry();
  tx.commit();
  return changed;
}

bool Store::delete_client(const std::string& name) {
  MutexLock hold(lock);
  Transaction tx(db);
  Statement(db, "DELETE FROM clients WHERE name=? AND revoked=1").bind(1, name).run();
  bool changed = db.changes() > 0;
  if (changed) _bump_registry();
  tx.commit();
  return changed;
}

bool Store::claim_account(int64_t client_id, const std::string& account) {
  // The bound accounts are kept as one comma-separated text, so an account
  // id holding a comma would bind two accounts at once and slip past the
  // one-of-each-kind rule. No broker account id contains one.
  if (account.find(',') != std::string::npos) return false;
  // A claim leaves the registry version alone: bindings are only ever
  // added, so a reader whose cache lacks one asks the database, which
  // decides, and never answers wrongly from the cache.
  MutexLock hold(lock);
  // One transaction: the read and the write cannot be split by another
  // claim, from this process or another one on the same file.
  Transaction tx(db);
  auto rows =
      Statement(db, "SELECT locked_accounts FROM clients WHERE id=?").bind(1, client_id).all();
  std::vector<std::string> bound =
      split_accounts(rows.empty() ? std::string() : rows[0].text_or("locked_accounts"));
  if (std::find(bound.begin(), bound.end(), account) != bound.end()) return true;
  bool kind = is_d_kind(account);
  for (const std::string& a : bound) {
    if (is_d_kind(a) == kind) return false;
  }
  bound.push_back(account);
  std::string joined;
  for (size_t i = 0; i < bound.size(); ++i) joined += (i ? "," : "") + bound[i];
  Statement(db, "UPDATE clients SET locked_accounts=? WHERE id=?")
      .bind(1, joined)
      .bind(2, client_id)
      .run();
  tx.commit();
  return true;
}

std::vector<Json> Store::list_clients() {
  std::vector<Row> rows;
  {
    MutexLock hold(lock);
    rows = Statement(db, "SELECT * FROM clients ORDER BY id").all();
  }
  return records(rows);
}

void Store::heartbeat(int64_t client_id, const Json& fields) {
  HeartbeatRecord hb;
  hb.client_id = client_id;
  hb.fields = heartbeat_columns(fields);
  std::string sql = heartbeat_sql(hb.fields);
  MutexLock hold(lock);
  hb.seen = clock_.now();
  Statement st(db, sql);
  bind_heartbeat(st, hb);
  st.run();
}

HeartbeatRecord Store::check_heartbeat(int64_t client_id, const std::string& client,
                                       const Json& fields, const Json& issues) {
  HeartbeatRecord hb;
  hb.client_id = client_id;
  hb.client = client;
  hb.seen = clock_.now();
  if (!issues.is_null()) hb.alerts = checked_alerts(issues, hb.seen);
  hb.fields = heartbeat_columns(fields);
  return hb;
}

void Store::record_heartbeats(const std::vector<HeartbeatRecord>& batch) {
  if (batch.empty()) return;
  MutexLock hold(lock);
  // Heartbeats are each client's latest figures, sent again every 10 s, so
  // their commit does not wait for the disk: with the write-ahead log a
  // crash of the process loses none of them, a power cut at most the last
  // moments. Waiting for the disk 1,000 times a second stalled the whole
  // server. Everything else on this connection keeps the full sync, which
  // is put back however this ends.
  const int64_t sync = _synchronous();
  db.exec("PRAGMA synchronous=NORMAL");
  struct RestoreSync {
    Database& db;
    int64_t level;
    ~RestoreSync() {
      try {
        db.exec("PRAGMA synchronous=" + std::to_string(level));
      } catch (...) {
        // Setting a number SQLite itself reported cannot fail in practice.
      }
    }
  } restore{db, sync};
  Transaction tx(db);
  // Heartbeats of one kind of client send the same fields, so a batch
  // needs few distinct statements: each is prepared once.
  std::map<std::string, std::unique_ptr<Statement>> updates;
  std::unique_ptr<Statement> insert;
  for (const HeartbeatRecord& hb : batch) {
    if (!hb.alerts.empty()) {
      if (!insert) insert = std::make_unique<Statement>(db, INSERT_ALERT);
      _write_alerts(hb.client, hb.alerts, *insert);
    }
    std::string sql = heartbeat_sql(hb.fields);
    std::unique_ptr<Statement>& st = updates[sql];
    if (st) {
      st->reset();
    } else {
      st = std::make_unique<Statement>(db, sql);
    }
    bind_heartbeat(*st, hb);
    st->run();
  }
  if (insert) Statement(db, TRIM_ALERTS).run();
  tx.commit();
}

void Store::_write_alerts(const std::string& client, const std::vector<AlertRow>& alerts,
                          Statement& insert) {
  for (const AlertRow& a : alerts) {
    insert.reset();
    insert.bind_all(a.ts, client, a.kind, a.text).run();
  }
}

bool Store::set_client_multiplier(const std::string& name, double value) {
  MutexLock hold(lock);
  Transaction tx(db);
  Statement(db, "UPDATE clients SET multiplier=? WHERE name=?").bind(1, value).bind(2, name).run();
  bool found = db.changes() > 0;
  if (found) _bump_registry();
  tx.commit();
  return found;
}

bool Store::set_client_paused(const std::string& name, const Json& paused) {
  MutexLock hold(lock);
  Transaction tx(db);
  Statement(db, "UPDATE clients SET paused=? WHERE name=?")
      .bind(1, int64_t{truthy(paused) ? 1 : 0})
      .bind(2, name)
      .run();
  bool found = db.changes() > 0;
  if (found) _bump_registry();
  tx.commit();
  return found;
}

bool Store::set_client_limits(const std::string& name, double max_loss_pct, double max_shares) {
  MutexLock hold(lock);
  Transaction tx(db);
  Statement(db, "UPDATE clients SET max_loss_pct=?, max_shares=? WHERE name=?")
      .bind(1, max_loss_pct)
      .bind(2, whole_part(max_shares))
      .bind(3, name)
      .run();
  bool found = db.changes() > 0;
  if (found) _bump_registry();
  tx.commit();
  return found;
}

void Store::add_alerts(const std::string& client, const Json& issues) {
  std::vector<AlertRow> alerts = checked_alerts(issues, clock_.now());
  // An empty list changes nothing: no transaction, no trim.
  if (alerts.empty()) return;
  MutexLock hold(lock);
  Transaction tx(db);
  Statement insert(db, INSERT_ALERT);
  _write_alerts(client, alerts, insert);
  Statement(db, TRIM_ALERTS).run();
  tx.commit();
}

std::vector<Json> Store::recent_alerts(int64_t n) {
  std::vector<Row> rows;
  {
    MutexLock hold(lock);
    rows = Statement(db, "SELECT * FROM alerts ORDER BY id DESC LIMIT ?").bind(1, n).all();
  }
  return records(rows);
}

Json Store::control_for(const Json& client) { return control_for(client, halted()); }

Json Store::control_for(const Json& client, bool halt) {
  auto number = [&](const char* key) -> std::optional<double> {
    const Json* v = member(client, key);
    return v ? as_number(*v) : std::nullopt;
  };
  Json c = Json::object();
  c["halt"] = halt;
  const Json* paused = member(client, "paused");
  c["paused"] = paused != nullptr && truthy(*paused);
  double multiplier = number("multiplier").value_or(0.0);
  c["multiplier"] = multiplier != 0.0 ? multiplier : 1.0;
  c["max_loss_pct"] = number("max_loss_pct").value_or(0.0);
  c["max_shares"] = whole_part(number("max_shares").value_or(0.0));
  return c;
}

}  // namespace corvane
