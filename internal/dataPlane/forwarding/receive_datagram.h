// The datagram path's receiving side: while the tunnel mode is "low_latency" or
// "high_throughput", each joined peer has a datagram handler, which every
// kDatagramHandlerScanPeriod looks at the peer's connections and gives each open,
// direct one that carries datagrams a reader. A datagram carries exactly one IPv4
// packet; one of fewer than 20 or more than TunMTU bytes is dropped ("short_datagram"),
// the others pass the delivery filter and go to the TUN device.
//
// Neither holds a thread: the handler is a timer on the peer's receive queue (the one
// its inbound streams are read on), and a reader is a datagram notification of its
// connection on that queue, which takes up to kDatagramReadsPerTurn pooled payloads
// per turn and writes the delivered ones as one batch. Received bytes go to link
// status at most every kRxReportPeriod (or once kRxReportBytes are pending), and the
// transport refresh runs at most every kRxLinkRefreshPeriod per reader. A reader ends
// when its connection fails a receive (the cached datagram connection is forgotten
// when it is that one; a later scan may start a new reader) or with its handler.
//
// Life: startDatagramHandler counts the handler in WG and keeps its cancel in
// DatagramPeerCancelTable; stopDatagramHandler (or the plane's context) ends it and its
// readers, and the handler's count is released once they are gone. A handler that
// found no node or an undecodable peer ID ends at once and leaves its table entry, so
// that it is started again only after a stop. syncDatagramHandlersForTunnelMode starts
// the handlers of all joined peers for the two datagram modes and stops them all for
// any other mode text; Run and a tunnel-mode switch call it.
//
// Thread safety: the three operations may be called from any thread; a handler's and
// its readers' state lives on the peer's queue and needs no lock.
#pragma once

#include <string>

#include "internal/dataPlane/forwarding/forwarding.h"

namespace vantle::dataplane::forwarding {

inline constexpr std::string_view kDropShortDatagram = "short_datagram";

void startDatagramHandler(DataPlane& p, const std::string& peer);
void stopDatagramHandler(DataPlane& p, const std::string& peer);
void syncDatagramHandlersForTunnelMode(DataPlane& p);

}  // namespace vantle::dataplane::forwarding
