// Internal to internal/dataPlane/cfg: small helpers shared by the stores of this
// module. Not part of its interface.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/tables.h"
#include "util/result.h"

namespace vantle::dataplane::cfg {
namespace db = vantle::database;
namespace dbdp = vantle::database::dataplane;
}  // namespace vantle::dataplane::cfg

namespace vantle::dataplane::cfg::internal {

// Lists stored in one text column use the table mapping's own codec: items joined
// with "," (no spaces), "" for no items.
inline std::string Join(const std::vector<std::string>& items) { return db::detail::JoinList(items); }
inline std::vector<std::string> Split(const std::string& text) { return db::detail::SplitList(text); }

// Standard padded base64, and its strict decoding into `out` (false on bad input).
std::string Base64Encode(const std::string& bytes);
bool Base64Decode(const std::string& text, std::string& out);

inline bool IsNotFound(const util::Error& e) { return util::Is(e, db::ErrRecordNotFound); }

// A statement's outcome without its affected-row count.
inline util::Status Done(const util::Result<int64_t>& r) {
  if (!r) return r.error();
  return {};
}

// The current time as a bound value of a datetime column.
inline db::Value NowValue() { return db::ToValue(std::chrono::system_clock::now()); }

// Makes sure the tables exist. Never call it inside a transaction callback.
template <class... T>
util::Status Ensure(db::DB& d) {
  return db::MigrateOnce<T...>(d);
}

// Every row of a table, deleted or not, removed for good.
template <class T>
util::Status DeleteAll(db::Session& s) {
  auto r = db::DeletePermanently<T>(s, db::Sql("1 = 1"));
  if (!r) return r.error();
  return {};
}

// The row of a per-peer table with that peer ID, or a new record carrying the ID.
template <class T>
util::Result<T> RowOrNew(db::Session& s, const std::string& id) {
  auto cur = db::First<T>(s, db::Sql("id = ?", id));
  if (cur) return cur;
  if (!IsNotFound(cur.error())) return cur.error();
  T rec;
  rec.Id = id;
  return rec;
}

// Insert-or-update of a per-peer row: `fill` sets the columns, then the row is saved
// (updated in place when it exists, inserted otherwise).
template <class T, class Fill>
util::Status UpsertPeerRow(db::Session& s, const std::string& id, Fill&& fill) {
  VTRY_ASSIGN(T rec, RowOrNew<T>(s, id));
  fill(rec);
  return db::Save(s, rec);
}

util::Status RequirePeerID(const std::string& id);

}  // namespace vantle::dataplane::cfg::internal
