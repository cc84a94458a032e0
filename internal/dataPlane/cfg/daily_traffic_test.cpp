#include "internal/dataPlane/cfg/daily_traffic.h"

#include <ctime>

#include "internal/dataPlane/cfg/cfg_test_util.h"

namespace vantle::dataplane::cfg {
namespace {

using database::dataplane::DailyTrafficDB;
using database::dataplane::DailyTrafficHistoryDB;

// A local wall-clock time on a January day (clear of daylight-saving changes).
util::WallTime Local(int day, int hour, int minute = 0) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class DailyTrafficTest : public CfgTest {
 protected:
  util::ManualClock clock_{std::chrono::steady_clock::now(), Local(10, 10)};

  void Save(const std::string& peer, int64_t tx, int64_t rx) {
    ASSERT_TRUE(SaveDailyTraffic(peer, tx, rx, clock_).ok());
  }
  DailyTraffic Today(const std::string& peer) { return GetDailyTraffic(peer, clock_.WallNow()); }
  void ExpectYesterday(const std::string& peer, int64_t tx, int64_t rx) {
    auto y = GetYesterdayTraffic(peer);
    ASSERT_TRUE(y.ok()) << peer << ": " << y.error().Message();
    EXPECT_EQ(y->Tx, tx) << peer;
    EXPECT_EQ(y->Rx, rx) << peer;
  }
  void ExpectNoYesterday(const std::string& peer) {
    auto y = GetYesterdayTraffic(peer);
    ASSERT_FALSE(y.ok()) << peer;
    EXPECT_TRUE(util::Is(y.error(), database::ErrRecordNotFound));
  }
  template <class T>
  int64_t Rows() {
    return database::Count<T>(*database::Database()).value();
  }
};

TEST_F(DailyTrafficTest, SavesOfOneDayUpdateInPlace) {
  EXPECT_EQ(Today("peer-a").Tx, 0);
  Save("peer-a", 100, 200);
  EXPECT_EQ(Today("peer-a").Tx, 100);
  EXPECT_EQ(Today("peer-a").Rx, 200);
  clock_.SetWallNow(Local(10, 23, 59));
  Save("peer-a", 150, 260);
  EXPECT_EQ(Rows<DailyTrafficDB>(), 1);
  EXPECT_EQ(Today("peer-a").Tx, 150);
  EXPECT_EQ(Today("peer-a").Rx, 260);
  // Read on the next calendar day, the counts are another day's.
  EXPECT_EQ(GetDailyTraffic("peer-a", Local(11, 0, 1)).Tx, 0);
  EXPECT_EQ(GetDailyTraffic("peer-a", Local(11, 0, 1)).Rx, 0);
}

TEST_F(DailyTrafficTest, RollOverMovesTodayToYesterday) {
  ASSERT_TRUE(ResetDailyTraffic().ok());  // on empty tables
  EXPECT_EQ(Rows<DailyTrafficDB>() + Rows<DailyTrafficHistoryDB>(), 0);

  Save("peer-a", 100, 200);
  Save("peer-b", 1, 2);
  clock_.SetWallNow(Local(11, 0, 0));
  ASSERT_TRUE(ResetDailyTraffic().ok());
  EXPECT_EQ(Today("peer-a").Tx, 0);
  EXPECT_EQ(GetDailyTraffic("peer-a", Local(10, 12)).Tx, 0);  // today's table is empty
  EXPECT_EQ(Rows<DailyTrafficDB>(), 0);
  ExpectYesterday("peer-a", 100, 200);
  ExpectYesterday("peer-b", 1, 2);
  ExpectNoYesterday("peer-c");

  ASSERT_TRUE(ResetDailyTraffic().ok());  // a day without traffic
  EXPECT_EQ(Rows<DailyTrafficHistoryDB>(), 0);
}

// The daemon was not running at midnight: the first save of the new day starts the
// day and keeps the old counts as yesterday's instead of overwriting them.
TEST_F(DailyTrafficTest, RestartAfterMidnightStartsANewDay) {
  clock_.SetWallNow(Local(10, 23));
  Save("peer-a", 100, 200);
  clock_.SetWallNow(Local(11, 1));  // restarted after midnight, no roll-over ran
  EXPECT_EQ(Today("peer-a").Tx, 0);  // what the link keeper seeds its counters with
  Save("peer-a", 5, 7);
  EXPECT_EQ(Today("peer-a").Tx, 5);
  EXPECT_EQ(Today("peer-a").Rx, 7);
  ExpectYesterday("peer-a", 100, 200);
  Save("peer-a", 9, 11);
  EXPECT_EQ(Today("peer-a").Tx, 9);
  ExpectYesterday("peer-a", 100, 200);
  EXPECT_EQ(Rows<DailyTrafficDB>(), 1);

  // The next midnight's roll-over archives the new day, not the old one.
  clock_.SetWallNow(Local(12, 0));
  ASSERT_TRUE(ResetDailyTraffic().ok());
  ExpectYesterday("peer-a", 9, 11);
}

// Counts older than yesterday are nobody's previous day.
TEST_F(DailyTrafficTest, CountsOlderThanYesterdayAreNotYesterdays) {
  Save("peer-b", 1, 2);
  ASSERT_TRUE(ResetDailyTraffic().ok());  // an old roll-over left (1, 2) as previous day
  Save("peer-b", 10, 20);
  clock_.SetWallNow(Local(13, 9));  // down for three days
  Save("peer-b", 3, 4);
  EXPECT_EQ(Today("peer-b").Tx, 3);
  ExpectNoYesterday("peer-b");
}

TEST_F(DailyTrafficTest, ReadsOfABrokenDatabaseAreZero) {
  Save("peer-a", 100, 200);
  BreakDatabase();
  EXPECT_EQ(Today("peer-a").Tx, 0);
  EXPECT_FALSE(SaveDailyTraffic("peer-a", 1, 1, clock_).ok());
  EXPECT_FALSE(ResetDailyTraffic().ok());
  RestoreDatabase();
  EXPECT_EQ(Today("peer-a").Tx, 100);
}

}  // namespace
}  // namespace vantle::dataplane::cfg
