// Store: the client registry, manager controls and alerts.
#include <algorithm>
#include <cstdlib>

#include "common/crypto.h"
#include "store/store.h"

namespace corvane {

namespace {

constexpr const char* KEY_PREFIX = "cv_";
constexpr size_t KEY_RANDOM_BYTES = 32;
constexpr size_t MAX_ISSUES_PER_CALL = 20;
constexpr size_t MAX_KIND_CHARS = 20;
constexpr size_t MAX_TEXT_CHARS = 240;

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

NewClient Store::add_client(const std::string& name) {
  NewClient out;
  out.key = KEY_PREFIX + base64url(random_bytes(KEY_RANDOM_BYTES));
  std::string digest = hash_key(out.key);
  MutexLock hold(lock);
  Statement st(db, "INSERT INTO clients (name, key_hash, created) VALUES (?,?,?)");
  st.bind(1, name).bind(2, digest).bind(3, clock_.now()).run();
  out.id = db.last_insert_rowid();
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
  Statement(db, "UPDATE clients SET revoked=1 WHERE name=? AND revoked=0").bind(1, name).run();
  return db.changes() > 0;
}

bool Store::delete_client(const std::string& name) {
  MutexLock hold(lock);
  Statement(db, "DELETE FROM clients WHERE name=? AND revoked=1").bind(1, name).run();
  return db.changes() > 0;
}

bool Store::claim_account(int64_t client_id, const std::string& account) {
  // The bound accounts are kept as one comma-separated text, so an account
  // id holding a comma would bind two accounts at once and slip past the
  // one-of-each-kind rule. No broker account id contains one.
  if (account.find(',') != std::string::npos) return false;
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
  if (!fields.is_object()) throw ValidationError("A heartbeat's fields must be a JSON object.");
  // Column names come only from HEARTBEAT_FIELDS; values are always bound.
  std::string sql = "UPDATE clients SET last_seen=?";
  std::vector<SqlValue> values;
  for (const auto& [name, value] : fields.items()) {
    auto known = std::find(HEARTBEAT_FIELDS.begin(), HEARTBEAT_FIELDS.end(), name);
    if (known == HEARTBEAT_FIELDS.end()) continue;
    sql += ", ";
    sql += *known;
    sql += "=?";
    values.push_back(from_json(value));
  }
  sql += " WHERE id=?";
  MutexLock hold(lock);
  Statement st(db, sql);
  int i = 0;
  st.bind(++i, clock_.now());
  for (const SqlValue& v : values) st.bind(++i, v);
  st.bind(++i, client_id).run();
}

bool Store::set_client_multiplier(const std::string& name, double value) {
  MutexLock hold(lock);
  Statement(db, "UPDATE clients SET multiplier=? WHERE name=?").bind(1, value).bind(2, name).run();
  return db.changes() > 0;
}

bool Store::set_client_paused(const std::string& name, const Json& paused) {
  MutexLock hold(lock);
  Statement(db, "UPDATE clients SET paused=? WHERE name=?")
      .bind(1, int64_t{truthy(paused) ? 1 : 0})
      .bind(2, name)
      .run();
  return db.changes() > 0;
}

bool Store::set_client_limits(const std::string& name, double max_loss_pct, double max_shares) {
  MutexLock hold(lock);
  Statement(db, "UPDATE clients SET max_loss_pct=?, max_shares=? WHERE name=?")
      .bind(1, max_loss_pct)
      .bind(2, whole_part(max_shares))
      .bind(3, name)
      .run();
  return db.changes() > 0;
}

void Store::add_alerts(const std::string& client, const Json& issues) {
  if (!issues.is_array()) throw ValidationError("Issues must be a JSON list.");
  struct Alert {
    double ts;
    std::string kind;
    std::string text;
  };
  // Every item is checked before anything is written, so a bad issue
  // leaves no partial batch behind.
  double now = clock_.now();
  std::vector<Alert> alerts;
  size_t count = std::min(issues.size(), MAX_ISSUES_PER_CALL);
  for (size_t i = 0; i < count; ++i) {
    const Json& issue = issues[i];
    if (!issue.is_object()) throw ValidationError("Each issue must be a JSON object.");
    alerts.push_back({issue_time(issue, now),
                      first_chars(issue_text(issue, "kind", "info"), MAX_KIND_CHARS),
                      first_chars(issue_text(issue, "text", ""), MAX_TEXT_CHARS)});
  }
  MutexLock hold(lock);
  Transaction tx(db);
  Statement insert(db, "INSERT INTO alerts (ts, client, kind, text) VALUES (?,?,?,?)");
  for (const Alert& a : alerts) {
    insert.reset();
    insert.bind_all(a.ts, client, a.kind, a.text).run();
  }
  Statement(db, "DELETE FROM alerts WHERE id <= (SELECT MAX(id) FROM alerts) - 500").run();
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

Json Store::control_for(const Json& client) {
  auto number = [&](const char* key) -> std::optional<double> {
    const Json* v = member(client, key);
    return v ? as_number(*v) : std::nullopt;
  };
  Json c = Json::object();
  c["halt"] = halted();
  const Json* paused = member(client, "paused");
  c["paused"] = paused != nullptr && truthy(*paused);
  double multiplier = number("multiplier").value_or(0.0);
  c["multiplier"] = multiplier != 0.0 ? multiplier : 1.0;
  c["max_loss_pct"] = number("max_loss_pct").value_or(0.0);
  c["max_shares"] = whole_part(number("max_shares").value_or(0.0));
  return c;
}

}  // namespace corvane
