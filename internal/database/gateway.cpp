// The process-wide gateway: the connection slot, the file name, the migration cache,
// the legacy-index clean-up and the throttled log of failed opens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "internal/database/conn.h"
#include "internal/database/gateway_testing.h"
#include "internal/logger/logger.h"
#include "platform/paths.h"
#include "util/errno_text.h"
#include "util/fd.h"
#include "util/file.h"

namespace vantle::database {

namespace {

using Clock = std::chrono::steady_clock;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0600;
constexpr auto kFirstBackoff = std::chrono::seconds(2);
constexpr auto kMaxBackoff = std::chrono::seconds(60);
constexpr auto kFailureLogInterval = std::chrono::seconds(60);
constexpr const char* kDefaultFileName = "vantle-agent.db";
constexpr size_t kQuickCheckRowsShown = 3;
constexpr const char* kPragmas[] = {
    "PRAGMA busy_timeout = 30000;",
    "PRAGMA mmap_size = 0;",
    "PRAGMA cache_size = -2000;",
};

// Each mutex guards the fields between it and the next one. Database() and Reset() hold slot_mu
// while they take others, so code that already holds one of those others must not call either
// function, or two threads can deadlock.
struct Gateway {
  std::mutex slot_mu;
  std::shared_ptr<DB> slot;
  Clock::time_point next_attempt{};
  Clock::duration backoff{0};
  util::Error last_error;
  // Set when the file is not a sound database: it is not opened again until Reset.
  bool refused = false;

  std::mutex name_mu;
  std::string file_name = kDefaultFileName;

  std::mutex cache_mu;
  std::set<std::string> migrated;

  std::mutex legacy_mu;
  bool legacy_done = false;

  std::mutex failure_mu;
  int failures = 0;
  Clock::time_point last_logged{};

