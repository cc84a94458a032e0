/*
 * Takes the packets out of a joined peer's inbound streams and hands them to the TUN writer.
 * streamHandler admits a stream, counts it in the plane's WG and gives it to an InboundStream,
 * which either reads in turns on the peer's queue or blocks the calling thread. In both cases
 * bytes go from the stream into the parser, Drain takes batches out of it, and Flush filters,
 * accounts and writes each batch. End is the single way out and gives back the WG count, so it
 * must be reached once for each stream admitted.
 */
#include "internal/dataPlane/forwarding/receive_stream.h"

#include <vector>

#include "internal/dataPlane/forwarding/deliver.h"
#include "internal/dataPlane/forwarding/drop_log.h"
#include "internal/dataPlane/forwarding/frames.h"
#include "internal/dataPlane/forwarding/link_status.h"
#include "internal/dataPlane/forwarding/reorder.h"
#include "internal/dataPlane/forwarding/safe_send.h"
#include "internal/logger/logger.h"
#include "p2pstack/core/network/conn.h"
#include "util/text.h"

namespace vantle::dataplane::forwarding {

namespace {

logger::Entry ReceiveLog() { return logger::With({{"module", "dataplane"}, {"fn", "stream_handler"}}); }

// One inbound stream. Its methods run on the peer's queue (readiness) or on the
// handler's thread (blocking streams), never on both.
class InboundStream : public std::enable_shared_from_this<InboundStream> {
 public:
  InboundStream(DataPlanePtr plane, std::shared_ptr<p2p::network::Stream> s, std::string peer,
                std::shared_ptr<util::SerialQueue> queue)
      : p_(std::move(plane)),
        s_(std::move(s)),
        peer_(std::move(peer)),
        short_(util::ShortString(peer_)),
        queue_(std::move(queue)),
        parser_(p_->pools.BatchBufPool, p_->TunMTU,
                [drops = p_->ReceiveDrops.get(), who = short_](std::string_view reason, std::size_t len) {
                  // The drop log is optional: without one, frames are passed over uncounted.
                  if (drops) drops->logTunDrop(reason, "", who, len);
                }),
        lastReport_(p_->clock.Now() - kRxReportPeriod) {
    packets_.reserve(static_cast<std::size_t>(kBatchSize));
  }

  // The shutdown callback holds only weak references, so waiting for it keeps neither stream nor
  // queue alive. It posts End rather than calling it, because the stream's state has no lock and
  // belongs to the queue.
  void Start() {
    std::weak_ptr<InboundStream> weak = weak_from_this();
    std::weak_ptr<util::SerialQueue> wq = queue_;
    done_ = p_->Ctx->AfterDone([weak, wq] {
      if (auto q = wq.lock()) q->Post([weak] {
          if (auto r = weak.lock()) r->End();
        });
    });
    queue_->Post([self = shared_from_this()] { self->OnReadable(); });
  }

  // A thread blocked in Read does not see the context end, so the callback resets the stream to
  // make Read return. It captures its own reference because End clears s_.
  void RunBlocking() {
    auto s = s_;
    done_ = p_->Ctx->AfterDone([s] { (void)s->Reset(); });
    for (;;) {
      if (!Drain()) break;
      auto r = s_->Read(parser_.ReadSpace());
      if (r.N > 0) parser_.Commit(r.N);
      if (r.Err || p_->Ctx->Done()) {
        (void)Drain();
        break;
      }
    }
    End();
  }

 private:
  void OnReadable() {
    // A job queued before End may still run after it, when s_ is already null.
    if (ended_) return;
    if (p_->Ctx->Done()) return End();
    for (int i = 0; i < kRxReadsPerTurn; ++i) {
      if (!Drain()) return End();
      auto r = s_->TryRead(parser_.ReadSpace());
      if (r.N > 0) parser_.Commit(r.N);
      if (r.Err) {
        // What arrived with the end is still delivered.
        (void)Drain();
        return End();
      }
      if (r.N == 0) {
        // While the stream is quiet, the reference in this job keeps the object alive. Stream, job
        // and object then form a cycle, which End breaks by resetting s_.
        s_->NotifyReadable(*queue_, [self = shared_from_this()] { self->OnReadable(); });
        return;
      }
    }
    // The turn's reads are used up but more may be waiting; going to the back of the queue lets
    // the peer's other streams run in between.
    queue_->Post([self = shared_from_this()] { self->OnReadable(); });
  }

  // Parses what is buffered and writes its batches; false once the stream broke the
  // format.
  bool Drain() {
    for (;;) {
      switch (parser_.Next()) {
        case StreamFrameParser::Status::kNeedMore:
          return true;
        case StreamFrameParser::Status::kClosed:
          return false;
        case StreamFrameParser::Status::kBatch:
          // The batch's packets are views into the parser's buffer, so they must be written before
          // ReleaseBatch gives that space back.
          Flush();
          parser_.ReleaseBatch();
          break;
      }
    }
  }

  void Flush() {
    DeliveryFilter filter(*p_, peer_);
    packets_.clear();
    frames_.clear();
    for (const StreamPacket& sp : parser_.Batch()) {
      if (filter.Filter(sp.ip) != Delivery::kDeliver) continue;
      if (sp.raw) {
        frames_.push_back(sp);
      } else {
        packets_.push_back(sp.ip);
      }
    }
    // A batch that all went elsewhere refreshes nothing.
    if (packets_.empty() && frames_.empty()) return;
    // Counted before the writes, so a batch whose write fails still counts as received.
    Account(filter.Bytes());
    if (!packets_.empty()) {
      if (auto st = WritePackets(); !st) {
        ReceiveLog().WithError(st.error()).Debugf("failed writing TUN packet batch from peer: {}", short_);
      }
    }
    if (!frames_.empty()) {
      if (auto st = WriteRawVNetFrames(); !st) {
        ReceiveLog().WithError(st.error()).Debugf("failed writing raw TUN frames from peer: {}", short_);
      }
    }
  }

