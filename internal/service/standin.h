// The stand-in node record of the configuration's standin_node section, for trials and
// tests without a controller.
//
// ApplyStandinNode runs at start: with no data-plane address stored, it keeps or makes
// the node's identity, stores the section's tunnel address and neighbours as the
// controller's records would be, and warns that the stand-in record is in use; a
// stored address other than the section's wins and the section is left unused (the
// section's own address, stored by an earlier start, gets the neighbours again, so
// neighbours added to the file later are stored too). KeepStandinNeighbors then keeps
// a connection from the running data plane's node to each neighbour at its configured
// address, since no controller or discovery names where they listen.
//
// Thread safety: ApplyStandinNode once at start; the keeper is one task for the life of
// the process.
#pragma once

#include "internal/config/config.h"
#include "util/result.h"

namespace vantle::service {

// True when the section's record was stored (and is in use).
util::Result<bool> ApplyStandinNode(const config::StandinNodeSettings& standin);

// Starts the task that dials the neighbours while the data plane runs; later calls do
// nothing.
void KeepStandinNeighbors(const config::StandinNodeSettings& standin);

// The stored data-plane tunnel address, empty when none is stored.
util::Result<std::string> StoredDataPlaneAddress();

}  // namespace vantle::service