  std::mutex clock_mu;
  std::function<Clock::time_point()> clock;
};

// The object is made on first use and never deleted, so it is still valid for code that runs
// during static destruction.
Gateway& G() {
  static auto* g = new Gateway;
  return *g;
}

// A test clock runs with clock_mu held and must not call SetClock itself.
Clock::time_point Now() {
  Gateway& g = G();
  std::lock_guard<std::mutex> lk(g.clock_mu);
  return g.clock ? g.clock() : Clock::now();
}

logger::Entry Log() { return logger::With({{"module", "database"}, {"fn", "database"}}); }

// Counts each failure but logs the first one and then at most one a minute. If every back-off is
// retried at once, opens fail at 0, 2, 6, 14, 30 and 62 s: the first and the last are logged, the
// last with failures=6.
void RecordFailure(const util::Error& err) {
  Gateway& g = G();
  std::lock_guard<std::mutex> lk(g.failure_mu);
  int before = g.failures++;
  auto now = Now();
  if (before == 0 || now - g.last_logged >= kFailureLogInterval) {
    g.last_logged = now;
    Log().WithField({"failures", g.failures}).WithError(err).Error("failed to connect to database");
  }
}

// Ends a run of failures: with the count back at 0, the next failure is logged at once. A
// successful open with no failure before it logs nothing.
void RecordRecovery() {
  Gateway& g = G();
  std::lock_guard<std::mutex> lk(g.failure_mu);
  int count = g.failures;
  g.failures = 0;
  g.last_logged = {};
  if (count > 0) Log().WithField({"failures", count}).Info("database connection recovered");
}

// A missing file is made with mode 0600 before SQLite opens it, so its journal gets
// the same.
util::Status CreateFile(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  // EEXIST means that something else made the file after the caller looked, so it is left for
  // SQLite to open.
  if (!fd && errno != EEXIST) return util::ErrnoError("open " + path, errno);
  return {};
}

// An existing file is made 0600 only once it proved to be a sound database: a file
// that is refused keeps its bytes and its mode.
util::Status RestrictMode(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return util::ErrnoError("open " + path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return util::ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return util::Errorf("{} is not a regular file", path);
  // The mask takes in the setuid, setgid and sticky bits besides the permissions, so 0644 and
  // 04600 both become 0600. Working on the descriptor keeps the check and the change on the same
  // file.
  if ((st.st_mode & 07777) != kFileMode && ::fchmod(fd.get(), kFileMode) != 0) {
    return util::ErrnoError("chmod " + path, errno);
  }
  return {};
}

// PRAGMA quick_check: "ok" as the only row, or the first problems it lists.
util::Status QuickCheck(sqlite3* db) {
  std::vector<std::string> rows;
  auto collect = [](void* out, int n, char** vals, char**) {
    auto& v = *static_cast<std::vector<std::string>*>(out);
    // Rows past the third are dropped, but the callback still returns 0, because any other value
    // would make sqlite3_exec fail with SQLITE_ABORT.
    if (n > 0 && v.size() < kQuickCheckRowsShown) v.emplace_back(vals[0] ? vals[0] : "NULL");
    return 0;
  };
  int rc = sqlite3_exec(db, "PRAGMA quick_check", collect, &rows, nullptr);
  if (rc != SQLITE_OK) return SqliteError(db, rc, "quick_check");
  if (rows.size() == 1 && rows[0] == "ok") return {};
  std::string joined;
  for (const auto& r : rows) joined += (joined.empty() ? "" : "; ") + r;
  return util::Errorf("quick_check failed: {}", joined);
}

// Runs once until ResetMigrateCache clears the flag. The flag is set before the statement, so a
// failed drop is logged and not tried again on this connection.
void DropLegacyIndexes(DB& db) {
  Gateway& g = G();
  std::lock_guard<std::mutex> lk(g.legacy_mu);
  if (g.legacy_done) return;
  g.legacy_done = true;
  auto r = Exec(db, Sql("DROP INDEX IF EXISTS idx_name"));
  if (!r) {
    logger::With({{"module", "database"}, {"fn", "drop_legacy_indexes"}})
        .WithError(r.error())
        .Warn("failed to drop the legacy idx_name index");
  }
}

}  // namespace

// On success the caller owns the returned connection. `refused` may be null; it is set to true
// when the failure lies in the file's content, which Database() takes as a reason to stop
// retrying, and stays false for failures that may pass.
util::Result<sqlite3*> OpenConnection(const std::string& path, bool check, bool* refused) {
  if (refused) *refused = false;
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing and is then turned down
  // by SQLITE_OPEN_NOFOLLOW.
  bool existed = ::lstat(path.c_str(), &st) == 0;
  if (!existed) VTRY(CreateFile(path));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails. The message is read from it
    // first, then it is closed.
    util::Error err = SqliteError(db, rc, "open");
    sqlite3_close_v2(db);
    return err;
  }
  auto fail = [&](util::Error err, bool content) -> util::Result<sqlite3*> {
    sqlite3_close_v2(db);
    if (refused) *refused = content;
    return err;
  };
  // A double-quoted name of a missing column must fail, not read back as a string
  // literal, so a schema mismatch surfaces as an error.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  for (const char* p : kPragmas) sqlite3_exec(db, p, nullptr, nullptr, nullptr);
  // Opening is lazy: a first read proves the file is a database.
  rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // The low byte of an extended result code is its primary code: 267 (SQLITE_CORRUPT_VTAB) gives
    // 11, SQLITE_CORRUPT.
    int code = rc & 0xff;
    return fail(SqliteError(db, rc, "ping"), code == SQLITE_NOTADB || code == SQLITE_CORRUPT);
  }
  if (check) {
    if (auto qc = QuickCheck(db); !qc) return fail(qc.error(), true);
  }
  if (existed) {
    if (auto m = RestrictMode(path); !m) return fail(m.error(), false);
  }
  return db;
}

