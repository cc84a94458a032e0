#include <array>
#include <atomic>
#include <chrono>
#include <mutex>

#include "util/cpu_relax.h"
#include "util/executor.h"
#include "quic/internal/utils/invariant.h"
#include "quic/sys/send_conn.h"

namespace quic {

using vantle::util::Error;
using vantle::util::JobTarget;
using vantle::util::Status;

JobTarget& defaultSendQueueWriter() { return vantle::util::DefaultExecutor(); }

namespace {

// How long a writer whose queue ran dry waits for the datagram the connection announced.
constexpr std::chrono::microseconds kLinger{50};

struct queueEntry {
  packetBuffer buf;
  uint16_t gsoSize = 0;
  protocol::ECN ecn = protocol::ECN::Unsupported;
};

// The writer drains the queue in jobs on writer_, at most one scheduled at a time
// (scheduled_), so entries go out in order. The front entry stays queued while it is
// being written: only the writer removes entries, the event loop only appends.
class sendQueue final : public sender, public std::enable_shared_from_this<sendQueue> {
 public:
  sendQueue(std::shared_ptr<sendConn> c, JobTarget& writer, sendQueueWrites mode)
      : conn_(std::move(c)), writer_(writer), inline_(mode == sendQueueWrites::Inline), available_(1) {}

  vantle::util::Chan<std::monostate>& Available() override { return available_; }

  void SetOnAvailable(JobTarget& target, std::function<void()> fn) override {
    std::lock_guard<std::mutex> lk(mu_);
    hookTarget_ = fn ? &target : nullptr;
    hook_ = std::move(fn);
    hookPending_ = false;
    ++hookGen_;
  }

  void Close(std::function<void()> onStopped) override {
    std::unique_lock<std::mutex> lk(mu_);
    closeCalled_ = true;
    sends_.fetch_add(1, std::memory_order_release);  // ends a writer's linger
    if (stopped_) {
      lk.unlock();
      if (onStopped) onStopped();
      return;
    }
    onClosed_ = std::move(onStopped);
    scheduleLocked(lk);
  }

  void Run(std::function<void(Error)> onStopped) override {
    std::unique_lock<std::mutex> lk(mu_);
    runCalled_ = true;
    if (stopped_) {
      Error err = runErr_;
      lk.unlock();
      if (onStopped) onStopped(err);
      return;
    }
    onRunStopped_ = std::move(onStopped);
    if (count_ > 0) scheduleLocked(lk);
  }

  void Send(packetBuffer buf, uint16_t gsoSize, protocol::ECN ecn, bool more) override {
    std::unique_lock<std::mutex> lk(mu_);
    if (stopped_) return;  // the writer is gone: discarded
    if (count_ == kSendQueueCapacity) {
      lk.unlock();
      Fatal("sendQueue", "sendQueue.Send would have blocked");
    }
    if (inline_ && !more && runCalled_ && !closeCalled_ && !scheduled_ && count_ == 0) {
      return writeInline(lk, std::move(buf), gsoSize, ecn);
    }
    ring_[(head_ + count_) % kSendQueueCapacity] = queueEntry{std::move(buf), gsoSize, ecn};
    moreAnnounced_ = more;
    sends_.fetch_add(1, std::memory_order_release);
    if (++count_ == kSendQueueCapacity) withdrawNotificationLocked();
    if (runCalled_ || closeCalled_) scheduleLocked(lk);
  }

  void SendProbe(const packetBuffer& buf, const sockaddr_storage& addr) override {
    (void)conn_->WriteTo(buf.Bytes(), addr);
  }

  bool WouldBlock() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return count_ == kSendQueueCapacity;
  }

 private:
  // The queue is empty and no writer job exists: the caller writes the datagram itself,
  // sparing the hand-off to the writer. scheduled_ keeps the writer out meanwhile. A
  // datagram the socket does not take at once becomes the queue's head, and the writer
  // goes on from there as it would have.
  void writeInline(std::unique_lock<std::mutex>& lk, packetBuffer buf, uint16_t gsoSize, protocol::ECN ecn) {
    scheduled_ = true;
    lk.unlock();
    Status st = conn_->Write(buf.Bytes(), gsoSize, ecn);
    lk.lock();
    if (st || isMsgSizeError(st.error()) || isNoBufferSpaceError(st.error())) {
      scheduled_ = false;  // written, or dropped as the writer drops it
      return;
    }
    ring_[head_] = queueEntry{std::move(buf), gsoSize, ecn};
    count_ = 1;
    lk.unlock();
    if (isWouldBlock(st.error())) {
      parkUntilWritable();
    } else {
      post();  // the writer retries it and ends the queue if it fails again
    }
  }

  // Posts the drain job unless one is scheduled (or parked waiting for writability).
  void scheduleLocked(std::unique_lock<std::mutex>& lk) {
    if (scheduled_) return;
    scheduled_ = true;
    lk.unlock();
    post();
  }

  void post() {
    auto self = shared_from_this();
    if (!writer_.Post([self] { self->drain(); })) {
      std::unique_lock<std::mutex> lk(mu_);
      stopLocked(lk, Error::New("sendQueue: writer no longer runs"));
    }
  }

