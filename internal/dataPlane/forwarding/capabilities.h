// Peer transport capabilities: which richer packet transports a peer reads, asked
// over the agent-to-agent protocol (GetTransportCapability) and kept per peer, for
// raw virtual-network streams, IP batch streams and IP datagrams.
//
// A check (peerSupports*) answers from the peer's entry and, when a probe is due
// (no entry, unknown, or unsupported past its retry interval), marks it probing and
// starts the probe: one job of the default blocking pool, so no packet waits for an
// answer and the probing mark keeps a second probe of the same peer and capability
// from starting. A failed request retries kCapabilityFastRetry after each of its first
// kCapabilityFastRetries failures, then every kCapabilitySlowRetry; an answer without
// support is asked again after kCapabilitySlowRetry. Retries are not timed by
// themselves: a due one starts at the next check. The IP batch capability is checked
// by every stream batch to an unconfirmed peer; the others when a peer is primed and
// during the warm-up, which waits up to kCapabilityWarmUp per capability, within Run,
// for the peers' answers. Only IP batches change what is sent; the other two answers
// are kept.
//
// Thread safety: every function may be called from any thread; the three maps are
// guarded by RawVNetStreamSupportMux, never held across a request.
#pragma once

#include <string>
#include <vector>

#include "internal/dataPlane/forwarding/forwarding.h"

namespace vantle::dataplane::forwarding {

bool peerSupportsRawVNetStream(DataPlane& p, const std::string& peer, util::MonoTime now);
bool peerSupportsIPBatchStream(DataPlane& p, const std::string& peer, util::MonoTime now);
bool peerSupportsIPDatagram(DataPlane& p, const std::string& peer, util::MonoTime now);

void primeRawVNetStreamSupport(DataPlane& p, const std::string& peer);
void primeIPBatchStreamSupport(DataPlane& p, const std::string& peer);
void primeIPDatagramSupport(DataPlane& p, const std::string& peer);
// The three, for every joined peer; nothing before the node exists.
void primeTransportCapabilities(DataPlane& p);

// The probes' bodies: ask the peer (blocking) and record the answer.
void probeRawVNetStreamSupport(DataPlane& p, const std::string& peer);
void probeIPBatchStreamSupport(DataPlane& p, const std::string& peer);
void probeIPDatagramSupport(DataPlane& p, const std::string& peer);

// No entry, unknown or probing, or unsupported after 1 to 8 failed requests.
bool rawVNetCapabilityStillWarming(DataPlane& p, const std::string& peer);
bool ipBatchCapabilityStillWarming(DataPlane& p, const std::string& peer);
bool ipDatagramCapabilityStillWarming(DataPlane& p, const std::string& peer);

// Wait, on the plane's clock, until every candidate is confirmed, none is still
// warming, kCapabilityWarmUp has passed or the plane's context ends.
void warmRawVNetStreamCapabilities(DataPlane& p);
void warmIPBatchStreamCapabilities(DataPlane& p);
void warmIPDatagramCapabilities(DataPlane& p);
void warmTransportCapabilities(DataPlane& p);

// The peers whose link is not "offline"; when that gives none, the distinct peers of
// the classification table.
std::vector<std::string> rawVNetCandidatePeerIDs(DataPlane& p);

// State supported; never starts a probe.
bool peerRawVNetStreamConfirmed(DataPlane& p, const std::string& peer);
bool peerIPBatchStreamConfirmed(DataPlane& p, const std::string& peer);

}  // namespace vantle::dataplane::forwarding
