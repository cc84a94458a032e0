/*
 * Write and TryWrite put bytes into a ring of pooled records; when the rest of a Write does not
 * fit, it stays in the caller's memory and the writer waits. The connection pulls frames with
 * popStreamFrame, which serves lost frames first, then the ring, then the waiting writer. Each
 * frame carries a handler that reports its acknowledgement or loss, and numOutstandingFrames_
 * tracks those in flight so that isNewlyCompleted can tell when nothing is left to deliver. State
 * is guarded by mutex_, which is released before the sender is called, since the connection takes
 * the same lock to pull data.
 */
#include "quic/streams/send_stream.h"

#include <algorithm>

#include "quic/internal/protocol/params.h"
#include "quic/internal/utils/invariant.h"
#include "quic/streams/stream_errors.h"

namespace quic {

using protocol::ByteCount;
using protocol::kMaxPacketBufferSize;
using vantle::util::Error;
using vantle::util::Status;

// The sent-packet handler's view of the stream's STREAM frames. It holds the stream
// weakly: a frame acknowledged or lost after the stream is gone is just released.
class sendStreamAckHandler final : public ackhandler::FrameHandler {
 public:
  explicit sendStreamAckHandler(std::weak_ptr<sendStream> s) : s_(std::move(s)) {}
  void OnAcked(wire::Frame& f) override {
    check(f);
    if (auto s = s_.lock()) s->onStreamFrameAcked(f);
  }
  void OnLost(wire::Frame& f) override {
    check(f);
    if (auto s = s_.lock()) s->onStreamFrameLost(f);
  }

 private:
  // The stream later extracts this alternative from the variant, so a frame attached to the wrong
  // handler stops here, even when the stream is already gone.
  static void check(const wire::Frame& f) {
    if (!std::holds_alternative<wire::StreamFramePtr>(f)) Fatal("sendStream", "unexpected frame type");
  }
  std::weak_ptr<sendStream> s_;
};

// The same for its RESET_STREAM frames.
class sendStreamResetStreamHandler final : public ackhandler::FrameHandler {
 public:
  explicit sendStreamResetStreamHandler(std::weak_ptr<sendStream> s) : s_(std::move(s)) {}
  void OnAcked(wire::Frame& f) override {
    check(f);
    if (auto s = s_.lock()) s->onResetStreamAcked();
  }
  void OnLost(wire::Frame& f) override {
    check(f);
    if (auto s = s_.lock()) s->onResetStreamLost(f);
  }

