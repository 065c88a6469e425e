#include "internal/database/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/text/text.h"

namespace database {

namespace detail_database {

// The prepared statements of one connection by SQL text, each kept for
// reuse once its run ends (reset, bindings cleared, so it holds no read
// transaction open). Only the thread that holds the connection touches it.
class StatementCache {
 public:
  // Beyond this many statements, further ones are finalized after use.
  static constexpr size_t kMaxStatements = 256;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { Clear(); }

  // The idle statement of sql, taken out of the cache; nullptr when none.
  sqlite3_stmt* Take(std::string_view sql) {
    auto it = idle_.find(sql);
    if (it == idle_.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    // A statement in use is not in the map, so Clear cannot finalize it under its user and a
    // second Take of the same text gets nullptr instead of a shared statement.
    idle_.erase(it);
    return stmt;
  }
  // Keeps a statement whose run ended.
  void Put(std::string_view sql, sqlite3_stmt* stmt) {
    // The result of the reset is ignored: it repeats the error of the last step, which the runner
    // has already looked at.
    sqlite3_reset(stmt);
    // A reset keeps the bindings, so without this the copies SQLite made of large texts and blobs
    // would stay in memory while the statement is idle.
    sqlite3_clear_bindings(stmt);
    // A full cache keeps what it has and evicts nothing: with 256 idle statements, the 257th text
    // is prepared and finalized on each run. The duplicate check is needed because emplace would
    // not store a second statement under the same key, and that one would leak.
    if (idle_.size() >= kMaxStatements || idle_.contains(sql)) {
      sqlite3_finalize(stmt);
      return;
    }
    idle_.emplace(std::string(sql), stmt);
  }
  // Finalizes every kept statement (before the connection closes).
  void Clear() {
    for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
    idle_.clear();
  }

 private:
  // The key is an own copy of the text, since the caller's SQL may be gone by the next run.
  // std::less<> lets Take look up a string_view without building a string.
  std::map<std::string, sqlite3_stmt*, std::less<>> idle_;
};

// The one SQLite connection and who holds it.
struct Connection {
  // Guards the flags below, not the running of SQL. A holder runs statements without this lock,
  // because busy already keeps other threads out.
  std::mutex mu;
  std::condition_variable cv;
  sqlite3* db = nullptr;
  StatementCache statements;
  bool busy = false;           // a statement or a transaction holds the connection
  bool in_tx = false;          // the holder is an open transaction
  // Compared in Acquire to tell a thread that would wait for itself from one that waits for
  // another. Moving a Tx does not change it: it stays the thread that called Begin.
  std::thread::id holder;      // the thread that took the connection
  bool closed = false;
  bool close_on_release = false;  // the handle went away while a transaction was open
};

// Takes the connection, waiting while another statement or transaction
// holds it. Fails at once when the calling thread holds it itself.
errs::Status Acquire(Connection& conn, const ctx::Context& c, bool for_tx) {
  std::unique_lock lock(conn.mu);
  if (conn.closed) return std::unexpected(ErrClosed());
  // Such a thread would wait below for a release that it alone can bring about, so it gets an
  // error instead of a deadlock.
  if (conn.busy && conn.holder == std::this_thread::get_id()) {
    return std::unexpected(errs::New(
        conn.in_tx ? "database handle used while this thread holds an open transaction; "
                     "run the statement on the transaction"
                   : "database handle used re-entrantly while a statement runs"));
  }
  if (errs::Error err = c.Err()) return std::unexpected(err);
  // The wait also ends on closed, so that threads queued while Close runs wake up and return
  // ErrClosed.
  bool free = c.WaitUntil(lock, conn.cv, std::nullopt, [&] { return !conn.busy || conn.closed; });
  if (conn.closed) return std::unexpected(ErrClosed());
  // A caller whose context ended meanwhile leaves the connection to the
  // others (every release wakes all waiters), even when it was free.
  if (errs::Error err = c.Err()) return std::unexpected(err);
  if (!free) return std::unexpected(errs::New("wait for database connection"));
  // Still under the lock under which the wait found the connection free, so of several woken
  // waiters one takes it and the others see busy again.
  conn.busy = true;
  conn.in_tx = for_tx;
  conn.holder = std::this_thread::get_id();
  return {};
}

// The caller holds conn.mu. Statements are finalized before the handle is closed, because
// sqlite3_close_v2 keeps a connection alive for as long as it has unfinalized statements.
void CloseLocked(Connection& conn) {
  conn.statements.Clear();
  if (conn.db != nullptr) {
    sqlite3_close_v2(conn.db);
    conn.db = nullptr;
  }
  conn.closed = true;
}

// To be called by the current holder only, since the flags are cleared without checking whose they
// are. A postponed close happens before the wake-up and under the same lock, so waiters find
// closed set and do not take a connection without a handle.
void Release(Connection& conn) {
  std::lock_guard lock(conn.mu);
  conn.busy = false;
  conn.in_tx = false;
  conn.holder = std::thread::id();
  if (conn.close_on_release) CloseLocked(conn);
  conn.cv.notify_all();
}

// Frees the connection when the scope ends.
class Hold {
 public:
  // Does not take the connection itself: create it only after Acquire succeeded, or the destructor
  // would free a connection that another thread holds.
  explicit Hold(Connection& conn) : conn_(conn) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { Release(conn_); }

