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

wire::StreamFramePtr sendStream::newFrame(ByteCount offset) const {
  wire::StreamFramePtr f = wire::GetStreamFrame();
  f->StreamID = streamID_;
  f->Offset = offset;
  f->Data.clear();
  f->Fin = false;
  f->DataLenPresent = true;
  return f;
}

bool sendStream::canBufferStreamFrame() const {
  size_t have = nextFrame_ ? nextFrame_->Data.size() : 0;
  return have + dataForWriting_.size() <= static_cast<size_t>(kMaxPacketBufferSize);
}

IOResult sendStream::Write(std::span<const uint8_t> p) {
  std::lock_guard<std::mutex> once(writeOnce_);
  std::unique_lock<std::mutex> lk(mutex_);
  writeResult r = write(lk, p);
  lk.unlock();
  if (r.completed) notifyCompleted();
  return r.io;
}

sendStream::writeResult sendStream::write(std::unique_lock<std::mutex>& lk, std::span<const uint8_t> p) {
  if (finalError_) {
    if (cancelled_) cancellationFlagged_ = true;
    return {{0, finalError_}, isNewlyCompleted()};
  }
  if (finishedWriting_) return {{0, vantle::util::Errorf("write on closed stream {}", streamID_)}};
  if (deadline_ != Time{} && !(timers_.clock().Now() < deadline_)) return {{0, errDeadline}};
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
    if (canBufferStreamFrame() && !dataForWriting_.empty()) {
      if (!nextFrame_) nextFrame_ = newFrame(writeOffset_);
      nextFrame_->Data.insert(nextFrame_->Data.end(), dataForWriting_.begin(), dataForWriting_.end());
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
    if (!notifiedSender) {
      notifiedSender = true;
      lk.unlock();
      notifyHasStreamData();
      lk.lock();
      if (copied) break;
      continue;  // look again before waiting: the connection may have taken data meanwhile
    }
    if (copied) break;
    writeCond_.wait(lk);
  }
  done();
  if (bytesWritten == p.size()) return {{p.size(), {}}};
  if (finalError_) {
    if (cancelled_) cancellationFlagged_ = true;
    return {{bytesWritten, finalError_}, isNewlyCompleted()};
  }
  return {{bytesWritten, {}}};
}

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
  size_t have = nextFrame_ ? nextFrame_->Data.size() : 0;
  size_t n = std::min(p.size(), static_cast<size_t>(kMaxPacketBufferSize) - have);
  if (n == 0) return {};
  if (!nextFrame_) nextFrame_ = newFrame(writeOffset_);
  nextFrame_->Data.insert(nextFrame_->Data.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
  lk.unlock();
  notifyHasStreamData();
  return {n, {}};
}

bool sendStream::writableLocked() const {
  if (finalError_ || finishedWriting_) return true;
  size_t have = nextFrame_ ? nextFrame_->Data.size() : 0;
  return !writing_ && have < static_cast<size_t>(kMaxPacketBufferSize);
}

void sendStream::postWritableJob() {
  if (writableJob_ && writableLocked()) {
    writableTarget_->Post(std::move(writableJob_));
    writableJob_ = nullptr;
    writableTarget_ = nullptr;
  }
}

void sendStream::signalWrite() {
  writeCond_.notify_all();
  postWritableJob();
}