 private:
  static void check(const wire::Frame& f) {
    if (!std::holds_alternative<wire::ResetStreamFrame>(f)) Fatal("sendStream", "unexpected frame type");
  }
  std::weak_ptr<sendStream> s_;
};

sendStream::sendStream(const vantle::util::ContextPtr& ctx, protocol::StreamID id,
                       std::shared_ptr<flowcontrol::StreamFlowController> fc, vantle::util::TimerService& timers)
    : streamID_(id), flowController_(std::move(fc)), timers_(timers) {
  // The stream gets its own child context, ended by Close or by a cancel without touching the
  // parent.
  auto [c, cancel] = vantle::util::WithCancel(ctx);
  ctx_ = std::move(c);
  ctxCancel_ = std::move(cancel);
}

sendStream::~sendStream() = default;

std::shared_ptr<sendStream> newSendStream(const vantle::util::ContextPtr& ctx, protocol::StreamID id,
                                          std::weak_ptr<streamSender> sender,
                                          std::shared_ptr<flowcontrol::StreamFlowController> fc,
                                          vantle::util::TimerService& timers) {
  auto s = std::make_shared<sendStream>(ctx, id, std::move(fc), timers);
  // The frame handlers need a weak reference to the finished object. As the stream owns them, a
  // strong one would form a cycle and keep it alive forever.
  s->attach(std::move(sender), s);
  return s;
}

void sendStream::attach(std::weak_ptr<streamSender> sender, std::weak_ptr<sendStream> self) {
  sender_ = std::move(sender);
  self_ = self;
  ackHandler_ = std::make_shared<sendStreamAckHandler>(self);
  resetHandler_ = std::make_shared<sendStreamResetStreamHandler>(self);
}

void sendStream::notifyHasStreamData() {
  if (auto s = sender()) s->onHasStreamData(streamID_, self_.lock());
}

void sendStream::notifyCompleted() {
  if (auto s = sender()) s->onStreamCompleted(streamID_);
}

// A pooled frame may carry values from earlier use, so every field is set. The data length is
// marked present so that other frames can follow in the packet.
wire::StreamFramePtr sendStream::newFrame(ByteCount offset) const {
  wire::StreamFramePtr f = wire::GetStreamFrame();
  f->StreamID = streamID_;
  f->Offset = offset;
  f->Data.clear();
  f->Fin = false;
  f->DataLenPresent = true;
  return f;
}

namespace {
constexpr size_t kRecordSize = static_cast<size_t>(kMaxPacketBufferSize);
}  // namespace

// Needs mutex_ and enough room for p, which callers check against kSendBufferSize first. Appending
// 2000 bytes to an empty ring fills one record with 1452 and starts a second with 548.
void sendStream::bufferAppend(std::span<const uint8_t> p) {
  while (!p.empty()) {
    // The tail sits at head plus count minus one, wrapped around the ring. A new slot is opened
    // when there is no tail or the tail is full.
    if (bufCount_ == 0 || buf_[(bufHead_ + bufCount_ - 1) % kSendBufferRecords]->Data.size() == kRecordSize) {
      if (bufCount_ == kSendBufferRecords) Fatal("sendStream", "send buffer overrun");
      wire::StreamFramePtr& slot = buf_[(bufHead_ + bufCount_) % kSendBufferRecords];
      if (slot) {
        slot->Data.clear();  // a drained record kept for reuse
      } else {
        slot = wire::GetStreamFrame();
      }
      ++bufCount_;
    }
    std::vector<uint8_t>& tail = buf_[(bufHead_ + bufCount_ - 1) % kSendBufferRecords]->Data;
    // Never past the record's capacity: the pool takes back only 1452-byte buffers.
    const size_t n = std::min(p.size(), kRecordSize - tail.size());
    tail.insert(tail.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
    buffered_ += n;
    p = p.subspan(n);
  }
}

// n must not exceed buffered_. With 452 bytes left in the head record and n at 600, it takes 452,
// moves to the next record and takes 148 there.
void sendStream::bufferTake(std::vector<uint8_t>& out, size_t n) {
  while (n > 0) {
    wire::StreamFramePtr& head = buf_[bufHead_];
    const size_t k = std::min(n, head->Data.size() - bufHeadPos_);
    const auto from = head->Data.begin() + static_cast<std::ptrdiff_t>(bufHeadPos_);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(k));
    bufHeadPos_ += k;
    buffered_ -= k;
    n -= k;
    if (bufHeadPos_ == head->Data.size()) {
      // Drained: the record stays in its slot for the writer to fill again, so that
      // records do not travel between the writer's and the connection's threads
      // through the shared pool for every packet.
      bufHead_ = (bufHead_ + 1) % kSendBufferRecords;
      --bufCount_;
      bufHeadPos_ = 0;
    }
  }
  if (buffered_ == 0) bufferClear();  // an idle stream holds no records
}

// Counters and slots are reset together, since the positions mean nothing once the records are
// released.
void sendStream::bufferClear() {
  for (auto& r : buf_) r.reset();
  bufHead_ = bufCount_ = bufHeadPos_ = buffered_ = 0;
}

IOResult sendStream::Write(std::span<const uint8_t> p) {
  // Held for the whole call, including waits, so that two writers' bytes cannot interleave.
  std::lock_guard<std::mutex> once(writeOnce_);
  std::unique_lock<std::mutex> lk(mutex_);
  writeResult r = write(lk, p);
  lk.unlock();
  if (r.completed) notifyCompleted();
  return r.io;
}

// Called with lk held and returns with it held, but drops it while notifying and waiting.
sendStream::writeResult sendStream::write(std::unique_lock<std::mutex>& lk, std::span<const uint8_t> p) {
  if (finalError_) {
    // Handing the cancel error to the application is what lets a stream cancelled by the peer
    // complete.
    if (cancelled_) cancellationFlagged_ = true;
    return {{0, finalError_}, isNewlyCompleted()};
  }
  if (finishedWriting_) return {{0, vantle::util::Errorf("write on closed stream {}", streamID_)}};
  if (deadline_ != Time{} && !(timers_.clock().Now() < deadline_)) return {{0, errDeadline}};
  // An empty write still reports errors from the checks above but does not wake the sender.
  if (p.empty()) return {};

  dataForWriting_ = p;
  writing_ = true;
  // p belongs to the caller: nothing may point into it once Write returns.
  auto done = [&] {
    dataForWriting_ = {};
    writing_ = false;
  };
  std::optional<vantle::util::Timer> timer;
  Time timerDeadline{};
  bool copied = false;
  bool notifiedSender = false;
  size_t bytesWritten = 0;
  for (;;) {
    if (finalError_) {
      // Cancelled or the connection closed: nothing more is taken, not even a copy.
      if (!copied) bytesWritten = p.size() - dataForWriting_.size();
      break;
    }
    // The remainder is copied whole or not at all. If it is too large, it stays in the caller's
    // memory and popNewStreamFrame reads it from there.
    if (!dataForWriting_.empty() && buffered_ + dataForWriting_.size() <= kSendBufferSize) {
      bufferAppend(dataForWriting_);
      dataForWriting_ = {};
      copied = true;
      bytesWritten = p.size();
    } else {
      bytesWritten = p.size() - dataForWriting_.size();
      if (deadline_ != Time{}) {
        // Arm before reading the clock, so that a deadline passing in between still
        // wakes this Write.
        if (timerDeadline != deadline_) {
          if (!timer) {
            timer.emplace(timers_, [w = self_] {
              if (auto s = w.lock()) {
                std::lock_guard<std::mutex> g(s->mutex_);
                s->writeCond_.notify_all();
              }
            });
          }
          timer->Reset(deadline_);
          timerDeadline = deadline_;
        }
        if (!(timers_.clock().Now() < deadline_)) {
          done();  // the untaken rest is dropped
          return {{bytesWritten, errDeadline}};
        }
      }
      if (dataForWriting_.empty()) break;  // the connection took everything
    }
    // One notice per Write is enough, as the data stays available until it is taken. It is given
    // unlocked and before the first wait; otherwise the connection might not learn of the data
    // this Write is waiting on.
    if (!notifiedSender) {
      notifiedSender = true;
      lk.unlock();
      notifyHasStreamData();
      lk.lock();
      if (copied) break;
      continue;  // look again before waiting: the connection may have taken data meanwhile
    }
    if (copied) break;
    ++writeWaits_;
    // Ended by a take that lets the Write finish, by a cancel, shutdown or deadline change, or by
    // the timer. The loop then works out which from the state.
    writeCond_.wait(lk);
  }
  done();
  // A fully accepted write succeeds even if the stream was cancelled meanwhile; the next write
  // gets the error.
  if (bytesWritten == p.size()) return {{p.size(), {}}};
  if (finalError_) {
    if (cancelled_) cancellationFlagged_ = true;
    return {{bytesWritten, finalError_}, isNewlyCompleted()};
  }
  return {{bytesWritten, {}}};
}

// Unlike Write, it accepts part of p and does not wait. Zero bytes without an error means the
// buffer is full, p is empty or another write is running.
IOResult sendStream::TryWrite(std::span<const uint8_t> p) {
  std::unique_lock<std::mutex> once(writeOnce_, std::try_to_lock);
  if (!once.owns_lock()) return {};
  std::unique_lock<std::mutex> lk(mutex_);
  if (finalError_) {
    if (cancelled_) cancellationFlagged_ = true;
    bool completed = isNewlyCompleted();
    Error err = finalError_;
    lk.unlock();
    if (completed) notifyCompleted();
    return {0, err};
  }
  if (finishedWriting_) return {0, vantle::util::Errorf("write on closed stream {}", streamID_)};
  if (deadline_ != Time{} && !(timers_.clock().Now() < deadline_)) return {0, errDeadline};
  // The subtraction cannot wrap, because both writers keep buffered_ at or below kSendBufferSize.
  const size_t n = std::min(p.size(), kSendBufferSize - buffered_);
  if (n == 0) return {};
  bufferAppend(p.first(n));
  lk.unlock();
  notifyHasStreamData();
  return {n, {}};
}

// A registration made while there is room fires at once; one waiting for room fires
// only once the buffer has drained to the low-water mark, so that the writer is not
// woken for every packet.
bool sendStream::writableNowLocked() const {
  // Errors and a closed stream count as writable, so a registered job runs and learns of them from
  // its next write.
  if (finalError_ || finishedWriting_) return true;
  return !writing_ && buffered_ < kSendBufferSize;
}

bool sendStream::writableAfterTakeLocked() const {
  if (finalError_ || finishedWriting_) return true;
  return !writing_ && buffered_ <= kSendBufferLowWater;
}

void sendStream::postWritableJob() {
  // The job is moved out and the slot emptied, so each registration fires once.
  if (writableJob_ && writableAfterTakeLocked()) {
    writableTarget_->Post(std::move(writableJob_));
    writableJob_ = nullptr;
    writableTarget_ = nullptr;
  }
}

void sendStream::signalWrite() {
  writeCond_.notify_all();
  postWritableJob();
}

// The check and the registration share one lock, so a take in between cannot go unnoticed. A newer
// registration replaces the older, and target must outlive it.
void sendStream::NotifyWritable(vantle::util::JobTarget& target, vantle::util::Job job) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (writableNowLocked()) {
    writableJob_ = nullptr;
    writableTarget_ = nullptr;
    target.Post(std::move(job));
    return;
  }
  writableTarget_ = &target;
  writableJob_ = std::move(job);
}