 private:
  Connection& conn_;
};

// Builds an error from the connection's detailed state when that state belongs to rc, and from rc
// alone otherwise. A null db is allowed and gives the generic text for rc.
errs::Error SqliteErr(sqlite3* db, int rc) {
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The low byte is the primary code. Extended code 2067 with rc 19 matches (2067 & 0xff is 19),
  // so the detailed code and message stay. If the connection reports 0 while rc is 21, its state
  // is from another call and rc is used.
  if ((code & 0xff) != (rc & 0xff)) {
    code = rc;
    message = sqlite3_errstr(rc);
  }
  return errs::Error(std::make_shared<SqliteError>(code, std::move(message)));
}

// A nonzero return makes SQLite stop the running statement with SQLITE_INTERRUPT, which StepError
// turns back into the context's error.
int ProgressCheck(void* arg) {
  const auto* c = static_cast<const ctx::Context*>(arg);
  return c->Err() ? 1 : 0;
}

// Lets a cancelled context interrupt the running statement. SQLite also
// asks at the end of a statement, after it took effect, so a statement
// whose effect must be reported truly is run without it: one that begins
// or ends a transaction, and a write outside a transaction (it commits as
// it ends). Statements inside a transaction stay interruptible: an
// interrupted one fails and its transaction is rolled back.
class Interruptible {
 public:
  Interruptible(sqlite3* db, const ctx::Context& c, bool enabled = true)
      : db_(enabled ? db : nullptr) {
    if (db_ != nullptr) {
      // SQLite calls the check about every 1000 virtual machine instructions. It keeps the bare
      // address of the context, so c must outlive this object; the const_cast only satisfies the
      // void* parameter, and ProgressCheck reads it as const again.
      sqlite3_progress_handler(db_, 1000, &ProgressCheck, const_cast<ctx::Context*>(&c));
    }
  }
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;
  ~Interruptible() {
    // The handler belongs to the connection, not to the statement. Left in place, it would make
    // the next holder's statements look at a context that may no longer exist.
    if (db_ != nullptr) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }

