/*
 * Stores each peer as one row of identifier, encoded addresses and the wall-clock second of
 * writing. Open checks the directory, opens the file, creates the table and starts the periodic
 * sweep, in that order. Put stamps a row, while Load and Sweep compute the same cutoff from Now()
 * and split the rows there, so a row is either loadable or due for deletion. The operations hold
 * mu_ for their whole length and treat a null db_ as closed.
 */
#include "internal/dataPlane/p2p/dht_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/blocking_pool.h"
#include "util/errno_text.h"
#include "util/fd.h"

namespace vantle::dataplane::overlay {

namespace {

using p2p::kad::FoundPeer;

util::Error Refused(const std::string& dir, std::string_view why) {
  return util::Errorf("refusing DHT directory {}: {}", dir, why);
}

util::Error SqlError(sqlite3* db, std::string_view what) {
  // sqlite3_errmsg describes the connection's latest failure, so this has to run before the handle
  // is closed. A null handle means SQLite could not allocate one.
  return util::Errorf("DHT store: {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory");
}

// Addresses as one blob: each its length (2 bytes, big-endian) and its bytes.
std::string EncodeAddrs(const std::vector<p2p::multiaddr::Multiaddr>& addrs) {
  std::string out;
  for (const auto& a : addrs) {
    const auto b = a.ToBytes();
    // Such a length does not fit the two-byte prefix, and a truncated one would make the decoder
    // misread everything after it.
    if (b.size() > 0xffff) continue;
    // A length of 300 is written as 0x01 0x2c.
    out.push_back(static_cast<char>(b.size() >> 8));
    out.push_back(static_cast<char>(b.size() & 0xff));
    out.append(b.begin(), b.end());
  }
  return out;
}

// What does not parse is skipped: the file is ours, but a damaged one must not stop
// the loop.
std::vector<p2p::multiaddr::Multiaddr> DecodeAddrs(const uint8_t* p, size_t n) {
  std::vector<p2p::multiaddr::Multiaddr> out;
  size_t i = 0;
  while (i + 2 <= n && out.size() < p2p::kad::kMaxPeerAddrs) {
    const size_t len = (size_t{p[i]} << 8) | p[i + 1];
    i += 2;
    // The length runs past the blob, so the start of the next entry is unknown and decoding stops
    // with what it has. Comparing with n - i cannot wrap, as the loop condition leaves i at most
    // n. An entry that is merely unparsable is stepped over instead.
    if (len > n - i) break;
    auto m = p2p::multiaddr::Multiaddr::FromBytes(std::span<const uint8_t>(p + i, len));
    if (m && !m->empty()) out.push_back(std::move(*m));
    i += len;
  }
  return out;
}

// One statement, finalized on every way out.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  // After a failed prepare s_ is null, which sqlite3_finalize accepts as a no-op.
  ~Stmt() { sqlite3_finalize(s_); }
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

util::Status Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return SqlError(db, sql);
  return {};
}

// Checks through the open descriptor rather than the path, so the answers describe the very
// directory that was opened.
util::Status CheckDir(const std::string& dir, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Refused(dir, util::ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Refused(dir, "not a directory");
  if (st.st_uid != ::geteuid()) return Refused(dir, "owned by another user");
  // Mode 0750 leaves 050 under the mask and is refused; 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return Refused(dir, "open to group or others");
  return {};
}

}  // namespace

util::Status PrepareDHTDir(const std::string& dir) {
  // Trailing slashes are stripped because "link/" would make the open below follow the link in
  // spite of O_NOFOLLOW.
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Make each missing component 0700; existing parents are left as they are.
  for (size_t pos = 1; pos != std::string::npos;) {
    // For "/a/b" the search starts at index 2 and yields "/a", then finds no slash and yields the
    // whole path, which ends the loop. The leading slash is never taken as a component.
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    // EEXIST also covers a file or a link of that name; the open and CheckDir below decide about
    // the last component.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Refused(dir, util::Errorf("mkdir {}: {}", part, util::ErrnoText(errno)).Message());
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since lstat may overwrite errno.
    const int err = errno;
    struct stat ls {};
    // Tested before ENOTDIR, because opening a link with O_DIRECTORY and O_NOFOLLOW can report
    // that error too.
    if (::lstat(path.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode)) return Refused(dir, "a symbolic link");
    if (err == ENOTDIR) return Refused(dir, "not a directory");
    return Refused(dir, util::ErrnoText(err));
  }
  util::UniqueFd hold(fd);
  return CheckDir(dir, fd);
}

SQLiteDatastore::SQLiteDatastore(sqlite3* db, Options opts) : opts_(opts), db_(db) {}

util::Result<std::shared_ptr<SQLiteDatastore>> SQLiteDatastore::Open(const std::string& dir, Options opts) {
  VTRY(PrepareDHTDir(dir));
  std::string path = dir;
  // path is not empty here: for an empty dir, mkdir has already failed in PrepareDHTDir.
  if (path.back() != '/') path += '/';
  path += kDHTStoreFile;
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    auto e = SqlError(db, "open " + path);
    // SQLite usually returns a handle even when opening fails, and it must still be closed.
    sqlite3_close(db);
    return e;
  }
  (void)::chmod(path.c_str(), 0600);
  // Waits up to 2 s for a lock held by another connection before an operation fails as busy.
  sqlite3_busy_timeout(db, 2000);
  auto st = Exec(db,
                 "CREATE TABLE IF NOT EXISTS peers ("
                 " id BLOB PRIMARY KEY, addrs BLOB NOT NULL, written INTEGER NOT NULL)");
  if (!st.ok()) {
    sqlite3_close(db);
    return st.error();
  }
  auto s = std::shared_ptr<SQLiteDatastore>(new SQLiteDatastore(db, opts));
  if (opts.sweep) {
    // A weak reference, so the timer and a queued sweep do not keep the store alive; a sweep that
    // comes too late finds nothing to lock.
    std::weak_ptr<SQLiteDatastore> weak = s;
    auto& timers = opts.timers ? *opts.timers : util::DefaultTimerService();
    s->sweep_ = util::Timer(timers, [weak] {
      // The timer thread never waits on the file.
      (void)util::DefaultBlockingPool().Submit([weak] {
        if (auto d = weak.lock()) (void)d->Sweep();
      });
    });
    s->sweep_.ResetPeriodic(timers.clock().Now() + kDHTSweepInterval, kDHTSweepInterval);
  }
  return s;
}

