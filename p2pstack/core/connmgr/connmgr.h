// The connection manager contract (keep the number of connections between a low and
// a high watermark, by tags, values and protections per peer), the null manager that
// does nothing, and the decaying-tag types.
//
// Nothing here blocks except TrimOpenConns, which runs one trim (at most one at a
// time). All operations may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/peer/peer_id.h"

namespace p2p::connmgr {

// What a connection manager knows about one peer.
struct TagInfo {
  vantle::util::MonoTime FirstSeen{};
  // The sum of all tag values.
  intptr_t Value = 0;
  // Tag name to value; decaying tags appear under their name with their current value.
  std::map<std::string, intptr_t> Tags;
  // Remote multiaddress text of each connection to the time it was seen connecting.
  std::map<std::string, vantle::util::MonoTime> Conns;
};

// The total number of connections a resource manager allows.
class GetConnLimiter {
 public:
  virtual ~GetConnLimiter() = default;
  virtual intptr_t GetConnLimit() const = 0;
};

class ConnManager {
 public:
  virtual ~ConnManager() = default;
  // Fails when the manager's high watermark exceeds the limiter's limit.
  virtual vantle::util::Status CheckLimit(const GetConnLimiter& l) = 0;
  virtual vantle::util::Status Close() = 0;
  // A snapshot of the peer's tags, value and connections; nullopt for an unknown peer.
  virtual std::optional<TagInfo> GetTagInfo(const peer::ID& p) = 0;
  // With a tag: whether that protection exists; with "": whether any does.
  virtual bool IsProtected(const peer::ID& p, const std::string& tag) = 0;
  // What the host registers with the network so the manager sees connects and
  // disconnects.
  virtual std::shared_ptr<network::Notifiee> Notifee() = 0;
  // A protected peer is never trimmed.
  virtual void Protect(const peer::ID& p, const std::string& tag) = 0;
  virtual void TagPeer(const peer::ID& p, const std::string& tag, intptr_t value) = 0;
  virtual void TrimOpenConns(const vantle::util::ContextPtr& ctx) = 0;
  // Removes one protection; whether the peer is still protected by another tag.
  virtual bool Unprotect(const peer::ID& p, const std::string& tag) = 0;
  virtual void UntagPeer(const peer::ID& p, const std::string& tag) = 0;
  // Sets the tag to upsert(current value, 0 when absent).
  virtual void UpsertTag(const peer::ID& p, const std::string& tag,
                         const std::function<intptr_t(intptr_t)>& upsert) = 0;
};

// Does nothing: no errors, an empty TagInfo for every peer (never nullopt), false for
// the protection queries, a NoopNotifiee.
class NullConnMgr final : public ConnManager {
 public:
  vantle::util::Status CheckLimit(const GetConnLimiter&) override { return {}; }
  vantle::util::Status Close() override { return {}; }
  std::optional<TagInfo> GetTagInfo(const peer::ID&) override { return TagInfo{}; }
  bool IsProtected(const peer::ID&, const std::string&) override { return false; }
  std::shared_ptr<network::Notifiee> Notifee() override;
  void Protect(const peer::ID&, const std::string&) override {}
  void TagPeer(const peer::ID&, const std::string&, intptr_t) override {}
  void TrimOpenConns(const vantle::util::ContextPtr&) override {}
  bool Unprotect(const peer::ID&, const std::string&) override { return false; }
  void UntagPeer(const peer::ID&, const std::string&) override {}
  void UpsertTag(const peer::ID&, const std::string&, const std::function<intptr_t(intptr_t)>&) override {}
};

class DecayingTag;

// A decaying tag's value on one peer.
struct DecayingValue {
  std::shared_ptr<DecayingTag> Tag;
  peer::ID Peer;
  vantle::util::MonoTime Added{};      // first bump
  vantle::util::MonoTime LastVisit{};  // last bump or decay
  intptr_t Value = 0;
};

struct DecayResult {
  intptr_t After = 0;
  bool Remove = false;
};
// The value after one decay step, and whether to remove the tag from the peer.
using DecayFn = std::function<DecayResult(const DecayingValue& value)>;
// The value after a bump by `delta`.
using BumpFn = std::function<intptr_t(const DecayingValue& value, intptr_t delta)>;

// A tag whose value decays over time.
class DecayingTag {
 public:
  virtual ~DecayingTag() = default;
  virtual vantle::util::Status Bump(const peer::ID& p, intptr_t delta) = 0;
  virtual vantle::util::Status Close() = 0;
  virtual vantle::util::Duration Interval() const = 0;
  virtual std::string Name() const = 0;
  virtual vantle::util::Status Remove(const peer::ID& p) = 0;
};

}  // namespace p2p::connmgr