 private:
  sqlite3* db_;
};

// Whether the caller's context may interrupt stmt once it runs (see
// Interruptible).
bool MayInterrupt(const Connection& conn, sqlite3_stmt* stmt) {
  // An INSERT run directly on DB gives false and runs to its end, while a SELECT there, or either
  // of them inside a Tx, gives true.
  return conn.in_tx || sqlite3_stmt_readonly(stmt) != 0;
}

// The error of a failed step: the context's error when it interrupted.
errs::Error StepError(sqlite3* db, int rc, const ctx::Context& c) {
  // Masking to the low byte also catches extended interrupt codes. If the context has no error,
  // the interrupt came from elsewhere and is reported as a plain SQLite error.
  if ((rc & 0xff) == SQLITE_INTERRUPT) {
    if (errs::Error err = c.Err()) return err;
  }
  return SqliteErr(db, rc);
}

// For statements outside the cache: those of RunScript, and a fresh one in Prepare until it has
// passed its checks.
struct StmtDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// A statement of the connection's cache in use; it goes back to the cache
// when the lease ends.
class LeasedStmt {
 public:
  LeasedStmt(StatementCache* cache, std::string_view sql, sqlite3_stmt* stmt)
      : cache_(cache), sql_(sql), stmt_(stmt) {}
  // Leaves the source without a statement, so just one of the two objects puts it back. Otherwise
  // the second Put would touch a statement that may be finalized or in use again.
  LeasedStmt(LeasedStmt&& other) noexcept
      : cache_(other.cache_), sql_(other.sql_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  LeasedStmt(const LeasedStmt&) = delete;
  LeasedStmt& operator=(const LeasedStmt&) = delete;
  LeasedStmt& operator=(LeasedStmt&&) = delete;
  ~LeasedStmt() {
    if (stmt_ != nullptr) cache_->Put(sql_, stmt_);
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  StatementCache* cache_;
  std::string_view sql_;  // the caller's text, alive for the whole run
  sqlite3_stmt* stmt_;
};

// Looks at what follows the first statement. For "SELECT 1; ;" the rest is " ;" and passes, as
// does an empty rest; for "SELECT 1; SELECT 2" the rest is " SELECT 2" and fails.
bool OnlySpaceOrSemicolons(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(), [](char ch) {
    return ch == ';' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f';
  });
}

// The prepared single statement of sql, from the connection's cache or
// prepared now, with args bound.
errs::Result<LeasedStmt> Prepare(Connection& conn, std::string_view sql, std::span<const Arg> args) {
  sqlite3* db = conn.db;
  sqlite3_stmt* cached = conn.statements.Take(sql);
  if (cached == nullptr) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // The size is passed because a string_view need not end in a zero byte. The persistent flag
    // tells SQLite that the statement will be kept for long.
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &raw, &tail);
    Stmt fresh(raw);
    if (rc != SQLITE_OK) return errs::Fail(SqliteErr(db, rc));
    // SQLite reports success with a null statement when the text holds nothing but white space or
    // comments.
    if (fresh == nullptr) return errs::Fail(errs::New("empty SQL statement"));
    std::string_view rest = sql.substr(static_cast<size_t>(tail - sql.data()));
    if (!OnlySpaceOrSemicolons(rest)) {
      return errs::Fail(errs::New("more than one SQL statement; use ExecScript"));
    }
    cached = fresh.release();
  }
  // From here on the lease owns the statement, so the early returns below put it back into the
  // cache instead of leaking it. The lease keeps a view of sql, so the text must outlive it.
  LeasedStmt stmt(&conn.statements, sql, cached);
  int rc = SQLITE_OK;
  // This is the highest parameter number, not the count of placeholders: "a = ?1 OR b = ?1"
  // expects one argument. Without the check, SQLite would treat unbound parameters as NULL.
  int expected = sqlite3_bind_parameter_count(stmt.get());
  if (expected != static_cast<int>(args.size())) {
    return errs::Fail(errs::Newf("expected {} arguments, got {}", expected, args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1.
    int index = static_cast<int>(i) + 1;
    const Value& v = args[i].value();
    if (std::holds_alternative<Null>(v)) {
      rc = sqlite3_bind_null(stmt.get(), index);
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt.get(), index, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt.get(), index, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement does not depend on how long
      // args lives. The explicit size keeps zero bytes inside the text.
      rc = sqlite3_bind_text64(stmt.get(), index, s->data(), s->size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    } else {
      const Bytes& b = std::get<Bytes>(v);
      // An empty vector may have a null data pointer, and binding a null pointer would store NULL.
      // A zeroblob of length 0 keeps an empty blob distinct from NULL.
      rc = b.empty() ? sqlite3_bind_zeroblob(stmt.get(), index, 0)
                     : sqlite3_bind_blob64(stmt.get(), index, b.data(), b.size(),
                                           SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return errs::Fail(SqliteErr(db, rc));
  }
  return stmt;
}

// Copies the value out, because SQLite's pointers for text and blobs are valid only until the next
// step or reset.
Value ColumnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      // Asked for after sqlite3_column_text, so that the length is that of the UTF-8 form just
      // returned.
      int n = sqlite3_column_bytes(stmt, i);
      return std::string(p != nullptr ? p : "", static_cast<size_t>(n));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
      int n = sqlite3_column_bytes(stmt, i);
      // SQLite gives a null pointer for a blob of length zero; it becomes empty Bytes, not Null.
      return p != nullptr ? Bytes(p, p + n) : Bytes();
    }
    default:
      return Null{};
  }
}

std::vector<std::string> ColumnNames(sqlite3_stmt* stmt) {
  std::vector<std::string> names;
  int n = sqlite3_column_count(stmt);
  names.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    // The name can be null when SQLite runs out of memory, and a std::string must not be built
    // from that.
    names.emplace_back(name != nullptr ? name : "");
  }
  return names;
}

std::vector<Value> RowValues(sqlite3_stmt* stmt) {
  int n = sqlite3_column_count(stmt);
  std::vector<Value> values;
  values.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) values.push_back(ColumnValue(stmt, i));
  return values;
}

// The statement runners. The caller holds the connection.
errs::Result<ExecResult> RunExec(Connection& conn, const ctx::Context& c, std::string_view sql,
                                 std::span<const Arg> args) {
  sqlite3* db = conn.db;
  auto stmt = Prepare(conn, sql, args);
  if (!stmt) return errs::Fail(stmt.error());
  Interruptible guard(db, c, MayInterrupt(conn, stmt->get()));
  int rc;
  // Rows are dropped, but the statement is stepped to its end so that its whole effect takes
  // place, for example with an INSERT ... RETURNING.
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return errs::Fail(StepError(db, rc, c));
  // Read while the connection is still held, as both numbers belong to the connection. A statement
  // that is no INSERT, UPDATE or DELETE leaves the change count of an earlier one in place.
  return ExecResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
}

// Runs a statement that begins or ends a transaction. Once sent it is not
// interrupted (see Interruptible): the caller's context is looked at
// before, never inside it.
errs::Status RunTransactionControl(Connection& conn, std::string_view sql) {
  auto stmt = Prepare(conn, sql, {});
  if (!stmt) return std::unexpected(stmt.error());
  int rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_DONE) return std::unexpected(SqliteErr(conn.db, rc));
  return {};
}

// Ends a transaction that a failed BEGIN or COMMIT left open, so that the
// connection goes back in autocommit mode.
void EndOpenTransaction(Connection& conn) {
  // Autocommit is 0 while a transaction is open. The outcome of the ROLLBACK is dropped because
  // the callers report the failure that led here.
  if (sqlite3_get_autocommit(conn.db) == 0) (void)RunTransactionControl(conn, "ROLLBACK");
}

errs::Result<Rows> RunQuery(Connection& conn, const ctx::Context& c, std::string_view sql,
                            std::span<const Arg> args) {
  // Reads the whole result into memory before returning, so the statement is back in the cache
  // when the caller walks the rows.
  sqlite3* db = conn.db;
  auto stmt = Prepare(conn, sql, args);
  if (!stmt) return errs::Fail(stmt.error());
  Interruptible guard(db, c, MayInterrupt(conn, stmt->get()));
  // The names are read after the first step: a kept statement is prepared
  // again there when the schema changed since its last run.
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  for (bool first = true;; first = false) {
    int rc = sqlite3_step(stmt->get());
    if (first) columns = ColumnNames(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_ROW) {
      rows.push_back(RowValues(stmt->get()));
      continue;
    }
    errs::Error err = StepError(db, rc, c);
    // An error before the first row fails the call. A later one travels inside Rows: if the third
    // step fails, the caller gets two rows and must check Err() after the loop to learn that the
    // result is incomplete.
    if (rows.empty()) return errs::Fail(err);
    return Rows(std::move(columns), std::move(rows), err);
  }
  return Rows(std::move(columns), std::move(rows), errs::Error());
}

Row RunQueryRow(Connection& conn, const ctx::Context& c, std::string_view sql,
                std::span<const Arg> args) {
  sqlite3* db = conn.db;
  auto stmt = Prepare(conn, sql, args);
  if (!stmt) return Row(stmt.error());
  Interruptible guard(db, c, MayInterrupt(conn, stmt->get()));
  int rc = sqlite3_step(stmt->get());
  // A result without rows is not an error here; the missing values make ScanInto return ErrNoRows.
  if (rc == SQLITE_DONE) return Row(ColumnNames(stmt->get()), std::nullopt);
  if (rc != SQLITE_ROW) return Row(StepError(db, rc, c));
  // Just the first row is read. Further rows are given up when the lease resets the statement on
  // return.
  return Row(ColumnNames(stmt->get()), RowValues(stmt->get()));
}

// Runs statements one after another without the cache. Outside a transaction each change commits
// on its own, so a failure leaves the effects of the statements before it.
errs::Status RunScript(Connection& conn, const ctx::Context& c, std::string_view sql) {
  sqlite3* db = conn.db;
  std::string_view rest = sql;
  while (!rest.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // Prepared inside the loop, after the previous statement ran, because a statement may use a
    // table that the one before it created.
    int rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &raw, &tail);
    Stmt stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(SqliteErr(db, rc));
    // For "A; B" the tail after the first pass is " B", which the next pass prepares.
    rest = rest.substr(static_cast<size_t>(tail - rest.data()));
    if (stmt == nullptr) continue;  // white space or a comment
    Interruptible guard(db, c, MayInterrupt(conn, stmt.get()));
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(StepError(db, rc, c));
  }
  return {};
}

