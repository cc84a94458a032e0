// The per-profile SQLite database: the one process-wide gateway and the store.
//
// Database() hands every caller the same shared handle of the profile's file
// (support directory + FileName()). It never returns null: while the file cannot be
// opened the handle is unavailable and each operation on it fails with
// ErrUnavailable ("database unavailable: <cause>"). Opening is tried again on a later
// Database() call after a back-off (2 s doubling to 60 s), so no caller ever waits for
// retries. The connection is configured with busy_timeout 30000, mmap_size 0 and
// cache_size -2000, is replaced after one hour in use, and the file is mode 0600
// (SQLite gives its journal the same mode).
//
// Each open of a file by Database() proves it with PRAGMA quick_check before anything
// is written. A file that is not an SQLite database or fails the check (it may still
// hold the node's identity) is refused: it keeps its bytes and its mode, and
// Database() hands out the unavailable handle without opening the file again until
// Reset().
//
// Tables come into being through MigrateOnce (create missing tables, add missing
// columns and indexes; a column whose type or default changed is handled by
// rebuilding the table inside one transaction that copies every row; no column is
// ever removed). The migration cache remembers migrated tables until Reset().
//
// Store operations take a Session: the DB itself (each call runs under the handle's
// lock, statements of all threads are serialised on the single connection) or the Tx
// of a transaction. All SQL is program text (SqlText accepts only literals) and every
// value is a bound parameter. Reads skip soft-deleted rows; a table that was never
// created reads as empty (First fails with ErrRecordNotFound).
//
// Thread safety: everything here may be called from any thread. Do not call
// MigrateOnce, DropAndMigrate or Reset from inside a transaction callback (lock
// order: migration cache, then handle). Reset() is for moments when no other thread
// uses the handle (start-up, profile switch); handles obtained earlier then fail with
// ErrUnavailable.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/table.h"
#include "util/result.h"

namespace vantle::database {

extern const util::Error& ErrUnavailable;     // "database unavailable"
extern const util::Error& ErrRecordNotFound;  // "record not found"

// A piece of SQL written in the program: only string literals convert to it.
class SqlText {
 public:
  consteval SqlText(const char* s) : s_(s) {}
  const char* c_str() const { return s_; }

 private:
  const char* s_;
};

// SQL text with its bound parameters: Sql("id = ?", 1). An empty Sql is no condition.
struct Sql {
  Sql() = default;
  template <class... A>
  Sql(SqlText text, A&&... args) : text(text.c_str()), args{ToValue(std::forward<A>(args))...} {}
  const char* text = nullptr;
  std::vector<Value> args;
};

class Conn;  // the open SQLite connection (internal)

class Session {
 public:
  virtual ~Session() = default;
  // Runs `fn` with the connection, serialised with every other statement.
  virtual util::Status WithConn(const std::function<util::Status(Conn&)>& fn) = 0;
};

// The open transaction handed to a Transaction callback; valid only inside it.
class Tx final : public Session {
 public:
  explicit Tx(Conn& c) : conn_(c) {}
  util::Status WithConn(const std::function<util::Status(Conn&)>& fn) override { return fn(conn_); }

 private:
  Conn& conn_;
};

class DB final : public Session {
 public:
  struct State;
  explicit DB(std::unique_ptr<State> s);
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // False for the handle given out while the file cannot be opened.
  bool available() const;
  // No error while available; else why the handle is unavailable (ErrUnavailable with
  // the cause, e.g. SQLite's "file is not a database").
  util::Status status() const;
  const std::string& path() const;

  util::Status WithConn(const std::function<util::Status(Conn&)>& fn) override;
  // BEGIN IMMEDIATE, fn, COMMIT; ROLLBACK when fn fails (its error is returned) or the
  // commit fails. A Transaction inside a transaction joins it.
  util::Status Transaction(const std::function<util::Status(Tx&)>& fn);
  // Closes the connection; later operations fail with ErrUnavailable.
  util::Status Close();

