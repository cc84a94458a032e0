/*
 * Builds a table's column list step by step and converts column values between their SQLite and
 * C++ forms. The constructor checks the name, AddHeader then puts the four Model columns first,
 * and AddColumn appends the rest, settling each index name on the way; MakeTextKey swaps the first
 * column. indexes() derives the index definitions from that list. The detail functions turn lists,
 * times and numbers into stored values and back, with a fallback for input they cannot read.
 */
#include "internal/database/table.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "util/time_parse.h"
#include "util/time_text.h"

namespace vantle::database {
namespace {

// Identifiers are program constants; anything else is a programming error.
void CheckIdentifier(std::string_view name) {
  // Accepts "mtu" or "ip_addr" but stops the program on "2fa", "Name" or an empty name.
  bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  }
  if (!ok) {
    std::fprintf(stderr, "database: BUG: invalid identifier \"%.*s\"\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
}

}  // namespace

Value ToValue(Time t) { return detail::TimeValue(t); }

TableMeta::TableMeta(std::string_view name) : name_(name) { CheckIdentifier(name); }

// id must come first, because MakeTextKey replaces columns_[0].
void TableMeta::AddHeader(const Model& (*cview)(const void*), Model& (*view)(void*)) {
  ColumnDef id;
  id.name = "id";
  id.kind = ColumnKind::kInt;
  id.sql_type = "integer";
  id.primary_key = true;
  id.auto_increment = true;
  id.get = [cview](const void* r) { return Value(cview(r).ID); };
  id.set = [view](void* r, const Value& v) { view(r).ID = detail::AsInt(v); };
  columns_.push_back(std::move(id));

  ColumnDef created;
  created.name = "created_at";
  created.kind = ColumnKind::kTime;
  created.sql_type = "datetime";
  created.get = [cview](const void* r) { return detail::TimeValue(cview(r).CreatedAt); };
  created.set = [view](void* r, const Value& v) { view(r).CreatedAt = detail::ParseTime(v); };
  columns_.push_back(std::move(created));

  // Copies created_at for its kind and type, so it must directly follow that push_back; both
  // accessors are replaced.
  ColumnDef updated = columns_.back();
  updated.name = "updated_at";
  updated.get = [cview](const void* r) { return detail::TimeValue(cview(r).UpdatedAt); };
  updated.set = [view](void* r, const Value& v) { view(r).UpdatedAt = detail::ParseTime(v); };
  columns_.push_back(std::move(updated));

  ColumnDef deleted;
  deleted.name = "deleted_at";
  deleted.kind = ColumnKind::kOptionalTime;
  deleted.sql_type = "datetime";
  deleted.options.index = true;
  deleted.index = "idx_" + name_ + "_deleted_at";
  deleted.get = [cview](const void* r) {
    const auto& d = cview(r).DeletedAt;
    // No deletion time is stored as NULL, which is what the store's live-row filter looks for.
    return d ? detail::TimeValue(*d) : Value();
  };
  deleted.set = [view](void* r, const Value& v) {
    auto& d = view(r).DeletedAt;
    if (std::holds_alternative<std::monostate>(v)) {
      d.reset();
    } else {
      d = detail::ParseTime(v);
    }
  };
  columns_.push_back(std::move(deleted));
}

void TableMeta::AddColumn(ColumnDef c) {
  CheckIdentifier(c.name);
  if (!c.options.index_name.empty()) {
    CheckIdentifier(c.options.index_name);
    c.index = std::string(c.options.index_name);
  } else if (c.options.index || c.options.unique) {
    // For column lan_subnet_sharing_id of table dataplane_lan_subnet this gives
    // idx_dataplane_lan_subnet_lan_subnet_sharing_id.
    c.index = "idx_" + name_ + "_" + c.name;
  }
  columns_.push_back(std::move(c));
}

void TableMeta::MakeTextKey(ColumnDef id) {
  id.name = "id";
  id.primary_key = true;
  id.auto_increment = false;
  id.options.unique = true;
  id.index = "idx_" + name_ + "_id";
  columns_[0] = std::move(id);
  text_key_ = true;
}

// The pointer refers into columns_, so adding a column later can invalidate it.
const ColumnDef* TableMeta::column(std::string_view name) const {
  for (const auto& c : columns_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<IndexDef> TableMeta::indexes() const {
  std::vector<IndexDef> out;
  for (const auto& c : columns_) {
    if (c.index.empty()) continue;
    // Columns naming the same index are merged: port and protocol under idx_port_protocol become
    // one two-column index. One unique column makes the whole index unique.
    IndexDef* idx = nullptr;
    for (auto& i : out) {
      if (i.name == c.index) idx = &i;
    }
    if (!idx) {
      out.push_back(IndexDef{c.index, {}, false});
      idx = &out.back();
    }
    idx->columns.push_back(c.name);
    idx->unique = idx->unique || c.options.unique;
  }
  return out;
}

namespace detail {

// Items must not contain a comma, since SplitList would cut them there.
std::string JoinList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  // Without this check an empty text would give a list with one empty item. Inner gaps are kept:
  // "a,,b" gives "a", "" and "b".
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// "2006-01-02 15:04:05.999999999-07:00" in local time.
Value TimeValue(const Time& t) { return Value(util::FormatLocalTime(t, ' ', false)); }

// Reads the stored form (a "T" separator, "Z" or no zone are accepted too; no zone
// means UTC; what follows the zone is not read). Unreadable text, and dates that do
// not exist, give the zero time.
Time ParseTime(const Value& v) {
  static constexpr util::TimeLayout kStored{" T", ".", false, util::TimeZoneForm::kOptionalOffset, true};
  // An integer counts seconds since the epoch; NULL and reals fall through to the zero time.
  if (const auto* i = std::get_if<int64_t>(&v)) return Time(std::chrono::seconds(*i));
  const auto* sp = std::get_if<std::string>(&v);
  if (!sp) return Time{};
  return util::ParseTime(*sp, kStored).value_or(Time{});
}

int64_t AsInt(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  // Cuts the fraction: 2.9 gives 2.
  if (const auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (*s == "true") return 1;
    // Reads a leading number only: "12ab" gives 12, and text without one, such as "false", gives
    // 0.
    return std::strtoll(s->c_str(), nullptr, 10);
  }
  return 0;
}

std::string AsText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return {};
}

}  // namespace detail
}  // namespace vantle::database
