/*
 * Joins two independently locked halves into one stream. Application calls and incoming frames go
 * straight to the half concerned, while whatever a half reports travels back through its own
 * uniStreamSender, which forwards it, swaps in the whole stream or counts it towards completion.
 * newStream must do the building, because attach needs the shared_ptr that already owns the
 * object. The halves share the flow controller, the weak link to the connection and the pair of
 * completion flags.
 */
#include "quic/streams/stream.h"

namespace quic {

stream::stream(const vantle::util::ContextPtr& ctx, protocol::StreamID id,
               std::shared_ptr<flowcontrol::StreamFlowController> fc, vantle::util::TimerService& timers)
    : receiveStr_(id, fc, timers), sendStr_(ctx, id, fc, timers) {}

std::shared_ptr<stream> newStream(const vantle::util::ContextPtr& ctx, protocol::StreamID id,
                                  std::weak_ptr<streamSender> sender,
                                  std::shared_ptr<flowcontrol::StreamFlowController> fc,
                                  vantle::util::TimerService& timers) {
  auto s = std::make_shared<stream>(ctx, id, std::move(fc), timers);
  s->attach(std::move(sender), s);
  return s;
}

// sender_ and self_ are set before the halves get their senders, so a notification from a half
// already finds both. The pointers built below use shared_ptr's aliasing constructor: they point
// at a member but share the whole stream's reference count, so locking one keeps the entire stream
// alive.
void stream::attach(std::weak_ptr<streamSender> sender, const std::shared_ptr<stream>& self) {
  sender_ = std::move(sender);
  self_ = self;
  // The halves hold views of this object (weakly: no cycle).
  receiveStr_.attach(std::shared_ptr<streamSender>(self, &receiveSender_),
                     std::shared_ptr<receiveStream>(self, &receiveStr_));
  sendStr_.attach(std::shared_ptr<streamSender>(self, &sendSender_), std::shared_ptr<sendStream>(self, &sendStr_));
}

vantle::util::Status stream::SetDeadline(Time t) {
  (void)receiveStr_.SetReadDeadline(t);
  (void)sendStr_.SetWriteDeadline(t);
  return {};
}

void stream::closeForShutdown(vantle::util::Error err) {
  sendStr_.closeForShutdown(err);
  receiveStr_.closeForShutdown(err);
}

controlFrameResult stream::getControlFrame(Time now) {
  controlFrameResult r = sendStr_.getControlFrame(now);
  if (r.Ok) {
    // Set even if the receive half has nothing queued. With only a RESET_STREAM pending, the first
    // call returns Ok and More, and the second falls through to the receive half and returns Ok
    // false.
    r.More = true;  // ask again for the receive half's frames
    return r;
  }
  return receiveStr_.getControlFrame(now);
}

// A repeated report from the same half returns early, so just one call can see both flags turn
// true. The decision is made under the lock, but the connection is called after it is released, as
// streamSender requires.
void stream::halfCompleted(bool sendHalf) {
  bool report;
  {
    std::lock_guard<std::mutex> lk(completedMutex_);
    bool& flag = sendHalf ? sendStreamCompleted_ : receiveStreamCompleted_;
    if (flag) return;
    flag = true;
    report = sendStreamCompleted_ && receiveStreamCompleted_;
  }
  if (report) {
    if (auto s = sender_.lock()) s->onStreamCompleted(StreamID());
  }
}

void stream::uniStreamSender::onHasConnectionData() {
  if (auto s = owner_.sender_.lock()) s->onHasConnectionData();
}

void stream::uniStreamSender::onHasStreamControlFrame(protocol::StreamID id,
                                                      std::shared_ptr<streamControlFrameGetter>) {
  // The half's own getter is ignored. The framer registers one getter per ID, so registering a
  // half would leave the other half's control frames unasked for.
  auto s = owner_.sender_.lock();
  auto self = owner_.self_.lock();
  if (s && self) s->onHasStreamControlFrame(id, self);
}

void stream::uniStreamSender::onHasStreamData(protocol::StreamID id, std::shared_ptr<sendStreamI> str) {
  if (auto s = owner_.sender_.lock()) s->onHasStreamData(id, std::move(str));
}

// The ID is the same for both halves and cannot tell them apart; sendHalf_ does.
void stream::uniStreamSender::onStreamCompleted(protocol::StreamID) { owner_.halfCompleted(sendHalf_); }

}  // namespace quic
