// The DHT's datastore on SQLite: one file in the plane's DHT directory holding the
// routing table's peers and their addresses between runs. An entry lives 6 h after it
// was written; expired entries are never loaded and are swept every 180 s.
//
// The directory is the plane's own: it is made 0700 (parents 0700 as needed) and
// opened without following links; a directory that is a link, is not a directory,
// has another owner than this process's user (root in the daemon) or gives group or
// others any access is refused ("refusing DHT directory <dir>: ..."), never repaired.
//
// Thread safety: every operation may be called from any thread (one connection behind
// a mutex); the operations block on the file.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "p2pstack/p2p/protocol/kad/kad.h"

struct sqlite3;

namespace vantle::dataplane::overlay {

inline constexpr std::chrono::hours kDHTEntryLifetime{6};
inline constexpr std::chrono::seconds kDHTSweepInterval{180};
inline constexpr const char* kDHTStoreFile = "peers.db";

// Makes (0700) and checks the directory as the file comment says.
util::Status PrepareDHTDir(const std::string& dir);

class SQLiteDatastore final : public p2p::kad::Datastore {
 public:
  struct Options {
    util::Clock* clock = nullptr;          // null: the system clock (wall time stamps)
    util::TimerService* timers = nullptr;  // the sweep timer; null: the process-wide one
    bool sweep = true;                     // run the periodic sweep
  };
  // Prepares the directory and opens (or creates, 0600) the file in it.
  static util::Result<std::shared_ptr<SQLiteDatastore>> Open(const std::string& dir, Options opts);
  static util::Result<std::shared_ptr<SQLiteDatastore>> Open(const std::string& dir) { return Open(dir, Options{}); }
  ~SQLiteDatastore() override;

  util::Status Put(const p2p::kad::FoundPeer& p) override;
  util::Result<std::vector<p2p::kad::FoundPeer>> Load() override;
  util::Status Close() override;
  // Deletes the expired entries; their count.
  util::Result<int> Sweep();

 private:
  SQLiteDatastore(sqlite3* db, Options opts);
  int64_t Now() const;

  Options opts_;
  std::mutex mu_;
  sqlite3* db_;  // guarded by mu_; null once closed
  util::Timer sweep_;
};

}  // namespace vantle::dataplane::overlay
