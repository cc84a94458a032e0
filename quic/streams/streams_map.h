// The streams map of a connection: hands out IDs for the streams this side opens,
// creates the streams the peer opens, holds every live stream until it is deleted,
// enforces both directions' stream-count limits and produces MAX_STREAMS and
// STREAMS_BLOCKED frames. Four maps inside: outgoing and incoming, bidirectional and
// unidirectional.
//
// Threads: the open and accept operations and UseResetMaps may be called from any
// task (they may wait: OpenStreamSync, AcceptStream; their Try/Notify forms never do);
// DeleteStream from whichever task completes a stream; everything else from the
// connection's task. No lock is held while a caller waits. Lock order: the map's own
// mutex before the lock of one of its four maps.
//
// Errors: a frame that opens a stream past our limit gives a TransportError
// STREAM_LIMIT_ERROR ("peer tried to open stream 400 (current limit: 396)"); other
// frames that name streams wrongly give STREAM_STATE_ERROR; opening beyond the
// peer's limit gives a temporary streamOpenErr ("too many open streams"); between
// ResetFor0RTT and UseResetMaps every open and accept gives Err0RTTRejected.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "util/context.h"
#include "util/job.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "quic/internal/flowcontrol/flow_controller.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/transport_parameters.h"
#include "quic/streams/stream_interfaces.h"

namespace quic {

class streamManager {
 public:
  virtual ~streamManager() = default;

  virtual vantle::util::Result<std::shared_ptr<Stream>> AcceptStream(const vantle::util::ContextPtr& ctx) = 0;
  virtual vantle::util::Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(
      const vantle::util::ContextPtr& ctx) = 0;
  // Ends every stream with err; waiting openers and acceptors return it.
  virtual void CloseWithError(vantle::util::Error err) = 0;
  virtual vantle::util::Status DeleteStream(protocol::StreamID id) = 0;
  // For STREAM, RESET_STREAM and STREAM_DATA_BLOCKED frames: the stream, or none
  // (the stream existed and is gone: ignore the frame), or a STREAM_STATE_ERROR.
  virtual vantle::util::Result<std::shared_ptr<receiveStreamI>> GetOrOpenReceiveStream(protocol::StreamID id) = 0;
  // For MAX_STREAM_DATA and STOP_SENDING frames, likewise.
  virtual vantle::util::Result<std::shared_ptr<sendStreamI>> GetOrOpenSendStream(protocol::StreamID id) = 0;
  virtual void HandleMaxStreamsFrame(const wire::MaxStreamsFrame& f) = 0;
  virtual vantle::util::Result<std::shared_ptr<Stream>> OpenStream() = 0;
  virtual vantle::util::Result<std::shared_ptr<Stream>> OpenStreamSync(const vantle::util::ContextPtr& ctx) = 0;
  virtual vantle::util::Result<std::shared_ptr<SendStream>> OpenUniStream() = 0;
  virtual vantle::util::Result<std::shared_ptr<SendStream>> OpenUniStreamSync(const vantle::util::ContextPtr& ctx) = 0;
  // 0-RTT was rejected: every stream opened so far ends with Err0RTTRejected and
  // numbering starts again; the outgoing limits are unknown until UpdateLimits.
  virtual void ResetFor0RTT() = 0;
  virtual void UpdateLimits(const wire::TransportParameters& p) = 0;
  virtual void UseResetMaps() = 0;

  // Non-blocking accept: the next stream, none when there is none yet, or the error.
  virtual vantle::util::Result<std::shared_ptr<Stream>> TryAcceptStream() = 0;
  virtual vantle::util::Result<std::shared_ptr<ReceiveStream>> TryAcceptUniStream() = 0;
  // Posts job to target once a Try accept may succeed (a stream arrived or the map
  // closed). One registration per kind at a time; target must outlive it.
  virtual void NotifyAcceptable(vantle::util::JobTarget& target, vantle::util::Job job) = 0;
  virtual void NotifyUniAcceptable(vantle::util::JobTarget& target, vantle::util::Job job) = 0;
};

using QueueControlFrame = std::function<void(wire::Frame)>;
using NewFlowController = std::function<std::shared_ptr<flowcontrol::StreamFlowController>(protocol::StreamID)>;

// ctx is the connection's context (every bidirectional and send stream derives its
// own from it); sender the connection (held weakly by every stream); queueControlFrame
// queues MAX_STREAMS / STREAMS_BLOCKED; timers drives the streams' deadlines.
std::unique_ptr<streamManager> newStreamsMap(vantle::util::ContextPtr ctx, std::weak_ptr<streamSender> sender,
                                             QueueControlFrame queueControlFrame, NewFlowController newFlowController,
                                             uint64_t maxIncomingBidiStreams, uint64_t maxIncomingUniStreams,
                                             protocol::Perspective perspective,
                                             vantle::util::TimerService& timers = vantle::util::DefaultTimerService());

}  // namespace quic
