// The SQLite database that holds all state, and its migrations.
//
// A DB owns exactly one SQLite connection. Every statement of the process
// runs on it, one at a time: a statement on the handle takes the connection
// for its own duration, and a transaction (Tx) holds it from BEGIN until it
// is committed or rolled back. A thread that holds an open transaction must
// issue its statements through that transaction; a statement it issues on
// the handle instead fails at once instead of waiting for itself.
//
// A statement looks at its context before it starts. Reads, and every
// statement inside a transaction, are also interrupted when the context
// ends while they run (an interrupted write inside a transaction rolls the
// whole transaction back, and the transaction then refuses further
// statements). BEGIN, COMMIT, ROLLBACK and a write on the handle
// (which commits as it ends) run to their end once started, so what they
// report is what happened, and the connection passes to the next holder
// only outside a transaction.
//
// Store code accepts an Executor, which both DB and Tx are, so one body
// serves the plain and the transactional form of an operation. Rows and Row
// both are Scanners, so one row-mapping function serves single-row reads and
// lists.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/database/migrations.h"
#include "internal/errs/errs.h"

namespace database {

namespace detail_database {
struct Connection;
}

// The SQL NULL value.
struct Null {};

using Bytes = std::vector<uint8_t>;

// A column value as SQLite stores it: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<Null, int64_t, double, std::string, Bytes>;

// The error a single-row read reports when the query returned no row.
const errs::Error& ErrNoRows();
// The error of any use of a transaction that was committed or rolled back.
const errs::Error& ErrTxDone();
// The error of a statement or commit on a transaction that SQLite rolled
// back after one of its statements failed.
const errs::Error& ErrTxRolledBack();
// The error of any use of a closed database.
const errs::Error& ErrClosed();

// An error reported by SQLite, with its (extended) result code.
class SqliteError final : public errs::ErrorNode {
 public:
  SqliteError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  // The extended result code; code() & 0xff is the primary code.
  int code() const { return code_; }

 private:
  int code_;
  std::string message_;
};

// Whether the chain of err holds a SQLite constraint violation (UNIQUE,
// FOREIGN KEY, CHECK, NOT NULL).
bool IsConstraintError(const errs::Error& err);

// A parameter bound to a "?" placeholder.
class Arg {
 public:
  Arg(Null) {}                   // NOLINT(google-explicit-constructor)
  Arg(std::nullopt_t) {}         // NOLINT(google-explicit-constructor)
  Arg(bool v) : value_(int64_t{v ? 1 : 0}) {}  // NOLINT
  Arg(int v) : value_(int64_t{v}) {}           // NOLINT
  Arg(long v) : value_(int64_t{v}) {}          // NOLINT
  Arg(long long v) : value_(int64_t{v}) {}     // NOLINT
  Arg(double v) : value_(v) {}                 // NOLINT
  Arg(const char* v);                          // NOLINT
  Arg(std::string_view v) : value_(std::string(v)) {}  // NOLINT
  Arg(std::string v) : value_(std::move(v)) {}         // NOLINT
  Arg(const std::optional<std::string>& v);            // NOLINT
  Arg(Bytes v) : value_(std::move(v)) {}               // NOLINT
  Arg(std::span<const uint8_t> v) : value_(Bytes(v.begin(), v.end())) {}  // NOLINT

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// A destination of Scan. Conversions: INTEGER, REAL and TEXT into text;
// INTEGER (or TEXT holding an integer) into integers and booleans (0 or 1);
// NULL only into std::optional, Bytes (cleared) and Value.
class ScanDest {
 public:
  ScanDest(std::string* p) : ptr_(p) {}                 // NOLINT
  ScanDest(int64_t* p) : ptr_(p) {}                     // NOLINT
  ScanDest(int* p) : ptr_(p) {}                         // NOLINT
  ScanDest(bool* p) : ptr_(p) {}                        // NOLINT
  ScanDest(double* p) : ptr_(p) {}                      // NOLINT
  ScanDest(Bytes* p) : ptr_(p) {}                       // NOLINT
  ScanDest(std::optional<std::string>* p) : ptr_(p) {}  // NOLINT
  ScanDest(std::optional<int64_t>* p) : ptr_(p) {}      // NOLINT
  ScanDest(Value* p) : ptr_(p) {}                       // NOLINT

