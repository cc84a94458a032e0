// incomingStreamsMap: the streams of one kind that the peer opens, with this side's
// limit on them. Internal to the streams map.
//
// A frame for a new stream number opens every lower-numbered stream of the kind too;
// streams are accepted strictly in number order. Each deletion of an accepted stream
// raises the limit by one (MAX_STREAMS). A stream that finishes before it is accepted
// is only marked and leaves the map when AcceptStream hands it out. Every method is
// safe from any thread; GetOrOpenStream runs on the connection's task only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <variant>

#include "util/chan.h"
#include "util/context.h"
#include "util/job.h"
#include "util/result.h"
#include "quic/internal/wire/frame.h"
#include "quic/streams/stream_errors.h"

namespace quic {

// T is a shared_ptr to a stream offering closeForShutdown.
template <class T>
class incomingStreamsMap {
 public:
  using NewStream = std::function<T(protocol::StreamNum)>;
  using QueueControlFrame = std::function<void(wire::Frame)>;

  incomingStreamsMap(protocol::StreamType type, NewStream newStream, uint64_t maxStreams,
                     QueueControlFrame queueMaxStreamID)
      : streamType_(type),
        maxStream_(static_cast<protocol::StreamNum>(std::min<uint64_t>(maxStreams, protocol::kMaxStreamCount))),
        maxNumStreams_(maxStreams),
        newStream_(std::move(newStream)),
        queueMaxStreamID_(std::move(queueMaxStreamID)) {}

  vantle::util::Result<T> AcceptStream(const vantle::util::ContextPtr& ctx) {
    (void)newStreamChan_.TryRecv();  // a stale token
    for (;;) {
      {
        std::unique_lock<std::shared_mutex> lk(mutex_);
        auto r = tryAccept();
        if (!r.ok() || r.value()) return r;
      }
      auto woken = newStreamChan_.Recv(ctx);
      if (!woken.ok() && !vantle::util::Is(woken.error(), vantle::util::ErrClosed)) return woken.error();
    }
  }

  // Never waits: the next stream, none when it has not been opened yet, or the error.
  vantle::util::Result<T> TryAcceptStream() {
    std::unique_lock<std::shared_mutex> lk(mutex_);
    return tryAccept();
  }

  // Posts job to target once a stream can be accepted or the map closed (at once when
  // so now). One registration at a time; target must outlive it.
  void NotifyAcceptable(vantle::util::JobTarget& target, vantle::util::Job job) {
    std::unique_lock<std::shared_mutex> lk(mutex_);
    if (closeErr_ || streams_.count(nextStreamToAccept_)) {
      acceptJob_ = nullptr;
      acceptTarget_ = nullptr;
      target.Post(std::move(job));
      return;
    }
    acceptTarget_ = &target;
    acceptJob_ = std::move(job);
  }

  // The stream with that number, opening it (and all lower numbers) when new; none
  // when it existed and is gone; a streamError beyond the limit.
  vantle::util::Result<T> GetOrOpenStream(protocol::StreamNum num) {
    {
      std::shared_lock<std::shared_mutex> lk(mutex_);
      if (num > maxStream_) {
        return newStreamError("peer tried to open stream %d (current limit: %d)", {num, maxStream_},
                              qerr::TransportErrorCode::StreamLimitError);
      }
      if (num < nextStreamToOpen_) {
        auto it = streams_.find(num);
        if (it == streams_.end() || it->second.shouldDelete) return T{};
        return it->second.stream;
      }
    }
    // Only this task moves nextStreamToOpen_, and the limit only grows: no re-check.
    std::unique_lock<std::shared_mutex> lk(mutex_);
    for (protocol::StreamNum n = nextStreamToOpen_; n <= num; ++n) {
      streams_[n] = entry{newStream_(n), false};
      (void)newStreamChan_.TrySend(std::monostate{});
    }
    nextStreamToOpen_ = num + 1;
    postAcceptJob();
    return streams_[num].stream;
  }

  vantle::util::Status DeleteStream(protocol::StreamNum num) {
    std::unique_lock<std::shared_mutex> lk(mutex_);
    return deleteStream(num);
  }

  void CloseWithError(vantle::util::Error err) {
    {
      std::unique_lock<std::shared_mutex> lk(mutex_);
      if (closeErr_) return;  // the first close wins
      closeErr_ = err;
      for (auto& [num, e] : streams_) e.stream->closeForShutdown(err);
      postAcceptJob();
    }
    newStreamChan_.Close();
  }

 private:
  struct entry {
    T stream;
    bool shouldDelete = false;
  };

  vantle::util::Result<T> tryAccept() {
    if (closeErr_) return closeErr_;
    auto it = streams_.find(nextStreamToAccept_);
    if (it == streams_.end()) return T{};
    T s = it->second.stream;
    protocol::StreamNum num = nextStreamToAccept_++;
    if (it->second.shouldDelete) VTRY(deleteStream(num));
    return s;
  }

  vantle::util::Status deleteStream(protocol::StreamNum num) {
    auto it = streams_.find(num);
    if (it == streams_.end()) return newStreamError("tried to delete unknown incoming stream %d", {num});
    if (num >= nextStreamToAccept_) {  // not accepted yet: AcceptStream deletes it
      if (it->second.shouldDelete) return newStreamError("tried to delete incoming stream %d multiple times", {num});
      it->second.shouldDelete = true;
      return {};
    }
    streams_.erase(it);
    // One more stream may be opened for each accepted stream that is gone.
    if (maxNumStreams_ > streams_.size()) {
      uint64_t numNewStreams = maxNumStreams_ - streams_.size();
      auto limit = static_cast<uint64_t>(protocol::kMaxStreamCount);
      auto opened = static_cast<uint64_t>(nextStreamToOpen_ - 1);
      if (numNewStreams <= limit && opened <= limit - numNewStreams) {
        auto m = static_cast<protocol::StreamNum>(opened + numNewStreams);
        maxStream_ = m;
        queueMaxStreamID_(wire::MaxStreamsFrame{streamType_, m});
      }
    }
    return {};
  }

  void postAcceptJob() {
    if (acceptJob_ && (closeErr_ || streams_.count(nextStreamToAccept_))) {
      acceptTarget_->Post(std::move(acceptJob_));
      acceptJob_ = nullptr;
      acceptTarget_ = nullptr;
    }
  }

  std::shared_mutex mutex_;
  vantle::util::Chan<std::monostate> newStreamChan_{1};
  const protocol::StreamType streamType_;
  std::unordered_map<protocol::StreamNum, entry> streams_;
  protocol::StreamNum nextStreamToAccept_ = 1;
  protocol::StreamNum nextStreamToOpen_ = 1;
  protocol::StreamNum maxStream_;
  const uint64_t maxNumStreams_;
  NewStream newStream_;
  QueueControlFrame queueMaxStreamID_;
  vantle::util::Error closeErr_;
  vantle::util::JobTarget* acceptTarget_ = nullptr;
  vantle::util::Job acceptJob_;
};

}  // namespace quic
