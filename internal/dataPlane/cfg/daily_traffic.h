// Per-peer traffic counters of the current and the previous day, kept across
// restarts. The live counting is the data plane's; this store keeps its values and
// performs the day roll-over.
//
// A row of today's table belongs to the local calendar day of its creation time. The
// first save of a new day for a peer whose row is from an earlier day (the daemon was
// not running at midnight) starts a new day in one transaction: the old counts become
// the peer's previous-day counts when they are from yesterday (an older row is no
// previous day: the peer's previous-day row is removed), and the row takes the new
// counts and today's creation time. The roll-over moves every row of today's table to
// the previous-day table in one transaction, so no save is lost between the two.
//
// Units are bytes. Thread safety: plain functions over the shared database handle.
#pragma once

#include <cstdint>
#include <string>

#include "util/clock.h"
#include "util/result.h"
#include "model/dataplane.h"

namespace vantle::dataplane::cfg {

using model::dataplane::DailyTraffic;

// Stores the peer's counts for the current day of `clock`.
util::Status SaveDailyTraffic(const std::string& peerID, int64_t tx, int64_t rx,
                              const util::Clock& clock = util::SystemClock());
// The stored counts when they belong to the local calendar day of `day`, else (0, 0).
// Never fails: every problem reads as (0, 0).
DailyTraffic GetDailyTraffic(const std::string& peerID, util::WallTime day);
// The day roll-over: today's rows replace the previous-day table, today's table ends
// empty. On failure nothing changes.
util::Status ResetDailyTraffic();
// The previous day's counts; ErrRecordNotFound (database.h) for a peer without them.
util::Result<DailyTraffic> GetYesterdayTraffic(const std::string& peerID);

}  // namespace vantle::dataplane::cfg
