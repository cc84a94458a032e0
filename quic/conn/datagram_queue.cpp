/*
 * Moves DATAGRAM payloads through two bounded rings, one for sending and one for receiving, each
 * with its own mutex, condition variable and waiter count. On both sides state changes under the
 * lock, while wake-ups, the has-data hook and notification jobs run after it is released, so they
 * may call back into the queue. Senders block or are refused at a full ring, whereas arriving
 * payloads are dropped there. Closing takes both mutexes, stores one error for the two sides and
 * releases everyone who waits.
 */
#include "quic/conn/datagram_queue.h"

#include "quic/internal/utils/invariant.h"
#include "quic/conn/params.h"
#include "util/executor.h"

namespace quic {

using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

std::string DatagramTooLargeError::Message() const { return "DATAGRAM frame too large"; }

// The pointer form of dynamic_cast yields null for another error type, so a foreign error simply
// does not match. The limit is part of the identity: an error for 1243 does not match one for
// 1244.
bool DatagramTooLargeError::Is(const vantle::util::ErrorPayload& target) const {
  auto* t = dynamic_cast<const DatagramTooLargeError*>(&target);
  return t != nullptr && t->MaxDatagramPayloadSize == MaxDatagramPayloadSize;
}

Error NewDatagramTooLargeError(int64_t maxDatagramPayloadSize) {
  return vantle::util::MakeError<DatagramTooLargeError>(maxDatagramPayloadSize);
}

const Error& ErrDatagramQueueFull = Error::Sentinel("datagram send queue full");

datagramQueue::datagramQueue(std::function<void()> hasData, utils::Logger logger)
    : hasData_(std::move(hasData)), logger_(std::move(logger)) {}

Status datagramQueue::TryAdd(wire::DatagramFrame frame, bool hasData) {
  {
    std::lock_guard<std::mutex> lk(sendMx_);
    // Checked before the length, so a queue that is both closed and full reports the close error
    // and not ErrDatagramQueueFull.
    if (sendClosed_) return closeErr_;
    // Waiting Add calls go first: room freed for them is not taken past them.
    if (sendQueue_.Len() >= kMaxDatagramSendQueueLen || sendWaiters_ > 0) return ErrDatagramQueueFull;
    sendQueue_.PushBack(std::move(frame));
  }
  if (hasData && hasData_) hasData_();
  return {};
}

Status datagramQueue::Add(wire::DatagramFrame frame) {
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
        // Runs after a wake-up that found the ring full again, for instance because other waiters
        // took the room. That wake is used up: if it raised sendWakes_ from 5 to 6, seen becomes 6
        // and in the after-turns mode this call now needs the 7th.
        if (sendQueue_.Len() >= kMaxDatagramSendQueueLen) seen = sendWakes_;
      }
      --sendWaiters_;
    }
    // Reached with or without a wait. The close wins even if room was freed at the same time.
    if (sendClosed_) return closeErr_;
    sendQueue_.PushBack(std::move(frame));
  }
  if (hasData_) hasData_();
  return {};
}

int datagramQueue::SendersWaiting() {
  std::lock_guard<std::mutex> lk(sendMx_);
  return sendWaiters_;
}

std::optional<wire::DatagramFrame> datagramQueue::Peek() {
  std::lock_guard<std::mutex> lk(sendMx_);
  if (sendQueue_.Empty()) return std::nullopt;
  // A copy: the ring may grow under Add once the lock is gone.
  return sendQueue_.PeekFront();
}

bool datagramQueue::HasQueued() {
  std::lock_guard<std::mutex> lk(sendMx_);
  return !sendQueue_.Empty();
}

wire::DatagramFrame datagramQueue::Pop() {
  wire::DatagramFrame f;
  bool wake;
  {
    std::lock_guard<std::mutex> lk(sendMx_);
    f = sendQueue_.PopFront();
    // Decided under the lock, but the notify comes after it, so the woken Add does not run
    // straight into a held mutex.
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
    // With 16384 slots the threshold is 16384 - 4096 = 12288: at 12289 queued frames nobody is
    // woken, at 12288 everybody is. Calling this with no waiter leaves the counter alone.
    if (sendWaiters_ == 0 || sendQueue_.Len() > kMaxDatagramSendQueueLen - kMaxDatagramSendQueueLen / 4) return;
    ++sendWakes_;
  }
  // Thousands of slots may be free, so all waiters are woken; each checks the length again under
  // the lock, and those that find the ring full go on waiting.
  sendCv_.notify_all();
}

void datagramQueue::HandleDatagramFrame(wire::DatagramFrame&& frame, bool wake) {
  const size_t size = frame.Size();
  bool queued = false;
  bool waiting = false;
  Notification n;
  {
    std::lock_guard<std::mutex> lk(rcvMx_);
    if (rcvQueue_.Len() < kMaxDatagramRcvQueueLen) {
      // A frame without bytes still counts as one (empty) datagram.
      rcvQueue_.PushBack(frame.Data ? std::move(frame.Data) : vantle::util::DefaultBufferPool().Get(0));
      queued = true;
      waiting = rcvWaiters_ > 0;
      // With wake false the registration stays in place, and WakeReceivers takes it at the end of
      // the batch.
      if (wake) n = takeNotificationLocked();
    }
  }
  if (queued) {
    // One payload can satisfy one Receive, so one wake-up is enough here; WakeReceivers may stand
    // for several payloads and wakes all.
    if (wake && waiting) rcvCv_.notify_one();
    handOn(std::move(n));
  } else if (logger_.Debug()) {
    logger_.Debugf("Discarding received DATAGRAM frame ({} bytes payload)", size);
  }
}

