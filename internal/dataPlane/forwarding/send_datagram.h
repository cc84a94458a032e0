// The datagram path's sending side: in "low_latency" mode every packet that is not TCP
// goes out as one QUIC datagram carrying exactly its IPv4 bytes, on a connection to
// the peer (a direct one first), and falls back to the peer's streams when it cannot.
//
// A packet of 20 to TunMTU bytes is tried at most kDatagramSendAttempts times, each on
// the connection datagramConnForPeer chooses: the one cached for the peer during
// kDatagramConnCacheTTL, else the connection of a pooled direct stream, else the
// newest open connection (a direct one before a relayed one). A failed attempt
// forgets the cached connection, so the next attempt chooses again. Sending never
// waits: a full datagram queue counts as a failed attempt (TrySendDatagram), so one
// busy connection cannot hold the scheduler that sends for every peer. After a
// too-large error the reported limit holds for kDatagramPayloadLimitHold: larger
// packets go straight to streams, smaller ones are still tried.
//
// Thread safety: every function may be called from any thread. ActiveConnsMux and
// DatagramPayloadLimitsMux are taken one at a time and never across a send.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/dataPlane/forwarding/scheduler.h"
#include "util/result.h"

namespace vantle::dataplane::forwarding {

// Sends the packet as one datagram; false when it must go on a stream instead.
bool sendDatagramPkt(DataPlane& p, const PktData& pkt);

DataPlane::ConnPtr datagramConnForPeer(DataPlane& p, const std::string& peer, bool relayedAllowed);
DataPlane::ConnPtr cachedDatagramConn(DataPlane& p, const std::string& peer, bool relayedAllowed, util::MonoTime now);
DataPlane::ConnPtr streamBackedDatagramConn(DataPlane& p, const std::string& peer);
// The newest usable connection that offers datagrams by its opening time, a direct one
// before a relayed one (relayed only when allowed); on equal times the earlier wins.
DataPlane::ConnPtr newestDatagramConn(const std::vector<DataPlane::ConnPtr>& conns, bool relayedAllowed);
// Open, and direct unless relayed connections are allowed.
bool datagramConnUsable(const DataPlane::ConnPtr& conn, bool relayedAllowed);
void rememberDatagramConn(DataPlane& p, const std::string& peer, const DataPlane::ConnPtr& conn, util::MonoTime t);
// Deletes the peer's cached connection when it is `conn` (or there is none).
void forgetDatagramConn(DataPlane& p, const std::string& peer, const DataPlane::ConnPtr& conn);

bool datagramPayloadLimitExceeded(DataPlane& p, const std::string& peer, std::size_t size);
void rememberDatagramPayloadLimit(DataPlane& p, const std::string& peer, const util::Error& err);
void clearDatagramPayloadLimitOnSuccess(DataPlane& p, const std::string& peer, std::size_t size);

// The scheduler's view of sendDatagramPkt.
class PlaneDatagramSender final : public DatagramSender {
 public:
  explicit PlaneDatagramSender(DataPlane& p) : p_(p) {}
  bool SendDatagram(const PktData& pkt) override { return sendDatagramPkt(p_, pkt); }

 private:
  DataPlane& p_;
};

}  // namespace vantle::dataplane::forwarding
