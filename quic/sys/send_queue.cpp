#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "util/executor.h"
#include "quic/internal/utils/invariant.h"
#include "quic/sys/send_conn.h"

namespace quic {

using vantle::util::Error;
using vantle::util::JobTarget;
using vantle::util::Result;
using vantle::util::Status;

JobTarget& defaultSendQueueWriter() { return vantle::util::DefaultExecutor(); }

namespace {

struct queueEntry {
  packetBuffer buf;
  uint16_t gsoSize = 0;
  protocol::ECN ecn = protocol::ECN::Unsupported;
  size_t sent = 0;  // a segmented entry sent singly: the bytes written so far
};

// Segments of one segmented entry at most (the kernel's limit).
constexpr size_t kMaxSegments = 64;

// Whoever holds scheduled_ writes: the writer's drain jobs on writer_ (at most one
// scheduled at a time), or, in inline mode, the caller of Send or Flush when the
// writer is idle. Entries go out in order, from the head, as many per socket call as
// are queued (sendmmsg); an entry stays queued while it is being written: only the
// holder of scheduled_ removes entries, the event loop only appends.
class sendQueue final : public sender, public std::enable_shared_from_this<sendQueue> {
 public:
  sendQueue(std::shared_ptr<sendConn> c, JobTarget& writer, std::shared_ptr<JobTarget> keep, sendQueueWrites mode)
      : conn_(std::move(c)),
        writer_(writer),
        keepWriter_(std::move(keep)),
        inline_(mode == sendQueueWrites::Inline),
        available_(1) {}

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
    ring_[(head_ + count_) % kSendQueueCapacity] = queueEntry{std::move(buf), gsoSize, ecn};
    if (++count_ == kSendQueueCapacity) withdrawNotificationLocked();
    if (inlineWritesLocked()) {
      // A burst is gathered until its last datagram (or a full queue) and then written
      // with one socket call.
      if (more && count_ < kSendQueueCapacity) return;
      return writeInline(lk);
    }
    if (runCalled_ || closeCalled_) scheduleLocked(lk);
  }

  void Flush() override {
    std::unique_lock<std::mutex> lk(mu_);
    if (count_ > 0 && inlineWritesLocked()) writeInline(lk);
  }

  void SendProbe(const packetBuffer& buf, const sockaddr_storage& addr) override {
    (void)conn_->WriteTo(buf.Bytes(), addr);
  }

  bool WouldBlock() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return count_ == kSendQueueCapacity;
  }

 private:
  enum class outcome { Empty, WouldBlock, Failed };

  // The caller of Send writes itself: no writer job exists and the queue runs.
  bool inlineWritesLocked() const { return inline_ && runCalled_ && !closeCalled_ && !scheduled_ && !stopped_; }

  // Writes what is queued on the caller's thread, sparing the hand-off to the writer.
  // scheduled_ keeps the writer out meanwhile. When the socket does not take a datagram
  // at once, the writer goes on from there as it would have: after writability, or
  // with a retry that ends the queue if the error comes again.
  void writeInline(std::unique_lock<std::mutex>& lk) {
    scheduled_ = true;
    Error err;
    switch (writeQueuedLocked(lk, err, false)) {
      case outcome::Empty:
        scheduled_ = false;
        return;
      case outcome::WouldBlock:
        lk.unlock();
        return parkUntilWritable();
      case outcome::Failed:
        lk.unlock();
        return post();
    }
  }

