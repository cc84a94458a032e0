// The persisted "verification required" flag: one row of the table
// "device_auth_required" in the current profile's database.
//
// Thread safety: both functions may be called from any thread (the database
// serialises them).
#pragma once

#include "util/result.h"

namespace vantle::deviceauth::store {

// The stored flag; false when there is no database, no row, or it cannot be read (the
// agent then starts unblocked and the controller's next decision sets it again).
bool LoadRequired();

// Stores the flag (no write when the row already holds it). A failure is logged
// ("failed to persist device auth required flag: ...") and returned, so the caller
// can try again.
util::Status SaveRequired(bool required);

}  // namespace vantle::deviceauth::store
