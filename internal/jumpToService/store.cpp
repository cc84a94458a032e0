/*
 * Keeps the stored entries and their proxies in step. Saving inserts the row first and starts the
 * proxy only once that worked; deleting removes the row first and then stops the proxy. Both skip
 * the proxy call for a management port. Loading only reads rows and reaches the manager through
 * the registered loader.
 */
#include "internal/jumpToService/store.h"

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/database/tables.h"
#include "internal/logger/logger.h"

namespace vantle::jumptoservice {
namespace {

// Compares as text against the configuration fetched on this call, so "080" does not equal "80".
bool IsManagementPort(const std::string& port) {
  const auto cfg = config::VANTLEAGENTCFG();
  return port == cfg.MgmtPortHttp || port == cfg.MgmtPortHttps;
}

}  // namespace

util::Result<bool> SaveJumpToServiceConfig(const std::string& name, const std::string& type,
                                           const std::string& port) {
  auto db = database::Database();
  // Must come before the insert, which needs the table; a failed migration returns here with
  // nothing stored or started.
  VTRY(database::MigrateOnce<database::JumpToServiceDB>(*db));
  database::JumpToServiceDB rec;
  rec.Name = name;
  rec.Type = type;
  rec.Port = port;
  if (auto st = database::Create(*db, rec); !st) {
    logger::With({{"module", "jump_to_service"}, {"fn", "save_jump_to_service_config"}})
        .WithError(st.error())
        .Debug("Insert of a jump-to-service entry failed");
    // The caller gets this fixed text whatever the cause; the real error is only in the debug
    // entry above.
    return util::Error::New("duplicate entry");
  }
  if (!IsManagementPort(port)) StartProxy(port);
  return true;
}

util::Result<Entries> LoadJumpToServiceConfig() {
  Entries out;
  auto rows = database::Find<database::JumpToServiceDB>(*database::Database());
  if (!rows) return out;
  for (const auto& r : *rows) out.push_back({r.Name, r.Type, r.Port});
  return out;
}

util::Result<bool> DeleteJumpToServiceConfig(const std::string& name) {
  auto db = database::Database();
  // Read before deleting, because the port is needed afterwards to stop the proxy and the row is
  // gone by then.
  auto rec = database::First<database::JumpToServiceDB>(*db, database::Sql("name = ?", name));
  if (!rec) {
    if (util::Is(rec.error(), database::ErrRecordNotFound)) return true;
    return rec.error();
  }
  if (auto n = database::DeletePermanently<database::JumpToServiceDB>(*db, database::Sql("name = ?", name)); !n) {
    return util::Error::New("delete entry");
  }
  if (!IsManagementPort(rec->Port)) StopProxy(rec->Port);
  return true;
}

void RegisterEntryStore() { SetLoader(&LoadJumpToServiceConfig); }

}  // namespace vantle::jumptoservice
