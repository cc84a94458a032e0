// The errors with which a QUIC connection ends. Each is a typed payload of
// vantle::util::Error, so callers find it with `err.As<TransportError>()` and match
// it with `Is(err, target)` under the rules below. Payloads are immutable once made
// and safe to share between threads.
//
// Matching: a TransportError matches a target TransportError with the same
// ErrorCode, FrameType and Remote (message and cause are not compared); an
// ApplicationError one with the same ErrorCode and Remote; the field-less errors
// match any error of their own type. Every error here unwraps to ErrNetClosed, so a
// caller that tests for a closed connection sees each of them as closed.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/qerr/error_codes.h"

namespace quic::qerr {

// The closed-network-connection error: "use of closed network connection".
extern const vantle::util::Error& ErrNetClosed;

class TransportError final : public vantle::util::ErrorPayload {
 public:
  explicit TransportError(TransportErrorCode code, std::string message = {}, uint64_t frameType = 0,
                          bool remote = false, vantle::util::Error cause = {});

  // "%s (%s)" code name and role ("remote"/"local"), " (frame type: %#x)" when
  // FrameType is set, then ": " and ErrorMessage, or else the cause's text, or else
  // the crypto alert's text, when one of them is not empty.
  std::string Message() const override;
  bool Is(const vantle::util::ErrorPayload& target) const override;
  // ErrNetClosed, then the wrapped cause when there is one.
  const std::vector<vantle::util::Error>* Causes() const override { return &causes_; }
  const vantle::util::Error& Cause() const { return cause_; }

  bool Remote;
  uint64_t FrameType;
  TransportErrorCode ErrorCode;
  std::string ErrorMessage;

 private:
  vantle::util::Error cause_;
  std::vector<vantle::util::Error> causes_;
};

class ApplicationError final : public vantle::util::ErrorPayload {
 public:
  explicit ApplicationError(ApplicationErrorCode code, std::string message = {}, bool remote = false);
  // "Application error %#x (%s): %s", or without ": %s" when there is no message.
  std::string Message() const override;
  bool Is(const vantle::util::ErrorPayload& target) const override;
  const std::vector<vantle::util::Error>* Causes() const override;

  bool Remote;
  ApplicationErrorCode ErrorCode;
  std::string ErrorMessage;
};

class IdleTimeoutError final : public vantle::util::ErrorPayload {
 public:
  std::string Message() const override { return "timeout: no recent network activity"; }
  bool Is(const vantle::util::ErrorPayload& t) const override;
  bool Timeout() const override { return true; }
  const std::vector<vantle::util::Error>* Causes() const override;
};

class HandshakeTimeoutError final : public vantle::util::ErrorPayload {
 public:
  std::string Message() const override { return "timeout: handshake did not complete in time"; }
  bool Is(const vantle::util::ErrorPayload& t) const override;
  bool Timeout() const override { return true; }
  const std::vector<vantle::util::Error>* Causes() const override;
};

class StatelessResetError final : public vantle::util::ErrorPayload {
 public:
  std::string Message() const override { return "received a stateless reset"; }
  bool Is(const vantle::util::ErrorPayload& t) const override;
  bool Temporary() const override { return true; }
  const std::vector<vantle::util::Error>* Causes() const override;
};

class VersionNegotiationError final : public vantle::util::ErrorPayload {
 public:
  VersionNegotiationError(std::vector<protocol::Version> ours, std::vector<protocol::Version> theirs)
      : Ours(std::move(ours)), Theirs(std::move(theirs)) {}
  // "no compatible QUIC version found (we support [v1 v2], server offered [...])"
  std::string Message() const override;
  bool Is(const vantle::util::ErrorPayload& t) const override;
  const std::vector<vantle::util::Error>* Causes() const override;

  std::vector<protocol::Version> Ours;
  std::vector<protocol::Version> Theirs;
};

// The TransportError for a TLS alert raised locally: code 0x100 + alert, the cause
// wrapped, no message.
vantle::util::Error NewLocalCryptoError(uint8_t alert, vantle::util::Error cause);

// Shorthands for the common constructions.
vantle::util::Error NewTransportError(TransportErrorCode code, std::string message = {},
                                      uint64_t frameType = 0, bool remote = false);
vantle::util::Error NewApplicationError(ApplicationErrorCode code, std::string message = {},
                                        bool remote = false);

}  // namespace quic::qerr
