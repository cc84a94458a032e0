// The table mapping: how a stored record type maps to one SQLite table.
//
// Every stored record derives from `Model` (the common header: integer `id`,
// `created_at`, `updated_at`, `deleted_at` with its index idx_<table>_deleted_at) and
// describes its columns once, in field order, with a `Table<T>`:
//
//   // my_thing.h
//   struct MyThingDB : vantle::database::Model {
//     std::string Name;
//     bool Enable = false;
//     std::vector<std::string> Tags;  // stored as one text column, joined with ","
//     static const vantle::database::Table<MyThingDB>& Schema();
//   };
//
//   // my_thing.cpp
//   const Table<MyThingDB>& MyThingDB::Schema() {
//     static const auto& t = (*new Table<MyThingDB>("my_thing"))
//         .Text("name", &MyThingDB::Name, Unique("idx_my_thing_name"))
//         .Bool("enable", &MyThingDB::Enable, Default("false"))
//         .List("tags", &MyThingDB::Tags);
//     return t;
//   }
//
// Then, with the handle (database.h):
//   auto db = vantle::database::Database();
//   VTRY(MigrateOnce<MyThingDB>(*db));  // creates or updates the table, once per file
//   MyThingDB rec;  rec.Name = "x";
//   VTRY(Create(*db, rec));               // fills rec.ID, CreatedAt, UpdatedAt
//   auto got = First<MyThingDB>(*db, Sql("name = ?", "x"));
// List the new table in AllTables() (tables.cpp) so that the schema golden test covers
// it; the table, column and index names are part of the file format.
//
// A record keyed by its own text identifier calls `.TextKey(&T::Id)` first: `id`
// becomes a text primary key with the unique index idx_<table>_id and Model::ID is
// not stored. Column options: Indexed() (index idx_<table>_<column>), Unique() (a
// unique index, idx_<table>_<column> unless a name is given; columns sharing one name
// form one composite index in field order), Default(sql) (the DEFAULT clause, written
// as given). Children of a parent record
// (a list of rows of another table) are not columns: store them as rows of their own
// table with the link column filled, in the same transaction as the parent.
//
// Table and column names are compile-time texts of the program; values always travel
// as bound parameters (see database.h). A Table is immutable once built and may be
// read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vantle::database {

// Stored as local time with the zone offset, e.g. "2025-03-07 09:05:01.042+01:00".
using Time = std::chrono::system_clock::time_point;

// The common header of every stored record.
struct Model {
  int64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;  // soft-deletion mark
};

// A value bound to or read from a statement: NULL, integer, real or text.
using Value = std::variant<std::monostate, int64_t, double, std::string>;

inline Value ToValue(const Value& v) { return v; }
inline Value ToValue(std::monostate) { return Value(); }
inline Value ToValue(bool v) { return Value(int64_t(v ? 1 : 0)); }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Value ToValue(I v) {
  return Value(static_cast<int64_t>(v));
}
inline Value ToValue(double v) { return Value(v); }
inline Value ToValue(std::string_view v) { return Value(std::string(v)); }
inline Value ToValue(const std::string& v) { return Value(v); }
inline Value ToValue(const char* v) { return Value(std::string(v)); }
Value ToValue(Time t);

struct ColumnOptions {
  bool index = false;             // index idx_<table>_<column>
  bool unique = false;            // the column's index is unique
  std::string_view index_name;    // declared index name (composite when shared)
  std::string_view default_sql;   // DEFAULT clause text, e.g. "false" or "0"
};

// Option helpers: Indexed(), Unique(), Unique("idx_name"), Default("false").
constexpr ColumnOptions Indexed() {
  ColumnOptions o;
  o.index = true;
  return o;
}
constexpr ColumnOptions Unique(std::string_view index_name = {}) {
  ColumnOptions o;
  o.unique = true;
  o.index_name = index_name;
  return o;
}
constexpr ColumnOptions Default(std::string_view sql) {
  ColumnOptions o;
  o.default_sql = sql;
  return o;
}

enum class ColumnKind { kText, kBool, kInt, kUInt, kList, kTime, kOptionalTime };

struct ColumnDef {
  std::string name;
  ColumnKind kind = ColumnKind::kText;
  std::string sql_type;  // "text", "numeric", "integer", "datetime"
  bool primary_key = false;
  bool auto_increment = false;
  ColumnOptions options;
  std::string index;  // resolved index name, "" for none
  std::function<Value(const void*)> get;
  std::function<void(void*, const Value&)> set;
};

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