  // Converts v into the destination; the error names what failed.
  errs::Status Assign(const Value& v) const;

 private:
  std::variant<std::string*, int64_t*, int*, bool*, double*, Bytes*, std::optional<std::string>*,
               std::optional<int64_t>*, Value*>
      ptr_;
};

// Copies the current row's columns into destinations.
class Scanner {
 public:
  virtual ~Scanner() = default;

  template <typename... T>
  errs::Status Scan(T*... dest) {
    const ScanDest targets[] = {ScanDest(dest)...};
    return ScanInto(std::span<const ScanDest>(targets));
  }
  virtual errs::Status ScanInto(std::span<const ScanDest> dest) = 0;
};

// The result of a single-row query. Scan reports the query's error, or
// ErrNoRows() when there was no row.
class Row final : public Scanner {
 public:
  explicit Row(errs::Error err) : err_(std::move(err)) {}
  Row(std::vector<std::string> columns, std::optional<std::vector<Value>> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  errs::Status ScanInto(std::span<const ScanDest> dest) override;
  // The query's error, if any (not ErrNoRows).
  const errs::Error& Err() const { return err_; }

 private:
  errs::Error err_;
  std::vector<std::string> columns_;
  std::optional<std::vector<Value>> values_;
};

// The rows of a query, read completely when the query ran (the connection
// is free again once Query returns). Next moves to the next row; Err gives
// a failure met after the first row.
class Rows final : public Scanner {
 public:
  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<std::vector<Value>> rows, errs::Error err)
      : columns_(std::move(columns)), rows_(std::move(rows)), err_(std::move(err)) {}

  bool Next();
  errs::Status ScanInto(std::span<const ScanDest> dest) override;
  const errs::Error& Err() const { return err_; }
  const std::vector<std::string>& Columns() const { return columns_; }
  // Drops the remaining rows.
  void Close();

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<Value>> rows_;
  errs::Error err_;
  size_t next_ = 0;
  bool closed_ = false;
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// Runs statements: the database handle or a transaction.
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs one statement with positional arguments.
  errs::Result<ExecResult> Exec(const ctx::Context& c, std::string_view sql,
                                std::initializer_list<Arg> args = {}) {
    return ExecArgs(c, sql, std::span<const Arg>(args.begin(), args.size()));
  }
  errs::Result<ExecResult> Exec(const ctx::Context& c, std::string_view sql,
                                const std::vector<Arg>& args) {
    return ExecArgs(c, sql, args);
  }
  // Runs one query and reads all its rows.
  errs::Result<Rows> Query(const ctx::Context& c, std::string_view sql,
                           std::initializer_list<Arg> args = {}) {
    return QueryArgs(c, sql, std::span<const Arg>(args.begin(), args.size()));
  }
  errs::Result<Rows> Query(const ctx::Context& c, std::string_view sql,
                           const std::vector<Arg>& args) {
    return QueryArgs(c, sql, args);
  }
  // Runs one query and keeps its first row.
  Row QueryRow(const ctx::Context& c, std::string_view sql, std::initializer_list<Arg> args = {}) {
    return QueryRowArgs(c, sql, std::span<const Arg>(args.begin(), args.size()));
  }
  Row QueryRow(const ctx::Context& c, std::string_view sql, const std::vector<Arg>& args) {
    return QueryRowArgs(c, sql, args);
  }
  // Runs every statement of a text (separated by semicolons), no arguments.
  errs::Status ExecScript(const ctx::Context& c, std::string_view sql) {
    return ExecScriptText(c, sql);
  }

