// The sending side of "/dataplane/v1" streams: a peer's batch is encoded into one
// buffer of the batch pool and written with one Write on a stream of the peer's pool,
// and the pool follows the peer's connections.
//
// Sending (sendStreamBatchPkts) holds the peer's write lock for the whole batch:
// choosing or opening the stream, the write and its retries, so one peer's batches
// never interleave on the wire. A stream enters the pool after a successful write on a
// stream this agent opened; a failed write resets the stream, takes it out of the pool
// and sends the same bytes on up to kStreamWriteRetries newly opened streams. Every
// write has a deadline kStreamWriteTimeout from its start, pooled busy streams
// included, so a stalled peer holds its sender for at most that long.
//
// Connection events: a new direct connection takes the peer over (pooled streams on
// every other connection are reset and those connections closed); a new relayed one
// displaces only streams on other relayed connections; a connection that went away
// takes its streams with it. Each event forgets the peer's transport capabilities.
//
// StreamSender is a peer's sender: it takes the batches of the peer's SendQueue one
// at a time and writes each in its own job of the blocking pool, so no executor thread
// waits on a peer and a peer holds at most one pool thread.
//
// Thread safety: every function may be called from any thread; the ones that open or
// write block and belong on a blocking-pool thread. Lock order: a peer's write lock,
// then ActiveStreamsMux (or the locks of the link-status refresh); the connection
// events take ActiveStreamsMux, ActiveConnsMux, RawVNetStreamSupportMux and
// DatagramPayloadLimitsMux one after another, never nested, and reset or close
// nothing under a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/dataPlane/forwarding/capabilities.h"
#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/dataPlane/forwarding/queues.h"
#include "util/blocking_pool.h"
#include "util/result.h"

namespace vantle::dataplane::forwarding {

inline constexpr std::string_view kDataPlaneProtocol = "/dataplane/v1";
// Opening a stream gives up after this long.
inline constexpr std::chrono::seconds kStreamOpenTimeout{10};
// Every stream write must finish this long after it starts.
inline constexpr std::chrono::seconds kStreamWriteTimeout{10};
// New streams tried after a failed write, with the same bytes.
inline constexpr int kStreamWriteRetries = 2;

// Encodes the batch and writes it on one stream of the peer; reports nothing. Packets
// stay the caller's.
void sendStreamBatchPkts(DataPlane& p, const std::string& peer, std::span<const PktData> pkts);

// A new outgoing "/dataplane/v1" stream to the peer, within kStreamOpenTimeout; over a
// relayed connection too unless relaying is switched off.
util::Result<DataPlane::StreamPtr> newTransportStream(DataPlane& p, const std::string& peer);
// The next pooled stream in rotation; null when the pool is empty.
DataPlane::StreamPtr selectStreamForPeer(DataPlane& p, const std::string& peer);
// Admits to the pool (a torn-down pool resets the stream instead) / removes without
// closing.
void addActiveStream(DataPlane& p, const std::string& peer, const DataPlane::StreamPtr& s);
void removeActiveStream(DataPlane& p, const std::string& peer, const DataPlane::StreamPtr& s);
std::shared_ptr<std::mutex> peerStreamWriteLock(DataPlane& p, const std::string& peer);

// Writes all of `bytes` with a write deadline kStreamWriteTimeout from now on
// `clock`, cleared again afterwards.
util::Status writeWithDeadline(p2p::network::Stream& s, std::span<const uint8_t> bytes, util::Clock& clock);

// A connection to the peer came up / went away.
void replaceConnectedTransportState(DataPlane& p, const std::string& peer, const DataPlane::ConnPtr& conn);
void dropDisconnectedTransportState(DataPlane& p, const std::string& peer, const DataPlane::ConnPtr& conn);
// Forgets the peer's transport capabilities and datagram payload limit.
void invalidatePeerTransportCapabilities(DataPlane& p, const std::string& peer);

class StreamSender : public std::enable_shared_from_this<StreamSender> {
 public:
  // Installs itself as the queue's wake-up. `plane` is held weakly: a sender outlived
  // by its plane releases what it pulls.
  static std::shared_ptr<StreamSender> Start(const DataPlanePtr& plane, std::shared_ptr<SendQueue> queue,
                                             util::BlockingPool& pool);
  // Batches pushed later are released by the queue; a write under way finishes.
  void Stop();
  // Whether a job is queued or writing.
  bool Busy() const { return busy_.load(std::memory_order_acquire); }

 private:
  StreamSender(std::weak_ptr<DataPlane> plane, std::shared_ptr<SendQueue> queue, util::BlockingPool& pool)
      : plane_(std::move(plane)), queue_(std::move(queue)), pool_(pool) {}
  void Wake();
  void Submit();
  void SendOne();

  const std::weak_ptr<DataPlane> plane_;
  const std::shared_ptr<SendQueue> queue_;
  util::BlockingPool& pool_;
  std::atomic<bool> busy_{false};
};

}  // namespace vantle::dataplane::forwarding
