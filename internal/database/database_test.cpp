#include "internal/database/database.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "internal/database/db_test_util.h"
#include "internal/database/gateway_testing.h"
#include "internal/database/tables.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/logger/logger.h"
#include "util/testing/files.h"

namespace vantle::database {
namespace {

namespace fs = std::filesystem;

mode_t Mode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST_F(DatabaseTest, OneSharedHandlePerFileAndReopenAfterReset) {
  std::vector<std::shared_ptr<DB>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = Database(); });
  for (auto& t : threads) t.join();
  for (const auto& h : got) EXPECT_EQ(h.get(), got[0].get());
  ASSERT_TRUE(got[0]->available());
  EXPECT_EQ(got[0]->path(), DbPath());
  EXPECT_EQ(Mode(DbPath()), 0600u);

  ASSERT_TRUE(MigrateOnce<dataplane::MTUDB>(*got[0]).ok());
  dataplane::MTUDB mtu;
  mtu.MTU = 1400;
  ASSERT_TRUE(Create(*got[0], mtu).ok());

  // A profile switch: the old handle stops working, the new file gets its own tables.
  ASSERT_TRUE(Reset().ok());
  ASSERT_TRUE(Reset().ok());  // a second reset is a no-op
  EXPECT_TRUE(Is(First<dataplane::MTUDB>(*got[0]).error(), ErrUnavailable));
  ASSERT_TRUE(SetFileName("vantle-agent-1.db").ok());
  auto db = Database();
  EXPECT_NE(db.get(), got[0].get());
  EXPECT_EQ(db->path(), platform::SupportDir() + "vantle-agent-1.db");
  ASSERT_TRUE(MigrateOnce<dataplane::MTUDB>(*db).ok());
  EXPECT_EQ(*Count<dataplane::MTUDB>(*db), 0);

  EXPECT_FALSE(SetFileName("../escape.db").ok());
  EXPECT_FALSE(SetFileName("").ok());
  EXPECT_EQ(FileName(), "vantle-agent-1.db");
}

// Captures the daemon log while a test runs.
using LogCapture = logger::LogLines;

TEST_F(DatabaseTest, UnavailableHandleBacksOffAndRecovers) {
  auto now = std::chrono::steady_clock::now();
  testing::SetClock([&] { return now; });
  LogCapture log;
  std::string support = platform::SupportDir();
  support.pop_back();
  fs::create_directories(fs::path(support).parent_path());
  std::ofstream(support) << "not a directory";

  auto db = Database();
  ASSERT_NE(db, nullptr);
  EXPECT_FALSE(db->available());
  auto r = First<dataplane::MTUDB>(*db);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrUnavailable));
  EXPECT_TRUE(r.error().Message().starts_with("database unavailable: ")) << r.error().Message();
  EXPECT_FALSE(MigrateOnce<dataplane::MTUDB>(*db).ok());
  ASSERT_EQ(log.Matching("failed to connect to database").size(), 1u);

  now += std::chrono::seconds(1);  // inside the back-off: no attempt
  EXPECT_FALSE(Database()->available());
  now += std::chrono::seconds(2);  // an attempt, throttled in the log
  EXPECT_FALSE(Database()->available());
  EXPECT_EQ(log.Matching("failed to connect to database").size(), 1u);
  now += std::chrono::seconds(70);  // a minute later the failure is logged again
  EXPECT_FALSE(Database()->available());
  auto failures = log.Matching("failed to connect to database");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_NE(failures[1].find("module=database fn=database failures=3 error="), std::string::npos)
      << failures[1];

  fs::remove(support);
  now += std::chrono::seconds(120);
  auto ok = Database();
  ASSERT_TRUE(ok->available());
  auto recovered = log.Matching("database connection recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_NE(recovered[0].find("failures=3"), std::string::npos) << recovered[0];
  testing::SetClock(nullptr);
}