// Creates the missing levels from the top down. For "/data/app" the path grows as "/", "/data",
// "/data/app", and the root is skipped.
errs::Status MakeDirectories(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (current == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0750) == 0) continue;
    // Saved at once, since the stat call below can overwrite errno.
    int err = errno;
    struct stat st {};
    // An existing directory is fine, also when another process created it a moment ago. stat
    // follows links, so a link to a directory counts as one.
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Something other than a directory is in the way, and "File exists" would be a misleading
    // message for that.
    if (err == EEXIST) err = ENOTDIR;
    return std::unexpected(errs::Newf("mkdir {}: {}", current.string(), std::strerror(err)));
  }
  return {};
}

// Creates a missing database file readable by its owner only; SQLite then
// gives its journal files the same mode.
void CreatePrivateFile(const std::string& path) {
  // SQLite takes these two names as a temporary and an in-memory database. Creating a file for
  // ":memory:" would leave a stray file on disk.
  if (path.empty() || path == ":memory:") return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // Any failure (the file exists, the path is a directory, ...) is left to
  // SQLite's own open, which reports it.
}

// Accepts the text only if the whole of it is a number that fits: "12" and "-3" pass; "", "12x", "
// 12" and "+12" do not. After a false result out may still have changed, as "12x" writes 12, so it
// must not be used.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

std::string Describe(const Value& v) {
  if (std::holds_alternative<Null>(v)) return "NULL";
  if (const auto* n = std::get_if<int64_t>(&v)) return fmt::format("integer {}", *n);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("real {}", *d);
  if (const auto* s = std::get_if<std::string>(&v)) return "text " + text::Quote(*s);
  return fmt::format("blob of {} bytes", std::get<Bytes>(v).size());
}

// Blob bytes are taken as they are, without a check of their encoding. NULL is refused, so
// destinations that can hold it must deal with it before calling this.
errs::Result<std::string> ToText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (const auto* b = std::get_if<Bytes>(&v)) return std::string(b->begin(), b->end());
  return errs::Fail(errs::New("converting NULL to text is unsupported"));
}

// Takes integers and texts that ParseInt accepts. Reals are refused even when whole, so 3.0 gives
// an error instead of a silent rounding rule.
errs::Result<int64_t> ToInt(const Value& v) {
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  int64_t out = 0;
  if (const auto* s = std::get_if<std::string>(&v); s != nullptr && ParseInt(*s, out)) return out;
  return errs::Fail(errs::Newf("converting {} to an integer is unsupported", Describe(v)));
}

}  // namespace detail_database

namespace dd = detail_database;