popStreamFrameResult sendStream::popStreamFrame(ByteCount maxBytes, protocol::Version v) {
  taken t;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    t = popNewOrRetransmittedStreamFrame(maxBytes, v);
    // Counted under the lock that took the frame, so the stream cannot look finished while its
    // last frame is on the way out.
    if (t.frame) ++numOutstandingFrames_;
  }
  popStreamFrameResult r;
  r.Blocked = t.blocked;
  r.More = t.more;
  if (t.frame) r.Frame = ackhandler::StreamFrame{std::move(t.frame), ackHandler_};
  return r;
}

sendStream::taken sendStream::popNewOrRetransmittedStreamFrame(ByteCount maxBytes, protocol::Version v) {
  if (finalError_) return {};
  // Lost frames go first. They use no flow-control credit and leave writeOffset_ alone, as their
  // bytes were counted when first sent.
  if (!retransmissionQueue_.empty()) {
    auto [f, hasMore] = maybeGetRetransmission(maxBytes, v);
    // Always says there is more, even after the last lost frame, so the caller comes back to look
    // for new data.
    if (f || hasMore) return {std::move(f), std::nullopt, true};
  }
  if (!hasDataLocked()) {
    // All data was sent before Close, so the FIN travels in an empty frame at the final offset.
    // That needs no window.
    if (finishedWriting_ && !finSent_) {
      finSent_ = true;
      wire::StreamFramePtr f = newFrame(writeOffset_);
      f->Fin = true;
      return {std::move(f), std::nullopt, false};
    }
    return {};
  }

  ByteCount sendWindow = flowController_->SendWindowSize();
  // Data is waiting but the peer's limit is used up, so no frame comes back while more is still
  // reported.
  if (sendWindow == 0) return {nullptr, std::nullopt, true};

  auto [f, hasMore] = popNewStreamFrame(maxBytes, sendWindow, v);
  if (!f) return {nullptr, std::nullopt, hasMore};
  taken t{std::move(f), std::nullopt, hasMore};
  ByteCount len = t.frame->DataLen();
  if (len > 0) {
    writeOffset_ += len;
    flowController_->AddBytesSent(len);
  }
  // The frame used up the window exactly: with a window of 500 and 500 bytes sent, the blocked
  // frame names the offset just after them.
  if (len == sendWindow && flowController_->IsNewlyBlocked()) {
    t.blocked = wire::StreamDataBlockedFrame{streamID_, writeOffset_};
  }
  // The FIN rides on the last data frame. This also corrects hasMore, which popNewStreamFrame sets
  // for any closed stream.
  if (finishedWriting_ && !hasDataLocked() && !finSent_) {
    t.frame->Fin = true;
    finSent_ = true;
    t.more = false;
  }
  return t;
}