  util::Status WritePackets() {
    if (!p_->TunWriter) return util::Error::New("no TUN device");
    return p_->TunWriter->WriteBatch(packets_);
  }

  // Sequenced frames go through the reorder buffer as they come; the others are
  // written together at the end.
  util::Status WriteRawVNetFrames() {
    // Sequenced frames overtake plain ones of the same batch: for plain A, sequenced 7, plain B,
    // frame 7 goes to the reorder buffer first, then A and B go out in one write.
    std::vector<std::span<const uint8_t>> plain;
    for (const StreamPacket& f : frames_) {
      if (f.frame.empty()) continue;
      if (f.sequenced) {
        VTRY(p_->RawFrameReorderStates->Get(peer_)->deliverSequencedRawFrame(f.seq, f.frame));
      } else {
        plain.push_back(f.frame);
      }
    }
    if (plain.empty()) return {};
    if (!p_->TunWriter) return util::Error::New("no TUN device");
    return p_->TunWriter->WriteRawBatch(plain);
  }

  // No timer flushes pending bytes; they wait for a later batch or for End. As lastReport_ starts
  // one period in the past, a first batch of 200 bytes is reported at once, while 100 more right
  // after it stay pending unless they reach kRxReportBytes.
  void Account(int64_t bytes) {
    p_->Counters.streamRx.fetch_add(bytes, std::memory_order_relaxed);
    const util::MonoTime now = p_->clock.Now();
    if (bytes > 0) {
      unreported_ += bytes;
      if (unreported_ >= kRxReportBytes || now - lastReport_ >= kRxReportPeriod) {
        Report();
        lastReport_ = now;
      }
    }
    if (now > nextRefresh_) {
      nextRefresh_ = now + kRxLinkRefreshPeriod;
      // May close this stream (relayed while a direct connection exists); its next
      // read then ends it.
      updateLinkStatusForTransportStream(*p_, peer_, s_);
    }
  }

  void Report() {
    // The count is cleared whatever the send returns, so a sample that was not taken is not
    // retried.
    if (unreported_ <= 0) return;
    (void)safeSendLinkStatus(*p_->LinkStatusChan, LinkStatusData{peer_, 0, unreported_}, peer_);
    unreported_ = 0;
  }

  // Shutdown, a read error and a broken frame can each lead here, so ended_ lets only the first
  // through. WG.Done comes last: whoever waits on WG finds the last report made and the stream
  // closed.
  void End() {
    if (ended_) return;
    ended_ = true;
    Report();
    (void)s_->Close();
    s_.reset();  // drops a pending readiness registration with the stream
    done_ = {};
    p_->WG.Done();
  }

  // Declaration order matters: short_ is built from peer_, and parser_ from p_ and short_.
  const DataPlanePtr p_;
  std::shared_ptr<p2p::network::Stream> s_;
  const std::string peer_;
  const std::string short_;
  const std::shared_ptr<util::SerialQueue> queue_;
  StreamFrameParser parser_;
  // Flush's working lists, kept as members to reuse their capacity; their views are stale once the
  // batch is released.
  std::vector<std::span<const uint8_t>> packets_;
  std::vector<StreamPacket> frames_;
  int64_t unreported_ = 0;
  util::MonoTime lastReport_;
  util::MonoTime nextRefresh_{};
  util::AfterDoneHandle done_;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<util::SerialQueue> ReceiveQueueFor(DataPlane& plane, const std::string& peer) {
  std::lock_guard lk(plane.ReceiveQueuesMux);
  // Indexing inserts an empty entry for a new peer, filled under the same lock, so simultaneous
  // first callers share one queue.
  auto& q = plane.ReceiveQueues[peer];
  if (!q) q = util::SerialQueue::Create(util::DefaultExecutor(), "dataplane inbound stream");
  return q;
}

void streamHandler(const DataPlanePtr& plane, std::shared_ptr<p2p::network::Stream> stream) {
  if (!stream) return;
  const auto conn = stream->Conn();
  if (!conn || plane->Ctx->Done()) {
    (void)stream->Reset();
    return;
  }
  std::string peer = conn->RemotePeer().String();
  if (!plane->RevLookup.Load(peer)) {
    (void)stream->Reset();
    return;
  }
  // A new stream starts a new order of the peer's sequenced frames.
  plane->resetRawFrameReorder(peer);
  // Must precede Start, since End may run on the queue and call Done before Start returns.
  plane->WG.Add(1);
  auto queue = ReceiveQueueFor(*plane, peer);
  // Asked now because the stream is moved away on the next line.
  const bool readiness = stream->ReadsOnReadiness();
  auto in = std::make_shared<InboundStream>(plane, std::move(stream), std::move(peer), std::move(queue));
  if (readiness) {
    in->Start();
  } else {
    in->RunBlocking();
  }
}

std::function<void(std::shared_ptr<p2p::network::Stream>)> StreamHandlerFor(const DataPlanePtr& plane) {
  std::weak_ptr<DataPlane> weak = plane;
  return [weak](std::shared_ptr<p2p::network::Stream> s) {
    // The lock keeps the plane alive during the call; after that the InboundStream holds its own
    // reference.
    if (auto p = weak.lock()) {
      streamHandler(p, std::move(s));
    } else if (s) {
      (void)s->Reset();
    }
  };
}

}  // namespace vantle::dataplane::forwarding
