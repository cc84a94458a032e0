// BasicConnMgr: keeps the node's connections between a low and a high watermark.
//
// It learns of every connection through its notifiee, keeps per-peer tags (plain and
// decaying) whose sum is the peer's value, and protections. A check every
// silence_period (a util::Timer) trims when the count has reached the high watermark:
// it closes whole peers, temporary (tag-only) ones first, then lowest value, then
// peers without streams, then peers with an inbound connection, then fewer streams,
// until at most the low watermark of connections outside the grace period remains.
// Protected peers and peers first seen within grace_period are never trimmed.
//
// Decaying tags (RegisterDecayingTag) lose value on every due tick of the decayer
// (resolution 60 s); bumps and removals are queued (128 of each at most) and applied
// one at a time, in order, on the manager's job target.
//
// Per-peer state lives in 256 segments chosen by the last byte of the peer ID (the
// empty ID, which every operation ignores or refuses, would map to segment 0), each
// with its own lock; protections have their own lock, taken before a segment's.
// Every operation may be called from any thread; TrimOpenConns and Close block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/job.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "p2pstack/core/connmgr/connmgr.h"

namespace p2p::connmgr {

using vantle::util::Duration;

struct DecayerCfg {
  // The decayer's tick.
  Duration Resolution{};
  // Sets the default resolution, 60 s.
  DecayerCfg& WithDefaults();
};

struct Config {
  intptr_t highWater = 0;
  intptr_t lowWater = 0;
  // A peer first seen less than this long ago is never trimmed.
  Duration gracePeriod = std::chrono::minutes(1);
  // The interval of the background check; 0 means half the grace period.
  Duration silencePeriod = std::chrono::seconds(10);
  // Absent: the defaults.
  std::optional<DecayerCfg> decayer;
  // The clock and timers. Null: DefaultTimerService().
  vantle::util::TimerService* timers = nullptr;
  // Where the check, the decayer's ticks and its commands run; must run one job at a
  // time. Null: a serial queue on DefaultExecutor().
  std::shared_ptr<vantle::util::JobTarget> target;
};

// Changes the settings; an error stops the construction.
using Option = std::function<vantle::util::Status(Config&)>;
Option WithGracePeriod(Duration d);
Option WithSilencePeriod(Duration d);
Option DecayerConfig(DecayerCfg cfg);
Option WithTimerService(vantle::util::TimerService& timers);
Option WithJobTarget(std::shared_ptr<vantle::util::JobTarget> target);

struct CMInfo {
  intptr_t LowWater = 0;
  intptr_t HighWater = 0;
  vantle::util::MonoTime LastTrim{};
  Duration GracePeriod{};
  intptr_t ConnCount = 0;
};

class BasicConnMgr final : public ConnManager {
 public:
  struct Impl;
  explicit BasicConnMgr(std::shared_ptr<Impl> impl);
  ~BasicConnMgr() override;  // Close()
  BasicConnMgr(const BasicConnMgr&) = delete;
  BasicConnMgr& operator=(const BasicConnMgr&) = delete;

  vantle::util::Status CheckLimit(const GetConnLimiter& l) override;
  // Stops the check and the decayer, waiting for a running job. Idempotent.
  vantle::util::Status Close() override;
  std::optional<TagInfo> GetTagInfo(const peer::ID& p) override;
  bool IsProtected(const peer::ID& p, const std::string& tag) override;
  std::shared_ptr<network::Notifiee> Notifee() override;
  void Protect(const peer::ID& p, const std::string& tag) override;
  void TagPeer(const peer::ID& p, const std::string& tag, intptr_t value) override;
  // Runs one trim; a caller that arrives while one runs waits for it instead.
  void TrimOpenConns(const vantle::util::ContextPtr& ctx) override;
  bool Unprotect(const peer::ID& p, const std::string& tag) override;
  void UntagPeer(const peer::ID& p, const std::string& tag) override;
  void UpsertTag(const peer::ID& p, const std::string& tag,
                 const std::function<intptr_t(intptr_t)>& upsert) override;

  CMInfo GetInfo();
  // Registers a decaying tag; fails for a name already registered. An interval below
  // the resolution is raised to it.
  vantle::util::Result<std::shared_ptr<DecayingTag>> RegisterDecayingTag(const std::string& name,
                                                                         Duration interval, DecayFn decay,
                                                                         BumpFn bump);

 private:
  std::shared_ptr<Impl> impl_;
};

// A manager with watermarks low and high (160 and 192 in this system); its check and
// decayer start at once.
vantle::util::Result<std::shared_ptr<BasicConnMgr>> NewConnManager(intptr_t low, intptr_t high,
                                                                   std::vector<Option> opts = {});

}  // namespace p2p::connmgr
