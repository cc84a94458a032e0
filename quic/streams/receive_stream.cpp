/*
 * Received frames enter through handleStreamFrame, wait in frameQueue_ as spans over their own
 * memory, and leave through readImpl, which holds one current piece at a time and loads the next
 * with dequeueNextFrame. Cancel, reset and shutdown set state and then wake the reader, which
 * rechecks that state after each wait. Each path that can finish the stream asks isNewlyCompleted
 * under mutex_ and tells the sender after unlocking. A read takes readOnce_ before mutex_, so
 * mutex_ can be released during a wait without letting a second read in.
 */
#include "quic/streams/receive_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "quic/streams/stream_errors.h"

namespace quic {

using vantle::util::Error;
using vantle::util::Status;

receiveStream::receiveStream(protocol::StreamID id, std::shared_ptr<flowcontrol::StreamFlowController> fc,
                             vantle::util::TimerService& timers)
    : streamID_(id), flowController_(std::move(fc)), timers_(timers) {}

receiveStream::~receiveStream() = default;

std::shared_ptr<receiveStream> newReceiveStream(protocol::StreamID id, std::weak_ptr<streamSender> sender,
                                                std::shared_ptr<flowcontrol::StreamFlowController> fc,
                                                vantle::util::TimerService& timers) {
  auto s = std::make_shared<receiveStream>(id, std::move(fc), timers);
  // The weak self reference can be set only once the shared_ptr exists. Timer callbacks and
  // control-frame notices depend on it, so no stream may be used before attach.
  s->attach(std::move(sender), s);
  return s;
}

void receiveStream::attach(std::weak_ptr<streamSender> sender, std::weak_ptr<receiveStream> self) {
  sender_ = std::move(sender);
  self_ = std::move(self);
}

IOResult receiveStream::Read(std::span<uint8_t> p) { return read(p, true); }

IOResult receiveStream::TryRead(std::span<uint8_t> p) { return read(p, false); }

IOResult receiveStream::read(std::span<uint8_t> p, bool block) {
  std::unique_lock<std::mutex> once(readOnce_, std::defer_lock);
  if (block) {
    once.lock();
  } else if (!once.try_lock()) {
    // Another read is in progress. The caller sees zero bytes and no error, the same answer as
    // when no data is ready.
    return {};
  }
  std::unique_lock<std::mutex> lk(mutex_);
  readResult r = readImpl(lk, p, block);
  // Checked under the lock that covered the read, because delivering the end or an error is what
  // may complete the stream.
  bool completed = isNewlyCompleted();
  lk.unlock();

  if (completed || r.streamUpdate || r.connUpdate) {
    if (auto s = sender()) {
      if (completed) s->onStreamCompleted(streamID_);
      if (r.streamUpdate) s->onHasStreamControlFrame(streamID_, self_.lock());
      if (r.connUpdate) s->onHasConnectionData();
    }
  }
  return r.io;
}

receiveStream::readResult receiveStream::readImpl(std::unique_lock<std::mutex>& lk, std::span<uint8_t> p,
                                                  bool block) {
  readResult r;
  // This state persists once the last piece is consumed, so later reads report the end again. A
  // FIN without data is also noticed here by the read after the one that emptied the buffer.
  if (currentFrameIsLast_ && !hasCurrentFrame_) {
    errorRead_ = true;
    r.io.Err = quicvarint::ErrEOF;
    return r;
  }
  if (cancelled()) {
    errorRead_ = true;
    r.io.Err = cancelErr_;
    return r;
  }
  // errorRead_ stays untouched: a shutdown error does not count as the application having seen the
  // end, so it does not complete the stream.
  if (closeForShutdownErr_) {
    r.io.Err = closeForShutdownErr_;
    return r;
  }

  // One timer per call, armed only while this call waits for a deadline.
  std::optional<vantle::util::Timer> timer;
  Time timerDeadline{};
  // A reference into the result, so every early return below carries the bytes copied so far.
  size_t& bytesRead = r.io.N;
  while (bytesRead < p.size()) {
    if (!hasCurrentFrame_ || readPosInFrame_ >= static_cast<protocol::ByteCount>(currentFrame_.size())) {
      dequeueNextFrame();
    }
    // A read that has something to return does not wait for more: with 10 bytes buffered and room
    // for 100 it returns 10. The wait below is therefore reached only with zero bytes read.
    if (!hasCurrentFrame_ && bytesRead > 0) {
      r.io.Err = closeForShutdownErr_;
      return r;
    }

    // Shutdown, cancel and deadline may all change while the lock is released in the wait, so each
    // wake-up starts again from the top.
    for (;;) {
      if (closeForShutdownErr_) {
        r.io.Err = closeForShutdownErr_;
        return r;
      }
      if (cancelled()) {
        errorRead_ = true;
        r.io = IOResult{0, cancelErr_};
        return r;
      }
      if (deadline_ != Time{}) {
        // Arm before reading the clock: a clock that passes the deadline in between
        // then fires the timer, and the wake-up is not lost.
        if (block && timerDeadline != deadline_) {
          if (!timer) {
            timer.emplace(timers_, [w = self_] {
              if (auto s = w.lock()) {
                std::lock_guard<std::mutex> g(s->mutex_);
                s->readCond_.notify_all();
              }
            });
          }
          timer->Reset(deadline_);
          timerDeadline = deadline_;
        }
        // Tested before the data, so an expired deadline wins over buffered bytes. Bytes copied
        // earlier in this call are still reported beside the error.
        if (!(timers_.clock().Now() < deadline_)) {
          r.io.Err = errDeadline;
          return r;
        }
      }
      if (hasCurrentFrame_ || currentFrameIsLast_) break;
      if (!block) return r;
      readCond_.wait(lk);
      // NotifyReadable may have loaded a piece during the wait; loading again would discard it
      // unread.
      if (!hasCurrentFrame_) dequeueNextFrame();
    }

    auto frameLen = static_cast<protocol::ByteCount>(currentFrame_.size());
    if (readPosInFrame_ > frameLen) {
      r.io.Err = vantle::util::Errorf("BUG: readPosInFrame ({}) > frame.DataLen ({}) in stream.Read",
                                      readPosInFrame_, frameLen);
      return r;
    }
    // Limited by the caller's space and the rest of the piece: 100 free and 10 left gives 10. It
    // is 0 for an empty last piece, which then falls through to the end-of-stream branch.
    size_t m = std::min(p.size() - bytesRead, static_cast<size_t>(frameLen - readPosInFrame_));
    if (m > 0) std::memcpy(p.data() + bytesRead, currentFrame_.data() + readPosInFrame_, m);
    readPosInFrame_ += static_cast<protocol::ByteCount>(m);
    bytesRead += m;

    // A reset stream's bytes were already credited by Abandon.
    if (!cancelledRemotely_) {
      auto [streamUpdate, connUpdate] = flowController_->AddBytesRead(static_cast<protocol::ByteCount>(m));
      if (streamUpdate) {
        // The flag stays set until getControlFrame builds the frame; the result field just makes
        // read() notify the sender once unlocked.
        queuedMaxStreamData_ = true;
        r.streamUpdate = true;
      }
      if (connUpdate) r.connUpdate = true;
    }

    // The last bytes and ErrEOF come back in one result, so callers must use N before looking at
    // Err. The span is cleared along with the callback because it points into the frame being
    // released.
    if (readPosInFrame_ >= frameLen && currentFrameIsLast_) {
      currentFrameDone_.Run();
      currentFrame_ = {};
      hasCurrentFrame_ = false;
      errorRead_ = true;
      r.io.Err = quicvarint::ErrEOF;
      return r;
    }
  }
  return r;
}

// Releases the previous piece first, so it may be called only when that piece is used up or
// absent. Needs mutex_.
void receiveStream::dequeueNextFrame() {
  currentFrameDone_.Run();
  poppedFrame f = frameQueue_.Pop();
  hasCurrentFrame_ = !f.Data.empty();
  currentFrame_ = f.Data;
  currentFrameDone_ = std::move(f.DoneCb);
  // finalOffset_ is kMaxByteCount until a FIN or reset arrives, so ordinary data does not match.
  // With a final offset of 10, a piece at offset 6 of 4 bytes is the last.
  currentFrameIsLast_ = f.Offset + static_cast<protocol::ByteCount>(f.Data.size()) >= finalOffset_;
  readPosInFrame_ = 0;
}

// Returns true at most once, so the caller that gets true has to notify the sender. A remote reset
// alone is not enough: the application must first have read the error or cancelled.
bool receiveStream::isNewlyCompleted() {
  if (completed_) return false;
  if (finalOffset_ == protocol::kMaxByteCount) return false;  // the peer may still send
  if (cancelledLocally_ || errorRead_) {
    completed_ = true;
    return true;
  }
  return false;
}

// Whether a Read would return without waiting now.
bool receiveStream::readableLocked() {
  // Not a pure query: it may release a finished piece and load the next one, so mutex_ must be
  // held.
  if (cancelled() || closeForShutdownErr_ || errorRead_) return true;
  if (!hasCurrentFrame_ || readPosInFrame_ >= static_cast<protocol::ByteCount>(currentFrame_.size())) {
    dequeueNextFrame();
  }
  return hasCurrentFrame_ || currentFrameIsLast_;
}

void receiveStream::signalRead() {
  readCond_.notify_all();
  // A registration fires once. It is kept when the wake-up brought nothing readable, such as data
  // behind a gap.
  if (readyJob_ && readableLocked()) {
    readyTarget_->Post(std::move(readyJob_));
    readyJob_ = nullptr;
    readyTarget_ = nullptr;
  }
}

// Checking and registering under one lock leaves no gap in which arriving data could be missed.
// There is one slot, so a new registration replaces the old one, and target must outlive it.
void receiveStream::NotifyReadable(vantle::util::JobTarget& target, vantle::util::Job job) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (readableLocked()) {
    readyJob_ = nullptr;
    readyTarget_ = nullptr;
    target.Post(std::move(job));
    return;
  }
  readyTarget_ = &target;
  readyJob_ = std::move(job);
}

