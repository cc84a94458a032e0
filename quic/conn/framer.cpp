/*
 * Collects what a connection has to send and fills packets with it: path responses first, then
 * frames fetched from streams, then queued control frames, then stream data. Streams with data
 * take turns through a queue of ids, with a map from id to stream beside it. controlFrameMutex_
 * guards the control frames and mutex_ the streams; code that needs both takes controlFrameMutex_
 * first. Append does the packing, and frames that find no room stay queued for a later call.
 */
#include "quic/conn/framer.h"

#include "quic/conn/params.h"
#include "quic/quicvarint/varint.h"

namespace quic {

using protocol::ByteCount;
using protocol::StreamID;

framer::framer(std::shared_ptr<flowcontrol::ConnectionFlowController> connFlowController)
    : connFlowController_(std::move(connFlowController)) {}

std::unique_ptr<framer> newFramer(std::shared_ptr<flowcontrol::ConnectionFlowController> connFlowController) {
  return std::make_unique<framer>(std::move(connFlowController));
}

void framer::AddActiveStream(StreamID id, std::shared_ptr<sendStreamI> stream) {
  std::lock_guard<std::mutex> lk(mutex_);
  // A stream that is already active keeps its one place in the queue, so repeated calls do not
  // earn it extra turns.
  if (activeStreams_.contains(id)) return;
  streamQueue_.PushBack(id);
  activeStreams_.emplace(id, std::move(stream));
}

void framer::AddStreamWithControlFrames(StreamID id, std::shared_ptr<streamControlFrameGetter> getter) {
  std::lock_guard<std::mutex> lk(controlFrameMutex_);
  // A repeated registration keeps the getter already stored for the id.
  streamsWithControlFrames_.try_emplace(id, std::move(getter));
}

void framer::RemoveActiveStream(StreamID id) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Only the map entry goes; the id stays in streamQueue_ until its turn, when getNextStreamFrame
  // finds no stream and skips it.
  activeStreams_.erase(id);
}

void framer::QueueControlFrame(wire::Frame frame) {
  std::lock_guard<std::mutex> lk(controlFrameMutex_);
  if (auto* pr = std::get_if<wire::PathResponseFrame>(&frame)) {
    // Path responses have their own bound: one too many is dropped silently and does not set
    // queuedTooManyControlFrames_.
    if (pathResponses_.Len() < kMaxPathResponses) pathResponses_.PushBack(*pr);
    return;
  }
  if (controlFrames_.size() >= kMaxControlFrames) {
    queuedTooManyControlFrames_ = true;
    return;
  }
  controlFrames_.push_back(std::move(frame));
}

bool framer::QueuedTooManyControlFrames() {
  std::lock_guard<std::mutex> lk(controlFrameMutex_);
  return queuedTooManyControlFrames_;
}

// The two mutexes are taken one after the other and never nested, so the order used by Append does
// not matter here.
bool framer::HasData() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (!streamQueue_.Empty()) return true;
  }
  std::lock_guard<std::mutex> lk(controlFrameMutex_);
  return !streamsWithControlFrames_.empty() || !controlFrames_.empty() || !pathResponses_.Empty();
}

ByteCount framer::Append(std::vector<ackhandler::Frame>& frames, std::vector<ackhandler::StreamFrame>& streamFrames,
                         ByteCount maxLen, Time now, protocol::Version v) {
  // Held to the end, not just for appendControlFrames, since blocked frames that do not fit are
  // put back into controlFrames_ below. Both mutexes are held while streams are asked for frames,
  // so a stream must not call back into a framer method that locks either one.
  std::lock_guard<std::mutex> controlLock(controlFrameMutex_);
  ByteCount controlFrameLen = appendControlFrames(frames, maxLen, now, v);
  maxLen -= controlFrameLen;

  std::lock_guard<std::mutex> streamLock(mutex_);
  ByteCount streamFrameLen = 0;
  wire::StreamFrame* lastStreamFrame = nullptr;
  // Taken once, because streams with more data rejoin the queue during the loop. With A and B
  // queued and both having more, each gets one turn in this packet and then waits for the next.
  const size_t numActiveStreams = streamQueue_.Len();
  for (size_t i = 0; i < numActiveStreams && maxLen >= kMinStreamFrameRoom; ++i) {
    popStreamFrameResult r = getNextStreamFrame(maxLen, v);
    if (r.Frame.Frame) {
      const ByteCount l = r.Frame.Frame->Length(v);
      maxLen -= l;
      streamFrameLen += l;
      // Points at the frame itself, which stays where it is when its owning pointer moves into
      // streamFrames or that vector grows.
      lastStreamFrame = r.Frame.Frame.get();
      streamFrames.push_back(std::move(r.Frame));
    }
    if (r.Blocked) {
      const ByteCount l = r.Blocked->Length(v);
      if (l > maxLen) {
        // No room left in this packet: it goes out, newest first, with the next one.
        controlFrames_.emplace_back(*r.Blocked);
        break;
      }
      frames.push_back(ackhandler::Frame{wire::Frame(*r.Blocked), nullptr});
      maxLen -= l;
      controlFrameLen += l;
    }
  }

  if (auto [blocked, limit] = connFlowController_->IsNewlyBlocked(); blocked) {
    wire::DataBlockedFrame f{limit};
    const ByteCount l = f.Length(v);
    // maxLen is not reduced here, as nothing after this point reads it.
    if (l <= maxLen) {
      frames.push_back(ackhandler::Frame{wire::Frame(f), nullptr});
      controlFrameLen += l;
    } else {
      controlFrames_.emplace_back(f);
    }
  }

  if (lastStreamFrame != nullptr) {
    // The packet's last STREAM frame runs to the end of the packet.
    const ByteCount before = lastStreamFrame->Length(v);
    lastStreamFrame->DataLenPresent = false;
    // The difference is negative: a frame of 1002 bytes with a 2-byte length field now counts as
    // 1000. The caller has to write this frame last, since without the field a STREAM frame
    // extends to the end of the packet.
    streamFrameLen += lastStreamFrame->Length(v) - before;
  }
  return controlFrameLen + streamFrameLen;
}

