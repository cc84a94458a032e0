// The errors of streams and of opening streams.
//
// StreamError: a stream was cancelled, locally or by the peer, with an application
// error code ("stream 4 canceled by remote with error code 7"); it matches (Is) only
// an identical record. The deadline error is what Read and Write return when their
// deadline passes: it reports Timeout and Temporary and unwraps to
// vantle::util::ErrTimeout, the I/O layer's time-out. Opening beyond the peer's limit
// fails with a streamOpenErr around StreamLimitReachedError ("too many open streams"),
// which is temporary. All payloads are immutable and may be shared between threads.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/error_codes.h"

namespace quic {

class StreamError final : public vantle::util::ErrorPayload {
 public:
  StreamError(protocol::StreamID id, qerr::StreamErrorCode code, bool remote)
      : StreamID(id), ErrorCode(code), Remote(remote) {}
  std::string Message() const override;
  bool Is(const vantle::util::ErrorPayload& target) const override;

  protocol::StreamID StreamID;
  qerr::StreamErrorCode ErrorCode;
  bool Remote;
};
vantle::util::Error NewStreamError(protocol::StreamID id, qerr::StreamErrorCode code, bool remote);

class deadlineError final : public vantle::util::ErrorPayload {
 public:
  std::string Message() const override { return "deadline exceeded"; }
  bool Temporary() const override { return true; }
  bool Timeout() const override { return true; }
  const std::vector<vantle::util::Error>* Causes() const override;
};
// The one deadline error value.
extern const vantle::util::Error& errDeadline;

// An error about stream numbers: `message` has one "%d" per number. It leaves the
// streams map only through convertStreamError, which names the streams by ID; code is
// the transport error the connection closes with (STREAM_LIMIT_ERROR for a stream
// past the limit, RFC 9000 section 4.6; STREAM_STATE_ERROR otherwise).
class streamError final : public vantle::util::ErrorPayload {
 public:
  streamError(std::string message, std::vector<protocol::StreamNum> nums, qerr::TransportErrorCode code)
      : message(std::move(message)), nums(std::move(nums)), code(code) {}
  std::string Message() const override { return message; }

  std::string message;
  std::vector<protocol::StreamNum> nums;
  qerr::TransportErrorCode code;
};
vantle::util::Error newStreamError(std::string message, std::vector<protocol::StreamNum> nums,
                                   qerr::TransportErrorCode code = qerr::TransportErrorCode::StreamStateError);
// The transport error code of a streamError; STREAM_STATE_ERROR for any other error.
qerr::TransportErrorCode streamErrorCode(const vantle::util::Error& err);

// A streamError becomes a plain error whose text names stream IDs of the given kind
// and opener; any other error is answered unchanged.
vantle::util::Error convertStreamError(const vantle::util::Error& err, protocol::StreamType type,
                                       protocol::Perspective pers);

class StreamLimitReachedError final : public vantle::util::ErrorPayload {
 public:
  std::string Message() const override { return "too many open streams"; }
  bool Is(const vantle::util::ErrorPayload& target) const override;
};

class streamOpenErr final : public vantle::util::ErrorPayload {
 public:
  explicit streamOpenErr(vantle::util::Error wrapped) : causes_{std::move(wrapped)} {}
  std::string Message() const override { return causes_[0].Message(); }
  // True when the wrapped error is, or wraps, a StreamLimitReachedError.
  bool Temporary() const override;
  bool Timeout() const override { return false; }
  const std::vector<vantle::util::Error>* Causes() const override { return &causes_; }

 private:
  std::vector<vantle::util::Error> causes_;
};
vantle::util::Error newStreamOpenErr(vantle::util::Error wrapped);

// Every open and accept while 0-RTT was rejected and the application has not moved
// on fails with this value ("0-RTT rejected").
extern const vantle::util::Error& Err0RTTRejected;

}  // namespace quic
