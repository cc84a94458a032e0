// outgoingStreamsMap: the streams of one kind that this side opens, with the peer's
// limit on them (RFC 9000 section 4.6). Internal to the streams map.
//
// Openers beyond the limit either fail at once (OpenStream, which queues one
// STREAMS_BLOCKED per limit value) or wait (OpenStreamSync); waiters are served one at
// a time, strictly in the order in which they started waiting. Every method is safe
// from any thread; no lock is held while a caller waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <variant>

#include "util/chan.h"
#include "util/context.h"
#include "util/result.h"
#include "quic/internal/wire/frame.h"
#include "quic/streams/stream_errors.h"

namespace quic {

// T is a shared_ptr to a stream offering closeForShutdown and updateSendWindow.
template <class T>
class outgoingStreamsMap {
 public:
  using NewStream = std::function<T(protocol::StreamNum)>;
  using QueueControlFrame = std::function<void(wire::Frame)>;

  outgoingStreamsMap(protocol::StreamType type, NewStream newStream, QueueControlFrame queueStreamIDBlocked)
      : streamType_(type), newStream_(std::move(newStream)), queueStreamIDBlocked_(std::move(queueStreamIDBlocked)) {}

  vantle::util::Result<T> OpenStream() {
    std::unique_lock<std::shared_mutex> lk(mutex_);
    if (closeErr_) return closeErr_;
    // Refused while anybody waits, even if the limit would allow one.
    if (openQueue_.empty() && nextStream_ <= maxStream_) return openStream();
    maybeSendBlockedFrame();
    return newStreamOpenErr(vantle::util::MakeError<StreamLimitReachedError>());
  }

  vantle::util::Result<T> OpenStreamSync(const vantle::util::ContextPtr& ctx) {
    std::unique_lock<std::shared_mutex> lk(mutex_);
    if (closeErr_) return closeErr_;
    if (ctx && ctx->Done()) return ctx->Err();
    if (openQueue_.empty() && nextStream_ <= maxStream_) return openStream();

    auto signal = std::make_shared<vantle::util::Chan<std::monostate>>(1);
    uint64_t pos = highestInQueue_++;
    if (openQueue_.empty()) lowestInQueue_ = pos;
    openQueue_[pos] = signal;
    maybeSendBlockedFrame();
    if (onWait_) onWait_();
    for (;;) {
      lk.unlock();
      auto woken = signal->Recv(ctx);
      lk.lock();
      if (!woken.ok() && !vantle::util::Is(woken.error(), vantle::util::ErrClosed)) {  // the context ended
        openQueue_.erase(pos);
        // A wake-up meant for this waiter must not be lost for the next one.
        if (nextStream_ <= maxStream_) unblockOpenSync();
        return woken.error();
      }
      if (closeErr_) return closeErr_;
      if (nextStream_ > maxStream_) continue;  // not yet: wait again
      T s = openStream();
      openQueue_.erase(pos);
      lowestInQueue_ = pos + 1;
      unblockOpenSync();
      return s;
    }
  }

  // The stream with that number; none when it was deleted; a streamError for a number
  // this side has not opened.
  vantle::util::Result<T> GetStream(protocol::StreamNum num) {
    std::shared_lock<std::shared_mutex> lk(mutex_);
    if (num >= nextStream_) return newStreamError("peer attempted to open stream %d", {num});
    auto it = streams_.find(num);
    if (it == streams_.end()) return T{};
    return it->second;
  }

  vantle::util::Status DeleteStream(protocol::StreamNum num) {
    std::unique_lock<std::shared_mutex> lk(mutex_);
    if (streams_.erase(num) == 0) return newStreamError("tried to delete unknown outgoing stream %d", {num});
    return {};
  }

  // The peer's limit (MAX_STREAMS or transport parameters); limits only grow.
  void SetMaxStream(protocol::StreamNum num) {
    std::unique_lock<std::shared_mutex> lk(mutex_);
    if (maxStream_ >= num) return;
    maxStream_ = num;
    blockedSent_ = false;
    if (maxStream_ < nextStream_ - 1 + static_cast<protocol::StreamNum>(openQueue_.size())) {
      maybeSendBlockedFrame();  // still not enough for everybody who waits
    }
    unblockOpenSync();
  }

  void UpdateSendWindow(protocol::ByteCount limit) {
    std::unique_lock<std::shared_mutex> lk(mutex_);
    for (auto& [num, s] : streams_) s->updateSendWindow(limit);
  }

  // For tests: runs (under the map's lock) each time an opener starts waiting.
  void setOnWait(std::function<void()> f) {
    std::unique_lock<std::shared_mutex> lk(mutex_);
    onWait_ = std::move(f);
  }

  void CloseWithError(vantle::util::Error err) {
    std::unique_lock<std::shared_mutex> lk(mutex_);
    if (closeErr_) return;  // the first close wins
    closeErr_ = err;
    for (auto& [num, s] : streams_) s->closeForShutdown(err);
    for (auto& [pos, signal] : openQueue_) signal->Close();
  }

 private:
  T openStream() {
    T s = newStream_(nextStream_);
    streams_[nextStream_] = s;
    ++nextStream_;
    return s;
  }

  void maybeSendBlockedFrame() {
    if (blockedSent_) return;
    protocol::StreamNum limit = maxStream_ == -1 ? 0 : maxStream_;
    queueStreamIDBlocked_(wire::StreamsBlockedFrame{streamType_, limit});
    blockedSent_ = true;
  }

  // Wakes the longest-waiting opener, if any.
  void unblockOpenSync() {
    if (openQueue_.empty()) return;
    for (uint64_t p = lowestInQueue_; p <= highestInQueue_; ++p) {
      auto it = openQueue_.find(p);
      if (it != openQueue_.end()) {
        it->second->TrySend(std::monostate{});
        return;
      }
    }
  }

  std::shared_mutex mutex_;
  const protocol::StreamType streamType_;
  std::unordered_map<protocol::StreamNum, T> streams_;
  std::unordered_map<uint64_t, std::shared_ptr<vantle::util::Chan<std::monostate>>> openQueue_;
  uint64_t lowestInQueue_ = 0;
  uint64_t highestInQueue_ = 0;
  protocol::StreamNum nextStream_ = 1;
  protocol::StreamNum maxStream_ = -1;  // unknown until the peer's limit arrives
  bool blockedSent_ = false;
  NewStream newStream_;
  QueueControlFrame queueStreamIDBlocked_;
  vantle::util::Error closeErr_;
  std::function<void()> onWait_;
};

}  // namespace quic