  // Writes from the head until the queue is empty or the socket refuses the head;
  // called with scheduled_ held. Datagrams dropped as the queue drops them (too large,
  // no kernel buffer) count as written. offer: room is announced (not for the event
  // loop's own inline writes, after which it sees the room itself).
  outcome writeQueuedLocked(std::unique_lock<std::mutex>& lk, Error& err, bool offer) {
    while (count_ > 0) {
      std::array<outDatagram, kSendQueueCapacity> batch;
      size_t n = 0;
      while (n < count_) {
        const queueEntry& e = ring_[(head_ + n) % kSendQueueCapacity];
        if (e.gsoSize != 0) break;
        batch[n++] = outDatagram{e.buf.Bytes(), e.ecn};
      }
      lk.unlock();
      sendConn::batchResult r;
      if (n == 0) {
        r = writeSegmented(ring_[head_]);
      } else {
        r = conn_->WriteBatch(std::span<const outDatagram>(batch.data(), n));
      }
      lk.lock();
      if (stopped_) return outcome::Empty;
      for (size_t i = 0; i < r.taken; ++i) popFrontLocked();
      if (!r.err) {
        if (isWouldBlock(r.err.error())) return outcome::WouldBlock;
        if (!isMsgSizeError(r.err.error()) && !isNoBufferSpaceError(r.err.error())) {
          err = r.err.error();
          return outcome::Failed;
        }
        popFrontLocked();
      }
      if (offer) offerNotificationLocked();
    }
    return outcome::Empty;
  }

  // A segmented entry, with the writer's hold on the head: one write, or one datagram
  // per segment when the kernel refused to segment it (EIO: the socket no longer
  // offers segmenting; EINVAL: the segment size no longer fits the route's MTU, so each
  // segment meets EMSGSIZE as a lone datagram would). taken is 1 once the whole entry
  // went (or was dropped as a datagram is); err as for a single datagram.
  sendConn::batchResult writeSegmented(queueEntry& e) {
    const auto bytes = e.buf.Bytes();
    if (e.sent == 0 && conn_->capabilities().GSO) {
      Status st = conn_->Write(bytes, e.gsoSize, e.ecn);
      if (st) return {1, {}};
      const int code = errnoOf(st.error());
      if (code != EIO && code != EINVAL) return {0, st};
    }
    while (e.sent < bytes.size()) {
      std::array<outDatagram, kMaxSegments> segs;
      size_t n = 0;
      for (size_t off = e.sent; off < bytes.size() && n < kMaxSegments; off += e.gsoSize) {
        segs[n++] = outDatagram{bytes.subspan(off, std::min<size_t>(e.gsoSize, bytes.size() - off)), e.ecn};
      }
      auto r = conn_->WriteBatch(std::span<const outDatagram>(segs.data(), n));
      for (size_t i = 0; i < r.taken; ++i) e.sent += segs[i].b.size();
      if (!r.err) {
        if (!isMsgSizeError(r.err.error()) && !isNoBufferSpaceError(r.err.error())) return {0, r.err};
        e.sent += segs[r.taken].b.size();  // that datagram is dropped, as a lone one would be
      }
    }
    return {1, {}};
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
    std::unique_lock<std::mutex> lk(mu_);
    if (stopped_) return;
    Error err;
    switch (writeQueuedLocked(lk, err, true)) {
      case outcome::Empty:
        if (stopped_) return;
        if (closeCalled_) return stopLocked(lk, Error());
        scheduled_ = false;
        return;
      case outcome::WouldBlock:
        lk.unlock();
        return parkUntilWritable();  // still scheduled: the writability callback resumes the drain
      case outcome::Failed:
        return stopLocked(lk, err);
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
  const std::shared_ptr<JobTarget> keepWriter_;  // keeps writer_ alive when it is a queue of the owner's
  const bool inline_;
  vantle::util::Chan<std::monostate> available_;

  mutable std::mutex mu_;
  std::array<queueEntry, kSendQueueCapacity> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool runCalled_ = false;
  bool closeCalled_ = false;
  bool scheduled_ = false;  // a drain job is posted, running, or parked on writability, or an inline write runs
  bool stopped_ = false;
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
  return std::make_shared<sendQueue>(std::move(c), writer, nullptr, mode);
}

std::shared_ptr<sender> newSendQueue(std::shared_ptr<sendConn> c, std::shared_ptr<JobTarget> writer,
                                     sendQueueWrites mode) {
  JobTarget& w = *writer;
  return std::make_shared<sendQueue>(std::move(c), w, std::move(writer), mode);
}

}  // namespace quic
