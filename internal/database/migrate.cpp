// Schema migration: create a missing table with its indexes; on an existing table add
// missing columns and indexes, and rebuild the table (rows copied, in the caller's
// transaction) when a column's declared type or default changed. Columns are never
// removed: columns the mapping does not know are carried over by a rebuild.
#include <algorithm>
#include <cctype>
#include <map>

#include "internal/database/conn.h"

namespace vantle::database {
namespace {

struct ExistingColumn {
  std::string name;
  std::string type;
  std::string default_sql;  // "" when none
};

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// `text_key` leaves out the inline key clause, either because CreateTableSQL adds a table-level
// key or because the column is added by ALTER TABLE, which cannot add a primary key.
std::string ColumnSQL(const ColumnDef& c, bool text_key) {
  std::string out = Quote(c.name) + " " + c.sql_type;
  if (c.primary_key && c.auto_increment && !text_key) out += " PRIMARY KEY AUTOINCREMENT";
  if (!c.options.default_sql.empty()) out += " DEFAULT " + std::string(c.options.default_sql);
  return out;
}

std::string ExtraColumnSQL(const ExistingColumn& c) {
  std::string out = Quote(c.name);
  if (!c.type.empty()) out += " " + c.type;
  if (!c.default_sql.empty()) out += " DEFAULT " + c.default_sql;
  return out;
}

// Unknown columns come after the mapped ones, so the mapped part has the same order as in a fresh
// table. The key clause must be last, since SQL puts table constraints after the columns.
std::string CreateTableSQL(const std::string& name, const TableMeta& t,
                           const std::vector<ExistingColumn>& extra) {
  std::string sql = "CREATE TABLE " + Quote(name) + " (";
  bool first = true;
  for (const auto& c : t.columns()) {
    if (!first) sql += ',';
    first = false;
    sql += ColumnSQL(c, t.text_key());
  }
  for (const auto& e : extra) {
    sql += ',';
    sql += ExtraColumnSQL(e);
  }
  if (t.text_key()) sql += ",PRIMARY KEY (\"id\")";
  sql += ")";
  return sql;
}

// IF NOT EXISTS goes by name alone: an index that already exists under that name is kept, whatever
// its columns.
util::Status CreateIndexes(Conn& c, const TableMeta& t) {
  for (const auto& idx : t.indexes()) {
    std::string cols;
    for (const auto& col : idx.columns) {
      if (!cols.empty()) cols += ',';
      cols += Quote(col);
    }
    std::string sql = std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") +
                      "INDEX IF NOT EXISTS " + Quote(idx.name) + " ON " + Quote(t.name()) + "(" +
                      cols + ")";
    VTRY(c.Exec(sql));
  }
  return {};
}

util::Result<bool> TableExists(Conn& c, const std::string& name) {
  bool exists = false;
  VTRY(c.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {Value(name)},
               [&](std::span<const Value>) { exists = true; }));
  return exists;
}

util::Result<std::vector<ExistingColumn>> ExistingColumns(Conn& c, const std::string& table) {
  std::vector<ExistingColumn> out;
  VTRY(c.Query("SELECT name, type, dflt_value FROM pragma_table_info(?)", {Value(table)},
               [&](std::span<const Value> row) {
                 out.push_back({detail::AsText(row[0]), detail::AsText(row[1]),
                                detail::AsText(row[2])});
               }));
  return out;
}

// Letter case is ignored, so "TEXT" against "text" does not set off a rebuild.
bool SameDefinition(const ColumnDef& want, const ExistingColumn& have) {
  return Lower(want.sql_type) == Lower(have.type) &&
         Lower(std::string(want.options.default_sql)) == Lower(have.default_sql);
}

// New table with the mapped columns (plus unknown ones), rows copied, old table
// replaced. Runs inside the caller's transaction, so a failure leaves the old table.
util::Status RebuildTable(Conn& c, const TableMeta& t, const std::vector<ExistingColumn>& have) {
  std::vector<ExistingColumn> extra;
  std::string copy;
  for (const auto& h : have) {
    bool mapped = t.column(h.name) != nullptr;
    if (!mapped) extra.push_back(h);
    if (!copy.empty()) copy += ',';
    // Every old column is copied, mapped or not, and named on both sides of the INSERT, so
    // position does not matter. With old columns a, b, x and mapped a, b, c, the new table is a,
    // b, c, x; the copy lists a, b, x, and c takes its default.
    copy += Quote(h.name);
  }
  std::string tmp = "_vantle_rebuild_" + t.name();
  VTRY(c.Exec("DROP TABLE IF EXISTS " + Quote(tmp)));
  VTRY(c.Exec(CreateTableSQL(tmp, t, extra)));
  VTRY(c.Exec("INSERT INTO " + Quote(tmp) + " (" + copy + ") SELECT " + copy + " FROM " +
              Quote(t.name())));
  // The old table must go before the rename frees no name for the new one. Its indexes go with it,
  // so AutoMigrate has to create them again afterwards.
  VTRY(c.Exec("DROP TABLE " + Quote(t.name())));
  VTRY(c.Exec("ALTER TABLE " + Quote(tmp) + " RENAME TO " + Quote(t.name())));
  return {};
}

}  // namespace

util::Status DropTable(Conn& c, const TableMeta& t) {
  VTRY(c.Exec("DROP TABLE IF EXISTS " + Quote(t.name())));
  return {};
}

// Can be run again at no cost to the data: a table that already matches gets no change beyond the
// index check. Run it inside a transaction, as a rebuild takes several statements.
util::Status AutoMigrate(Conn& c, const TableMeta& t) {
  VTRY_ASSIGN(bool exists, TableExists(c, t.name()));
  if (!exists) {
    VTRY(c.Exec(CreateTableSQL(t.name(), t, {})));
    return CreateIndexes(c, t);
  }
  VTRY_ASSIGN(auto have, ExistingColumns(c, t.name()));
  // The pointers refer to elements of `have`, which must not change while the map is in use.
  std::map<std::string, const ExistingColumn*> by_name;
  for (const auto& h : have) by_name[h.name] = &h;
  bool rebuild = false;
  std::vector<const ColumnDef*> missing;
  for (const auto& col : t.columns()) {
    auto it = by_name.find(col.name);
    if (it == by_name.end()) {
      missing.push_back(&col);
      rebuild = rebuild || col.primary_key;  // a key cannot be added by ALTER TABLE
    } else if (!SameDefinition(col, *it->second)) {
      rebuild = true;
    }
  }
  // One rebuild covers missing columns too, because the new table is made from the whole mapping.
  if (rebuild) {
    VTRY(RebuildTable(c, t, have));
  } else {
    for (const ColumnDef* col : missing) {
      // Passing true is right for all columns that get here, since a missing key column has forced
      // a rebuild.
      VTRY(c.Exec("ALTER TABLE " + Quote(t.name()) + " ADD COLUMN " + ColumnSQL(*col, true)));
    }
  }
  // Indexes come last because they may name columns that were just added.
  return CreateIndexes(c, t);
}

}  // namespace vantle::database