// Never returns null: when the file cannot be opened the caller gets an unavailable handle that
// carries the error. slot_mu is held throughout, so concurrent first callers wait for one open
// instead of each starting their own.
std::shared_ptr<DB> Database() {
  Gateway& g = G();
  std::lock_guard<std::mutex> lk(g.slot_mu);
  if (g.slot) return g.slot;
  std::string dir = platform::SupportDir();
  std::string path = dir + FileName();
  auto now = Now();
  // Within the back-off, or after a refusal, the stored error is returned without touching the
  // file or counting a new failure.
  if (g.last_error && (g.refused || now < g.next_attempt)) {
    return NewUnavailableHandle(path, g.last_error);
  }

  // A failure here is recorded but does not end the attempt; the open below decides the outcome.
  if (auto st = util::MakeDirs(dir, kDirMode); !st) {
    RecordFailure(util::Errorf("failed to create database directory {}: {}", dir, st.error()));
  }
  bool refused = false;
  auto conn = OpenConnection(path, /*check=*/true, &refused);
  if (!conn) {
    RecordFailure(conn.error());
    g.last_error = conn.error();
    g.refused = refused;
    // The wait doubles with each failed open up to the cap: 2, 4, 8, 16, 32, then 60 s, since 64
    // is over it. It is measured from the start of the attempt.
    g.backoff = g.backoff.count() == 0 ? Clock::duration(kFirstBackoff)
                                       : std::min<Clock::duration>(g.backoff * 2, kMaxBackoff);
    g.next_attempt = now + g.backoff;
    return NewUnavailableHandle(path, conn.error());
  }
  g.slot = NewHandle(*conn, path);
  g.last_error = {};
  g.backoff = Clock::duration(0);
  DropLegacyIndexes(*g.slot);
  RecordRecovery();
  return g.slot;
}

// If Close fails, the slot and all other state stay as they were. Otherwise the next Database()
// call opens the file afresh, with no back-off left over.
util::Status Reset() {
  Gateway& g = G();
  std::lock_guard<std::mutex> lk(g.slot_mu);
  if (g.slot) VTRY(g.slot->Close());
  g.slot.reset();
  g.last_error = {};
  g.refused = false;
  g.backoff = Clock::duration(0);
  ResetMigrateCache();
  return {};
}

void ResetMigrateCache() {
  Gateway& g = G();
  {
    std::lock_guard<std::mutex> lk(g.cache_mu);
    g.migrated.clear();
  }
  std::lock_guard<std::mutex> lk(g.legacy_mu);
  g.legacy_done = false;
}

void ForgetMigrated(const std::string& table) {
  Gateway& g = G();
  std::lock_guard<std::mutex> lk(g.cache_mu);
  g.migrated.erase(table);
}

// The name is appended to the support directory, so a slash or ".." could lead out of it, and a
// NUL byte would cut the path short at c_str().
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// An open connection stays on its old file; the new name counts from the next open, so call
// Reset() to switch.
util::Status SetFileName(std::string name) {
  if (!IsPlainFileName(name)) return util::Errorf("invalid database file name {:?}", name);
  Gateway& g = G();
  std::lock_guard<std::mutex> lk(g.name_mu);
  g.file_name = std::move(name);
  return {};
}

std::string FileName() {
  Gateway& g = G();
  std::lock_guard<std::mutex> lk(g.name_mu);
  return g.file_name;
}

// cache_mu is held during the migration, so a second caller waits and then finds the table done.
// Each table has its own transaction, but names are cached after all have succeeded: if the second
// of two fails, the first stays committed and is just checked again next time.
util::Status MigrateOnce(DB& db, std::initializer_list<const TableMeta*> tables) {
  Gateway& g = G();
  std::lock_guard<std::mutex> lk(g.cache_mu);
  std::vector<const TableMeta*> pending;
  for (const TableMeta* t : tables) {
    if (!g.migrated.count(t->name())) pending.push_back(t);
  }
  for (const TableMeta* t : pending) {
    VTRY(db.Transaction([&](Tx& tx) {
      return tx.WithConn([&](Conn& c) { return AutoMigrate(c, *t); });
    }));
  }
  for (const TableMeta* t : pending) g.migrated.insert(t->name());
  return {};
}

// The name is forgotten right after the drop and not added again here. Should the re-creation
// fail, the next MigrateOnce therefore creates the table instead of skipping it.
util::Status DropAndMigrate(DB& db, const TableMeta& t) {
  VTRY(db.WithConn([&](Conn& c) { return DropTable(c, t); }));
  ForgetMigrated(t.name());
  return db.Transaction([&](Tx& tx) {
    return tx.WithConn([&](Conn& c) { return AutoMigrate(c, t); });
  });
}

namespace testing {

void SetClock(std::function<std::chrono::steady_clock::time_point()> clock) {
  Gateway& g = G();
  std::lock_guard<std::mutex> lk(g.clock_mu);
  g.clock = std::move(clock);
}

}  // namespace testing
}  // namespace vantle::database
