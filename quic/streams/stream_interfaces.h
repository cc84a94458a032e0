// The stream interfaces of the QUIC implementation.
//
// Applications get a Stream (bidirectional), a SendStream (own unidirectional) or a
// ReceiveStream (peer's unidirectional) from the connection. Read and Write block;
// deadlines, cancellation, Close and the connection's close unblock them. Every
// operation may be called from any thread; only one Read and one Write run at a time
// per stream (further calls wait their turn). Read ends with quicvarint::ErrEOF (the
// "EOF" value of the QUIC implementation), a StreamError, the connection's close
// error or the deadline error.
//
// For code that must not block (an executor job), TryRead / TryWrite never wait, and
// NotifyReadable / NotifyWritable post a job once when trying again may make progress
// (the wake-up may be spurious: try again, and register again if needed).
//
// The internal interfaces (lower camel case) are between streams, the streams map and
// the connection: streamSender (implemented by the connection), streamControlFrameGetter
// (asked by the framer), and receiveStreamI / sendStreamI / streamI (the streams as the
// connection drives them, on its task).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "util/clock.h"
#include "util/context.h"
#include "util/job.h"
#include "util/result.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/qerr/error_codes.h"
#include "quic/internal/wire/frames.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/quicvarint/varint.h"

namespace quic {

using Time = vantle::util::MonoTime;

// The count of bytes moved and the error that ended the call (empty: none).
struct IOResult {
  std::size_t N = 0;
  vantle::util::Error Err;
};

class ReceiveStream {
 public:
  virtual ~ReceiveStream() = default;
  // Gives up reading: the peer is asked to stop (STOP_SENDING) unless the end of the
  // stream or an error was already delivered; Read then fails with a local StreamError.
  virtual void CancelRead(qerr::StreamErrorCode code) = 0;
  // Waits for data; returns as soon as some bytes were copied (it does not fill p).
  virtual IOResult Read(std::span<uint8_t> p) = 0;
  // A zero time means no deadline; moving it affects a waiting Read at once.
  virtual vantle::util::Status SetReadDeadline(Time t) = 0;
  virtual protocol::StreamID StreamID() const = 0;

  // As Read, but never waits: {0, none} when nothing can be read now (or another Read
  // is running). A passed deadline fails it as it fails Read.
  virtual IOResult TryRead(std::span<uint8_t> p) = 0;
  // Posts job to target once data, the end of the stream or an error is available
  // (at once when it already is). One registration at a time: a new one replaces
  // the previous. target must outlive the registration.
  virtual void NotifyReadable(vantle::util::JobTarget& target, vantle::util::Job job) = 0;
};

class SendStream {
 public:
  virtual ~SendStream() = default;
  // Abandons unsent and in-flight data and resets the stream (RESET_STREAM).
  virtual void CancelWrite(qerr::StreamErrorCode code) = 0;
  // Ends the stream (FIN) after the data written so far; does not wait for it.
  virtual vantle::util::Status Close() = 0;
  // Done when the stream was closed or cancelled (cause: the StreamError), or when
  // the connection's context ends.
  virtual vantle::util::ContextPtr Context() const = 0;
  virtual vantle::util::Status SetWriteDeadline(Time t) = 0;
  virtual protocol::StreamID StreamID() const = 0;
  // Copies p into the stream's bounded send buffer and returns; waits only while the
  // buffer has no room for it (then the connection takes p's bytes into packets
  // straight from p until the rest fits). p is not used after the call returns.
  virtual IOResult Write(std::span<const uint8_t> p) = 0;

  // Never waits: copies what fits into the stream's send buffer now and returns that
  // count ({0, none} when full or another Write is running). Fails as Write does
  // (cancelled, closed, connection gone, deadline passed).
  virtual IOResult TryWrite(std::span<const uint8_t> p) = 0;
  // Posts job to target once buffer room appeared or writing failed for good (at once
  // when that is so now; a full buffer must first drain to half). One registration
  // at a time; target must outlive it.
  virtual void NotifyWritable(vantle::util::JobTarget& target, vantle::util::Job job) = 0;
};

class Stream : public virtual ReceiveStream, public virtual SendStream {
 public:
  protocol::StreamID StreamID() const override = 0;
  // Both deadlines at once.
  virtual vantle::util::Status SetDeadline(Time t) = 0;
};

// Control frames a stream wants sent: Ok says a frame was produced, More that the
// getter wants to be asked again.
struct controlFrameResult {
  ackhandler::Frame Frame;
  bool Ok = false;
  bool More = false;
};

class streamControlFrameGetter {
 public:
  virtual ~streamControlFrameGetter() = default;
  virtual controlFrameResult getControlFrame(Time now) = 0;
};

// A STREAM frame to pack (Frame.Frame null when none), a STREAM_DATA_BLOCKED frame to
// send with it, and whether the stream has more to send.
struct popStreamFrameResult {
  ackhandler::StreamFrame Frame;
  std::optional<wire::StreamDataBlockedFrame> Blocked;
  bool More = false;
};

class sendStreamI;

// What streams tell their connection. Streams call it without holding any of their
// locks, from whichever thread made the change; they hold it weakly, so calls made
// after the connection's sender is gone are dropped.
class streamSender {
 public:
  virtual ~streamSender() = default;
  // A read made a connection window update due: wake the send loop.
  virtual void onHasConnectionData() = 0;
  // Register the getter with the framer (once per ID) and wake the send loop.
  virtual void onHasStreamControlFrame(protocol::StreamID id, std::shared_ptr<streamControlFrameGetter> getter) = 0;
  // The stream has data, a FIN or a lost frame to send.
  virtual void onHasStreamData(protocol::StreamID id, std::shared_ptr<sendStreamI> stream) = 0;
  // The stream's work is finished: delete it from the streams map and the framer.
  virtual void onStreamCompleted(protocol::StreamID id) = 0;
};

class receiveStreamI : public virtual ReceiveStream, public virtual streamControlFrameGetter {
 public:
  // The connection closed with err: Read returns it from now on.
  virtual void closeForShutdown(vantle::util::Error err) = 0;
  virtual vantle::util::Status handleResetStreamFrame(const wire::ResetStreamFrame& f, Time now) = 0;
  // Takes the frame; its buffer is released once the data has been read. wakeReader
  // false: more frames of this stream follow at once, and the last of them wakes a
  // blocked reader (one wake-up per batch of received packets, not per frame).
  virtual vantle::util::Status handleStreamFrame(wire::StreamFramePtr f, Time now, bool wakeReader) = 0;
};

class sendStreamI : public virtual SendStream, public virtual streamControlFrameGetter {
 public:
  virtual void closeForShutdown(vantle::util::Error err) = 0;
  virtual void handleStopSendingFrame(const wire::StopSendingFrame& f) = 0;
  // A STREAM frame of at most maxBytes (header included).
  virtual popStreamFrameResult popStreamFrame(protocol::ByteCount maxBytes, protocol::Version v) = 0;
  // A MAX_STREAM_DATA limit.
  virtual void updateSendWindow(protocol::ByteCount limit) = 0;
};

class streamI : public Stream, public receiveStreamI, public sendStreamI {
 public:
  protocol::StreamID StreamID() const override = 0;
  void closeForShutdown(vantle::util::Error err) override = 0;
};

}  // namespace quic