// The data will never be read: give the buffers back now rather than with the stream.
void receiveStream::dropBufferedData() {
  currentFrameDone_.Run();
  currentFrame_ = {};
  hasCurrentFrame_ = false;
  readPosInFrame_ = 0;
  frameQueue_.Reset();
}

void receiveStream::CancelRead(qerr::StreamErrorCode code) {
  bool queuedControlFrame = false;
  bool completed;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (!cancelledLocally_ && !closeForShutdownErr_) {
      cancelledLocally_ = true;
      // If the end or an error was already delivered, or the peer has reset the stream, there is
      // nothing left to stop and no STOP_SENDING is queued.
      if (!errorRead_ && !cancelledRemotely_) {
        queuedStopSending_ = true;
        cancelCode_ = code;
        cancelErr_ = NewStreamError(streamID_, code, false);
        queuedControlFrame = true;
        dropBufferedData();
        signalRead();
      }
    }
    completed = isNewlyCompleted();
  }
  auto s = sender();
  if (queuedControlFrame && s) s->onHasStreamControlFrame(streamID_, self_.lock());
  if (completed) {
    // The final size was already known here. When it is not, the frame that later reveals it
    // triggers the credit instead.
    flowController_->Abandon();
    if (s) s->onStreamCompleted(streamID_);
  }
}