 protected:
  virtual errs::Result<ExecResult> ExecArgs(const ctx::Context& c, std::string_view sql,
                                            std::span<const Arg> args) = 0;
  virtual errs::Result<Rows> QueryArgs(const ctx::Context& c, std::string_view sql,
                                       std::span<const Arg> args) = 0;
  virtual Row QueryRowArgs(const ctx::Context& c, std::string_view sql,
                           std::span<const Arg> args) = 0;
  virtual errs::Status ExecScriptText(const ctx::Context& c, std::string_view sql) = 0;
};

// An open transaction. It holds the connection until Commit or Rollback;
// destroying it while still open rolls it back. A Tx is used by one thread
// at a time.
class Tx final : public Executor {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx() override;

  // Commits. Success means the change is in the file. A context that
  // ended before the call rolls back instead; once COMMIT is sent it is
  // not interrupted. When the commit fails the transaction is rolled back
  // and finished all the same, so a later Rollback reports ErrTxDone().
  errs::Status Commit(const ctx::Context& c);
  // Rolls back; ErrTxDone() when the transaction has already finished.
  errs::Status Rollback();
  bool Done() const { return conn_ == nullptr; }

 protected:
  errs::Result<ExecResult> ExecArgs(const ctx::Context& c, std::string_view sql,
                                    std::span<const Arg> args) override;
  errs::Result<Rows> QueryArgs(const ctx::Context& c, std::string_view sql,
                               std::span<const Arg> args) override;
  Row QueryRowArgs(const ctx::Context& c, std::string_view sql,
                   std::span<const Arg> args) override;
  errs::Status ExecScriptText(const ctx::Context& c, std::string_view sql) override;

 private:
  friend class DB;
  explicit Tx(std::shared_ptr<detail_database::Connection> conn) : conn_(std::move(conn)) {}
  // Ends the transaction with the given statement and frees the connection
  // in autocommit mode.
  errs::Status Finish(std::string_view statement);
  // ErrTxDone() once finished; ErrTxRolledBack() when SQLite ended the
  // transaction after a failed statement.
  errs::Status Ended() const;

  std::shared_ptr<detail_database::Connection> conn_;
};

// The database handle: one SQLite connection shared by the whole process.
class DB final : public Executor {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // Closes the connection (waiting for an open transaction of another
  // thread to finish).
  ~DB() override;

  // Begins a transaction with default options, waiting for the connection.
  // The context is looked at until the connection is taken; BEGIN itself
  // is not interrupted, and a failed one leaves the connection as it was.
  errs::Result<Tx> Begin(const ctx::Context& c);
  errs::Status Ping(const ctx::Context& c);
  errs::Status Close();
  const std::string& path() const { return path_; }

 protected:
  errs::Result<ExecResult> ExecArgs(const ctx::Context& c, std::string_view sql,
                                    std::span<const Arg> args) override;
  errs::Result<Rows> QueryArgs(const ctx::Context& c, std::string_view sql,
                               std::span<const Arg> args) override;
  Row QueryRowArgs(const ctx::Context& c, std::string_view sql,
                   std::span<const Arg> args) override;
  errs::Status ExecScriptText(const ctx::Context& c, std::string_view sql) override;

 private:
  friend errs::Result<std::shared_ptr<DB>> Open(const ctx::Context& c, std::string_view path);
  DB(std::shared_ptr<detail_database::Connection> conn, std::string path)
      : conn_(std::move(conn)), path_(std::move(path)) {}

  std::shared_ptr<detail_database::Connection> conn_;
  std::string path_;
};

// Opens (creating when missing) the database file at path with its fixed
// connection settings: foreign keys on, write-ahead journal, synchronous
// NORMAL, busy timeout 5000 ms. A missing directory is created with mode
// 0750 and a missing file with mode 0600.
errs::Result<std::shared_ptr<DB>> Open(const ctx::Context& c, std::string_view path);

// Brings the schema up to date with the embedded migration scripts.
errs::Status Migrate(const ctx::Context& c, DB* db);

// Migrate with a given script set (tests, upgrades from older versions).
// Only names ending in ".sql" without a directory part count; they run in
// byte order of their names.
errs::Status MigrateScripts(const ctx::Context& c, DB* db, std::span<const MigrationFile> files);

}  // namespace database
