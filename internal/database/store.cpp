/*
 * Runs SQL on one SQLite connection behind a lock, and builds the statements that store, find and
 * delete mapped records. The functions in detail turn a TableMeta and a record into SQL text plus
 * bound values, then go through WithConn, which takes the lock, lets State::Ready check or replace
 * the connection and hands a Conn to the callback. Conn compiles a statement through Prepare and
 * steps it to the end. Calls nested in Transaction on the same thread join the open transaction.
 * Select and Count skip rows whose deleted_at is set.
 */
#include <chrono>
#include <mutex>

#include "internal/database/conn.h"

namespace vantle::database {
namespace {

constexpr auto kConnMaxLifetime = std::chrono::hours(1);

// Owns one prepared statement and finalizes it on every return path. Copying is deleted because
// two owners would finalize the same handle twice.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt() {
    if (s_) sqlite3_finalize(s_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt** out() { return &s_; }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Compiles the first statement in sql and binds args to its placeholders in order. On failure st
// still owns whatever was compiled, so the caller has nothing to release.
util::Status Prepare(sqlite3* db, const std::string& sql, const std::vector<Value>& args,
                     Stmt& st) {
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), st.out(), nullptr);
  if (rc != SQLITE_OK) return SqliteError(db, rc, "prepare");
  // SQLite reports success with a null statement when the text holds only blanks or comments.
  if (!st.get()) return util::Error::New("empty statement");
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    const Value& v = args[i];
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(st.get(), idx);
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(st.get(), idx, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(st.get(), idx, *d);
    } else {
      const auto& s = std::get<std::string>(v);
      rc = sqlite3_bind_text64(st.get(), idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return SqliteError(db, rc, "bind");
  }
  return {};
}

Value ColumnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return Value(static_cast<int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(st, i));
    case SQLITE_NULL: return Value();
    default: {
      // Text and blobs both end up as a string. The pointer is fetched before the byte count, as
      // SQLite advises, and is null for a zero-length blob, hence the fallback.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      int n = sqlite3_column_bytes(st, i);
      return Value(std::string(p ? p : "", static_cast<size_t>(n)));
    }
  }
}

// Keeps the order of t.columns(), because Select assigns result values to columns by position.
std::string ColumnList(const TableMeta& t) {
  std::string out;
  for (const auto& c : t.columns()) {
    if (!out.empty()) out += ',';
    out += Quote(c.name);
  }
  return out;
}

// "WHERE deleted_at IS NULL AND (cond)" for live rows, "WHERE (cond)" otherwise.
std::string WhereClause(const Sql& where, bool live_only) {
  std::string out;
  if (live_only) out = " WHERE \"deleted_at\" IS NULL";
  if (where.text) {
    // The parentheses keep an OR inside the condition from escaping the deleted_at test: a = ? OR
    // b = ? would otherwise match deleted rows through b.
    out += live_only ? " AND (" : " WHERE (";
    out += where.text;
    out += ')';
  }
  return out;
}

bool IsZero(const Time& t) { return t == Time{}; }

const ColumnDef& Col(const TableMeta& t, std::string_view name) { return *t.column(name); }

bool KeyIsEmpty(const TableMeta& t, const void* rec) {
  Value key = Col(t, "id").get(rec);
  if (t.text_key()) return detail::AsText(key).empty();
  return detail::AsInt(key) == 0;
}

}  // namespace

const util::Error& ErrUnavailable = util::Error::Sentinel("database unavailable");
const util::Error& ErrRecordNotFound = util::Error::Sentinel("record not found");

util::Error Unavailable(const util::Error& cause) {
  return util::Error::WithCauses(fmt::format("database unavailable: {}", cause.Message()),
                                 {ErrUnavailable, cause});
}

// Passes on SQLite's own text without a prefix, because IsNoSuchTable matches the start of the
// message. Without a connection the text comes from the result code alone.
util::Error SqliteError(sqlite3* db, int rc, std::string_view what) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  (void)what;
  return util::Error::New(msg ? msg : sqlite3_errstr(rc));
}