  void drain() {
    bool lingered = false;
    for (;;) {
      std::unique_lock<std::mutex> lk(mu_);
      if (stopped_) return;
      if (count_ == 0) {
        if (closeCalled_) {
          stopLocked(lk, Error());
          return;
        }
        // The connection is about to queue more (it announced more, or it is being
        // woken for room). Going idle would make its next Send post a new drain job,
        // and waking a parked worker can take longer than several socket writes, so
        // the writer waits a little for that Send (or Close), still scheduled, so that
        // Send only queues meanwhile. Not on small machines (ShortSpinsAllowed), where
        // the wait would take the core the connection packs on.
        if (!lingered && vantle::util::ShortSpinsAllowed() && (moreAnnounced_ || hookPending_)) {
          lingered = true;
          const uint64_t seen = sends_.load(std::memory_order_relaxed);
          lk.unlock();
          vantle::util::SpinFor(kLinger, [&] { return sends_.load(std::memory_order_acquire) != seen; });
          continue;
        }
        scheduled_ = false;
        return;
      }
      lingered = false;
      queueEntry& e = ring_[head_];
      std::span<const uint8_t> bytes = e.buf.Bytes();
      uint16_t gso = e.gsoSize;
      protocol::ECN ecn = e.ecn;
      lk.unlock();

      Status st = conn_->Write(bytes, gso, ecn);
      if (!st && isWouldBlock(st.error())) {
        parkUntilWritable();
        return;  // still scheduled: the writability callback resumes the drain
      }
      lk.lock();
      if (!st && !isMsgSizeError(st.error()) && !isNoBufferSpaceError(st.error())) {
        stopLocked(lk, st.error());
        return;
      }
      popFrontLocked();
      offerNotificationLocked();
    }
  }

  // Waits (without a thread of ours) for room in the socket's send buffer; a socket that
  // stays full for kWriteStallTimeout costs the front datagram.
  void parkUntilWritable() {
    auto self = shared_from_this();
    conn_->NotifyWritable(std::chrono::steady_clock::now() + kWriteStallTimeout, [self](Status st) {
      if (!st && st.error().Timeout()) {
        std::lock_guard<std::mutex> lk(self->mu_);
        if (self->stopped_ || self->count_ == 0) return;
        self->popFrontLocked();
        self->offerNotificationLocked();
      }
      self->post();
    });
  }

  void popFrontLocked() {
    ring_[head_] = queueEntry{};  // releases the buffer to its pool
    head_ = (head_ + 1) % kSendQueueCapacity;
    --count_;
  }

  // Room appeared: at most one notification outstanding; the hook's only once half
  // the queue is free.
  void offerNotificationLocked() {
    if (!hook_) {
      (void)available_.TrySend(std::monostate{});
      return;
    }
    if (hookPending_ || count_ > kSendQueueCapacity / 2) return;
    hookPending_ = true;
    uint64_t gen = hookGen_;
    auto self = shared_from_this();
    hookTarget_->Post([self, gen] {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lk(self->mu_);
        if (!self->hookPending_ || self->hookGen_ != gen) return;  // withdrawn
        self->hookPending_ = false;
        fn = self->hook_;
      }
      if (fn) fn();
    });
  }

  // The queue is full again: a notification from before means nothing now.
  void withdrawNotificationLocked() {
    if (!hook_) {
      (void)available_.TryRecv();
      return;
    }
    hookPending_ = false;
    ++hookGen_;
  }

  // Ends the writer: what is still queued is discarded, then Run's and Close's
  // callbacks run, in that order, outside the lock.
  void stopLocked(std::unique_lock<std::mutex>& lk, Error err) {
    if (stopped_) return;
    stopped_ = true;
    runErr_ = err;
    while (count_ > 0) popFrontLocked();
    auto onRun = std::move(onRunStopped_);
    auto onClosed = std::move(onClosed_);
    lk.unlock();
    if (onRun) onRun(err);
    if (onClosed) onClosed();
  }

  const std::shared_ptr<sendConn> conn_;
  JobTarget& writer_;
  const bool inline_;
  vantle::util::Chan<std::monostate> available_;

  mutable std::mutex mu_;
  std::array<queueEntry, kSendQueueCapacity> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool runCalled_ = false;
  bool closeCalled_ = false;
  bool scheduled_ = false;  // a drain job is posted, running, or parked on writability
  bool stopped_ = false;
  bool moreAnnounced_ = false;      // the last Send said more datagrams follow at once
  std::atomic<uint64_t> sends_{0};  // bumped by Send and Close; a lingering writer reads it unlocked
  Error runErr_;
  std::function<void(Error)> onRunStopped_;
  std::function<void()> onClosed_;
  JobTarget* hookTarget_ = nullptr;
  std::function<void()> hook_;
  bool hookPending_ = false;
  uint64_t hookGen_ = 0;
};

}  // namespace

std::shared_ptr<sender> newSendQueue(std::shared_ptr<sendConn> c, JobTarget& writer, sendQueueWrites mode) {
  return std::make_shared<sendQueue>(std::move(c), writer, mode);
}

}  // namespace quic