// After a split the remainder stays at the front of the queue, and popStreamFrame counts the piece
// handed out as a frame of its own, acknowledged or lost separately.
std::pair<wire::StreamFramePtr, bool> sendStream::maybeGetRetransmission(ByteCount maxBytes, protocol::Version v) {
  wire::StreamFramePtr& f = retransmissionQueue_.front();
  auto [splitOff, needsSplit] = f->MaybeSplitOffFrame(maxBytes, v);
  if (needsSplit) return {std::move(splitOff), true};  // none when not one byte fits
  wire::StreamFramePtr whole = std::move(f);
  retransmissionQueue_.pop_front();
  return {std::move(whole), !retransmissionQueue_.empty()};
}

std::pair<wire::StreamFramePtr, bool> sendStream::popNewStreamFrame(ByteCount maxBytes, ByteCount sendWindow,
                                                                    protocol::Version v) {
  // This frame is used just for measuring: the header's size depends on its fields, and so does
  // the room left for data.
  wire::StreamFrame header;
  header.StreamID = streamID_;
  header.Offset = writeOffset_;
  header.DataLenPresent = true;
  // A frame never holds more than a packet buffer: it must fit one pooled record.
  const ByteCount maxDataLen =
      std::min({sendWindow, header.MaxDataLen(maxBytes, v), static_cast<ByteCount>(kRecordSize)});
  if (maxDataLen == 0) return {nullptr, true};
  // With limits of 500, 1200 and 1452 the frame may hold 500. If 300 bytes are buffered and 100
  // wait in a writer, n is 400: 300 from the ring, then 100 direct.
  const size_t n = std::min(static_cast<size_t>(maxDataLen), buffered_ + dataForWriting_.size());

  wire::StreamFramePtr f;
  if (bufCount_ == 1 && bufHeadPos_ == 0 && n == buffered_ && dataForWriting_.empty()) {
    // The whole buffer is one untouched record: it becomes the frame, no copy.
    f = std::move(buf_[bufHead_]);
    bufferClear();
    // A ring record has only collected bytes so far, so its header fields are filled in now.
    f->StreamID = streamID_;
    f->Offset = writeOffset_;
    f->Fin = false;
    f->DataLenPresent = true;
  } else {
    f = newFrame(writeOffset_);
    // Buffered bytes come before the waiting writer's in the stream, so they must be taken first.
    const size_t fromBuffer = std::min(n, buffered_);
    bufferTake(f->Data, fromBuffer);
    const size_t direct = n - fromBuffer;
    if (direct > 0) {
      // Straight from the waiting writer's buffer.
      f->Data.insert(f->Data.end(), dataForWriting_.begin(), dataForWriting_.begin() + static_cast<std::ptrdiff_t>(direct));
      // Shrinking the span is also how the waiting Write learns how much was taken.
      dataForWriting_ = dataForWriting_.subspan(direct);
    }
  }
  wakeWriterAfterTake();
  // A closed stream counts as having more because its FIN may still be due.
  return {std::move(f), hasDataLocked() || finishedWriting_};
}

