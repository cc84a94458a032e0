// framer: what goes into the frames of 0-RTT and 1-RTT packets apart from ACK and
// DATAGRAM frames: the connection's queued control frames, PATH_RESPONSE frames, the
// streams' control frames (RESET_STREAM, STOP_SENDING, MAX_STREAM_DATA) and STREAM
// frames of every stream with data, round-robin, one STREAM frame per stream and
// packet. It adds DATA_BLOCKED and STREAM_DATA_BLOCKED when a flow-control limit was
// just reached, and bounds the queues (16384 control frames, after which the
// connection must close with INTERNAL_ERROR; 256 PATH_RESPONSE frames).
//
// Control frames leave newest first; one that does not fit holds back the older ones
// until the next packet. The last STREAM frame of a packet carries no length field.
//
// Thread safety: AddActiveStream, AddStreamWithControlFrames, RemoveActiveStream,
// QueueControlFrame, QueuedTooManyControlFrames and HasData may be called from any
// thread. Append and Handle0RTTRejection run on the connection's task only. Two
// mutexes; where both are held (Append, Handle0RTTRejection) the control-frame mutex
// is taken first; every other operation takes one. Streams are asked for frames with
// the mutexes held; they never call into the framer from those calls.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/flowcontrol/flow_controller.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/ringbuffer/ringbuffer.h"
#include "quic/internal/wire/frame.h"
#include "quic/streams/stream_interfaces.h"

namespace quic {

// What the packer asks to fill a packet.
class frameSource {
 public:
  virtual ~frameSource() = default;
  virtual bool HasData() = 0;
  // Appends frames of at most maxLen bytes in total; returns their length.
  virtual protocol::ByteCount Append(std::vector<ackhandler::Frame>& frames,
                                     std::vector<ackhandler::StreamFrame>& streamFrames, protocol::ByteCount maxLen,
                                     Time now, protocol::Version v) = 0;
};

class framer final : public frameSource {
 public:
  explicit framer(std::shared_ptr<flowcontrol::ConnectionFlowController> connFlowController);

  // A stream with data, a FIN or a lost frame to send; queued once while active.
  void AddActiveStream(protocol::StreamID id, std::shared_ptr<sendStreamI> stream);
  void AddStreamWithControlFrames(protocol::StreamID id, std::shared_ptr<streamControlFrameGetter> getter);
  // A completed stream; a queued turn of it is skipped later.
  void RemoveActiveStream(protocol::StreamID id);
  // One connection-level control frame (PATH_RESPONSE frames have their own queue).
  void QueueControlFrame(wire::Frame frame);
  // A control frame was dropped because 16384 were queued.
  bool QueuedTooManyControlFrames();

  bool HasData() override;
  protocol::ByteCount Append(std::vector<ackhandler::Frame>& frames,
                             std::vector<ackhandler::StreamFrame>& streamFrames, protocol::ByteCount maxLen,
                             Time now, protocol::Version v) override;
  // Forgets the active streams and every flow-control and stream-limit frame queued
  // (MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS, DATA_BLOCKED, STREAM_DATA_BLOCKED,
  // STREAMS_BLOCKED); other control frames stay, in their order.
  void Handle0RTTRejection();

 private:
  protocol::ByteCount appendControlFrames(std::vector<ackhandler::Frame>& frames, protocol::ByteCount maxLen,
                                          Time now, protocol::Version v);
  popStreamFrameResult getNextStreamFrame(protocol::ByteCount maxLen, protocol::Version v);

  std::mutex mutex_;  // guards activeStreams_ and streamQueue_
  std::unordered_map<protocol::StreamID, std::shared_ptr<sendStreamI>> activeStreams_;
  utils::ringbuffer::RingBuffer<protocol::StreamID> streamQueue_;

  std::mutex controlFrameMutex_;  // guards the fields below
  std::unordered_map<protocol::StreamID, std::shared_ptr<streamControlFrameGetter>> streamsWithControlFrames_;
  std::vector<wire::Frame> controlFrames_;
  utils::ringbuffer::RingBuffer<wire::PathResponseFrame> pathResponses_;  // allocates only once used
  bool queuedTooManyControlFrames_ = false;

  const std::shared_ptr<flowcontrol::ConnectionFlowController> connFlowController_;
};

std::unique_ptr<framer> newFramer(std::shared_ptr<flowcontrol::ConnectionFlowController> connFlowController);

}  // namespace quic
