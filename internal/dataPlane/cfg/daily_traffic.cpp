#include "internal/dataPlane/cfg/daily_traffic.h"

#include <ctime>

#include "internal/dataPlane/cfg/store_util.h"

namespace vantle::dataplane::cfg {
namespace {

using namespace internal;
using dbdp::DailyTrafficDB;
using dbdp::DailyTrafficHistoryDB;

struct Date {
  int year, month, day;
  friend bool operator==(const Date&, const Date&) = default;
};

// The local calendar date of `t`.
Date LocalDate(util::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// The local calendar date before that of `t` (taken at noon, clear of DST changes).
Date PreviousLocalDate(util::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_mday -= 1;
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t prev = std::mktime(&tm);
  return LocalDate(std::chrono::system_clock::from_time_t(prev));
}

// Makes `row`'s counts the peer's previous-day counts when they are from the day
// before `now`; an older row is no previous day, so the peer's archived row goes.
util::Status ArchiveStaleRow(db::Tx& tx, const DailyTrafficDB& row, util::WallTime now) {
  VTRY(Done(db::DeletePermanently<DailyTrafficHistoryDB>(tx, db::Sql("peer_id = ?", row.PeerId))));
  if (!(LocalDate(row.CreatedAt) == PreviousLocalDate(now))) return {};
  DailyTrafficHistoryDB h;
  h.PeerId = row.PeerId;
  h.Tx = row.Tx;
  h.Rx = row.Rx;
  h.CreatedAt = h.UpdatedAt = now;
  return db::Create(tx, h);
}

// The archiving step of the roll-over: today's rows replace the history table.
util::Status saveYesterdayTrafficToHistory(db::Tx& tx) {
  VTRY_ASSIGN(auto rows, db::Find<DailyTrafficDB>(tx));
  VTRY(DeleteAll<DailyTrafficHistoryDB>(tx));
  for (const auto& r : rows) {
    DailyTrafficHistoryDB h;
    h.PeerId = r.PeerId;
    h.Tx = r.Tx;
    h.Rx = r.Rx;
    VTRY(db::Create(tx, h));
  }
  return {};
}

}  // namespace

util::Status SaveDailyTraffic(const std::string& peerID, int64_t tx, int64_t rx,
                              const util::Clock& clock) {
  auto d = db::Database();
  VTRY((Ensure<DailyTrafficDB, DailyTrafficHistoryDB>(*d)));
  const util::WallTime now = clock.WallNow();
  return d->Transaction([&](db::Tx& t) -> util::Status {
    auto row = db::First<DailyTrafficDB>(t, db::Sql("peer_id = ?", peerID));
    if (!row) {
      if (!IsNotFound(row.error())) return row.error();
      DailyTrafficDB rec;
      rec.PeerId = peerID;
      rec.Tx = tx;
      rec.Rx = rx;
      rec.CreatedAt = rec.UpdatedAt = now;
      return db::Create(t, rec);
    }
    if (LocalDate(row->CreatedAt) == LocalDate(now)) {
      return Done(db::Exec(t, db::Sql("UPDATE dataplane_daily_traffic SET tx = ?, rx = ?, updated_at = ? "
                                      "WHERE id = ?",
                                      tx, rx, db::ToValue(now), row->ID)));
    }
    // The first save of a new day: the row starts the day instead of overwriting it.
    VTRY(ArchiveStaleRow(t, *row, now));
    return Done(db::Exec(t, db::Sql("UPDATE dataplane_daily_traffic SET tx = ?, rx = ?, "
                                    "created_at = ?, updated_at = ? WHERE id = ?",
                                    tx, rx, db::ToValue(now), db::ToValue(now), row->ID)));
  });
}

DailyTraffic GetDailyTraffic(const std::string& peerID, util::WallTime day) {
  auto d = db::Database();
  (void)Ensure<DailyTrafficDB>(*d);
  auto row = db::First<DailyTrafficDB>(*d, db::Sql("peer_id = ?", peerID));
  if (!row || !(LocalDate(row->CreatedAt) == LocalDate(day))) return DailyTraffic{};
  return DailyTraffic{row->Tx, row->Rx};
}

util::Status ResetDailyTraffic() {
  auto d = db::Database();
  VTRY((Ensure<DailyTrafficDB, DailyTrafficHistoryDB>(*d)));
  return d->Transaction([&](db::Tx& tx) -> util::Status {
    VTRY(saveYesterdayTrafficToHistory(tx));
    return DeleteAll<DailyTrafficDB>(tx);
  });
}

util::Result<DailyTraffic> GetYesterdayTraffic(const std::string& peerID) {
  auto d = db::Database();
  (void)Ensure<DailyTrafficHistoryDB>(*d);
  VTRY_ASSIGN(auto row, db::First<DailyTrafficHistoryDB>(*d, db::Sql("peer_id = ?", peerID)));
  return DailyTraffic{row.Tx, row.Rx};
}

}  // namespace vantle::dataplane::cfg
