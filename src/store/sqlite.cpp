/*
 * Wraps SQLite's C API in RAII types that Store builds its SQL on. A Database owns one connection
 * with extended result codes and a busy wait. A Statement is prepared against it, bound by variant
 * values, then either run to the end or copied out row by row. Each copied Row shares one list of
 * column names with the other rows of its statement. A Transaction brackets several statements,
 * rolling back unless commit() succeeds.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <limits>

namespace corvane {

namespace {

// How long a statement waits while another connection to the same database
// file holds SQLite's write lock, before it fails as busy.
constexpr int BUSY_TIMEOUT_MS = 5000;

}  // namespace

// The connection reports extended codes, whose low byte is the primary code: a UNIQUE failure,
// 2067, gives 2067 & 0xff = 19, SQLITE_CONSTRAINT.
bool StoreError::is_constraint() const noexcept { return (code_ & 0xff) == SQLITE_CONSTRAINT; }

Json to_json(const SqlValue& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else {
          return x;
        }
      },
      v);
}

SqlValue from_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return std::monostate{};
    case Json::value_t::boolean:
      return int64_t{v.get<bool>() ? 1 : 0};
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    // Values up to INT64_MAX stay exact integers; larger ones become a double and may lose their
    // low digits.
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(u);
      }
      return static_cast<double>(u);
    }
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::string:
      return v.get<std::string>();
    default:
      throw ValidationError("A list or an object cannot be stored in a column.");
  }
}

const SqlValue& Row::operator[](std::string_view column) const {
  // A linear search by name, so with two result columns of the same name the first one wins.
  for (size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == column) return values_[i];
  }
  throw StoreError(SQLITE_ERROR, "no column named " + std::string(column) + " in the result");
}

bool Row::is_null(std::string_view column) const {
  return std::holds_alternative<std::monostate>((*this)[column]);
}

int64_t Row::int_or(std::string_view column, int64_t fallback) const {
  const SqlValue& v = (*this)[column];
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  // A REAL goes through whole_part; TEXT, like NULL, gives the fallback.
  if (const auto* d = std::get_if<double>(&v)) return whole_part(*d);
  return fallback;
}

double Row::real_or(std::string_view column, double fallback) const {
  const SqlValue& v = (*this)[column];
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return fallback;
}

std::string Row::text_or(std::string_view column, const std::string& fallback) const {
  const SqlValue& v = (*this)[column];
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return fallback;
}

Json Row::to_json_object() const {
  Json obj = Json::object();
  for (size_t i = 0; i < names_->size(); ++i) obj[(*names_)[i]] = to_json(values_[i]);
  return obj;
}

Statement::Statement(Database& db, std::string_view sql) : db_(db) {
  // Only the first statement in `sql` is compiled; any text after it is ignored.
  int rc =
      sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) db.fail(rc);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, const SqlValue& value) {
  int rc = std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(stmt_, index, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt_, index, x);
        } else {
          // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string such as a bind_all
          // argument may die right after the call.
          return sqlite3_bind_text64(stmt_, index, x.data(), x.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        }
      },
      value);
  if (rc != SQLITE_OK) db_.fail(rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // fail() is [[noreturn]], so no return value is needed after it.
  db_.fail(rc);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // Clearing the bindings makes any parameter left unbound on the next run NULL instead of the
  // previous run's value.
  sqlite3_clear_bindings(stmt_);
}

void Statement::run() {
  while (step()) {
  }
}

Row Statement::current_row() {
  int n = sqlite3_column_count(stmt_);
  // The names are read once, on the first row, and every later Row of this statement shares them.
  if (!names_) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(n);
    for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(stmt_, i));
    names_ = std::move(names);
  }
  std::vector<SqlValue> values;
  values.reserve(n);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt_, i)));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_NULL:
        values.emplace_back(std::monostate{});
        break;
      default: {
        // TEXT and BLOB: read the bytes, then their length (the SQLite order).
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        int len = sqlite3_column_bytes(stmt_, i);
        // A zero-length value may give a null pointer, which becomes an empty string.
        values.emplace_back(std::string(p ? p : "", static_cast<size_t>(len)));
      }
    }
  }
  return Row(names_, std::move(values));
}

std::vector<Row> Statement::all() {
  std::vector<Row> rows;
  while (step()) rows.push_back(current_row());
  return rows;
}

void Database::Closer::operator()(sqlite3* db) const noexcept {
  // sqlite3_close_v2 defers the close until every statement is finalised.
  sqlite3_close_v2(db);
}

Database::Database(const std::string& path) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // The handle is owned before the check, because SQLite returns one even on failure, and it must
  // still be closed.
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    throw StoreError(rc, "Cannot open the database " + path + ": " + msg);
  }
  // Makes code() extended, which is why is_constraint() masks it.
  sqlite3_extended_result_codes(raw, 1);
  // Without this wait, a write racing another connection on the same file would fail as busy at
  // once.
  sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
}

Database::~Database() = default;

void Database::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is copied before sqlite3_free releases it.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw StoreError(rc, "Database error: " + msg);
  }
}

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

int64_t Database::changes() const { return sqlite3_changes64(db_.get()); }

void Database::fail(int rc) const {
  std::string msg = sqlite3_errmsg(db_.get());
  throw StoreError(rc, "Database error: " + msg);
}

// If BEGIN fails the constructor throws, so no destructor runs and nothing is rolled back.
Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  // Only a committed transaction skips the rollback.
  if (!open_) return;
  // A failed statement may already have ended the transaction; then the
  // rollback has nothing to undo and its error says so, which is fine.
  char* err = nullptr;
  sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, &err);
  sqlite3_free(err);
}

void Transaction::commit() {
  db_.exec("COMMIT");
  // Set only after COMMIT succeeds: a failed COMMIT leaves open_ true, so the destructor still
  // rolls back.
  open_ = false;
}

}  // namespace corvane