bool IsNoSuchTable(const util::Error& e) { return e && e.Message().starts_with("no such table"); }

std::string Quote(std::string_view ident) { return fmt::format("\"{}\"", ident); }

Value NowValue() { return detail::TimeValue(std::chrono::system_clock::now()); }

// Steps past any rows and drops them. The result is the row count of the latest INSERT, UPDATE or
// DELETE on the connection, so it says nothing about statements such as BEGIN.
util::Result<int64_t> Conn::Exec(const std::string& sql, const std::vector<Value>& args) {
  Stmt st;
  VTRY(Prepare(db_, sql, args, st));
  for (;;) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SqliteError(db_, rc, "step");
  }
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

util::Status Conn::Query(const std::string& sql, const std::vector<Value>& args,
                         const std::function<void(std::span<const Value>)>& row) {
  Stmt st;
  VTRY(Prepare(db_, sql, args, st));
  // One buffer serves all rows, so the span given to row is valid only during that call.
  std::vector<Value> vals;
  for (;;) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return SqliteError(db_, rc, "step");
    int n = sqlite3_column_count(st.get());
    vals.clear();
    for (int i = 0; i < n; ++i) vals.push_back(ColumnValue(st.get(), i));
    row(vals);
  }
}

// ---- DB -------------------------------------------------------------------------------

struct DB::State {
  // Recursive so that a callback running under WithConn or Transaction can call the same DB again
  // on its thread.
  std::recursive_mutex mu;
  sqlite3* db = nullptr;
  std::string path;
  util::Error unavailable;  // why operations fail while db is null
  std::chrono::steady_clock::time_point opened_at;
  int tx_depth = 0;

  // Under mu: a usable connection, replaced once it has been in use for an hour.
  util::Status Ready() {
    if (!db) return unavailable ? unavailable : Unavailable(util::Error::New("connection closed"));
    // An open transaction lives on its connection, so a replacement waits until tx_depth is back
    // at 0.
    if (tx_depth == 0 && std::chrono::steady_clock::now() - opened_at >= kConnMaxLifetime) {
      sqlite3_close_v2(db);
      // Cleared before the reopen: if that fails, db stays null and later calls return the stored
      // error.
      db = nullptr;
      auto fresh = OpenConnection(path, /*check=*/false);
      if (!fresh) {
        unavailable = Unavailable(fresh.error());
        return unavailable;
      }
      db = *fresh;
      opened_at = std::chrono::steady_clock::now();
    }
    return {};
  }
};

DB::DB(std::unique_ptr<State> s) : s_(std::move(s)) {}

std::shared_ptr<DB> NewHandle(sqlite3* conn, const std::string& path) {
  auto s = std::make_unique<DB::State>();
  s->db = conn;
  s->path = path;
  s->opened_at = std::chrono::steady_clock::now();
  return std::make_shared<DB>(std::move(s));
}

std::shared_ptr<DB> NewUnavailableHandle(const std::string& path, const util::Error& cause) {
  auto s = std::make_unique<DB::State>();
  s->path = path;
  s->unavailable = Unavailable(cause);
  return std::make_shared<DB>(std::move(s));
}

DB::~DB() {
  if (s_->db) sqlite3_close_v2(s_->db);
}

bool DB::available() const {
  std::lock_guard<std::recursive_mutex> lk(s_->mu);
  return s_->db != nullptr;
}

util::Status DB::status() const {
  std::lock_guard<std::recursive_mutex> lk(s_->mu);
  if (s_->db) return {};
  return s_->unavailable ? s_->unavailable : Unavailable(util::Error::New("connection closed"));
}

const std::string& DB::path() const { return s_->path; }

// Holds the lock until fn returns, so other threads wait, and the Conn must not be kept after the
// call.
util::Status DB::WithConn(const std::function<util::Status(Conn&)>& fn) {
  std::lock_guard<std::recursive_mutex> lk(s_->mu);
  VTRY(s_->Ready());
  Conn c(s_->db);
  return fn(c);
}