ByteCount framer::appendControlFrames(std::vector<ackhandler::Frame>& frames, ByteCount maxLen, Time now,
                                      protocol::Version v) {
  ByteCount length = 0;
  if (!pathResponses_.Empty()) {
    // At most one path response goes into a packet. It is only peeked at until it is known to fit,
    // so one that is too long keeps its place.
    wire::PathResponseFrame pr = pathResponses_.PeekFront();
    if (pr.Length(v) <= maxLen) {
      frames.push_back(ackhandler::Frame{wire::Frame(pr), nullptr});
      length += pr.Length(v);
      (void)pathResponses_.PopFront();
    }
  }

  for (auto it = streamsWithControlFrames_.begin(); it != streamsWithControlFrames_.end();) {
    // Fetched first, because erasing the entry below invalidates it.
    auto next = std::next(it);
    bool roomLeft = true;
    for (;;) {
      // The room is checked before asking, since a frame handed over by getControlFrame cannot be
      // given back.
      if (maxLen - length <= kMinStreamControlFrameRoom) {
        roomLeft = false;
        break;
      }
      controlFrameResult r = it->second->getControlFrame(now);
      const bool more = r.More;
      if (r.Ok) {
        length += wire::FrameLength(r.Frame.Frame, v);
        frames.push_back(std::move(r.Frame));
      }
      // A stream with nothing more is unregistered. One that has more but no frame now stays
      // registered and is left for a later call, which also keeps this loop from spinning on it.
      if (!more) {
        streamsWithControlFrames_.erase(it);
        break;
      }
      if (!r.Ok) break;
    }
    if (!roomLeft) break;
    it = next;
  }

  while (!controlFrames_.empty()) {
    const ByteCount l = wire::FrameLength(controlFrames_.back(), v);
    // Stops at the first frame that does not fit, even if an older one would. With 10 bytes of
    // room and lengths 4, 8, 5 from front to back, the 5 is sent, the 8 exceeds the remaining 5,
    // and the 4 waits too.
    if (length + l > maxLen) break;
    frames.push_back(ackhandler::Frame{std::move(controlFrames_.back()), nullptr});
    controlFrames_.pop_back();
    length += l;
  }
  return length;
}

popStreamFrameResult framer::getNextStreamFrame(ByteCount maxLen, protocol::Version v) {
  const StreamID id = streamQueue_.PopFront();
  auto it = activeStreams_.find(id);
  if (it == activeStreams_.end()) return {};  // completed while its turn was queued
  // The packet's last STREAM frame loses its length field, so it may use that room.
  const ByteCount maxBytes = maxLen + quicvarint::Len(static_cast<uint64_t>(maxLen));
  popStreamFrameResult r = it->second->popStreamFrame(maxBytes, v);
  if (r.More) {
    streamQueue_.PushBack(id);
  } else {
    // Out of data for now: the stream gets no further turns until AddActiveStream is called for it
    // again.
    activeStreams_.erase(it);
  }
  return r;
}

void framer::Handle0RTTRejection() {
  // The same order as Append, so the two can never deadlock.
  std::lock_guard<std::mutex> controlLock(controlFrameMutex_);
  std::lock_guard<std::mutex> streamLock(mutex_);
  streamQueue_.Clear();
  activeStreams_.clear();
  // Drops the queued frames that announce flow-control or stream-count limits, or being blocked by
  // them, as these belong to the rejected attempt. Other control frames, path responses and
  // registered getters stay.
  std::erase_if(controlFrames_, [](const wire::Frame& f) {
    return std::holds_alternative<wire::MaxDataFrame>(f) || std::holds_alternative<wire::MaxStreamDataFrame>(f) ||
           std::holds_alternative<wire::MaxStreamsFrame>(f) || std::holds_alternative<wire::DataBlockedFrame>(f) ||
           std::holds_alternative<wire::StreamDataBlockedFrame>(f) ||
           std::holds_alternative<wire::StreamsBlockedFrame>(f);
  });
}

}  // namespace quic