// A file that is no sound database may still hold the node's identity: it is never
// written, not even after the back-off, until a Reset.
TEST_F(DatabaseTest, UnsoundFileIsRefusedAndKeepsItsBytes) {
  // A real database with one data page overwritten: it opens, but quick_check fails.
  std::string good;
  {
    auto db = Database();
    ASSERT_TRUE(MigrateOnce<dataplane::PeerCfgDB>(*db).ok());
    for (int i = 0; i < 300; ++i) {
      dataplane::PeerCfgDB p;
      p.Id = "peer-" + std::to_string(i) + std::string(200, 'x');
      ASSERT_TRUE(Save(*db, p).ok());
    }
    ASSERT_TRUE(Reset().ok());
    good = util::testutil::ReadFile(DbPath());
    ASSERT_GT(good.size(), 8 * 4096u);
  }
  std::string corrupt = good;
  std::fill(corrupt.begin() + 5 * 4096, corrupt.begin() + 6 * 4096, '\x5a');
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"plain text", "provision_key: abc\n", "file is not a database"},
      {"truncated", good.substr(0, good.size() / 2), "malformed"},
      {"corrupt page", corrupt, "malformed"},
  };
  auto now = std::chrono::steady_clock::now();
  testing::SetClock([&] { return now; });
  for (const auto& c : cases) {
    ASSERT_TRUE(Reset().ok());
    fs::remove(DbPath());
    { std::ofstream(DbPath(), std::ios::binary) << c.bytes; }
    ::chmod(DbPath().c_str(), 0644);
    auto db = Database();
    EXPECT_FALSE(db->available()) << c.name;
    EXPECT_TRUE(Is(db->status().error(), ErrUnavailable)) << c.name;
    EXPECT_NE(db->status().error().Message().find(c.error), std::string::npos)
        << c.name << ": " << db->status().error().Message();
    EXPECT_FALSE(MigrateOnce<dataplane::MTUDB>(*db).ok());
    now += std::chrono::minutes(10);  // far past any back-off
    EXPECT_FALSE(Database()->available()) << c.name;
    EXPECT_EQ(util::testutil::ReadFile(DbPath()), c.bytes) << c.name;
    EXPECT_EQ(Mode(DbPath()), 0644u) << c.name;
    EXPECT_FALSE(fs::exists(DbPath() + "-journal")) << c.name;
  }
  // Once the file is replaced by a sound one, a Reset lets it be used (and made 0600).
  ASSERT_TRUE(Reset().ok());
  { std::ofstream(DbPath(), std::ios::binary | std::ios::trunc) << good; }
  auto db = Database();
  ASSERT_TRUE(db->available()) << db->status().error().Message();
  EXPECT_EQ(*Count<dataplane::PeerCfgDB>(*db), 300);
  EXPECT_EQ(Mode(DbPath()), 0600u);
  testing::SetClock(nullptr);
}