util::Status DB::Transaction(const std::function<util::Status(Tx&)>& fn) {
  std::lock_guard<std::recursive_mutex> lk(s_->mu);
  VTRY(s_->Ready());
  Conn c(s_->db);
  Tx tx(c);
  // A nested call has no savepoint. Its error undoes the work only if the outer callback returns
  // an error too.
  if (s_->tx_depth > 0) return fn(tx);
  // IMMEDIATE takes the write lock at the start, so a competing writer shows up here and not
  // halfway through fn.
  VTRY(c.Exec("BEGIN IMMEDIATE"));
  ++s_->tx_depth;
  util::Status st = fn(tx);
  --s_->tx_depth;
  if (st) {
    auto commit = c.Exec("COMMIT");
    if (commit) return {};
    st = commit.error();
  }
  // SQLite ends the transaction itself on some errors; autocommit is then on again and a ROLLBACK
  // would fail. Its result is dropped so that st keeps the earlier error.
  if (!sqlite3_get_autocommit(s_->db)) (void)c.Exec("ROLLBACK");
  return st;
}

util::Status DB::Close() {
  std::lock_guard<std::recursive_mutex> lk(s_->mu);
  if (!s_->db) return {};
  // Unlike sqlite3_close_v2, this refuses while a statement is still open. The handle then stays
  // usable, and Close can be called again.
  int rc = sqlite3_close(s_->db);
  if (rc != SQLITE_OK) return SqliteError(s_->db, rc, "close");
  s_->db = nullptr;
  s_->unavailable = Unavailable(util::Error::New("connection closed"));
  return {};
}

// ---- Store ------------------------------------------------------------------------------