// A blocked Write is woken when it can finish: everything it offered was taken, or
// its rest fits the buffer with the buffer drained to the low-water mark (earlier
// wake-ups would only let it copy one packet's worth).
void sendStream::wakeWriterAfterTake() {
  if (writing_ && (dataForWriting_.empty() || buffered_ + dataForWriting_.size() <= kSendBufferLowWater)) {
    writeCond_.notify_all();
  }
  postWritableJob();
}

// Returns true once, under mutex_. Nothing may be in flight, awaiting retransmission or queued as
// a reset; then either the FIN has gone out, or the stream was cancelled and the application
// knows. A lost FIN frame sits in the retransmission queue and so holds completion back.
bool sendStream::isNewlyCompleted() {
  if (completed_) return false;
  if (numOutstandingFrames_ > 0 || !retransmissionQueue_.empty() || queuedResetStreamFrame_) return false;
  if (finSent_ || (cancelled_ && (cancellationFlagged_ || finishedWriting_))) {
    completed_ = true;
    return true;
  }
  return false;
}

Status sendStream::Close() {
  bool cancelled;
  bool completed;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    // A second Close, or one after shutdown, succeeds without effect.
    if (closedForShutdown_ || finishedWriting_) return {};
    finishedWriting_ = true;
    cancelled = cancelled_;
    // Closing a cancelled stream counts as the application having noticed the cancel. It is also
    // the one way this call can complete the stream, as the FIN cannot have been sent yet.
    if (cancelled) cancellationFlagged_ = true;
    completed = isNewlyCompleted();
  }
  if (completed) notifyCompleted();
  if (cancelled) return vantle::util::Errorf("close called for canceled stream {}", streamID_);
  notifyHasStreamData();  // the FIN must be sent
  ctxCancel_();
  return {};
}

void sendStream::CancelWrite(qerr::StreamErrorCode code) { cancelWrite(code, false); }

void sendStream::handleStopSendingFrame(const wire::StopSendingFrame& f) { cancelWrite(f.ErrorCode, true); }

