// The inbound "/dataplane/v1" stream path: what neighbours send on the streams they
// open towards this agent goes through the frame parser, the delivery filter and the
// reorder buffer to the TUN device.
//
// streamHandler attaches a stream of a joined peer to that peer's serial queue and
// returns: no thread waits on a stream. The stream is read on readiness (TryRead, then
// NotifyReadable when it has nothing), into one pooled buffer in which its frames are
// parsed in place; a frame may arrive across any number of reads. Each batch (at most
// kBatchSize packets of consecutive frames already buffered) goes to the TUN device in
// one batch write; sequenced frames go through the peer's reorder buffer. A packet
// longer than this agent's MTU is passed over ("oversize_frame") and the stream goes
// on; a frame that breaks the format closes the stream. A stream of a peer that is not
// joined is reset unread. A stream that cannot be read on readiness is read on the
// handler's own thread.
//
// Received bytes are reported to link status at most every kRxReportPeriod (or once
// kRxReportBytes are pending), and the transport refresh runs at most every
// kRxLinkRefreshPeriod per stream. A stream ends at its end, an error, a broken frame
// or the plane's shutdown; it is then closed and its pending bytes reported.
//
// Thread safety: streamHandler may be called from any thread; each stream's work runs
// on its peer's queue.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/dataPlane/forwarding/forwarding.h"

namespace vantle::dataplane::forwarding {

// The plane's "/dataplane/v1" handler.
void streamHandler(const DataPlanePtr& plane, std::shared_ptr<p2p::network::Stream> stream);

// The handler bound to the plane, held weakly: a stream that arrives after the plane
// has gone is reset.
std::function<void(std::shared_ptr<p2p::network::Stream>)> StreamHandlerFor(const DataPlanePtr& plane);

// The peer's receive queue, made when missing.
std::shared_ptr<util::SerialQueue> ReceiveQueueFor(DataPlane& plane, const std::string& peer);

}  // namespace vantle::dataplane::forwarding
