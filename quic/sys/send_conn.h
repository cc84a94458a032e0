// sendConn: a connection's view of the shared socket, bound to one remote address and
// to the local source its datagrams leave from. sender: the connection's send queue of
// 8 datagrams between its event loop and the socket.
//
// The send queue has no thread of its own: Run starts a writer that drains the queue
// as jobs on a JobTarget (the process Executor by default, a connection's serial queue
// for connections), one job at a time per queue, so an idle connection costs no
// thread. Queued datagrams go out as many per socket call as are queued (sendmmsg);
// a segmented entry (non-zero segment size) with one call of its own, or, when the
// socket refuses to segment it (EIO: no offload any more; EINVAL: the segment no longer
// fits the route), one datagram per segment, so nothing is lost.
// Socket writes never block; when the
// kernel's send buffer is full the writer parks on packetSocket::NotifyWritable and
// resumes where it stopped, so EAGAIN never ends the queue. Write errors: the
// transient ones (isTransientSendError: a firewall's EPERM, no route, ECONNREFUSED,
// ENOBUFS) are hidden by the sendConn, so the datagram counts as lost; EMSGSIZE drops
// that datagram and the queue goes on (as does a socket that stays unwritable for
// kWriteStallTimeout); any other error (the socket is gone) stops the queue with it.
//
// Thread safety: a sendConn may be used from any thread. Send, SendProbe, WouldBlock,
// Available, SetOnAvailable, Flush and Close are called by the connection's event loop
// (one caller at a time); the writer may run elsewhere and the queue is the hand-off. A buffer
// belongs to the writer once Send has queued it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <variant>

#include "util/chan.h"
#include "util/job.h"
#include "util/result.h"
#include "quic/conn/buffer_pool.h"
#include "quic/conn/received_packet.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/log.h"
#include "quic/sys/raw_conn.h"

namespace quic {

class sendConn {
 public:
  virtual ~sendConn() = default;

  // Binds the view to a new remote address and local source (server-side migration).
  // Writes in progress keep the binding they started with.
  virtual void ChangeRemoteAddr(const sockaddr_storage& addr, const packetInfo& info) = 0;
  // Closes the shared socket; no component calls it on a send view.
  virtual vantle::util::Status Close() = 0;
  // The socket's address, with the IP replaced by the packet info's address when the
  // view was made with one (a server connection on a wildcard socket reports the
  // address the client's first datagram arrived at).
  virtual sockaddr_storage LocalAddr() const = 0;
  virtual sockaddr_storage RemoteAddr() const = 0;
  // One datagram to the bound remote address from the bound source. A transient
  // error (isTransientSendError) is logged at debug level and reported as success. Never
  // blocks: a full send buffer gives an isWouldBlock error (the caller treats the
  // datagram as lost, or waits with NotifyWritable).
  virtual vantle::util::Status Write(std::span<const uint8_t> b, uint16_t gsoSize, protocol::ECN ecn) = 0;
  // A burst of datagrams to the bound remote address in one socket call where the
  // socket allows it (each its own datagram, no segmentation offload): taken counts
  // those written or lost to a transient error, as with Write, from the front; err is
  // the error (as Write reports it) of the datagram behind them when the socket
  // refused it, which ended the burst.
  struct batchResult {
    size_t taken = 0;
    vantle::util::Status err;
  };
  virtual batchResult WriteBatch(std::span<const outDatagram> d) = 0;
  // One datagram to addr from the socket's default source, no ECN mark; errors as they
  // came (path probes). The first datagram that Write or WriteTo sees refused as too
  // large (EMSGSIZE) is logged at info level; later ones are not.
  virtual vantle::util::Status WriteTo(std::span<const uint8_t> b, const sockaddr_storage& addr) = 0;
  virtual connCapabilities capabilities() const = 0;
  // See rawConn::NotifyWritable.
  virtual void NotifyWritable(vantle::util::MonoTime deadline, std::function<void(vantle::util::Status)> cb) = 0;
};

// info: the packet info of the client's first datagram (server side), or empty (dialer).
std::shared_ptr<sendConn> newSendConn(std::shared_ptr<rawConn> c, const sockaddr_storage& remote,
                                      const packetInfo& info, utils::Logger logger);

inline constexpr std::size_t kSendQueueCapacity = 8;
// How long the writer waits for a full socket send buffer before dropping a datagram.
inline constexpr std::chrono::seconds kWriteStallTimeout{1};

class sender {
 public:
  virtual ~sender() = default;