void sendStream::cancelWrite(qerr::StreamErrorCode code, bool remote) {
  Error cause;
  {
    std::unique_lock<std::mutex> lk(mutex_);
    if (closedForShutdown_) return;
    if (!remote) {
      // A local cancel means the application knows, even when the peer cancelled first; that may
      // be the last thing completion was waiting for.
      cancellationFlagged_ = true;
      if (cancelled_) {  // the peer's STOP_SENDING came first
        bool completed = isNewlyCompleted();
        lk.unlock();
        if (completed) notifyCompleted();
        return;
      }
    }
    if (cancelled_) return;  // a repeated STOP_SENDING
    cancelled_ = true;
    finalError_ = NewStreamError(streamID_, code, remote);
    cause = finalError_;
    // Data in flight and not yet sent is abandoned.
    numOutstandingFrames_ = 0;
    retransmissionQueue_.clear();
    bufferClear();
    // The final size is what has been put into frames, not what was written: with 3000 bytes
    // framed and 500 buffered it says 3000. While this is queued the stream cannot complete.
    queuedResetStreamFrame_ = wire::ResetStreamFrame{streamID_, code, writeOffset_};
    signalWrite();
  }
  // Uses a copy of the error, as the context is cancelled outside the lock.
  ctxCancel_(cause);
  if (auto s = sender()) s->onHasStreamControlFrame(streamID_, self_.lock());
}

controlFrameResult sendStream::getControlFrame(Time) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (!queuedResetStreamFrame_) return {};
  // The reset must be acknowledged before the stream completes, so it counts as outstanding like a
  // data frame.
  ++numOutstandingFrames_;
  wire::ResetStreamFrame f = *queuedResetStreamFrame_;
  queuedResetStreamFrame_.reset();
  return {ackhandler::Frame{f, resetHandler_}, true, false};
}

void sendStream::updateSendWindow(ByteCount limit) {
  bool schedule;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    bool grew = flowController_->UpdateSendWindow(limit);
    // A limit that did not grow, or a stream with nothing to send, gives the connection no new
    // work.
    schedule = grew && hasDataLocked();
  }
  if (schedule) notifyHasStreamData();
}

Status sendStream::SetWriteDeadline(Time t) {
  std::lock_guard<std::mutex> lk(mutex_);
  deadline_ = t;
  // A blocked Write wakes, compares the deadline with the one its timer was set for, and rearms
  // it.
  signalWrite();
  return {};
}

void sendStream::closeForShutdown(Error err) {
  std::lock_guard<std::mutex> lk(mutex_);
  closedForShutdown_ = true;
  // An earlier cancel error is kept. A stream already closed by the application gets no error, so
  // its buffered data and FIN can still be pulled.
  if (!finalError_ && !finishedWriting_) finalError_ = std::move(err);
  if (finalError_) bufferClear();  // nothing more is sent
  signalWrite();
}

// Needs mutex_. A negative count would mean one frame was reported twice.
void sendStream::decrementOutstanding() {
  if (--numOutstandingFrames_ < 0) Fatal("sendStream", "numOutStandingFrames negative");
}

void sendStream::onStreamFrameAcked(wire::Frame& f) {
  // Done before the cancelled check, so the buffer is given back in either case.
  std::get<wire::StreamFramePtr>(f).reset();  // back to the pool
  bool completed;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (cancelled_) return;
    decrementOutstanding();
    completed = isNewlyCompleted();
  }
  if (completed) notifyCompleted();
}

void sendStream::onStreamFrameLost(wire::Frame& f) {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (cancelled_) return;  // dropped: released with the packet
    wire::StreamFramePtr& sf = std::get<wire::StreamFramePtr>(f);
    if (sf) {
      // Without a length a STREAM frame runs to the end of its packet, and the retransmission may
      // share a packet with other frames.
      sf->DataLenPresent = true;
      // Queued before the count drops and under the same lock, so completion cannot be seen in
      // between.
      retransmissionQueue_.push_back(std::move(sf));
    }
    decrementOutstanding();
  }
  notifyHasStreamData();
}

// No cancelled check here: resets exist only on cancelled streams, and they are what the count now
// tracks.
void sendStream::onResetStreamAcked() {
  bool completed;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    decrementOutstanding();
    completed = isNewlyCompleted();
  }
  if (completed) notifyCompleted();
}

void sendStream::onResetStreamLost(wire::Frame& f) {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    // Goes back into the slot getControlFrame reads, which counts it again when it is resent.
    queuedResetStreamFrame_ = std::get<wire::ResetStreamFrame>(f);
    decrementOutstanding();
  }
  if (auto s = sender()) s->onHasStreamControlFrame(streamID_, self_.lock());
}

}  // namespace quic