// Built on first use and then shared. Close and MigrateScripts compare returned errors with such
// values, so these conditions must be returned unwrapped where they are compared.
const errs::Error& ErrNoRows() {
  static const errs::Error err = errs::New("no rows in result set");
  return err;
}

const errs::Error& ErrTxDone() {
  static const errs::Error err = errs::New("transaction has already been committed or rolled back");
  return err;
}

const errs::Error& ErrTxRolledBack() {
  static const errs::Error err = errs::New("transaction was rolled back after a failed statement");
  return err;
}

const errs::Error& ErrClosed() {
  static const errs::Error err = errs::New("database is closed");
  return err;
}

bool IsConstraintError(const errs::Error& err) {
  const auto* e = errs::As<SqliteError>(err);
  // Extended codes keep the primary code in the low byte: a unique violation is 2067, and 2067 &
  // 0xff is 19, which is SQLITE_CONSTRAINT.
  return e != nullptr && (e->code() & 0xff) == SQLITE_CONSTRAINT;
}

Arg::Arg(const char* v) {
  // A null pointer leaves value_ as it was initialized; building a std::string from it would be
  // undefined behaviour.
  if (v != nullptr) value_ = std::string(v);
}

Arg::Arg(const std::optional<std::string>& v) {
  if (v) value_ = *v;
}

// Picks the conversion by the type of the destination pointer. NULL is accepted by Value, the
// optionals and Bytes, and the remaining types refuse it through ToText or ToInt. Errors return
// before the write, so a failed destination keeps its old value.
errs::Status ScanDest::Assign(const Value& v) const {
  bool is_null = std::holds_alternative<Null>(v);
  return std::visit(
      [&](auto* p) -> errs::Status {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Value>) {
          *p = v;
        } else if constexpr (std::is_same_v<T, std::string>) {
          auto s = dd::ToText(v);
          if (!s) return std::unexpected(s.error());
          *p = std::move(*s);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          if (is_null) {
            p->reset();
          } else {
            auto s = dd::ToText(v);
            if (!s) return std::unexpected(s.error());
            *p = std::move(*s);
          }
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // NULL and an empty blob both end as an empty vector; a caller that must tell them apart
          // scans into a Value or an optional string.
          if (is_null) {
            p->clear();
          } else if (const auto* b = std::get_if<Bytes>(&v)) {
            *p = *b;
          } else {
            auto s = dd::ToText(v);
            if (!s) return std::unexpected(s.error());
            p->assign(s->begin(), s->end());
          }
        } else if constexpr (std::is_same_v<T, double>) {
          if (const auto* d = std::get_if<double>(&v)) {
            *p = *d;
          } else {
            // Anything but a real goes through ToInt, so the text "3" becomes 3.0 while the text
            // "3.5" is an error.
            auto n = dd::ToInt(v);
            if (!n) return std::unexpected(n.error());
            *p = static_cast<double>(*n);
          }
        } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
          if (is_null) {
            p->reset();
          } else {
            auto n = dd::ToInt(v);
            if (!n) return std::unexpected(n.error());
            *p = *n;
          }
        } else {
          auto n = dd::ToInt(v);
          if (!n) return std::unexpected(n.error());
          if constexpr (std::is_same_v<T, bool>) {
            // Just 0 and 1 count as booleans; a 2 is reported rather than taken as true.
            if (*n != 0 && *n != 1) {
              return std::unexpected(errs::Newf("converting integer {} to a boolean is unsupported", *n));
            }
            *p = *n == 1;
          } else if constexpr (std::is_same_v<T, int>) {
            // Checked before the cast: 2147483648 is one above INT32_MAX and would otherwise lose
            // its value.
            if (*n < INT32_MIN || *n > INT32_MAX) {
              return std::unexpected(errs::Newf("integer {} is out of range for int", *n));
            }
            *p = static_cast<int>(*n);
          } else {
            *p = *n;
          }
        }
        return {};
      },
      ptr_);
}

namespace detail_database {

errs::Status ScanValues(const std::vector<std::string>& columns, const std::vector<Value>& values,
                        std::span<const ScanDest> dest) {
  if (dest.size() != values.size()) {
    return std::unexpected(
        errs::Newf("expected {} destination arguments in Scan, not {}", values.size(), dest.size()));
  }
  // Goes from left to right and stops at the first failure. If the second of three columns fails,
  // the first destination already has its new value and the third is untouched.
  for (size_t i = 0; i < dest.size(); ++i) {
    if (auto st = dest[i].Assign(values[i]); !st) {
      std::string name = i < columns.size() ? columns[i] : std::string();
      return std::unexpected(errs::Wrap(st.error(), fmt::format("scan column {} {}", i, text::Quote(name))));
    }
  }
  return {};
}

}  // namespace detail_database

errs::Status Row::ScanInto(std::span<const ScanDest> dest) {
  // The query's own error comes first; otherwise a failed query would look like one that found no
  // row.
  if (err_) return std::unexpected(err_);
  if (!values_) return std::unexpected(ErrNoRows());
  return dd::ScanValues(columns_, *values_, dest);
}

// next_ is the number of the current row counted from 1, with 0 before the first call. With two
// rows it goes 1, 2 and then 3, which is past the end, and ScanInto accepts 1 and 2 only.
bool Rows::Next() {
  if (closed_ || next_ >= rows_.size()) {
    next_ = rows_.size() + 1;
    return false;
  }
  ++next_;
  return true;
}

