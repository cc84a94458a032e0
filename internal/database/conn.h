// Internal: the SQLite connection and prepared statements shared by the store, the
// migration and the gateway. Not part of the module's interface.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "internal/database/database.h"

namespace vantle::database {

// An SQLite failure as an Error; "no such table" failures carry kNoSuchTable so the
// store can read them as empty tables.
util::Error SqliteError(sqlite3* db, int rc, std::string_view what);
bool IsNoSuchTable(const util::Error& e);

class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* raw() const { return db_; }
  // Runs SQL text made by this module (identifiers from a TableMeta, values bound).
  util::Result<int64_t> Exec(const std::string& sql, const std::vector<Value>& args = {});
  util::Status Query(const std::string& sql, const std::vector<Value>& args,
                     const std::function<void(std::span<const Value>)>& row);

 private:
  sqlite3* db_;
};

// "name" quoted as an SQL identifier (names come from the program, never from input).
std::string Quote(std::string_view ident);

// Migration of one table on a connection inside a transaction (migrate.cpp).
util::Status AutoMigrate(Conn& c, const TableMeta& t);
util::Status DropTable(Conn& c, const TableMeta& t);

// Current time as a stored value.
Value NowValue();

}  // namespace vantle::database

namespace vantle::database {

// Opens and configures a connection (gateway.cpp): a missing file is created 0600, the
// pragmas run, a first read proves the file is a database and, with `check`, PRAGMA
// quick_check proves it sound; only then is an existing file made 0600. Nothing is
// written to a file that fails; `refused` tells a failure of the file's content (not a
// database, corrupt) from one of access.
util::Result<sqlite3*> OpenConnection(const std::string& path, bool check, bool* refused = nullptr);
// Drops a table's name from the migration cache (gateway.cpp).
void ForgetMigrated(const std::string& table);
// Handles (store.cpp): an open connection, or one whose operations fail with `cause`.
std::shared_ptr<DB> NewHandle(sqlite3* conn, const std::string& path);
std::shared_ptr<DB> NewUnavailableHandle(const std::string& path, const util::Error& cause);
// "database unavailable: <cause>", matching ErrUnavailable.
util::Error Unavailable(const util::Error& cause);

}  // namespace vantle::database
