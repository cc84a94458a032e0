// Credit-based flow control of one QUIC connection and of each of its streams
// (RFC 9000 section 4).
//
// Receive side: a controller tracks how far the peer has sent and how far the
// application has read, says when a larger limit must be advertised (MAX_DATA,
// MAX_STREAM_DATA), grows its window by RTT-based auto-tuning, and rejects data
// beyond the advertised limit or inconsistent with a stream's final size
// (TransportError FLOW_CONTROL_ERROR / FINAL_SIZE_ERROR). Send side: it tracks the
// peer's limit and reports a newly blocked sender once per limit value.
//
// Threads: the send-side operations, UpdateHighestReceived, GetWindowUpdate and
// EnsureMinimumWindowSize run on the connection's task only. AddBytesRead and Abandon
// may run on any thread (the application's reader); the receive-side state is
// guarded by each controller's mutex. Lock order: a stream controller's mutex may be
// held while the connection controller's is taken, never the reverse. Nothing here
// calls back into a stream or starts a task.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "util/clock.h"
#include "util/result.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/rtt_stats.h"

namespace quic::flowcontrol {

using protocol::ByteCount;
using protocol::StreamID;
using Time = vantle::util::MonoTime;

class StreamFlowController {
 public:
  virtual ~StreamFlowController() = default;

  // Gives up the unread received bytes and credits them to the connection, once.
  virtual void Abandon() = 0;
  // The application consumed n bytes; answers (stream update due, connection update
  // due). A stream update is never due once the final size is known.
  virtual std::pair<bool, bool> AddBytesRead(ByteCount n) = 0;
  virtual void AddBytesSent(ByteCount n) = 0;
  // The new absolute limit to advertise, or 0 when no update is due (always 0 once
  // the final size is known). May grow the window (auto-tuning) and then the
  // connection's window to 1.5 times the stream's.
  virtual ByteCount GetWindowUpdate(Time now) = 0;
  // True once per limit value when the stream's own send window is used up.
  virtual bool IsNewlyBlocked() = 0;
  // Bytes that may still be sent: the smaller of the stream's and the connection's.
  virtual ByteCount SendWindowSize() const = 0;
  // Data (or a RESET_STREAM final size) reaching offset arrived; `final` when it
  // fixes the final size. FINAL_SIZE_ERROR / FLOW_CONTROL_ERROR on a violation.
  virtual vantle::util::Status UpdateHighestReceived(ByteCount offset, bool final, Time now) = 0;
  // A MAX_STREAM_DATA limit; true when it raised the send window.
  virtual bool UpdateSendWindow(ByteCount limit) = 0;
};

class ConnectionFlowController {
 public:
  virtual ~ConnectionFlowController() = default;

  // Answers whether a MAX_DATA update is due.
  virtual bool AddBytesRead(ByteCount n) = 0;
  virtual void AddBytesSent(ByteCount n) = 0;
  // The new absolute limit to advertise, or 0 when no update is due.
  virtual ByteCount GetWindowUpdate(Time now) = 0;
  // (true, the limit reached) once per limit value when the send window is used up.
  virtual std::pair<bool, ByteCount> IsNewlyBlocked() = 0;
  // Returns the send side to its initial state (0-RTT rejected); fails with "flow
  // controller reset after reading data" once anything was received.
  virtual vantle::util::Status Reset() = 0;
  virtual ByteCount SendWindowSize() const = 0;
  // A MAX_DATA limit (or the peer's initial_max_data); true when it raised the window.
  virtual bool UpdateSendWindow(ByteCount limit) = 0;
};

// What a stream controller needs of the connection controller.
class connectionFlowControllerI : public ConnectionFlowController {
 public:
  // Raises the window size to `size` (within the maximum and the increase predicate)
  // and starts a new auto-tuning epoch; nothing when the window is already as large.
  virtual void EnsureMinimumWindowSize(ByteCount size, Time now) = 0;
  // FLOW_CONTROL_ERROR when the connection's limit is passed.
  virtual vantle::util::Status IncrementHighestReceived(ByteCount increment, Time now) = 0;
};

// Permission for a window increase (bytes); an empty function permits every increase.
using AllowWindowIncrease = std::function<bool(ByteCount)>;

// rttStats is the connection's and must stay valid for as long as connection-task
// operations are called; only its smoothed RTT is read.
std::shared_ptr<connectionFlowControllerI> NewConnectionFlowController(ByteCount receiveWindow,
                                                                       ByteCount maxReceiveWindow,
                                                                       AllowWindowIncrease allowWindowIncrease,
                                                                       const utils::RTTStats* rttStats,
                                                                       utils::Logger logger);

// One per stream, shared by the stream's receiving and sending halves. It keeps the
// connection controller alive.
std::shared_ptr<StreamFlowController> NewStreamFlowController(StreamID streamID,
                                                              std::shared_ptr<connectionFlowControllerI> connection,
                                                              ByteCount receiveWindow, ByteCount maxReceiveWindow,
                                                              ByteCount initialSendWindow,
                                                              const utils::RTTStats* rttStats,
                                                              utils::Logger logger);

}  // namespace quic::flowcontrol