namespace detail {

// Calls emplace once per row to get the record to fill. A table that does not exist yet reads as
// having no rows, and the call succeeds.
util::Status Select(Session& s, const TableMeta& t, const Sql& where, bool first,
                    const std::function<void*()>& emplace) {
  std::string sql = "SELECT " + ColumnList(t) + " FROM " + Quote(t.name()) +
                    WhereClause(where, true) + (first ? " ORDER BY \"id\" LIMIT 1" : " ORDER BY rowid");
  util::Status st = s.WithConn([&](Conn& c) {
    return c.Query(sql, where.args, [&](std::span<const Value> row) {
      void* rec = emplace();
      const auto& cols = t.columns();
      for (size_t i = 0; i < cols.size() && i < row.size(); ++i) cols[i].set(rec, row[i]);
    });
  });
  if (!st && IsNoSuchTable(st.error())) return {};
  return st;
}

util::Status Insert(Session& s, const TableMeta& t, void* rec) {
  Value now = NowValue();
  if (IsZero(ParseTime(Col(t, "created_at").get(rec)))) Col(t, "created_at").set(rec, now);
  if (IsZero(ParseTime(Col(t, "updated_at").get(rec)))) Col(t, "updated_at").set(rec, now);
  // With an integer key of 0 the id column is left out, so SQLite picks the number. A nonzero ID
  // is inserted as it stands.
  bool auto_id = !t.text_key() && KeyIsEmpty(t, rec);
  std::string cols, marks;
  std::vector<Value> args;
  for (const auto& c : t.columns()) {
    if (auto_id && c.name == "id") continue;
    if (!cols.empty()) {
      cols += ',';
      marks += ',';
    }
    cols += Quote(c.name);
    marks += '?';
    args.push_back(c.get(rec));
  }
  std::string sql = "INSERT INTO " + Quote(t.name()) + " (" + cols + ") VALUES (" + marks + ")";
  return s.WithConn([&](Conn& c) -> util::Status {
    VTRY(c.Exec(sql, args));
    // Read under the same lock as the INSERT, so an insert by another thread using this DB cannot
    // change the rowid first.
    if (auto_id) Col(t, "id").set(rec, Value(static_cast<int64_t>(sqlite3_last_insert_rowid(c.raw()))));
    return {};
  });
}

util::Status Save(Session& s, const TableMeta& t, void* rec) {
  if (KeyIsEmpty(t, rec)) return Insert(s, t, rec);
  Col(t, "updated_at").set(rec, NowValue());
  std::string sets;
  std::vector<Value> args;
  for (const auto& c : t.columns()) {
    if (c.name == "id" || c.name == "created_at") continue;
    if (!sets.empty()) sets += ',';
    sets += Quote(c.name) + "=?";
    args.push_back(c.get(rec));
  }
  args.push_back(Col(t, "id").get(rec));
  std::string sql = "UPDATE " + Quote(t.name()) + " SET " + sets +
                    " WHERE \"id\" = ? AND \"deleted_at\" IS NULL";
  bool updated = false;
  VTRY(s.WithConn([&](Conn& c) -> util::Status {
    VTRY_ASSIGN(int64_t n, c.Exec(sql, args));
    // SQLite counts matched rows even when the values are unchanged, so 0 means that no live row
    // has this id.
    updated = n > 0;
    return {};
  }));
  if (updated) return {};
  return Insert(s, t, rec);
}

util::Result<int64_t> Delete(Session& s, const TableMeta& t, const Sql& where, bool permanent) {
  if (!where.text) return util::Error::New("delete without a WHERE condition");
  std::string sql;
  std::vector<Value> args;
  if (permanent) {
    sql = "DELETE FROM " + Quote(t.name()) + WhereClause(where, false);
  } else {
    sql = "UPDATE " + Quote(t.name()) + " SET \"deleted_at\" = ?" + WhereClause(where, true);
    // The deletion time fills the first placeholder, before those of the condition: for peer_id =
    // ? the values are now, then the peer_id.
    args.push_back(NowValue());
  }
  args.insert(args.end(), where.args.begin(), where.args.end());
  int64_t n = 0;
  util::Status st = s.WithConn([&](Conn& c) -> util::Status {
    VTRY_ASSIGN(n, c.Exec(sql, args));
    return {};
  });
  if (!st && IsNoSuchTable(st.error())) return int64_t{0};
  if (!st) return st.error();
  return n;
}

util::Result<int64_t> Count(Session& s, const TableMeta& t, const Sql& where) {
  std::string sql = "SELECT count(*) FROM " + Quote(t.name()) + WhereClause(where, true);
  int64_t n = 0;
  util::Status st = s.WithConn([&](Conn& c) {
    return c.Query(sql, where.args, [&](std::span<const Value> row) { n = AsInt(row[0]); });
  });
  if (!st && IsNoSuchTable(st.error())) return int64_t{0};
  if (!st) return st.error();
  return n;
}

// Drop, create and insert share one transaction, so a failure brings the old table and its rows
// back.
util::Status Rebuild(DB& db, const TableMeta& t, void* rec) {
  VTRY(db.Transaction([&](Tx& tx) -> util::Status {
    VTRY(tx.WithConn([&](Conn& c) -> util::Status {
      VTRY(DropTable(c, t));
      return AutoMigrate(c, t);
    }));
    return Insert(tx, t, rec);
  }));
  ForgetMigrated(t.name());
  return {};
}

}  // namespace detail

util::Result<int64_t> Exec(Session& s, const Sql& stmt) {
  if (!stmt.text) return util::Error::New("empty statement");
  int64_t n = 0;
  VTRY(s.WithConn([&](Conn& c) -> util::Status {
    VTRY_ASSIGN(n, c.Exec(stmt.text, stmt.args));
    return {};
  }));
  return n;
}

util::Status Query(Session& s, const Sql& stmt,
                   const std::function<void(std::span<const Value>)>& row) {
  if (!stmt.text) return util::Error::New("empty statement");
  return s.WithConn([&](Conn& c) { return c.Query(stmt.text, stmt.args, row); });
}

}  // namespace vantle::database
