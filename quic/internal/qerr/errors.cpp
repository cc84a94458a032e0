/*
 * Builds the errors that end a QUIC connection, renders them as text and decides which of them
 * match. The New functions wrap a payload in a vantle Error; Message then formats its fields, Is
 * compares it with a target payload, and Causes lists the errors it unwraps to. Every Causes list
 * starts with ErrNetClosed, which lets one test for a closed connection cover all these types.
 * Only TransportError keeps a list of its own, because it may also carry a cause; the others share
 * one static list.
 */
#include "quic/internal/qerr/errors.h"

#include <gnutls/gnutls.h>

namespace quic::qerr {

using vantle::util::Error;
using vantle::util::ErrorPayload;

// ClosedOnly reads this on its first call and the TransportError constructor on each construction,
// so it must be initialized before either runs.
const Error& ErrNetClosed = Error::Sentinel("use of closed network connection");

namespace {
// Built once, on first use, under C++'s thread-safe static initialization. Causes hands out a
// pointer to this vector, so callers must not free it.
const std::vector<Error>& ClosedOnly() {
  static const auto* v = new std::vector<Error>{ErrNetClosed};  // never destroyed: used during exit
  return *v;
}
std::string_view Role(bool remote) { return remote ? "remote" : "local"; }

// Joins the names with single spaces and no trailing one: {Version1, Version2} gives "[v1 v2]", an
// empty list "[]".
std::string VersionList(const std::vector<protocol::Version>& vs) {
  std::string s = "[";
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i) s += ' ';
    s += vs[i].String();
  }
  s += ']';
  return s;
}
}  // namespace

// The alert is the code minus 0x100, so 0x128 looks up alert 0x28 (40). GnuTLS returns null for an
// alert it does not know, and building a std::string from null is undefined, hence the check.
std::string Message(TransportErrorCode c) {
  if (!IsCryptoError(c)) return {};
  const auto alert = static_cast<gnutls_alert_description_t>(static_cast<uint64_t>(c) - 0x100);
  const char* name = gnutls_alert_get_name(alert);
  return name ? name : "";
}

// Crypto codes are a range and not enumerators, so they fall through the switch and are tested
// afterwards: 0x128 gives "CRYPTO_ERROR 0x128", while 0x11 gives "unknown error code: 0x11". A new
// enumerator needs a case here, or it prints as unknown.
std::string String(TransportErrorCode c) {
  switch (c) {
    case TransportErrorCode::NoError: return "NO_ERROR";
    case TransportErrorCode::InternalError: return "INTERNAL_ERROR";
    case TransportErrorCode::ConnectionRefused: return "CONNECTION_REFUSED";
    case TransportErrorCode::FlowControlError: return "FLOW_CONTROL_ERROR";
    case TransportErrorCode::StreamLimitError: return "STREAM_LIMIT_ERROR";
    case TransportErrorCode::StreamStateError: return "STREAM_STATE_ERROR";
    case TransportErrorCode::FinalSizeError: return "FINAL_SIZE_ERROR";
    case TransportErrorCode::FrameEncodingError: return "FRAME_ENCODING_ERROR";
    case TransportErrorCode::TransportParameterError: return "TRANSPORT_PARAMETER_ERROR";
    case TransportErrorCode::ConnectionIDLimitError: return "CONNECTION_ID_LIMIT_ERROR";
    case TransportErrorCode::ProtocolViolation: return "PROTOCOL_VIOLATION";
    case TransportErrorCode::InvalidToken: return "INVALID_TOKEN";
    case TransportErrorCode::ApplicationError: return "APPLICATION_ERROR";
    case TransportErrorCode::CryptoBufferExceeded: return "CRYPTO_BUFFER_EXCEEDED";
    case TransportErrorCode::KeyUpdateError: return "KEY_UPDATE_ERROR";
    case TransportErrorCode::AEADLimitReached: return "AEAD_LIMIT_REACHED";
    case TransportErrorCode::NoViablePath: return "NO_VIABLE_PATH";
  }
  if (IsCryptoError(c)) return fmt::format("CRYPTO_ERROR {:#x}", static_cast<uint64_t>(c));
  return fmt::format("unknown error code: {:#x}", static_cast<uint64_t>(c));
}

