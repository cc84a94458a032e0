// The errors of the network contracts: the structured close and reset errors that
// carry a code from one side to the other, and the shared error values.
//
// Matching (util::Is): a ConnError matches a target that is itself a ConnError with
// the same code and side; a StreamError likewise with StreamError targets; the
// transport errors are not compared. Both wrap ErrStreamReset first and then their
// transport error, so every ConnError and StreamError also matches ErrStreamReset and
// whatever its transport error matches. The error values compare by identity, also
// through wrapping.
//
// Immutable values; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"
#include "p2pstack/core/network/types.h"

namespace p2p::network {

// "stream reset": reading or writing a stream that was reset.
extern const vantle::util::Error& ErrStreamReset;
// "no usable connection to peer": a stream was asked for with the no-dial option and
// no usable connection exists.
extern const vantle::util::Error& ErrNoUsableConn;
// "limited connection to peer": a stream was asked for on a limited connection
// without the allow-limited option.
extern const vantle::util::Error& ErrLimitedConnection;
// "resource scope closed": a reservation in a closed resource scope.
extern const vantle::util::Error& ErrScopeClosed;
// "resource limit exceeded": a reservation would exceed a limit. Temporary (a caller
// that retries temporary network errors treats a refusal as retryable), not a timeout.
extern const vantle::util::Error& ErrLimitExceeded;

// A connection closed with a code. Text: "connection closed (<side>): code: 0x<hex>"
// and, with a transport error, ": transport error: <its text>"; the side is "remote"
// when the remote side closed it, else "local".
class ConnError final : public vantle::util::ErrorPayload {
 public:
  ConnError(bool remote, ConnErrorCode code, vantle::util::Error transport_error = {});

  bool Remote;
  ConnErrorCode ErrorCode;
  vantle::util::Error TransportError;

  std::string Message() const override;
  bool Is(const vantle::util::ErrorPayload& target) const override;
  const std::vector<vantle::util::Error>* Causes() const override { return &causes_; }

 private:
  std::vector<vantle::util::Error> causes_;  // ErrStreamReset, then TransportError
};

// A stream reset with a code. Text: "stream reset (<side>): code: 0x<hex>" and, with a
// transport error, ": transport error: <its text>".
class StreamError final : public vantle::util::ErrorPayload {
 public:
  StreamError(StreamErrorCode code, bool remote, vantle::util::Error transport_error = {});

  StreamErrorCode ErrorCode;
  bool Remote;
  vantle::util::Error TransportError;

  std::string Message() const override;
  bool Is(const vantle::util::ErrorPayload& target) const override;
  const std::vector<vantle::util::Error>* Causes() const override { return &causes_; }

 private:
  std::vector<vantle::util::Error> causes_;
};

vantle::util::Error NewConnError(bool remote, ConnErrorCode code,
                                 vantle::util::Error transport_error = {});
vantle::util::Error NewStreamError(StreamErrorCode code, bool remote,
                                   vantle::util::Error transport_error = {});

}  // namespace p2p::network