void sendStream::NotifyWritable(vantle::util::JobTarget& target, vantle::util::Job job) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (writableLocked()) {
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
  if (!retransmissionQueue_.empty()) {
    auto [f, hasMore] = maybeGetRetransmission(maxBytes, v);
    if (f || hasMore) return {std::move(f), std::nullopt, true};
  }
  if (dataForWriting_.empty() && !nextFrame_) {
    if (finishedWriting_ && !finSent_) {
      finSent_ = true;
      wire::StreamFramePtr f = newFrame(writeOffset_);
      f->Fin = true;
      return {std::move(f), std::nullopt, false};
    }
    return {};
  }

  ByteCount sendWindow = flowController_->SendWindowSize();
  if (sendWindow == 0) return {nullptr, std::nullopt, true};

  auto [f, hasMore] = popNewStreamFrame(maxBytes, sendWindow, v);
  if (!f) return {nullptr, std::nullopt, hasMore};
  taken t{std::move(f), std::nullopt, hasMore};
  ByteCount len = t.frame->DataLen();
  if (len > 0) {
    writeOffset_ += len;
    flowController_->AddBytesSent(len);
  }
  if (len == sendWindow && flowController_->IsNewlyBlocked()) {
    t.blocked = wire::StreamDataBlockedFrame{streamID_, writeOffset_};
  }
  if (finishedWriting_ && dataForWriting_.empty() && !nextFrame_ && !finSent_) {
    t.frame->Fin = true;
    finSent_ = true;
  }
  return t;
}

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
  if (nextFrame_) {
    ByteCount maxDataLen = std::min(sendWindow, nextFrame_->MaxDataLen(maxBytes, v));
    if (maxDataLen == 0) return {nullptr, true};
    wire::StreamFramePtr f = std::move(nextFrame_);
    if (f->DataLen() > maxDataLen) {
      nextFrame_ = newFrame(writeOffset_ + maxDataLen);
      nextFrame_->Data.assign(f->Data.begin() + maxDataLen, f->Data.end());
      f->Data.resize(static_cast<size_t>(maxDataLen));
      postWritableJob();  // room for a non-blocking writer
    } else {
      signalWrite();
    }
    bool more = nextFrame_ != nullptr || !dataForWriting_.empty();
    return {std::move(f), more};
  }

  wire::StreamFramePtr f = newFrame(writeOffset_);
  ByteCount maxDataLen = f->MaxDataLen(maxBytes, v);
  if (maxDataLen > 0) getDataForWriting(*f, std::min(maxDataLen, sendWindow));
  bool more = !dataForWriting_.empty() || nextFrame_ != nullptr || finishedWriting_;
  if (f->Data.empty() && !f->Fin) return {nullptr, more};  // f goes back to the pool
  return {std::move(f), more};
}

void sendStream::getDataForWriting(wire::StreamFrame& f, ByteCount maxBytes) {
  if (static_cast<ByteCount>(dataForWriting_.size()) <= maxBytes) {
    f.Data.assign(dataForWriting_.begin(), dataForWriting_.end());
    dataForWriting_ = {};
    signalWrite();
    return;
  }
  auto n = static_cast<size_t>(maxBytes);
  f.Data.assign(dataForWriting_.begin(), dataForWriting_.begin() + static_cast<std::ptrdiff_t>(n));
  dataForWriting_ = dataForWriting_.subspan(n);
  if (canBufferStreamFrame()) signalWrite();
}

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
    if (closedForShutdown_ || finishedWriting_) return {};
    finishedWriting_ = true;
    cancelled = cancelled_;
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
    nextFrame_.reset();
    queuedResetStreamFrame_ = wire::ResetStreamFrame{streamID_, code, writeOffset_};
    signalWrite();
  }
  ctxCancel_(cause);
  if (auto s = sender()) s->onHasStreamControlFrame(streamID_, self_.lock());
}

controlFrameResult sendStream::getControlFrame(Time) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (!queuedResetStreamFrame_) return {};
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
    schedule = grew && (!dataForWriting_.empty() || nextFrame_ != nullptr);
  }
  if (schedule) notifyHasStreamData();
}

Status sendStream::SetWriteDeadline(Time t) {
  std::lock_guard<std::mutex> lk(mutex_);
  deadline_ = t;
  signalWrite();
  return {};
}

void sendStream::closeForShutdown(Error err) {
  std::lock_guard<std::mutex> lk(mutex_);
  closedForShutdown_ = true;
  if (!finalError_ && !finishedWriting_) finalError_ = std::move(err);
  signalWrite();
}

void sendStream::decrementOutstanding() {
  if (--numOutstandingFrames_ < 0) Fatal("sendStream", "numOutStandingFrames negative");
}

void sendStream::onStreamFrameAcked(wire::Frame& f) {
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
      sf->DataLenPresent = true;
      retransmissionQueue_.push_back(std::move(sf));
    }
    decrementOutstanding();
  }
  notifyHasStreamData();
}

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
    queuedResetStreamFrame_ = std::get<wire::ResetStreamFrame>(f);
    decrementOutstanding();
  }
  if (auto s = sender()) s->onHasStreamControlFrame(streamID_, self_.lock());
}

}  // namespace quic
