#include "quic/conn/datagram_queue.h"

#include "quic/internal/utils/invariant.h"
#include "quic/conn/params.h"

namespace quic {

using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

std::string DatagramTooLargeError::Message() const { return "DATAGRAM frame too large"; }

bool DatagramTooLargeError::Is(const vantle::util::ErrorPayload& target) const {
  auto* t = dynamic_cast<const DatagramTooLargeError*>(&target);
  return t != nullptr && t->MaxDatagramPayloadSize == MaxDatagramPayloadSize;
}

Error NewDatagramTooLargeError(int64_t maxDatagramPayloadSize) {
  return vantle::util::MakeError<DatagramTooLargeError>(maxDatagramPayloadSize);
}

datagramQueue::datagramQueue(std::function<void()> hasData, utils::Logger logger)
    : hasData_(std::move(hasData)), logger_(std::move(logger)) {}

Status datagramQueue::Add(wire::DatagramFrame frame) {
  auto f = std::make_unique<wire::DatagramFrame>(std::move(frame));
  {
    std::unique_lock<std::mutex> lk(sendMx_);
    if (!sendClosed_ && sendQueue_.Len() >= kMaxDatagramSendQueueLen) {
      // Room alone does not release a waiter in the after-turns mode: only a
      // WakeSenders that came after it started waiting does (a spurious wake-up
      // with one free slot must not let it jump ahead of the send turn).
      uint64_t seen = sendWakes_;
      ++sendWaiters_;
      while (!sendClosed_ &&
             (sendQueue_.Len() >= kMaxDatagramSendQueueLen || (wakeAfterTurns_ && sendWakes_ == seen))) {
        sendCv_.wait(lk);
        if (sendQueue_.Len() >= kMaxDatagramSendQueueLen) seen = sendWakes_;
      }
      --sendWaiters_;
    }
    if (sendClosed_) return closeErr_;
    sendQueue_.PushBack(std::move(f));
  }
  if (hasData_) hasData_();
  return {};
}

int datagramQueue::SendersWaiting() {
  std::lock_guard<std::mutex> lk(sendMx_);
  return sendWaiters_;
}

const wire::DatagramFrame* datagramQueue::Peek() {
  std::lock_guard<std::mutex> lk(sendMx_);
  if (sendQueue_.Empty()) return nullptr;
  // The frame lives on the heap: the pointer survives the ring growing under Add.
  return sendQueue_.PeekFront().get();
}

bool datagramQueue::HasQueued() {
  std::lock_guard<std::mutex> lk(sendMx_);
  return !sendQueue_.Empty();
}

std::unique_ptr<wire::DatagramFrame> datagramQueue::Pop() {
  std::unique_ptr<wire::DatagramFrame> f;
  bool wake;
  {
    std::lock_guard<std::mutex> lk(sendMx_);
    f = sendQueue_.PopFront();
    wake = sendWaiters_ > 0 && !wakeAfterTurns_;
  }
  if (wake) sendCv_.notify_one();
  return f;
}

void datagramQueue::WakeSendersAfterTurns() {
  std::lock_guard<std::mutex> lk(sendMx_);
  wakeAfterTurns_ = true;
}

void datagramQueue::WakeSenders() {
  {
    std::lock_guard<std::mutex> lk(sendMx_);
    if (sendWaiters_ == 0 || sendQueue_.Len() > kMaxDatagramSendQueueLen - kMaxDatagramSendQueueLen / 4) return;
    ++sendWakes_;
  }
  sendCv_.notify_all();
}

void datagramQueue::HandleDatagramFrame(wire::DatagramFrame&& frame, bool wake) {
  std::vector<uint8_t> payload = std::move(frame.Data);
  const size_t size = payload.size();
  bool queued = false;
  bool waiting = false;
  {
    std::lock_guard<std::mutex> lk(rcvMx_);
    if (rcvQueue_.size() < kMaxDatagramRcvQueueLen) {
      rcvQueue_.push_back(std::move(payload));
      queued = true;
      waiting = rcvWaiters_ > 0;
    }
  }
  if (queued) {
    if (wake && waiting) rcvCv_.notify_one();
  } else if (logger_.Debug()) {
    logger_.Debugf("Discarding received DATAGRAM frame ({} bytes payload)", size);
  }
}

void datagramQueue::WakeReceivers() {
  {
    std::lock_guard<std::mutex> lk(rcvMx_);
    if (rcvWaiters_ == 0 || rcvQueue_.empty()) return;
  }
  rcvCv_.notify_all();
}

void datagramQueue::wakeReceivers(void* self) {
  auto* q = static_cast<datagramQueue*>(self);
  // Taking the mutex orders the wake after a waiter's check of ctx->Done().
  { std::lock_guard<std::mutex> lk(q->rcvMx_); }
  q->rcvCv_.notify_all();
}

Result<std::vector<uint8_t>> datagramQueue::Receive(const vantle::util::ContextPtr& ctx) {
  {
    std::lock_guard<std::mutex> lk(rcvMx_);
    if (!rcvQueue_.empty()) {
      std::vector<uint8_t> p = std::move(rcvQueue_.front());
      rcvQueue_.pop_front();
      return p;
    }
  }
  // Registered before the lock is taken (it runs at once when ctx is already done);
  // destroyed after the lock is released (lk is declared after it).
  vantle::util::ScopedDoneCallback onDone(ctx, &datagramQueue::wakeReceivers, this);
  std::unique_lock<std::mutex> lk(rcvMx_);
  for (;;) {
    if (!rcvQueue_.empty()) {
      std::vector<uint8_t> p = std::move(rcvQueue_.front());
      rcvQueue_.pop_front();
      return p;
    }
    if (rcvClosed_) return closeErr_;
    if (ctx && ctx->Done()) return ctx->Err();
    ++rcvWaiters_;
    rcvCv_.wait(lk);
    --rcvWaiters_;
  }
}

void datagramQueue::CloseWithError(Error err) {
  if (!err) Fatal("datagramQueue", "closed without an error");
  {
    std::scoped_lock lk(sendMx_, rcvMx_);
    if (sendClosed_) return;
    closeErr_ = std::move(err);
    sendClosed_ = true;
    rcvClosed_ = true;
  }
  sendCv_.notify_all();
  rcvCv_.notify_all();
}

}  // namespace quic