SQLiteDatastore::~SQLiteDatastore() { (void)Close(); }

// Wall time, because the stamps must stay comparable between runs of the process.
int64_t SQLiteDatastore::Now() const {
  auto& c = opts_.clock ? *opts_.clock : util::SystemClock();
  return std::chrono::duration_cast<std::chrono::seconds>(c.WallNow().time_since_epoch()).count();
}

util::Status SQLiteDatastore::Put(const FoundPeer& p) {
  std::lock_guard lk(mu_);
  if (!db_) return util::Error::New("DHT store closed");
  // Replacing the row swaps the old addresses for the new ones, without merging, and restarts the
  // lifetime. The statement is declared after the lock and so is finalized before the mutex is
  // released.
  Stmt s(db_, "INSERT OR REPLACE INTO peers (id, addrs, written) VALUES (?1, ?2, ?3)");
  if (!s.ok()) return SqlError(db_, "prepare put");
  const auto id = p.ID.bytes();
  const std::string addrs = EncodeAddrs(p.Addrs);
  sqlite3_bind_blob(s.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  // An empty string still has a non-null data pointer, so no addresses are stored as an empty blob
  // and not as NULL, which the column forbids.
  sqlite3_bind_blob(s.get(), 2, addrs.data(), static_cast<int>(addrs.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s.get(), 3, Now());
  if (sqlite3_step(s.get()) != SQLITE_DONE) return SqlError(db_, "put");
  return {};
}

util::Result<std::vector<FoundPeer>> SQLiteDatastore::Load() {
  std::lock_guard lk(mu_);
  if (!db_) return util::Error::New("DHT store closed");
  // The bound is strict: with a lifetime of 21600 s, a row written at 1000 is no longer loaded at
  // 22600. Sweep's "<=" takes exactly that row.
  Stmt s(db_, "SELECT id, addrs FROM peers WHERE written > ?1");
  if (!s.ok()) return SqlError(db_, "prepare load");
  sqlite3_bind_int64(s.get(), 1, Now() - std::chrono::seconds(kDHTEntryLifetime).count());
  std::vector<FoundPeer> out;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    const auto* idp = static_cast<const uint8_t*>(sqlite3_column_blob(s.get(), 0));
    auto id = p2p::peer::IDFromBytes(
        std::span<const uint8_t>(idp, static_cast<size_t>(sqlite3_column_bytes(s.get(), 0))));
    // A row with an unreadable identifier is passed over and stays in the file until it expires.
    if (!id) continue;
    const auto* ap = static_cast<const uint8_t*>(sqlite3_column_blob(s.get(), 1));
    out.push_back({*id, DecodeAddrs(ap, static_cast<size_t>(sqlite3_column_bytes(s.get(), 1)))});
  }
  // An error part way through discards the rows already read, so a caller never takes a partial
  // list for the full one.
  if (rc != SQLITE_DONE) return SqlError(db_, "load");
  return out;
}

util::Result<int> SQLiteDatastore::Sweep() {
  std::lock_guard lk(mu_);
  if (!db_) return util::Error::New("DHT store closed");
  Stmt s(db_, "DELETE FROM peers WHERE written <= ?1");
  if (!s.ok()) return SqlError(db_, "prepare sweep");
  sqlite3_bind_int64(s.get(), 1, Now() - std::chrono::seconds(kDHTEntryLifetime).count());
  if (sqlite3_step(s.get()) != SQLITE_DONE) return SqlError(db_, "sweep");
  // Counts the rows of the connection's latest change, which is this DELETE because mu_ keeps a
  // Put from coming between.
  return sqlite3_changes(db_);
}

util::Status SQLiteDatastore::Close() {
  // The timer is stopped before the handle goes. A sweep already queued then finds db_ null and
  // returns an error, and a second Close, such as the destructor's, does nothing.
  sweep_.Stop();
  std::lock_guard lk(mu_);
  if (!db_) return {};
  sqlite3_close_v2(db_);
  db_ = nullptr;
  return {};
}

}  // namespace vantle::dataplane::overlay
