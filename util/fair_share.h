// FairShare: per-key shares of a BlockingPool, so that one source of work (a peer)
// cannot take every thread. At most `per_key_running` jobs of one key run at once;
// further jobs of that key wait in the key's own queue (at most `per_key_queued`),
// and beyond that Submit fails with ErrPoolFull, which the caller answers by dropping
// the work (resetting the stream). A finished job's thread runs the next queued job of
// its key, so queued work never needs a second Submit that could fail.
//
// Every method is safe from any thread. Jobs hold the share's state, so the FairShare
// may be destroyed while its jobs still run; the pool must outlive them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "util/blocking_pool.h"
#include "util/job.h"
#include "util/result.h"

namespace vantle::util {

struct FairShareOptions {
  std::size_t per_key_running = 16;
  std::size_t per_key_queued = 256;
};

class FairShare {
 public:
  explicit FairShare(BlockingPool& pool, FairShareOptions options = {});
  ~FairShare();
  FairShare(const FairShare&) = delete;
  FairShare& operator=(const FairShare&) = delete;

  // Runs `job` on the pool within `key`'s share. ErrPoolFull when the key's queue is
  // full, or the pool's own error when it refuses; the job is then destroyed unrun.
  Status Submit(const std::string& key, Job job);

  // Jobs of `key` running, and waiting in its queue.
  std::size_t Running(const std::string& key) const;
  std::size_t Queued(const std::string& key) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide shares of DefaultBlockingPool(), keyed by peer: every layer that
// runs one peer's work on the default pool takes it from here, so that the peer's
// jobs together, not each layer's apart, stay within one share.
FairShare& DefaultFairShare();

}  // namespace vantle::util
