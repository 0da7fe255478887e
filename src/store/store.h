// The master-side store: one SQLite database holding a master's numbered
// event log, a JSON document per order, named JSON values, and the client
// registry (clients with their key digests, bound accounts, manager controls
// and latest heartbeat figures, plus a bounded log of alerts).
//
// Any thread may call any operation. The one connection is shared by all
// threads, and one re-entrant lock serialises them: each operation holds it
// for its statements and the commit that follows a write, never while JSON
// is decoded. Every write is committed before the operation returns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/thread_annotations.h"
#include "store/sqlite.h"

namespace corvane {

// The columns a heartbeat may write, in this order.
inline constexpr std::array<std::string_view, 6> HEARTBEAT_FIELDS = {
    "account", "netliq", "currency", "version", "status", "last_seq"};

// The five tables, each created only when missing, so the script runs at
// every start. Column order is part of the file format: never reorder.
extern const char* const SCHEMA;

// The SHA-256 digest of an API key, 64 lower-case hex digits. Only this
// digest is ever stored.
std::string hash_key(std::string_view key);

// What add_client hands back: the new client's number and its API key. The
// key exists nowhere else; it cannot be shown again.
struct NewClient {
  int64_t id = 0;
  std::string key;
};

// One alert, checked and cut to size, ready to be stored.
struct AlertRow {
  double ts = 0;
  std::string kind;
  std::string text;
};

// A heartbeat checked and converted by check_heartbeat, ready to be stored
// by record_heartbeats.
struct HeartbeatRecord {
  int64_t client_id = 0;
  std::string client;  // the client's name, for its alerts
  double seen = 0;     // last_seen: when the heartbeat came
  // Columns named in HEARTBEAT_FIELDS with their values, in the heartbeat's order.
  std::vector<std::pair<std::string, SqlValue>> fields;
  std::vector<AlertRow> alerts;  // none for an absent, null or empty list
};

class Store {
 public:
  // Opens (creating when missing) the database at `path` and brings its
  // tables up to date; ":memory:" is a private database that lives as long
  // as the store. `clock` stamps events, clients, heartbeats and alerts and
  // must outlive the store. Throws StoreError when the database cannot be
  // opened or prepared.
  explicit Store(const std::string& path = ":memory:", Clock& clock = system_clock());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- event log, order states, meta values ----

  // Appends an event and returns its sequence number (1, 2, ...; never
  // reused). REQUIRES: `payload` is a JSON object (else ValidationError,
  // nothing stored).
  int64_t add_event(const std::string& type, const std::optional<std::string>& order_key,
                    const Json& payload);
  // Events with seq > `seq`, oldest first, at most `limit` (a negative limit
  // means no limit). Each is its payload with seq, ts, type and order_key
  // written over it from the row.
  [[nodiscard]] std::vector<Json> events_after(int64_t seq, int64_t limit = 200);
  // The `n` newest events, newest first.
  [[nodiscard]] std::vector<Json> recent_events(int64_t n = 60);
  // The highest seq present; 0 for an empty log.
  [[nodiscard]] int64_t head();

  // The order's stored JSON value, or null when there is none.
  [[nodiscard]] Json get_order_state(const std::string& key);
  void set_order_state(const std::string& key, const Json& data);
  // Appends an event and stores an order's new state in one transaction:
  // after a crash either both are there or neither, so a publisher that
  // decides from the state never loses nor repeats the event. Returns the
  // event's seq. REQUIRES: `payload` is a JSON object (else ValidationError,
  // nothing stored).
  int64_t add_event_with_state(const std::string& type, const std::optional<std::string>& order_key,
                               const Json& payload, const std::string& state_key,
                               const Json& state);
  // The stored value (which may itself be null), or `fallback` when unset.
  [[nodiscard]] Json get_meta(const std::string& k, const Json& fallback = nullptr);
  void set_meta(const std::string& k, const Json& value);
  // The master-wide halt flag ("halt" in meta): stores true for any truthy value.
  [[nodiscard]] bool halted();
  void set_halted(const Json& value);
  // A number that changes whenever another connection (another process)
  // commits to the database, and never for this store's own writes: a
  // cheap way for a long-running reader to know its caches are stale.
  [[nodiscard]] int64_t data_version();

