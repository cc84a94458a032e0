/*
 * Defines the shared network error values and the two structured errors for closed connections and
 * reset streams. Both structured types build their text with Describe and their cause list with
 * ResetCauses, and differ in wording and in the type their Is accepts. Is compares only the
 * payload itself; matches on the reset value or the transport error come from the causes.
 */
#include "p2pstack/core/network/errors.h"

#include <fmt/format.h>

namespace p2p::network {

using vantle::util::Error;

const Error& ErrStreamReset = Error::Sentinel("stream reset");
const Error& ErrNoUsableConn = Error::Sentinel("no usable connection to peer");
const Error& ErrLimitedConnection = Error::Sentinel("limited connection to peer");
const Error& ErrScopeClosed = Error::Sentinel("resource scope closed");
const Error& ErrLimitExceeded =
    Error::Sentinel("resource limit exceeded", /*temporary=*/true, /*timeout=*/false);

namespace {

std::vector<Error> ResetCauses(const Error& transport_error) {
  std::vector<Error> causes{ErrStreamReset};
  // An empty Error tests false and is left out, so the list has one entry without a transport
  // error and two with one.
  if (transport_error) causes.push_back(transport_error);
  return causes;
}

std::string Describe(const char* what, bool remote, uint32_t code, const Error& transport_error) {
  // The code prints as lowercase hex without padding: 0xabcdef gives "0xabcdef" and 0 gives "0x0".
  std::string text = fmt::format("{} ({}): code: 0x{:x}", what, remote ? "remote" : "local", code);
  if (transport_error) text += fmt::format(": transport error: {}", transport_error.Message());
  return text;
}

}  // namespace

// The parameter is moved from by the time causes_ is built, so ResetCauses must read the member.
// This works because causes_ is declared after TransportError, and members initialize in
// declaration order.
ConnError::ConnError(bool remote, ConnErrorCode code, Error transport_error)
    : Remote(remote),
      ErrorCode(code),
      TransportError(std::move(transport_error)),
      causes_(ResetCauses(TransportError)) {}

std::string ConnError::Message() const {
  return Describe("connection closed", Remote, ErrorCode, TransportError);
}

bool ConnError::Is(const vantle::util::ErrorPayload& target) const {
  // The pointer cast yields null for another payload type, so a StreamError with the same code and
  // side does not match.
  auto* t = dynamic_cast<const ConnError*>(&target);
  return t && t->ErrorCode == ErrorCode && t->Remote == Remote;
}

// Here the code comes first and the side second, the reverse of ConnError. Integers and bool
// convert silently into each other, so swapped arguments may still compile.
StreamError::StreamError(StreamErrorCode code, bool remote, Error transport_error)
    : ErrorCode(code),
      Remote(remote),
      TransportError(std::move(transport_error)),
      causes_(ResetCauses(TransportError)) {}

std::string StreamError::Message() const {
  return Describe("stream reset", Remote, ErrorCode, TransportError);
}

bool StreamError::Is(const vantle::util::ErrorPayload& target) const {
  auto* t = dynamic_cast<const StreamError*>(&target);
  return t && t->ErrorCode == ErrorCode && t->Remote == Remote;
}

Error NewConnError(bool remote, ConnErrorCode code, Error transport_error) {
  return vantle::util::MakeError<ConnError>(remote, code, std::move(transport_error));
}

Error NewStreamError(StreamErrorCode code, bool remote, Error transport_error) {
  return vantle::util::MakeError<StreamError>(code, remote, std::move(transport_error));
}

}  // namespace p2p::network