 private:
  std::unique_ptr<State> s_;
};

// ---- Gateway ----------------------------------------------------------------------

std::shared_ptr<DB> Database();
// Closes the open handle and forgets migrated tables. A close failure is returned and
// leaves everything as it was.
util::Status Reset();
void ResetMigrateCache();

// The database file name in the support directory; "vantle-agent.db" at start. Only a
// plain file name is accepted (no "/", not "." or "..").
util::Status SetFileName(std::string name);
std::string FileName();
bool IsPlainFileName(std::string_view name);

util::Status MigrateOnce(DB& db, std::initializer_list<const TableMeta*> tables);
template <class... T>
util::Status MigrateOnce(DB& db) {
  return MigrateOnce(db, {&T::Schema()...});
}
// Drops the table (if it exists) and creates it again empty.
util::Status DropAndMigrate(DB& db, const TableMeta& t);
template <class T>
util::Status DropAndMigrate(DB& db) {
  return DropAndMigrate(db, T::Schema());
}

// ---- Store --------------------------------------------------------------------------

namespace detail {
util::Status Select(Session& s, const TableMeta& t, const Sql& where, bool first,
                    const std::function<void*()>& emplace);
util::Status Insert(Session& s, const TableMeta& t, void* rec);
util::Status Save(Session& s, const TableMeta& t, void* rec);
util::Result<int64_t> Delete(Session& s, const TableMeta& t, const Sql& where, bool permanent);
util::Result<int64_t> Count(Session& s, const TableMeta& t, const Sql& where);
util::Status Rebuild(DB& db, const TableMeta& t, void* rec);
}  // namespace detail

// The first row (by primary key) matching `where`; ErrRecordNotFound when none.
template <class T>
util::Result<T> First(Session& s, const Sql& where = {}) {
  T rec;
  bool found = false;
  VTRY(detail::Select(s, T::Schema(), where, true, [&]() -> void* {
    found = true;
    return &rec;
  }));
  if (!found) return ErrRecordNotFound;
  return rec;
}

// Every row matching `where`, in insertion order.
template <class T>
util::Result<std::vector<T>> Find(Session& s, const Sql& where = {}) {
  std::vector<T> out;
  VTRY(detail::Select(s, T::Schema(), where, false, [&]() -> void* { return &out.emplace_back(); }));
  return out;
}

// Inserts the record; fills ID (integer-key tables), CreatedAt and UpdatedAt. A
// duplicate unique key fails and leaves the table unchanged.
template <class T>
util::Status Create(Session& s, T& rec) {
  return detail::Insert(s, T::Schema(), &rec);
}

// Updates the row with the record's key (every column but created_at), or inserts the
// record when no live row has that key.
template <class T>
util::Status Save(Session& s, T& rec) {
  return detail::Save(s, T::Schema(), &rec);
}

// Soft delete (sets deleted_at) of the rows matching `where`, which must not be empty.
// Returns the number of rows.
template <class T>
util::Result<int64_t> Delete(Session& s, const Sql& where) {
  return detail::Delete(s, T::Schema(), where, false);
}
template <class T>
util::Result<int64_t> DeletePermanently(Session& s, const Sql& where) {
  return detail::Delete(s, T::Schema(), where, true);
}

template <class T>
util::Result<int64_t> Count(Session& s, const Sql& where = {}) {
  return detail::Count(s, T::Schema(), where);
}

// Replaces a rebuilt single-row table as a whole, in one transaction: the table is
// dropped, created again empty and the record inserted; on failure nothing changes.
template <class T>
util::Status RebuildSave(DB& db, T& rec) {
  return detail::Rebuild(db, T::Schema(), &rec);
}

// A statement without a result; returns the number of rows changed.
util::Result<int64_t> Exec(Session& s, const Sql& stmt);
// A query; `row` is called with the values of each result row.
util::Status Query(Session& s, const Sql& stmt,
                   const std::function<void(std::span<const Value>)>& row);

}  // namespace vantle::database
