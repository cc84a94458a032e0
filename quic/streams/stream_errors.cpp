/*
 * Builds, compares and translates the error payloads of streams. Matching works on payload types
 * through dynamic_cast, so a payload of another type simply does not match. Errors about stream
 * numbers keep their numbers and transport code until convertStreamError turns them into text with
 * stream IDs.
 */
#include "quic/streams/stream_errors.h"

#include <fmt/format.h>

namespace quic {

using vantle::util::Error;
using vantle::util::ErrorPayload;

std::string StreamError::Message() const {
  return fmt::format("stream {} canceled by {} with error code {}", StreamID, Remote ? "remote" : "local", ErrorCode);
}

bool StreamError::Is(const ErrorPayload& target) const {
  auto* t = dynamic_cast<const StreamError*>(&target);
  return t && t->StreamID == StreamID && t->ErrorCode == ErrorCode && t->Remote == Remote;
}

Error NewStreamError(protocol::StreamID id, qerr::StreamErrorCode code, bool remote) {
  return vantle::util::MakeError<StreamError>(id, code, remote);
}

// The vector is created on the first call and deliberately never freed, so the returned pointer
// stays valid even while static objects are being destroyed.
const std::vector<Error>* deadlineError::Causes() const {
  static const auto* causes = new std::vector<Error>{vantle::util::ErrTimeout};
  return causes;
}

const Error& errDeadline = Error::Sentinel(vantle::util::MakeError<deadlineError>());

Error newStreamError(std::string message, std::vector<protocol::StreamNum> nums, qerr::TransportErrorCode code) {
  return vantle::util::MakeError<streamError>(std::move(message), std::move(nums), code);
}

qerr::TransportErrorCode streamErrorCode(const Error& err) {
  // Only the outermost payload is examined; a streamError wrapped inside another error yields the
  // fallback code.
  auto* se = dynamic_cast<const streamError*>(err.payload());
  return se ? se->code : qerr::TransportErrorCode::StreamStateError;
}

// Number 2 with Bidi and Server turns "open stream %d" into "open stream 5". The result is built
// from the text alone and no longer carries the code, so call streamErrorCode on the original
// error first.
Error convertStreamError(const Error& err, protocol::StreamType type, protocol::Perspective pers) {
  auto* se = dynamic_cast<const streamError*>(err.payload());
  if (!se) return err;
  // Fill each "%d" with the next number's stream ID.
  std::string out;
  size_t next = 0;
  const std::string& m = se->message;
  for (size_t i = 0; i < m.size(); ++i) {
    // The length check keeps a trailing '%' from reading past the end. Once the numbers run out, a
    // further "%d" is copied literally; surplus numbers are ignored.
    if (m[i] == '%' && i + 1 < m.size() && m[i + 1] == 'd' && next < se->nums.size()) {
      out += std::to_string(protocol::StreamIDOf(se->nums[next++], type, pers));
      ++i;
    } else {
      out += m[i];
    }
  }
  return Error::New(std::move(out));
}

// The payload has no fields, so the type alone decides.
bool StreamLimitReachedError::Is(const ErrorPayload& target) const {
  return dynamic_cast<const StreamLimitReachedError*>(&target) != nullptr;
}

// Index 0 always exists, since the constructor stores exactly one cause.
bool streamOpenErr::Temporary() const { return causes_[0].As<StreamLimitReachedError>() != nullptr; }

Error newStreamOpenErr(Error wrapped) { return vantle::util::MakeError<streamOpenErr>(std::move(wrapped)); }

const Error& Err0RTTRejected = Error::Sentinel("0-RTT rejected");

}  // namespace quic