// The type-independent description that the store and the migration work from.
class TableMeta {
 public:
  virtual ~TableMeta() = default;
  const std::string& name() const { return name_; }
  const std::vector<ColumnDef>& columns() const { return columns_; }
  bool text_key() const { return text_key_; }
  // The indexes in the order their first column appears.
  std::vector<IndexDef> indexes() const;
  const ColumnDef* column(std::string_view name) const;

 protected:
  explicit TableMeta(std::string_view name);
  // The four header columns, reached through the record's Model base.
  void AddHeader(const Model& (*cview)(const void*), Model& (*view)(void*));
  void AddColumn(ColumnDef c);
  void MakeTextKey(ColumnDef id);

  std::string name_;
  std::vector<ColumnDef> columns_;
  bool text_key_ = false;
};

// Text forms of the column kinds, shared by every Table<T>.
namespace detail {
std::string JoinList(const std::vector<std::string>& items);
std::vector<std::string> SplitList(const std::string& text);
Value TimeValue(const Time& t);
Time ParseTime(const Value& v);
int64_t AsInt(const Value& v);
std::string AsText(const Value& v);
}  // namespace detail

template <class T>
class Table final : public TableMeta {
  static_assert(std::is_base_of_v<Model, T>, "a stored record derives from database::Model");

 public:
  explicit Table(std::string_view name) : TableMeta(name) {
    AddHeader([](const void* r) -> const Model& { return *static_cast<const T*>(r); },
              [](void* r) -> Model& { return *static_cast<T*>(r); });
  }

  Table& TextKey(std::string T::*m) {
    ColumnDef c = Make("id", ColumnKind::kText, "text", {});
    Bind(c, m);
    MakeTextKey(std::move(c));
    return *this;
  }
  Table& Text(std::string_view col, std::string T::*m, ColumnOptions o = {}) {
    ColumnDef c = Make(col, ColumnKind::kText, "text", o);
    Bind(c, m);
    AddColumn(std::move(c));
    return *this;
  }
  Table& Bool(std::string_view col, bool T::*m, ColumnOptions o = {}) {
    ColumnDef c = Make(col, ColumnKind::kBool, "numeric", o);
    c.get = [m](const void* r) { return ToValue(static_cast<const T*>(r)->*m); };
    c.set = [m](void* r, const Value& v) { static_cast<T*>(r)->*m = detail::AsInt(v) != 0; };
    AddColumn(std::move(c));
    return *this;
  }
  template <class I>
    requires(std::is_integral_v<I> && std::is_signed_v<I>)
  Table& Int(std::string_view col, I T::*m, ColumnOptions o = {}) {
    ColumnDef c = Make(col, ColumnKind::kInt, "integer", o);
    c.get = [m](const void* r) { return ToValue(static_cast<const T*>(r)->*m); };
    c.set = [m](void* r, const Value& v) { static_cast<T*>(r)->*m = static_cast<I>(detail::AsInt(v)); };
    AddColumn(std::move(c));
    return *this;
  }
  // Unsigned 64-bit values keep their bits in the signed integer column.
  Table& UInt(std::string_view col, uint64_t T::*m, ColumnOptions o = {}) {
    ColumnDef c = Make(col, ColumnKind::kUInt, "integer", o);
    c.get = [m](const void* r) { return Value(static_cast<int64_t>(static_cast<const T*>(r)->*m)); };
    c.set = [m](void* r, const Value& v) { static_cast<T*>(r)->*m = static_cast<uint64_t>(detail::AsInt(v)); };
    AddColumn(std::move(c));
    return *this;
  }
  Table& List(std::string_view col, std::vector<std::string> T::*m, ColumnOptions o = {}) {
    ColumnDef c = Make(col, ColumnKind::kList, "text", o);
    c.get = [m](const void* r) { return Value(detail::JoinList(static_cast<const T*>(r)->*m)); };
    c.set = [m](void* r, const Value& v) { static_cast<T*>(r)->*m = detail::SplitList(detail::AsText(v)); };
    AddColumn(std::move(c));
    return *this;
  }

 private:
  static ColumnDef Make(std::string_view col, ColumnKind kind, const char* type, ColumnOptions o) {
    ColumnDef c;
    c.name = std::string(col);
    c.kind = kind;
    c.sql_type = type;
    c.options = o;
    return c;
  }
  static void Bind(ColumnDef& c, std::string T::*m) {
    c.get = [m](const void* r) { return Value(static_cast<const T*>(r)->*m); };
    c.set = [m](void* r, const Value& v) { static_cast<T*>(r)->*m = detail::AsText(v); };
  }
};

}  // namespace vantle::database
