// The database file format: a fresh file's schema against the checked-in golden text,
// and an earlier build's file migrated without losing a row.
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/database/db_test_util.h"
#include "internal/database/tables.h"
#include "util/testing/files.h"

// POSIX leaves it to the program to declare this variable; posix_spawnp below hands it to the
// child.
extern char** environ;

namespace vantle::database {
namespace {

using util::testutil::ReadFile;

// Output of `sqlite3 <file> .schema`, run with an argument vector.
std::string SqliteSchema(const std::string& file) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child writes its standard output into the pipe and drops the read end, which belongs to
  // the parent.
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string arg_file = file;
  char prog[] = "sqlite3";
  char schema[] = ".schema";
  char* argv[] = {prog, arg_file.data(), schema, nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return "<sqlite3 not found>";
  }
  // The parent's write end is closed by now, so read returns 0 once the child exits. Were it still
  // open, the loop would never see the end.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // The child is reaped after its output is drained. Waiting first could hang both sides once the
  // output filled the pipe.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

struct ColumnInfo {
  std::string name, type, dflt;
  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

// Rows arrive in table order, so comparing two results also compares column order.
std::vector<ColumnInfo> Columns(DB& db, const std::string& table) {
  std::vector<ColumnInfo> out;
  EXPECT_TRUE(Query(db, Sql("SELECT name, type, dflt_value FROM pragma_table_info(?)", table),
                    [&](std::span<const Value> row) {
                      out.push_back({detail::AsText(row[0]), detail::AsText(row[1]),
                                     detail::AsText(row[2])});
                    })
                  .ok());
  return out;
}

bool IndexExists(DB& db, const char* name) {
  bool found = false;
  EXPECT_TRUE(Query(db, Sql("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", name),
                    [&](std::span<const Value>) { found = true; })
                  .ok());
  return found;
}

TEST_F(DatabaseTest, FreshSchemaMatchesGolden) {
  auto db = Database();
  // One call per table lets a failure name the table it stopped at.
  for (const TableMeta* t : AllTables()) ASSERT_TRUE(MigrateOnce(*db, {t}).ok()) << t->name();
  std::string got = SqliteSchema(DbPath());
  const std::string golden_path = "testdata/schema.golden";
  // The temporary stream is closed at the end of this statement, so the read below sees the whole
  // file. With the variable set, the test compares the new text with itself.
  if (std::getenv("VANTLE_UPDATE_GOLDEN")) std::ofstream(golden_path) << got;
  EXPECT_EQ(got, ReadFile(golden_path));
}

TEST_F(DatabaseTest, OlderBuildFileMigratesWithoutLosingRows) {
  // sqlite3_open makes a missing file but not its directories, and here the file is written before
  // Database() has had a chance to create them.
  std::filesystem::create_directories(platform::SupportDir());
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(raw, ReadFile("testdata/older_build.sql").c_str(), nullptr, nullptr, &err);
    // EXPECT instead of ASSERT, so that the message is freed and the raw connection closed even
    // when the script fails.
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(raw);
  }
  auto db = Database();
  EXPECT_FALSE(IndexExists(*db, "idx_name"));  // dropped when the file was opened
  for (const TableMeta* t : AllTables()) ASSERT_TRUE(MigrateOnce(*db, {t}).ok()) << t->name();

  // Added columns read as their defaults; every old value is still there.
  auto cfg = First<dataplane::CfgDB>(*db);
  // Stops the test here, because the lines below dereference the result.
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Id, "12D3KooWself");
  EXPECT_EQ(cfg->LAN, (std::vector<std::string>{"192.168.1.0/24", "10.1.0.0/16"}));
  EXPECT_TRUE(cfg->ExitNode);
  EXPECT_EQ(cfg->SiteName, "home");
  EXPECT_FALSE(cfg->Auth);
  EXPECT_EQ(cfg->AuthTimeout, 0u);
  EXPECT_EQ(detail::TimeValue(cfg->CreatedAt),
            detail::TimeValue(detail::ParseTime(Value("2024-01-02 03:04:05.123456789+01:00"))));

  // Rebuilt for the changed default: all three rows, ids, the soft delete and the key.
  auto services = Find<dataplane::ServicesDB>(*db);
  ASSERT_EQ(services->size(), 2u);
  EXPECT_EQ((*services)[0].ID, 1);
  EXPECT_EQ((*services)[0].Username, "root");
  EXPECT_TRUE((*services)[0].Whitelist);
  EXPECT_EQ((*services)[1].ID, 2);
  // Find left out the soft-deleted row, so raw SQL looks for it: an update that changes nothing
  // still counts the rows it matched, and 1 proves that id 5 survived the rebuild.
  EXPECT_EQ(*Exec(*db, Sql("UPDATE dataplane_services SET name = name WHERE id = 5")), 1);
  dataplane::ServicesDB again;
  again.Port = "22";
  again.Protocol = "tcp";
  // Port 22 over tcp is already taken, so the insert must fail, which shows that the unique index
  // works again after the rebuild and not merely that it exists.
  EXPECT_FALSE(Create(*db, again).ok());
  EXPECT_TRUE(IndexExists(*db, "idx_port_protocol"));

  // Rebuilt for the changed type; the unknown column is kept.
  auto relays = First<controller::RelayAddrsDB>(*db);
  ASSERT_TRUE(relays.ok());
  EXPECT_EQ(relays->RateLimitMbps, 512);
  EXPECT_EQ(relays->MultiAddrs, (std::vector<std::string>{"/ip4/1.2.3.4/udp/4001/quic-v1"}));
  std::string note;
  // The mapped struct has no field for this column, so it is read with plain SQL.
  ASSERT_TRUE(Query(*db, Sql("SELECT note FROM control_plane_relay_addrs"),
                    [&](std::span<const Value> row) { note = detail::AsText(row[0]); })
                  .ok());
  EXPECT_EQ(note, "kept");

  EXPECT_EQ(*Count<dataplane::EnvRuleDB>(*db), 2);
  EXPECT_TRUE(IndexExists(*db, "idx_dataplane_env_rule_name"));
  EXPECT_EQ(First<SerialNumberDB>(*db)->SN, "6f1c2b9e-3a4d-4e5f-8a9b-0c1d2e3f4a5b");

  // Each migrated table now has the columns of a fresh one, in order.
  const std::string migrated_root = root_.path();
  // The columns are copied out before Reset closes this connection.
  std::vector<std::pair<std::string, std::vector<ColumnInfo>>> migrated;
  for (const TableMeta* t : AllTables()) migrated.emplace_back(t->name(), Columns(*db, t->name()));
  // Reset also clears the cache of migrated tables. Without that, MigrateOnce would skip every
  // table and the fresh file would stay empty.
  ASSERT_TRUE(Reset().ok());
  ASSERT_TRUE(SetFileName("fresh.db").ok());
  auto fresh = Database();
  for (const TableMeta* t : AllTables()) ASSERT_TRUE(MigrateOnce(*fresh, {t}).ok());
  for (auto& [name, cols] : migrated) {
    std::vector<ColumnInfo> want = Columns(*fresh, name);
    if (name == "control_plane_relay_addrs") {
      // A rebuild puts unknown columns after the mapped ones, so "note" has to be last; it is
      // removed before the comparison because the fresh table lacks it.
      ASSERT_EQ(cols.back().name, "note");
      cols.pop_back();
    }
    EXPECT_EQ(cols, want) << name;
  }
}

}  // namespace
}  // namespace vantle::database
