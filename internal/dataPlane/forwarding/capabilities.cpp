/*
 * Keeps, per peer and per transport capability, a small state machine that moves from unknown
 * through probing to supported or unsupported. One generic set of functions does the work for all
 * three capabilities, and the public functions only bind it to a Family. Supports claims a due
 * entry under the lock and hands Probe to the blocking pool; Probe asks the peer without the lock
 * and writes the result back, where later checks find it. Warm repeats such checks until the
 * answers settle. The three maps share one mutex.
 */
#include "internal/dataPlane/forwarding/capabilities.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "internal/dataPlane/agentToAgent/agent.h"
#include "internal/dataPlane/forwarding/link_status.h"
#include "internal/logger/logger.h"
#include "util/blocking_pool.h"
#include "util/text.h"

namespace vantle::dataplane::forwarding {

namespace {

using State = rawVNetStreamSupportState;
using Entry = rawVNetStreamSupportEntry;
using Map = std::unordered_map<std::string, Entry>;

// What tells the three capabilities apart.
struct Family {
  // Pointers to members let the same code reach any of the three maps and answer flags, so a
  // further capability needs a Family constant and wrappers but no new logic.
  Map DataPlane::*map;
  const char* fn;
  const char* errorText;   // "peer %s ... probe: %v"
  const char* answerText;  // "peer %s ... support=%v"
  bool md::TransportCapabilityOutput::*answer;
};

constexpr Family kRawVNet{&DataPlane::RawVNetStreamSupport, "raw_vnet_capability",
                          "peer {} does not support raw-vnet stream capability probe: {}",
                          "peer {} raw-vnet stream support={}", &md::TransportCapabilityOutput::RawVNetStream};
constexpr Family kIPBatch{&DataPlane::IPBatchStreamSupport, "ip_batch_capability",
                          "peer {} does not support IP batch stream capability probe: {}",
                          "peer {} IP batch stream support={}", &md::TransportCapabilityOutput::IPBatchStream};
constexpr Family kIPDatagram{&DataPlane::IPDatagramSupport, "ip_datagram_capability",
                             "peer {} does not support IP datagram capability probe: {}",
                             "peer {} IP datagram support={}", &md::TransportCapabilityOutput::IPDatagram};

// Failure number kCapabilityFastRetries still gets the fast interval and the one after it the slow
// one. A count outside that range, as an answered "no" leaves, also gets the slow one.
util::Duration RetryInterval(const Entry& e) {
  if (e.failures >= 1 && e.failures <= kCapabilityFastRetries) return kCapabilityFastRetry;
  return kCapabilitySlowRetry;
}

// A set AskTransportCapability takes the place of the agent-to-agent request. Either way the call
// may block, so callers must not hold the map lock.
util::Result<md::TransportCapabilityOutput> Ask(DataPlane& p, const std::string& peer) {
  if (p.AskTransportCapability) return p.AskTransportCapability(peer);
  agenttoagent::Plane a;
  a.host = p.Host.get();
  return agenttoagent::GetTransportCapability(peer, a);
}

// The request finishes before the lock is taken, so a slow peer does not hold up checks of others.
// A failed request and an answer without the flag both store unsupported and differ only in the
// failure count.
void Probe(DataPlane& p, const Family& f, const std::string& peer) {
  auto answer = Ask(p, peer);
  const bool supported = answer && (*answer).*f.answer;
  {
    std::unique_lock lk(p.RawVNetStreamSupportMux);
    Entry& e = (p.*f.map)[peer];
    // Success clears the count, and an answered "no" overwrites it with a marker that selects the
    // slow retry. Only failed requests add up: a third failure in a row turns 2 into 3.
    e.failures = supported ? 0 : answer ? kCapabilityAnsweredNo : e.failures + 1;
    e.state = supported ? State::kSupported : State::kUnsupported;
    e.checkedAt = p.clock.Now();
  }
  auto log = logger::With({{"module", "dataplane"}, {"fn", f.fn}});
  const std::string who = util::ShortString(peer);
  if (!answer) {
    log.Debugf(fmt::runtime(f.errorText), who, answer.error().Message());
  } else {
    log.Debugf(fmt::runtime(f.answerText), who, supported);
  }
}

// A failed start of a probe counts as a failed request: the retry comes as usual.
void ProbeFailedToStart(DataPlane& p, const Family& f, const std::string& peer) {
  std::unique_lock lk(p.RawVNetStreamSupportMux);
  Entry& e = (p.*f.map)[peer];
  // Leaving the probing state matters most here, since Supports starts nothing for an entry that
  // is still marked probing.
  e.state = State::kUnsupported;
  e.failures++;
  e.checkedAt = p.clock.Now();
}

// Returns true only for an answer already stored. The call that starts a probe returns false, so a
// caller uses its fallback until a later check sees the result.
bool Supports(DataPlane& p, const Family& f, const std::string& peer, util::MonoTime now) {
  if (peer.empty() || !p.Host) return false;
  auto& m = p.*f.map;
  {
    // The common cases, supported, probing or not yet due, are settled under the shared lock, so
    // concurrent senders do not block each other.
    std::shared_lock lk(p.RawVNetStreamSupportMux);
    if (auto it = m.find(peer); it != m.end()) {
      const Entry& e = it->second;
      if (e.state == State::kSupported) return true;
      if (e.state == State::kProbing) return false;
      if (e.state == State::kUnsupported && now - e.checkedAt < RetryInterval(e)) return false;
    }
  }
  {
    // The state is tested again because another thread may have claimed or finished the probe
    // between the two locks. Setting kProbing under the exclusive lock is what lets just one
    // caller go on to submit.
    std::unique_lock lk(p.RawVNetStreamSupportMux);
    Entry& e = m[peer];
    if (e.state == State::kSupported) return true;
    const bool due = e.state == State::kUnknown ||
                     (e.state == State::kUnsupported && now - e.checkedAt >= RetryInterval(e));
    if (!due) return false;
    e.state = State::kProbing;
    e.checkedAt = now;
  }
  // The probe holds the record: one that ends after the plane stopped stores into
  // the stopped plane's maps, which go with it.
  DataPlanePtr self = p.weak_from_this().lock();
  // The job can keep a plain pointer because the Family constants have static storage, while the
  // peer name is copied into it.
  const Family* fam = &f;
  // Without a shared owner for the plane, or with the job refused by the pool, no Probe will run,
  // so the claim made above is turned into a failure here.
  if (!self || !util::DefaultBlockingPool().Submit([self, fam, peer] { Probe(*self, *fam, peer); })) {
    ProbeFailedToStart(p, f, peer);
  }
  return false;
}

bool StillWarming(DataPlane& p, const Family& f, const std::string& peer) {
  std::shared_lock lk(p.RawVNetStreamSupportMux);
  const auto& m = p.*f.map;
  auto it = m.find(peer);
  if (it == m.end()) return true;
  const Entry& e = it->second;
  switch (e.state) {
    case State::kUnknown:
    case State::kProbing:
      return true;
    case State::kUnsupported:
      // During the fast retries the peer may still answer soon, so it counts as warming. Past
      // them, or after an answered "no", it is settled and waiting would gain nothing.
      return e.failures >= 1 && e.failures <= kCapabilityFastRetries;
    case State::kSupported:
      return false;
  }
  return false;
}

bool Confirmed(DataPlane& p, const Family& f, const std::string& peer) {
  std::shared_lock lk(p.RawVNetStreamSupportMux);
  const auto& m = p.*f.map;
  auto it = m.find(peer);
  return it != m.end() && it->second.state == State::kSupported;
}

// The result is dropped because only the side effect, starting a due probe, is wanted.
void Prime(DataPlane& p, const Family& f, const std::string& peer) {
  if (p.Host) (void)Supports(p, f, peer, p.clock.Now());
}

// Waits kCapabilityWarmPoll on the plane's timers (a test's manual clock too); false
// once the plane's context ended.
bool WarmPause(DataPlane& p) {
  const util::ContextPtr ctx = p.Ctx ? p.Ctx : util::Background();
  // The timeout context ends either on the poll interval or with its parent, so the return value
  // tests the parent to tell the two apart. Without a plane context, Background is used.
  auto [wait, cancel] = util::WithTimeout(ctx, kCapabilityWarmPoll, p.timers);
  wait->Wait();
  cancel();
  return !ctx->Done();
}

// Each round calls Supports, which also starts the retries that have come due, so the loop drives
// the probes as well as waiting for them. The deadline is tested after a round, so every candidate
// is checked at least once.
void Warm(DataPlane& p, const Family& f) {
  if (!p.Host) return;
  const util::MonoTime deadline = p.clock.Now() + kCapabilityWarmUp;
  for (;;) {
    // Candidates are read anew in each round, so peers that appear or go offline meanwhile are
    // taken into account.
    const std::vector<std::string> candidates = rawVNetCandidatePeerIDs(p);
    if (candidates.empty()) return;
    const util::MonoTime now = p.clock.Now();
    bool allConfirmed = true;
    bool warming = false;
    for (const auto& c : candidates) {
      if (Supports(p, f, c, now)) continue;
      allConfirmed = false;
      warming = warming || StillWarming(p, f, c);
    }
    // With one peer confirmed and another having answered "no", allConfirmed is false but warming
    // is too, so the wait ends at once.
    if (allConfirmed || !warming || now >= deadline) return;
    if (!WarmPause(p)) return;
  }
}

}  // namespace

bool peerSupportsRawVNetStream(DataPlane& p, const std::string& peer, util::MonoTime now) {
  return Supports(p, kRawVNet, peer, now);
}
bool peerSupportsIPBatchStream(DataPlane& p, const std::string& peer, util::MonoTime now) {
  return Supports(p, kIPBatch, peer, now);
}
bool peerSupportsIPDatagram(DataPlane& p, const std::string& peer, util::MonoTime now) {
  return Supports(p, kIPDatagram, peer, now);
}

void primeRawVNetStreamSupport(DataPlane& p, const std::string& peer) { Prime(p, kRawVNet, peer); }
void primeIPBatchStreamSupport(DataPlane& p, const std::string& peer) { Prime(p, kIPBatch, peer); }
void primeIPDatagramSupport(DataPlane& p, const std::string& peer) { Prime(p, kIPDatagram, peer); }

void primeTransportCapabilities(DataPlane& p) {
  if (!p.Host) return;
  std::vector<std::string> peers;
  p.RevLookup.Range([&](const std::string& k, const std::string&) {
    peers.push_back(k);
    return true;
  });
  // The names were collected first, so the probes are started outside the walk over RevLookup.
  for (const auto& peer : peers) {
    primeRawVNetStreamSupport(p, peer);
    primeIPBatchStreamSupport(p, peer);
    primeIPDatagramSupport(p, peer);
  }
}

void probeRawVNetStreamSupport(DataPlane& p, const std::string& peer) { Probe(p, kRawVNet, peer); }
void probeIPBatchStreamSupport(DataPlane& p, const std::string& peer) { Probe(p, kIPBatch, peer); }
void probeIPDatagramSupport(DataPlane& p, const std::string& peer) { Probe(p, kIPDatagram, peer); }

bool rawVNetCapabilityStillWarming(DataPlane& p, const std::string& peer) { return StillWarming(p, kRawVNet, peer); }
bool ipBatchCapabilityStillWarming(DataPlane& p, const std::string& peer) { return StillWarming(p, kIPBatch, peer); }
bool ipDatagramCapabilityStillWarming(DataPlane& p, const std::string& peer) {
  return StillWarming(p, kIPDatagram, peer);
}

void warmRawVNetStreamCapabilities(DataPlane& p) { Warm(p, kRawVNet); }
void warmIPBatchStreamCapabilities(DataPlane& p) { Warm(p, kIPBatch); }
void warmIPDatagramCapabilities(DataPlane& p) { Warm(p, kIPDatagram); }

void warmTransportCapabilities(DataPlane& p) {
  // The warm-ups run one after another with a deadline each, so together they can take about three
  // times kCapabilityWarmUp.
  warmRawVNetStreamCapabilities(p);
  warmIPBatchStreamCapabilities(p);
  warmIPDatagramCapabilities(p);
}

std::vector<std::string> rawVNetCandidatePeerIDs(DataPlane& p) {
  std::vector<std::string> out;
  p.LinkStatus.Range([&](const std::string& peer, const md::LinkStatus& link) {
    if (link.Status != kStatusOffline) out.push_back(peer);
    return true;
  });
  if (!out.empty()) return out;
  // Reached when no link status is known or every known link is offline. Several table keys can
  // name the same peer, hence the search for duplicates.
  std::shared_lock lk(p.PktHdlPeerTableMux);
  for (const auto& [key, peer] : p.PktHdlPeerTable) {
    if (!peer.empty() && std::find(out.begin(), out.end(), peer) == out.end()) out.push_back(peer);
  }
  return out;
}

bool peerRawVNetStreamConfirmed(DataPlane& p, const std::string& peer) { return Confirmed(p, kRawVNet, peer); }
bool peerIPBatchStreamConfirmed(DataPlane& p, const std::string& peer) { return Confirmed(p, kIPBatch, peer); }

}  // namespace vantle::dataplane::forwarding