Status receiveStream::handleStreamFrame(wire::StreamFramePtr f, Time now, bool wakeReader) {
  bool completed;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    protocol::ByteCount end = f->Offset + f->DataLen();
    // Comes before storing, so a frame that breaks the limit is rejected without being buffered,
    // even on a cancelled stream.
    VTRY(flowController_->UpdateHighestReceived(end, f->Fin, now));
    if (f->Fin) finalOffset_ = end;
    // Data of a cancelled stream still counts against flow control but is not kept.
    if (!cancelled()) {
      std::span<const uint8_t> data(f->Data);
      protocol::ByteCount offset = f->Offset;
      // The callback owns the frame and so keeps the bytes under data alive while queued. Span and
      // offset are read out beforehand because f is moved in the same call.
      VTRY(frameQueue_.Push(data, offset, DoneCallback([frame = std::move(f)]() mutable { frame.reset(); })));
      if (wakeReader) signalRead();
    }
    // True here only after a local cancel, when this frame made the final size known.
    completed = isNewlyCompleted();
  }
  if (completed) {
    flowController_->Abandon();
    if (auto s = sender()) s->onStreamCompleted(streamID_);
  }
  return {};
}

Status receiveStream::handleResetStreamFrame(const wire::ResetStreamFrame& f, Time now) {
  bool completed;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (closeForShutdownErr_) return {};
    VTRY(flowController_->UpdateHighestReceived(f.FinalSize, true, now));
    finalOffset_ = f.FinalSize;
    if (cancelledRemotely_) return {};  // a repeated RESET_STREAM
    flowController_->Abandon();
    // After a local CancelRead the local error stays; the stream can complete now
    // that the final size is known.
    if (!cancelledLocally_) {
      cancelledRemotely_ = true;
      cancelCode_ = f.ErrorCode;
      cancelErr_ = NewStreamError(streamID_, f.ErrorCode, true);
      dropBufferedData();
      signalRead();
    }
    completed = isNewlyCompleted();
  }
  if (completed) {
    if (auto s = sender()) s->onStreamCompleted(streamID_);
  }
  return {};
}

// Gives one frame per call, STOP_SENDING first; the last field says whether a window update still
// waits. The new limit is computed when the frame is built, so it covers all bytes read up to
// then.
controlFrameResult receiveStream::getControlFrame(Time now) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (!queuedStopSending_ && !queuedMaxStreamData_) return {};
  if (queuedStopSending_) {
    queuedStopSending_ = false;
    return {ackhandler::Frame{wire::StopSendingFrame{streamID_, cancelCode_}, nullptr}, true, queuedMaxStreamData_};
  }
  queuedMaxStreamData_ = false;
  return {ackhandler::Frame{wire::MaxStreamDataFrame{streamID_, flowController_->GetWindowUpdate(now)}, nullptr}, true,
          false};
}

// A waiting read wakes, sees the changed deadline and rearms its timer. A readiness job is not
// posted for this.
Status receiveStream::SetReadDeadline(Time t) {
  std::lock_guard<std::mutex> lk(mutex_);
  deadline_ = t;
  readCond_.notify_all();
  return {};
}

void receiveStream::closeForShutdown(Error err) {
  std::lock_guard<std::mutex> lk(mutex_);
  closeForShutdownErr_ = std::move(err);
  signalRead();
}

}  // namespace quic