errs::Status Rows::ScanInto(std::span<const ScanDest> dest) {
  if (closed_) return std::unexpected(errs::New("rows are closed"));
  if (next_ == 0 || next_ > rows_.size()) return std::unexpected(errs::New("Scan called without calling Next"));
  return dd::ScanValues(columns_, rows_[next_ - 1], dest);
}

// Frees just the buffered rows. The statement behind them was finished before the query call
// returned.
void Rows::Close() {
  closed_ = true;
  rows_.clear();
}

// --- Tx ---

Tx::Tx(Tx&& other) noexcept : conn_(std::move(other.conn_)) {}

// The transaction held so far is rolled back first; if its pointer were simply overwritten, the
// connection would stay busy and later callers would wait for a release that does not come.
// Self-assignment is left alone, as it would roll back the transaction to be kept.
Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    (void)Rollback();
    conn_ = std::move(other.conn_);
  }
  return *this;
}

// Leaving a scope without Commit undoes the work. After Commit or Rollback conn_ is null and this
// does nothing.
Tx::~Tx() { (void)Rollback(); }

errs::Status Tx::Finish(std::string_view statement) {
  if (conn_ == nullptr) return std::unexpected(ErrTxDone());
  // Emptying conn_ first makes the Tx finished whatever the statement returns. The local pointer
  // is declared before hold, so the Connection still exists when hold releases it.
  std::shared_ptr<dd::Connection> conn = std::move(conn_);
  conn_ = nullptr;
  dd::Hold hold(*conn);
  auto done = dd::RunTransactionControl(*conn, statement);
  // A COMMIT that failed can leave the transaction open; end it so the
  // connection is clean for the next holder.
  if (!done) dd::EndOpenTransaction(*conn);
  return done;
}

errs::Status Tx::Commit(const ctx::Context& c) {
  if (conn_ == nullptr) return std::unexpected(ErrTxDone());
  // A caller whose context ended gets a rollback and the context's error. No return from here on
  // leaves the transaction open or the connection taken.
  if (errs::Error err = c.Err()) {
    (void)Rollback();
    return std::unexpected(err);
  }
  // When SQLite has already rolled back, the Rollback call just frees the connection, and the
  // caller learns that the work is lost.
  if (auto st = Ended(); !st) {
    (void)Rollback();
    return st;
  }
  return Finish("COMMIT");
}

errs::Status Tx::Rollback() {
  if (conn_ != nullptr && sqlite3_get_autocommit(conn_->db) != 0) {
    // SQLite already ended the transaction after an error; just free the
    // connection.
    std::shared_ptr<dd::Connection> conn = std::move(conn_);
    conn_ = nullptr;
    dd::Release(*conn);
    return {};
  }
  // A finished Tx also comes here, and Finish answers with ErrTxDone.
  return Finish("ROLLBACK");
}

errs::Status Tx::Ended() const {
  if (conn_ == nullptr) return std::unexpected(ErrTxDone());
  // After some failures (an interrupted write among them) SQLite rolls the
  // whole transaction back; a statement run now would commit on its own.
  if (sqlite3_get_autocommit(conn_->db) != 0) return std::unexpected(ErrTxRolledBack());
  return {};
}

// Takes no connection, because the Tx has held it since Begin; calling the DB from the same thread
// would fail in Acquire. Ended comes first so that an already finished transaction is reported as
// such even when the context has ended too.
errs::Result<ExecResult> Tx::ExecArgs(const ctx::Context& c, std::string_view sql,
                                      std::span<const Arg> args) {
  if (auto st = Ended(); !st) return errs::Fail(st.error());
  if (errs::Error err = c.Err()) return errs::Fail(err);
  return dd::RunExec(*conn_, c, sql, args);
}

errs::Result<Rows> Tx::QueryArgs(const ctx::Context& c, std::string_view sql,
                                 std::span<const Arg> args) {
  if (auto st = Ended(); !st) return errs::Fail(st.error());
  if (errs::Error err = c.Err()) return errs::Fail(err);
  return dd::RunQuery(*conn_, c, sql, args);
}

Row Tx::QueryRowArgs(const ctx::Context& c, std::string_view sql, std::span<const Arg> args) {
  if (auto st = Ended(); !st) return Row(st.error());
  if (errs::Error err = c.Err()) return Row(err);
  return dd::RunQueryRow(*conn_, c, sql, args);
}

errs::Status Tx::ExecScriptText(const ctx::Context& c, std::string_view sql) {
  if (auto st = Ended(); !st) return st;
  if (errs::Error err = c.Err()) return std::unexpected(err);
  return dd::RunScript(*conn_, c, sql);
}

// --- DB ---

DB::~DB() {
  // Close waits without a time limit for another thread's statement or transaction, so destroying
  // a DB can block. It reports failure at once if this thread is the holder.
  if (!Close()) {
    // This thread still holds an open transaction: close once it ends.
    std::lock_guard lock(conn_->mu);
    // An open Tx shares ownership of the Connection, so it outlives the DB, and the Release at the
    // end of that Tx closes the handle.
    conn_->close_on_release = true;
  }
}