TEST_F(DatabaseTest, StoreRoundTripsSoftDeletesAndKeepsUniqueKeys) {
  auto db = Database();
  ASSERT_TRUE((MigrateOnce<dataplane::PeerCfgDB, dataplane::ServicesDB>(*db)).ok());

  dataplane::PeerCfgDB peer;
  peer.Id = "12D3KooWpeer";
  peer.IpAddr = "10.8.0.6";
  peer.LAN = {"192.168.1.0/24", "10.1.0.0/16"};
  peer.Status = true;
  ASSERT_TRUE(Create(*db, peer).ok());
  auto got = First<dataplane::PeerCfgDB>(*db, Sql("id = ?", "12D3KooWpeer"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ID, 0);  // text-key rows carry no row number
  EXPECT_EQ(got->LAN, peer.LAN);
  EXPECT_TRUE(got->Status);
  EXPECT_NE(got->CreatedAt, Time{});
  EXPECT_FALSE(got->DeletedAt.has_value());
  EXPECT_FALSE(Create(*db, peer).ok());  // duplicate key

  // Lists: empty stays empty; an item holding "," comes back as two items.
  got->LAN = {};
  ASSERT_TRUE(Save(*db, *got).ok());
  EXPECT_TRUE(First<dataplane::PeerCfgDB>(*db)->LAN.empty());
  got->LAN = {"a,b"};
  ASSERT_TRUE(Save(*db, *got).ok());
  EXPECT_EQ(First<dataplane::PeerCfgDB>(*db)->LAN, (std::vector<std::string>{"a", "b"}));

  dataplane::ServicesDB web;
  web.Name = "web";
  web.Port = "80";
  web.Protocol = "tcp";
  ASSERT_TRUE(Create(*db, web).ok());
  EXPECT_EQ(web.ID, 1);
  dataplane::ServicesDB dup = web;
  dup.ID = 0;
  EXPECT_FALSE(Create(*db, dup).ok());  // port+protocol unique
  EXPECT_EQ(*Count<dataplane::ServicesDB>(*db), 1);

  // A soft-deleted row is invisible but still holds its key.
  ASSERT_EQ(*Delete<dataplane::ServicesDB>(*db, Sql("name = ?", "web")), 1);
  EXPECT_TRUE(Is(First<dataplane::ServicesDB>(*db).error(), ErrRecordNotFound));
  EXPECT_EQ(*Count<dataplane::ServicesDB>(*db), 0);
  EXPECT_FALSE(Create(*db, dup).ok());
  ASSERT_EQ(*DeletePermanently<dataplane::ServicesDB>(*db, Sql("name = ?", "web")), 1);
  EXPECT_TRUE(Create(*db, dup).ok());
  EXPECT_FALSE(Delete<dataplane::ServicesDB>(*db, Sql()).ok());  // no condition, no delete

  // A table never migrated reads as empty.
  EXPECT_TRUE(Is(First<dataplane::MTUDB>(*db).error(), ErrRecordNotFound));
  EXPECT_TRUE(Find<dataplane::MTUDB>(*db)->empty());
}

TEST_F(DatabaseTest, FailedMigrationCachesNothing) {
  auto db = Database();
  ASSERT_TRUE(Exec(*db, Sql("CREATE VIEW serial_number AS SELECT 1 AS id")).ok());
  EXPECT_FALSE((MigrateOnce<dataplane::MTUDB, SerialNumberDB>(*db)).ok());

  // Had the first type been cached, it would not be created again.
  ASSERT_TRUE(Exec(*db, Sql("DROP TABLE dataplane_mtu_table")).ok());
  ASSERT_TRUE(MigrateOnce<dataplane::MTUDB>(*db).ok());
  dataplane::MTUDB m;
  m.MTU = 1280;
  EXPECT_TRUE(Create(*db, m).ok());

  ASSERT_TRUE(Exec(*db, Sql("DROP VIEW serial_number")).ok());
  EXPECT_TRUE(MigrateOnce<SerialNumberDB>(*db).ok());
}

TEST_F(DatabaseTest, RebuildSaveAndDropAndMigrate) {
  auto db = Database();
  ASSERT_TRUE(DropAndMigrate<dataplane::MTUDB>(*db).ok());  // missing table: created empty
  EXPECT_EQ(*Count<dataplane::MTUDB>(*db), 0);
  for (int mtu : {1400, 1280}) {
    dataplane::MTUDB m;
    m.MTU = mtu;
    ASSERT_TRUE(RebuildSave(*db, m).ok());
    EXPECT_EQ(m.ID, 1);  // row numbers start again at 1
  }
  auto rows = Find<dataplane::MTUDB>(*db);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].MTU, 1280);
}

TEST_F(DatabaseTest, TransactionRollsBackOnError) {
  auto db = Database();
  ASSERT_TRUE(MigrateOnce<dataplane::MTUDB>(*db).ok());
  auto st = db->Transaction([&](Tx& tx) -> util::Status {
    dataplane::MTUDB m;
    m.MTU = 9000;
    VTRY(Create(tx, m));
    return util::Error::New("stop");
  });
  EXPECT_EQ(st.error().Message(), "stop");
  EXPECT_EQ(*Count<dataplane::MTUDB>(*db), 0);
}

}  // namespace
}  // namespace vantle::database
