// Store: construction, the event log, order states and meta values.
// The client registry is in registry.cpp.
#include "store/store.h"

#include "common/crypto.h"

namespace corvane {

// AUTOINCREMENT on events.seq makes SQLite never hand out a rowid it has used before, even after
// the newest rows are deleted; that is what lets add_event promise sequence numbers that are never
// reused.
const char* const SCHEMA = R"(
CREATE TABLE IF NOT EXISTS events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  ts REAL NOT NULL,
  type TEXT NOT NULL,
  order_key TEXT,
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS clients (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  key_hash TEXT NOT NULL UNIQUE,
  created REAL NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0,
  last_seen REAL,
  last_seq INTEGER,
  account TEXT,
  netliq REAL,
  currency TEXT,
  version TEXT,
  status TEXT
);
CREATE TABLE IF NOT EXISTS order_state (
  order_key TEXT PRIMARY KEY,
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS alerts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts REAL NOT NULL,
  client TEXT NOT NULL,
  kind TEXT NOT NULL,
  text TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
)";

// Equal keys give equal digests, so the UNIQUE constraint on clients.key_hash also turns away a
// second client with the same key.
std::string hash_key(std::string_view key) { return sha256_hex(key); }

namespace {

// JSON text read back from a column. Only damage from outside (another
// program writing the file) makes it unreadable; say so in the error.
Json parse_stored(const std::string& text, const std::string& where) {
  // Any parse failure becomes a StoreError with code 0 naming the row, e.g. "event 7" gives "The
  // database holds damaged JSON in event 7."
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    throw StoreError(0, "The database holds damaged JSON in " + where + ".");
  }
}

}  // namespace

Store::Store(const std::string& path, Clock& clock) : clock_(clock), db(path) {
  // No other thread can see the store yet, but _migrate_clients is annotated REQUIRES(lock) and db
  // is GUARDED_BY(lock), so the lock is held here as well.
  MutexLock hold(lock);
  // Lets readers on other connections go on while this one writes. An
  // in-memory database keeps its own journal; the answer is not needed.
  db.exec("PRAGMA journal_mode=WAL");
  // Schema and migrations form one transaction: a start that is cut short
  // leaves nothing half done, and two processes starting on one file at once
  // cannot both add the same column.
  Transaction tx(db);
  db.exec(SCHEMA);
  _migrate_clients();
  tx.commit();
}

int64_t Store::data_version() {
  MutexLock hold(lock);
  Statement st(db, "PRAGMA data_version");
  std::vector<Row> rows = st.all();
  // An empty result reads as 0.
  return rows.empty() ? 0 : rows.front().int_or("data_version");
}

std::string Store::_to_text(const Json& value) const {
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    throw ValidationError(std::string("The value cannot be written as JSON: ") + e.what());
  }
}

int64_t Store::add_event(const std::string& type, const std::optional<std::string>& order_key,
                         const Json& payload) {
  // The check and the serialising both happen before the lock is taken, so a bad payload throws
  // without touching the database.
  if (!payload.is_object()) throw ValidationError("An event's payload must be a JSON object.");
  std::string text = _to_text(payload);
  SqlValue key = order_key ? SqlValue(*order_key) : SqlValue(std::monostate{});
  MutexLock hold(lock);
  // The clock is read under the lock, so events take their ts in the same order as their seq.
  double now = clock_.now();
  Statement st(db, "INSERT INTO events (ts, type, order_key, payload) VALUES (?,?,?,?)");
  st.bind(1, now).bind(2, type).bind(3, key).bind(4, text).run();
  // Autocommit: the statement's end commits it.
  return db.last_insert_rowid();
}

// Runs without the lock because it only decodes rows the caller has already copied out. The row's
// columns overwrite same-named payload keys: a payload {"seq":5,"x":1} stored at row 9 comes back
// with seq 9.
std::vector<Json> Store::_events_from_rows(const std::vector<Row>& rows) const {
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    Json ev = parse_stored(row.text_or("payload"), "event " + std::to_string(row.int_or("seq")));
    if (!ev.is_object()) {
      throw StoreError(0, "Event " + std::to_string(row.int_or("seq")) +
                              " has a payload that is not a JSON object.");
    }
    ev["seq"] = row.int_or("seq");
    ev["ts"] = row.real_or("ts");
    ev["type"] = to_json(row["type"]);
    ev["order_key"] = to_json(row["order_key"]);
    out.push_back(std::move(ev));
  }
  return out;
}