  // The one-entry notification queue: a notification means room appeared after the
  // queue was last full. At most one is pending; one pending when the queue fills up
  // is removed. Used only while no SetOnAvailable hook is installed.
  virtual vantle::util::Chan<std::monostate>& Available() = 0;
  // Delivers the notifications by posting fn to target instead of through Available()
  // (same rules: at most one outstanding; one outstanding when the queue fills up is
  // withdrawn and fn is not run for it), but only once at least half the queue is
  // free: a loop woken by it can queue several datagrams, instead of being woken for
  // each one the writer takes. Set before Run; fn(nullptr) removes the hook.
  virtual void SetOnAvailable(vantle::util::JobTarget& target, std::function<void()> fn) = 0;

  // Stops the queue once everything queued so far is written (or writing failed);
  // onStopped runs then, once, on the writer (inline when already stopped). Called
  // once. If Run was never called, Close starts the writer to drain the queue.
  virtual void Close(std::function<void()> onStopped) = 0;
  // Starts the writer; returns at once. onStopped(err) runs once when the writer has
  // stopped, before Close's callback: err is empty after Close drained the queue,
  // otherwise the write error that ended it (the connection is destroyed with it).
  // Datagrams still queued then are discarded. Called once.
  virtual void Run(std::function<void(vantle::util::Error)> onStopped) = 0;
  // Queues one datagram (the buffer's bytes [0, Len)), or with a non-zero gsoSize the
  // datagrams of that size the bytes are cut into (only where the socket offers GSO;
  // such an entry is written alone, more has no effect on it). Discarded when the writer has
  // stopped. Aborts with "sendQueue.Send would have blocked" when 8 are queued and the
  // writer still runs: check WouldBlock first. more: the caller is about to send
  // further datagrams at once; an inline queue then holds this one until the burst's
  // last datagram (more false), a full queue or Flush, and writes the burst with one
  // socket call.
  virtual void Send(packetBuffer buf, uint16_t gsoSize, protocol::ECN ecn, bool more = false) = 0;
  // Inline queue: writes what a burst announced with more left queued (the caller found
  // nothing more to send after all). Nothing to do otherwise.
  virtual void Flush() = 0;
  // Writes buf's bytes at once with the sendConn's WriteTo (default source), bypassing
  // the queue; an error is ignored. The buffer stays the caller's.
  virtual void SendProbe(const packetBuffer& buf, const sockaddr_storage& addr) = 0;
  // True exactly when 8 datagrams are queued.
  virtual bool WouldBlock() const = 0;
};

// The process Executor (vantle::util::DefaultExecutor()).
vantle::util::JobTarget& defaultSendQueueWriter();

// Who writes a datagram sent while its writer is idle. OnWriter: always the writer.
// Inline: the caller of Send, at once, with the same non-blocking write (a burst
// announced with more at its end, in one socket call); one the socket refuses for now
// (would block, or an error that may end the queue) stays queued and the writer takes
// over, so the order, the 8-datagram bound, WouldBlock and Close behave as with
// OnWriter. A connection's datagrams are then written on its own thread, with no
// hand-off to another.
enum class sendQueueWrites { OnWriter, Inline };

// writer: where the drain jobs run; must outlive the queue.
std::shared_ptr<sender> newSendQueue(std::shared_ptr<sendConn> c,
                                     vantle::util::JobTarget& writer = defaultSendQueueWriter(),
                                     sendQueueWrites mode = sendQueueWrites::OnWriter);
// The same with a writer the queue keeps alive (a connection's serial queue, so that
// its resumed writes stay on the connection's thread).
std::shared_ptr<sender> newSendQueue(std::shared_ptr<sendConn> c, std::shared_ptr<vantle::util::JobTarget> writer,
                                     sendQueueWrites mode);

}  // namespace quic