errs::Result<Tx> DB::Begin(const ctx::Context& c) {
  // No Hold here: on success the connection must stay taken after the return, because the Tx
  // releases it. The failure path below therefore has to release it by hand.
  if (auto st = dd::Acquire(*conn_, c, true); !st) return errs::Fail(st.error());
  auto begun = dd::RunTransactionControl(*conn_, "BEGIN");
  if (!begun) {
    dd::EndOpenTransaction(*conn_);
    dd::Release(*conn_);
    return errs::Fail(begun.error());
  }
  return Tx(conn_);
}

errs::Status DB::Ping(const ctx::Context& c) {
  if (auto st = dd::Acquire(*conn_, c, false); !st) return st;
  dd::Hold hold(*conn_);
  // SQLite opens files lazily, so a file that is no database may show up only at the first read.
  // Counting the schema table forces that read.
  auto rows = dd::RunQuery(*conn_, c, "SELECT count(*) FROM sqlite_master", {});
  if (!rows) return std::unexpected(rows.error());
  return {};
}

errs::Status DB::Close() {
  if (conn_ == nullptr) return {};
  {
    std::lock_guard lock(conn_->mu);
    // Makes a second Close a success instead of an ErrClosed.
    if (conn_->closed) return {};
  }
  // The background context means that the caller cannot cancel the wait for the current holder.
  // Another thread may finish its Close during that wait; the ErrClosed that results counts as
  // success too.
  if (auto st = dd::Acquire(*conn_, ctx::Context::Background(), false); !st) {
    if (st.error() == ErrClosed()) return {};
    return st;
  }
  // Acquire let go of the lock when it returned; busy kept other threads out in between.
  std::lock_guard lock(conn_->mu);
  conn_->statements.Clear();
  int rc = sqlite3_close_v2(conn_->db);
  conn_->db = nullptr;
  conn_->closed = true;
  conn_->busy = false;
  conn_->holder = std::thread::id();
  // Threads still waiting in Acquire wake up and return ErrClosed.
  conn_->cv.notify_all();
  // The handle is gone, so the error is built from rc alone.
  if (rc != SQLITE_OK) return std::unexpected(dd::SqliteErr(nullptr, rc));
  return {};
}

errs::Result<ExecResult> DB::ExecArgs(const ctx::Context& c, std::string_view sql,
                                      std::span<const Arg> args) {
  if (auto st = dd::Acquire(*conn_, c, false); !st) return errs::Fail(st.error());
  // Declared after the successful Acquire and destroyed after the result is built, so the change
  // count and row id are read before another thread can run a statement.
  dd::Hold hold(*conn_);
  return dd::RunExec(*conn_, c, sql, args);
}

errs::Result<Rows> DB::QueryArgs(const ctx::Context& c, std::string_view sql,
                                 std::span<const Arg> args) {
  if (auto st = dd::Acquire(*conn_, c, false); !st) return errs::Fail(st.error());
  dd::Hold hold(*conn_);
  return dd::RunQuery(*conn_, c, sql, args);
}

Row DB::QueryRowArgs(const ctx::Context& c, std::string_view sql, std::span<const Arg> args) {
  if (auto st = dd::Acquire(*conn_, c, false); !st) return Row(st.error());
  dd::Hold hold(*conn_);
  return dd::RunQueryRow(*conn_, c, sql, args);
}

errs::Status DB::ExecScriptText(const ctx::Context& c, std::string_view sql) {
  if (auto st = dd::Acquire(*conn_, c, false); !st) return st;
  // Held for the whole script, so statements of other threads cannot come between its parts.
  dd::Hold hold(*conn_);
  return dd::RunScript(*conn_, c, sql);
}

// --- Open and Migrate ---

errs::Result<std::shared_ptr<DB>> Open(const ctx::Context& c, std::string_view path) {
  std::string file(path);
  std::filesystem::path dir = std::filesystem::path(file).parent_path();
  // A bare "app.db" has an empty parent and "./app.db" has ".", so neither needs a directory;
  // "data/app.db" needs "data".
  if (!dir.empty() && dir != ".") {
    if (auto st = dd::MakeDirectories(dir); !st) {
      return errs::Fail(errs::Wrap(st.error(), "create database directory"));
    }
  }
  dd::CreatePrivateFile(file);

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                   SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // message is read first, since closing destroys it.
    errs::Error err = dd::SqliteErr(raw, rc);
    sqlite3_close_v2(raw);
    return errs::Fail(errs::Wrap(err, fmt::format("open database {}", file)));
  }
  sqlite3_extended_result_codes(raw, 1);
  auto conn = std::make_shared<dd::Connection>();
  conn->db = raw;
  std::shared_ptr<DB> db(new DB(conn, file));

  // Closes at once instead of leaving it to the destructor, so that a failing close can be added
  // to the message while err remains the reported cause.
  auto fail_closing = [&](const errs::Error& err, std::string_view context) {
    auto closed = db->Close();
    if (!closed) {
      return errs::WrapWithMessage(
          err, fmt::format("{}: {} (close database: {})", context, err.Message(),
                           closed.error().Message()));
    }
    return errs::Wrap(err, context);
  };
  if (auto st = db->Ping(c); !st) return errs::Fail(fail_closing(st.error(), "ping database"));
  // Run outside a transaction, where foreign_keys would have no effect. Most of these settings
  // belong to the connection, so they are set again at each Open. The timeout is in milliseconds
  // and covers locks of other connections to the file, not the queue in Acquire.
  if (auto st = db->ExecScript(c,
                               "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; "
                               "PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000;");
      !st) {
    return errs::Fail(fail_closing(st.error(), "enable foreign keys"));
  }
  return db;
}