std::vector<Json> Store::events_after(int64_t seq, int64_t limit) {
  std::vector<Row> rows;
  {
    MutexLock hold(lock);
    Statement st(db, "SELECT * FROM events WHERE seq > ? ORDER BY seq LIMIT ?");
    rows = st.bind(1, seq).bind(2, limit).all();
  }
  return _events_from_rows(rows);
}

std::vector<Json> Store::recent_events(int64_t n) {
  std::vector<Row> rows;
  {
    MutexLock hold(lock);
    // DESC gives newest first; in SQLite a negative LIMIT means no limit.
    Statement st(db, "SELECT * FROM events ORDER BY seq DESC LIMIT ?");
    rows = st.bind(1, n).all();
  }
  return _events_from_rows(rows);
}

int64_t Store::head() {
  MutexLock hold(lock);
  // MAX over an empty table still returns one row whose m is NULL, so int_or's fallback 0 is what
  // yields 0 there.
  Statement st(db, "SELECT MAX(seq) AS m FROM events");
  auto rows = st.all();
  return rows.empty() ? 0 : rows[0].int_or("m", 0);
}

Json Store::get_order_state(const std::string& key) {
  std::vector<Row> rows;
  {
    MutexLock hold(lock);
    Statement st(db, "SELECT data FROM order_state WHERE order_key=?");
    rows = st.bind(1, key).all();
  }
  // A missing row and a stored JSON null both come back as null, so callers cannot tell them
  // apart.
  if (rows.empty()) return nullptr;
  return parse_stored(rows[0].text_or("data"), "the state of order " + key);
}

void Store::set_order_state(const std::string& key, const Json& data) {
  std::string text = _to_text(data);
  MutexLock hold(lock);
  // OR REPLACE swaps the whole document; nothing is merged.
  Statement st(db, "INSERT OR REPLACE INTO order_state (order_key, data) VALUES (?,?)");
  st.bind(1, key).bind(2, text).run();
}

int64_t Store::add_event_with_state(const std::string& type,
                                    const std::optional<std::string>& order_key,
                                    const Json& payload, const std::string& state_key,
                                    const Json& state) {
  if (!payload.is_object()) throw ValidationError("An event's payload must be a JSON object.");
  std::string text = _to_text(payload);
  // Both values are serialised before the transaction starts, so a value that cannot be written
  // throws with nothing stored.
  std::string state_text = _to_text(state);
  SqlValue key = order_key ? SqlValue(*order_key) : SqlValue(std::monostate{});
  MutexLock hold(lock);
  double now = clock_.now();
  Transaction tx(db);
  Statement ev(db, "INSERT INTO events (ts, type, order_key, payload) VALUES (?,?,?,?)");
  ev.bind(1, now).bind(2, type).bind(3, key).bind(4, text).run();
  // Read right after the event insert, because the order_state insert that follows moves
  // last_insert_rowid to its own row.
  int64_t seq = db.last_insert_rowid();
  Statement st(db, "INSERT OR REPLACE INTO order_state (order_key, data) VALUES (?,?)");
  st.bind(1, state_key).bind(2, state_text).run();
  tx.commit();
  return seq;
}

Json Store::get_meta(const std::string& k, const Json& fallback) {
  std::vector<Row> rows;
  {
    MutexLock hold(lock);
    Statement st(db, "SELECT v FROM meta WHERE k=?");
    rows = st.bind(1, k).all();
  }
  // Only an absent key gives `fallback`; a stored null is returned as null.
  if (rows.empty()) return fallback;
  return parse_stored(rows[0].text_or("v"), "the value " + k);
}

void Store::set_meta(const std::string& k, const Json& value) {
  std::string text = _to_text(value);
  MutexLock hold(lock);
  Statement st(db, "INSERT OR REPLACE INTO meta (k, v) VALUES (?,?)");
  st.bind(1, k).bind(2, text).run();
}

// An unset flag reads as the fallback false.
bool Store::halted() { return truthy(get_meta("halt", false)); }

// Only the boolean result of truthy is stored, so "halt" always holds true or false.
void Store::set_halted(const Json& value) { set_meta("halt", truthy(value)); }

}  // namespace corvane