TransportError::TransportError(TransportErrorCode code, std::string message, uint64_t frameType,
                               bool remote, Error cause)
    : Remote(remote),
      FrameType(frameType),
      ErrorCode(code),
      ErrorMessage(std::move(message)),
      cause_(std::move(cause)),
      causes_{ErrNetClosed} {
  // Tests the member because the parameter has been moved from by now. An empty cause is left out,
  // so the list then holds ErrNetClosed alone.
  if (cause_) causes_.push_back(cause_);
}

std::string TransportError::Message() const {
  std::string s = fmt::format("{} ({})", String(ErrorCode), Role(Remote));
  // Frame type 0 counts as not set, so an error with that type prints no frame part.
  if (FrameType != 0) s += fmt::format(" (frame type: {:#x})", FrameType);
  std::string msg = ErrorMessage;
  // An explicit message wins over the cause, and the cause over the alert text. The qualified name
  // in the next step is needed because plain Message would find this member function.
  if (msg.empty() && cause_) msg = cause_.Message();
  if (msg.empty()) msg = qerr::Message(ErrorCode);
  if (!msg.empty()) {
    s += ": ";
    s += msg;
  }
  return s;
}

bool TransportError::Is(const ErrorPayload& target) const {
  // The pointer form of dynamic_cast yields null for another payload type, which makes the match
  // false instead of throwing.
  auto* t = dynamic_cast<const TransportError*>(&target);
  return t && t->ErrorCode == ErrorCode && t->FrameType == FrameType && t->Remote == Remote;
}

ApplicationError::ApplicationError(ApplicationErrorCode code, std::string message, bool remote)
    : Remote(remote), ErrorCode(code), ErrorMessage(std::move(message)) {}

std::string ApplicationError::Message() const {
  if (ErrorMessage.empty()) return fmt::format("Application error {:#x} ({})", ErrorCode, Role(Remote));
  return fmt::format("Application error {:#x} ({}): {}", ErrorCode, Role(Remote), ErrorMessage);
}

// The message is left out of the comparison, so the same code from the same side matches whatever
// the reason text says.
bool ApplicationError::Is(const ErrorPayload& target) const {
  auto* t = dynamic_cast<const ApplicationError*>(&target);
  return t && t->ErrorCode == ErrorCode && t->Remote == Remote;
}

const std::vector<Error>* ApplicationError::Causes() const { return &ClosedOnly(); }

// There are no fields to compare, so the type alone decides. The same holds for the handshake
// timeout and stateless reset below.
bool IdleTimeoutError::Is(const ErrorPayload& t) const {
  return dynamic_cast<const IdleTimeoutError*>(&t) != nullptr;
}
const std::vector<Error>* IdleTimeoutError::Causes() const { return &ClosedOnly(); }

bool HandshakeTimeoutError::Is(const ErrorPayload& t) const {
  return dynamic_cast<const HandshakeTimeoutError*>(&t) != nullptr;
}
const std::vector<Error>* HandshakeTimeoutError::Causes() const { return &ClosedOnly(); }

bool StatelessResetError::Is(const ErrorPayload& t) const {
  return dynamic_cast<const StatelessResetError*>(&t) != nullptr;
}
const std::vector<Error>* StatelessResetError::Causes() const { return &ClosedOnly(); }

std::string VersionNegotiationError::Message() const {
  return fmt::format("no compatible QUIC version found (we support {}, server offered {})",
                     VersionList(Ours), VersionList(Theirs));
}
// The version lists are ignored: two negotiation failures match even when they name different
// versions.
bool VersionNegotiationError::Is(const ErrorPayload& t) const {
  return dynamic_cast<const VersionNegotiationError*>(&t) != nullptr;
}
const std::vector<Error>* VersionNegotiationError::Causes() const { return &ClosedOnly(); }

// The message stays empty on purpose: Message then shows the cause's text or, without a cause, the
// alert's. Alert 0x28 becomes code 0x128, with no frame type and the local role.
Error NewLocalCryptoError(uint8_t alert, Error cause) {
  return vantle::util::MakeError<TransportError>(CryptoErrorCode(alert), std::string(), 0, false,
                                                 std::move(cause));
}

// Takes no cause, so the result unwraps to ErrNetClosed only. Use the TransportError constructor
// through MakeError to attach one.
Error NewTransportError(TransportErrorCode code, std::string message, uint64_t frameType, bool remote) {
  return vantle::util::MakeError<TransportError>(code, std::move(message), frameType, remote);
}

Error NewApplicationError(ApplicationErrorCode code, std::string message, bool remote) {
  return vantle::util::MakeError<ApplicationError>(code, std::move(message), remote);
}

}  // namespace quic::qerr