  // ---- client registry ----

  // Adds a client with a fresh key. Throws StoreError (a constraint error)
  // when the name is taken by an active or revoked client.
  NewClient add_client(const std::string& name);
  // The active client whose key this is, every column by name; nullopt for
  // an empty, unknown or revoked key.
  [[nodiscard]] std::optional<Json> client_by_key(std::string_view key);
  // True when an active client of that name was revoked now.
  bool revoke_client(const std::string& name);
  // True when a revoked client of that name was removed now. Active
  // clients are never deleted.
  bool delete_client(const std::string& name);
  // Binds `account` to the client's key unless the key already holds an
  // account of the same kind (ids starting with "D" are one kind, all others
  // the other). True when the account may be used with the key.
  bool claim_account(int64_t client_id, const std::string& account);
  // Every client, revoked ones too, by ascending id.
  [[nodiscard]] std::vector<Json> list_clients();
  // Records a heartbeat: sets last_seen to now and stores the fields of
  // `fields` (an object) named in HEARTBEAT_FIELDS; all others are ignored.
  void heartbeat(int64_t client_id, const Json& fields);
  // Checks a heartbeat as heartbeat() and add_alerts() would, without
  // writing: `issues` (null for none) first, then the fields. Throws
  // ValidationError with their message; stamps the record with now.
  [[nodiscard]] HeartbeatRecord check_heartbeat(int64_t client_id, const std::string& client,
                                                const Json& fields, const Json& issues);
  // Stores checked heartbeats and their alerts in one transaction, in order,
  // then keeps only the 500 newest alerts (only when the batch has any).
  // Either all of them are stored or, when it throws, none.
  // Their transaction commits without waiting for the disk (SQLite's
  // synchronous=NORMAL: safe from a crash of the process, not from a power
  // cut); the connection's own level is put back afterwards.
  void record_heartbeats(const std::vector<HeartbeatRecord>& batch);
  // How this connection's commits wait for the disk (SQLite's PRAGMA
  // synchronous: 0 off, 1 normal, 2 full, 3 extra).
  [[nodiscard]] int64_t synchronous();
  // The manager's side of the registry: grows with every client added,
  // revoked or deleted and every control changed (in the same transaction
  // as the change), so a reader that caches clients reloads them only when
  // it moved. Heartbeats, claims, events and meta values leave it alone.
  // Kept in meta as "registry_version"; 0 until the first change.
  [[nodiscard]] int64_t registry_version();
  // The three manager setters; each returns whether a client of that name
  // exists (revoked ones included). `max_shares` keeps its whole part.
  bool set_client_multiplier(const std::string& name, double value);
  bool set_client_paused(const std::string& name, const Json& paused);
  bool set_client_limits(const std::string& name, double max_loss_pct, double max_shares);
  // Stores the first 20 issues of `issues` (a list of objects) as alerts
  // from `client`, then keeps only the 500 newest alerts. Throws
  // ValidationError when `issues` is not a list, an item is not an object, or
  // a `ts` is not a number; nothing is stored then.
  void add_alerts(const std::string& client, const Json& issues);
  // The `n` newest alerts, newest first.
  [[nodiscard]] std::vector<Json> recent_alerts(int64_t n = 60);
  // The control block a master sends this client with every events reply:
  // halt, paused, multiplier, max_loss_pct, max_shares, in that order.
  [[nodiscard]] Json control_for(const Json& client);
  // The same block with the halt flag given rather than read.
  [[nodiscard]] static Json control_for(const Json& client, bool halt);

 private:
  void _migrate_clients() REQUIRES(lock);
  void _bump_registry() REQUIRES(lock);
  int64_t _synchronous() REQUIRES(lock);
  void _write_alerts(const std::string& client, const std::vector<AlertRow>& alerts,
                     Statement& insert) REQUIRES(lock);
  std::vector<Json> _events_from_rows(const std::vector<Row>& rows) const;
  std::string _to_text(const Json& value) const;

  Clock& clock_;
  RecursiveMutex lock;
  Database db GUARDED_BY(lock);
};

}  // namespace corvane