void datagramQueue::WakeReceivers() {
  Notification n;
  bool waiting;
  {
    std::lock_guard<std::mutex> lk(rcvMx_);
    if (rcvQueue_.Empty()) return;
    waiting = rcvWaiters_ > 0;
    n = takeNotificationLocked();
  }
  if (waiting) rcvCv_.notify_all();
  handOn(std::move(n));
}

datagramQueue::Notification datagramQueue::takeNotificationLocked() {
  Notification n = std::move(notify_);
  // Moving the struct only copies the raw target pointer, so the member is reset explicitly. This
  // is what makes a registration fire once.
  notify_ = Notification();
  return n;
}

void datagramQueue::handOn(Notification n) {
  // Callers pass on whatever they took, so an empty notification is normal and does nothing.
  if (!n.target || !n.job) return;
  if (auto* q = dynamic_cast<vantle::util::SerialQueue*>(n.target)) {
    q->RunHereOrPost(std::move(n.job));
  } else {
    n.target->Post(std::move(n.job));
  }
}

void datagramQueue::Notify(vantle::util::JobTarget& target, vantle::util::Job job) {
  Notification now;
  {
    std::lock_guard<std::mutex> lk(rcvMx_);
    notify_ = Notification();
    if (!job) return;
    // The check and the registration share one hold of rcvMx_, the mutex payloads are queued
    // under. A payload therefore either is seen here or finds the job registered; none slips in
    // between.
    if (!rcvQueue_.Empty() || rcvClosed_) {
      now = Notification{&target, std::move(job)};
    } else {
      notify_ = Notification{&target, std::move(job)};
    }
  }
  handOn(std::move(now));
}

Result<vantle::util::Buffer> datagramQueue::TryReceive() {
  std::lock_guard<std::mutex> lk(rcvMx_);
  if (!rcvQueue_.Empty()) return rcvQueue_.PopFront();
  if (rcvClosed_) return closeErr_;
  // Success with an empty buffer means nothing is queued yet, which callers must tell apart from
  // the close error.
  return vantle::util::Buffer();
}

void datagramQueue::wakeReceivers(void* self) {
  auto* q = static_cast<datagramQueue*>(self);
  // Taking the mutex orders the wake after a waiter's check of ctx->Done().
  { std::lock_guard<std::mutex> lk(q->rcvMx_); }
  // Every Receive waits on the same condition variable with its own context, so waking just one
  // could pick a call whose context is still live.
  q->rcvCv_.notify_all();
}

namespace {
std::vector<uint8_t> Copied(const vantle::util::Buffer& b) {
  if (!b) return {};
  return std::vector<uint8_t>(b.Data(), b.Data() + b.Len());
}
}  // namespace

Result<std::vector<uint8_t>> datagramQueue::Receive(const vantle::util::ContextPtr& ctx) {
  {
    // Fast path: a payload already queued is returned without registering a callback on ctx.
    std::lock_guard<std::mutex> lk(rcvMx_);
    if (!rcvQueue_.Empty()) return Copied(rcvQueue_.PopFront());
  }
  // Registered before the lock is taken (it runs at once when ctx is already done);
  // destroyed after the lock is released (lk is declared after it).
  vantle::util::ScopedDoneCallback onDone(ctx, &datagramQueue::wakeReceivers, this);
  std::unique_lock<std::mutex> lk(rcvMx_);
  for (;;) {
    // Checked again because a payload may have arrived between the two locks. The order of the
    // three checks matters: queued payloads come before the close error, and both before the
    // context's error.
    if (!rcvQueue_.Empty()) return Copied(rcvQueue_.PopFront());
    if (rcvClosed_) return closeErr_;
    if (ctx && ctx->Done()) return ctx->Err();
    ++rcvWaiters_;
    rcvCv_.wait(lk);
    --rcvWaiters_;
  }
}

void datagramQueue::CloseWithError(Error err) {
  if (!err) Fatal("datagramQueue", "closed without an error");
  Notification n;
  {
    // Holding both mutexes lets either side read closeErr_ under its own lock alone. scoped_lock
    // acquires the pair without risk of deadlock.
    std::scoped_lock lk(sendMx_, rcvMx_);
    // A second close changes nothing; the first error stays.
    if (sendClosed_) return;
    closeErr_ = std::move(err);
    sendClosed_ = true;
    rcvClosed_ = true;
    n = takeNotificationLocked();
  }
  sendCv_.notify_all();
  rcvCv_.notify_all();
  handOn(std::move(n));
}

}  // namespace quic