errs::Status Migrate(const ctx::Context& c, DB* db) {
  return MigrateScripts(c, db, EmbeddedMigrations());
}

namespace detail_database {

// Applies one script inside the start's transaction unless it is recorded.
errs::Status ApplyMigration(const ctx::Context& c, Tx& tx, const MigrationFile& file,
                            const std::set<std::string, std::less<>>& applied) {
  const std::string quoted = text::Quote(file.name);
  // Checked before the lookup, so an empty script fails the start even if its name is already
  // recorded.
  if (text::TrimSpace(file.text).empty()) {
    return std::unexpected(errs::Newf("read migration {}: migration is empty", quoted));
  }
  // The name alone decides. Editing a script that was applied has no effect on a database that
  // recorded it; a change needs a new file.
  if (applied.contains(file.name)) return {};
  // A script must not contain its own COMMIT. That would end the shared transaction, keep the
  // changes made so far, and make the Exec below fail in Ended.
  if (auto st = tx.ExecScript(c, file.text); !st) {
    return std::unexpected(errs::Wrap(st.error(), fmt::format("apply migration {}", quoted)));
  }
  // Written in the same transaction as the script, so there is no state in which a script took
  // effect without its record, or the reverse.
  if (auto rec = tx.Exec(c,
                         "INSERT INTO schema_migrations (version, applied_at) "
                         "VALUES (?, CURRENT_TIMESTAMP)",
                         {file.name});
      !rec) {
    return std::unexpected(errs::Wrap(rec.error(), fmt::format("record migration {}", quoted)));
  }
  return {};
}

}  // namespace detail_database

errs::Status MigrateScripts(const ctx::Context& c, DB* db, std::span<const MigrationFile> files) {
  if (db == nullptr) return std::unexpected(errs::New("migrate database: database must not be nil"));
  std::vector<MigrationFile> scripts;
  for (const MigrationFile& f : files) {
    // Takes "0001_init.sql", but neither "notes.txt" nor "old/0001.sql".
    if (text::HasSuffix(f.name, ".sql") && f.name.find('/') == std::string_view::npos) {
      scripts.push_back(f);
    }
  }
  if (scripts.empty()) return std::unexpected(errs::New("find migrations: no migration files"));
  // Names are compared character by character, so "10_b.sql" sorts before "2_a.sql"; numbers need
  // leading zeros to run in numeric order.
  std::sort(scripts.begin(), scripts.end(),
            [](const MigrationFile& a, const MigrationFile& b) { return a.name < b.name; });
  // One transaction per start: every pending script lands, or none does.
  auto tx = db->Begin(c);
  if (!tx) return std::unexpected(errs::Wrap(tx.error(), "begin migrations"));
  // Wrapped in a lambda so that the failures inside it leave through one place, where the rollback
  // follows.
  errs::Error failure = [&]() -> errs::Error {
    if (auto st = tx->Exec(c,
                           "CREATE TABLE IF NOT EXISTS schema_migrations ("
                           "version TEXT PRIMARY KEY NOT NULL, applied_at TEXT NOT NULL)");
        !st) {
      return errs::Wrap(st.error(), "create migration table");
    }
    // Filled before the first script runs and not updated afterwards. Names must be unique: a
    // second file of the same name would run as well, and its record would break the primary key.
    std::set<std::string, std::less<>> applied;
    auto rows = tx->Query(c, "SELECT version FROM schema_migrations");
    if (!rows) return errs::Wrap(rows.error(), "list applied migrations");
    while (rows->Next()) {
      std::string version;
      if (auto st = rows->Scan(&version); !st) return errs::Wrap(st.error(), "list applied migrations");
      applied.insert(std::move(version));
    }
    // Next also returns false when the query broke off halfway. Without this check the unread
    // versions would look pending and their scripts would run again.
    if (rows->Err()) return errs::Wrap(rows->Err(), "list applied migrations");
    for (const MigrationFile& f : scripts) {
      if (auto st = dd::ApplyMigration(c, *tx, f, applied); !st) return st.error();
    }
    if (auto done = tx->Commit(c); !done) return errs::Wrap(done.error(), "commit migrations");
    return errs::Error();
  }();
  // After a commit this returns ErrTxDone, which is expected and ignored below. After a failure it
  // undoes the work, and that first failure is what the caller gets, even if the rollback fails as
  // well.
  auto rolled = tx->Rollback();
  if (failure) return std::unexpected(failure);
  if (!rolled && rolled.error() != ErrTxDone()) {
    return std::unexpected(errs::Wrap(rolled.error(), "rollback migrations"));
  }
  return {};
}

}  // namespace database
