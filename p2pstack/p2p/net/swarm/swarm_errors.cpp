/*
 * Builds the errors that a failed dial reports, from fixed sentinels up to a per-peer summary.
 * Address failures go through recordErr, which wraps each in a TransportError until the cap is
 * reached. ToError then copies the collected state into a shared payload and fills the cause list
 * that matching walks; before that call the list is empty.
 */
#include "p2pstack/p2p/net/swarm/swarm_errors.h"

#include <fmt/format.h>

#include <iterator>

namespace p2p::swarm {

using vantle::util::Error;

const Error& ErrDialToSelf = Error::Sentinel("dial to self attempted");
const Error& ErrDialBackoff = Error::Sentinel("dial backoff");
const Error& ErrNoTransport = Error::Sentinel("no transport for protocol");
const Error& ErrAllDialsFailed = Error::Sentinel("all dials failed");
const Error& ErrNoAddresses = Error::Sentinel("no addresses");
const Error& ErrNoGoodAddresses = Error::Sentinel("no good addresses");
const Error& ErrGaterDisallowedConnection = Error::Sentinel("gater disallows connection to peer");
const Error& ErrDialRefusedBlackHole = Error::Sentinel("dial refused because of black hole");
const Error& ErrSwarmClosed = Error::Sentinel("swarm closed");
const Error& ErrConcurrentDialSuccessful = Error::Sentinel("concurrent dial successful");
// Reads ErrNoTransport while being initialised, so it must stay below it in this file.
const Error& ErrQUICDraft29 = Error::Sentinel(Error::WithCauses(
    "QUIC draft-29 has been removed, QUIC (RFC 9000) is accessible with /quic-v1", {ErrNoTransport}));

TransportError::TransportError(multiaddr::Multiaddr address, Error cause)
    : Address(std::move(address)), Cause(std::move(cause)) {
  // An empty cause is left out, so matching does not meet an empty Error.
  if (Cause) causes_.push_back(Cause);
}

std::string TransportError::Message() const {
  return fmt::format("failed to dial {}: {}", Address.String(), Cause.Message());
}

Error MakeTransportError(const multiaddr::Multiaddr& address, Error cause) {
  return vantle::util::MakeError<TransportError>(address, std::move(cause));
}

DialError::DialError(peer::ID p, std::vector<Error> addrErrs, Error cause)
    : Peer(std::move(p)), DialErrors(std::move(addrErrs)), Cause(std::move(cause)) {}

void DialError::recordErr(const multiaddr::Multiaddr& addr, Error err) {
  // Errors passed to the constructor count towards the cap: starting from none, 20 failures give
  // 16 entries and Skipped = 4.
  if (DialErrors.size() >= kMaxRecordedDialErrors) {
    ++Skipped;
    return;
  }
  DialErrors.push_back(MakeTransportError(addr, std::move(err)));
}

Error DialError::ToError() const {
  // Works on a copy, so later recordErr calls do not alter an Error already returned.
  auto e = std::make_shared<DialError>(*this);
  // Cleared in case this object was itself copied from a frozen one, whose causes would otherwise
  // appear twice.
  e->causes_.clear();
  if (Cause) e->causes_.push_back(Cause);
  e->causes_.insert(e->causes_.end(), DialErrors.begin(), DialErrors.end());
  return Error(std::shared_ptr<const vantle::util::ErrorPayload>(std::move(e)));
}

std::string DialError::Message() const {
  std::string out = fmt::format("failed to dial {}:", Peer.String());
  if (Cause) fmt::format_to(std::back_inserter(out), " {}", Cause.Message());
  for (const Error& e : DialErrors) {
    // Printing the address and cause separately avoids repeating "failed to dial" on every line.
    if (const auto* te = dynamic_cast<const TransportError*>(e.payload())) {
      fmt::format_to(std::back_inserter(out), "\n  * [{}] {}", te->Address.String(), te->Cause.Message());
    } else {
      fmt::format_to(std::back_inserter(out), "\n  * {}", e.Message());
    }
  }
  if (Skipped > 0) fmt::format_to(std::back_inserter(out), "\n    ... skipping {} errors ...", Skipped);
  return out;
}

}  // namespace p2p::swarm
