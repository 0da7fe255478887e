// A small RAII wrapper over SQLite's C API: a connection, a prepared
// statement and materialised rows whose values are read by column name.
//
// Nothing here locks. A Database may be used from any thread, but only one
// thread at a time; Store serialises all use of its connection with its own
// re-entrant lock. Statements and transactions must not outlive the
// Database that made them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "common/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane {

// A failure reported by SQLite: a file that cannot be opened, a full disk,
// a constraint, a busy database. code() is SQLite's extended result code.
class StoreError : public Error {
 public:
  StoreError(int code, const std::string& message) : Error(message), code_(code) {}
  [[nodiscard]] int code() const noexcept { return code_; }
  [[nodiscard]] const char* kind() const noexcept override { return "StoreError"; }
  // True for a UNIQUE, PRIMARY KEY or other constraint failure.
  [[nodiscard]] bool is_constraint() const noexcept;

 private:
  int code_;
};

// One column value: NULL, INTEGER, REAL or TEXT (BLOBs are read as text).
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;

// The column value as JSON: null, integer, floating point or text.
Json to_json(const SqlValue& v);

// A bind parameter from JSON: null, an integer, a float or text. A bool is
// stored as 1 or 0. Arrays and objects have no column form and throw
// ValidationError.
SqlValue from_json(const Json& v);

// One result row, copied out of SQLite so it can be read after the lock that
// guarded the statement is released.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  // The value of the named column; throws StoreError when there is no such column.
  [[nodiscard]] const SqlValue& operator[](std::string_view column) const;
  [[nodiscard]] bool is_null(std::string_view column) const;
  // Typed readers; a NULL gives the fallback, a REAL read as integer loses its
  // fraction, an INTEGER read as REAL converts.
  [[nodiscard]] int64_t int_or(std::string_view column, int64_t fallback = 0) const;
  [[nodiscard]] double real_or(std::string_view column, double fallback = 0.0) const;
  [[nodiscard]] std::string text_or(std::string_view column,
                                    const std::string& fallback = "") const;
  // Every column by name, in the statement's column order.
  [[nodiscard]] Json to_json_object() const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<SqlValue> values_;
};

class Database;

// A prepared statement; finalised on destruction. Parameters are numbered
// from 1, in the order of the question marks.
class Statement {
 public:
  Statement(Database& db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const SqlValue& value);
  // Binds every argument in order, starting at parameter 1.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, SqlValue(args)), ...);
    return *this;
  }

  // Makes the statement ready to run again with new parameters.
  void reset();
  // Runs to the end, dropping any rows.
  void run();
  // Runs to the end and copies out every row.
  [[nodiscard]] std::vector<Row> all();

 private:
  // True when a row is ready, false at the end; throws on error.
  bool step();
  Row current_row();

  Database& db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<const std::vector<std::string>> names_;
};

// One SQLite connection, opened in serialised-threading mode so that any
// thread may use it; closed on destruction.
class Database {
 public:
  // Opens (creating when missing) the database at `path`; ":memory:" is a
  // private in-memory database. Throws StoreError when it cannot be opened.
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one or more statements without parameters, dropping their rows.
  void exec(const std::string& sql);
  [[nodiscard]] int64_t last_insert_rowid() const;
  // Rows changed by the latest INSERT, UPDATE or DELETE.
  [[nodiscard]] int64_t changes() const;

  [[nodiscard]] sqlite3* handle() const { return db_.get(); }
  // Throws StoreError for result code `rc`, with the connection's message.
  [[noreturn]] void fail(int rc) const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

// An explicit transaction for work of several statements: begun on
// construction (BEGIN IMMEDIATE, so the write lock is taken at once),
// committed by commit(), rolled back on destruction otherwise.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool open_ = true;
};

}  // namespace corvane
