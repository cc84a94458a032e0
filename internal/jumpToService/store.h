// The stored jump-to-service entries: the table "jump_to_service" of the profile's
// database, one row per name, and the proxies that follow them. An entry on a
// management port is stored but starts no proxy of its own: the control plane already
// carries that port to its server.
//
// Thread safety: every function may be called from any thread (the database handle
// serialises the statements).
#pragma once

#include <string>

#include "internal/jumpToService/jump_to_service.h"
#include "util/result.h"

namespace vantle::jumptoservice {

// Stores a new entry and starts its proxy. Any failure of the insert, a name that is
// stored already included, is "duplicate entry".
util::Result<bool> SaveJumpToServiceConfig(const std::string& name, const std::string& type,
                                           const std::string& port);
// Every stored entry in the table's order; a table that cannot be read (none before the
// first save) is an empty list.
util::Result<Entries> LoadJumpToServiceConfig();
// Deletes the entry for good (its name may be saved again at once) and stops its
// proxy. A name that is not stored succeeds and changes nothing; a failed delete is
// "delete entry".
util::Result<bool> DeleteJumpToServiceConfig(const std::string& name);

// Makes LoadJumpToServiceConfig the manager's loader; the daemon calls it at start,
// before the control plane can run.
void RegisterEntryStore();

}  // namespace vantle::jumptoservice
