/*
 * Loading and saving both fetch the database handle afresh, check that it is available and run the
 * table migration before touching the row, so neither relies on the other, or on a setup call,
 * having run first.
 */
#include "internal/deviceAuth/store.h"

#include "internal/database/database.h"
#include "internal/database/tables.h"
#include "internal/logger/logger.h"

namespace vantle::deviceauth::store {
namespace {

logger::Entry Log() { return logger::With({{"module", "deviceauth"}}); }

util::Status Migrate(database::DB& db) {
  if (auto st = database::MigrateOnce<database::RequiredDB>(db); !st.ok()) {
    Log().Warnf("failed to migrate device auth state table: {}", st.error());
    return st;
  }
  return {};
}

util::Status Write(database::DB& db, bool required) {
  auto row = database::First<database::RequiredDB>(db);
  if (!row.ok()) {
    // Only a missing row leads to an insert. Any other read error goes back to the caller, so a
    // failed read can't add a second row.
    if (!util::Is(row.error(), database::ErrRecordNotFound)) return row.error();
    database::RequiredDB fresh;
    fresh.Required = required;
    return database::Create(db, fresh);
  }
  if (row->Required == required) return {};
  row->Required = required;
  return database::Save(db, *row);
}

}  // namespace

bool LoadRequired() {
  const auto db = database::Database();
  if (!db->available()) return false;
  if (!Migrate(*db).ok()) return false;
  auto row = database::First<database::RequiredDB>(*db);
  return row.ok() && row->Required;
}

util::Status SaveRequired(bool required) {
  const auto db = database::Database();
  // The migration runs only on an available database. Without one, ErrUnavailable leaves through
  // the same early return, ahead of the warning below, which covers the write alone.
  util::Status st = db->available() ? Migrate(*db) : util::Status(database::ErrUnavailable);
  if (!st.ok()) return st;
  st = Write(*db, required);
  if (!st.ok()) Log().Warnf("failed to persist device auth required flag: {}", st.error());
  return st;
}

}  // namespace vantle::deviceauth::store
