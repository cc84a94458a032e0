// The STUN tests that classify NAT behaviour, against one server:
//   - the mapping and filtering tests of RFC 5780 (sections 4.3 and 4.4), over RFC 5389
//     Binding requests, each group on a fresh socket so that the pinholes of one test
//     never open the filter another one measures;
//   - the classic test of RFC 3489 (section 10.1), over RFC 5389 requests (the
//     server's OTHER-ADDRESS standing for CHANGED-ADDRESS) or RFC 3489 requests.
// Each request waits for its matching response (any source address) for the request
// time-out, resending after 0.5 s, 1.5 s, 3.5 s... as RFC 5389 does. Every wait also
// ends when the context is done, so a cancelled run stops at once.
//
// Results are behaviour texts after RFC 5780. State lives in the caller's objects
// only; calls on different objects run in parallel.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/network/nat/stun_message.h"
#include "util/context.h"
#include "util/fd.h"
#include "util/result.h"

namespace vantle::network {

inline constexpr std::string_view kEndpointIndependent = "endpoint independent";
inline constexpr std::string_view kEndpointIndependentNoNAT = "endpoint independent (no NAT)";
inline constexpr std::string_view kAddressDependent = "address dependent";
inline constexpr std::string_view kAddressAndPortDependent = "address and port dependent";
inline constexpr std::string_view kInconclusive = "inconclusive";

// No matching response within the request time-out.
extern const util::Error& ErrNoSTUNResponse;

// One UDP socket bound to 0.0.0.0:0 that exchanges Binding transactions.
class StunSocket {
 public:
  struct Response {
    stun::Message message;
    stun::Endpoint from;  // where the response came from
  };

  static util::Result<StunSocket> Open(util::Duration request_timeout, util::ContextPtr ctx);
  StunSocket(StunSocket&& o) noexcept = default;
  StunSocket& operator=(StunSocket&&) = delete;

  // One Binding transaction. `rfc5389` picks the message form; `change` is sent as
  // CHANGE-REQUEST when not zero. Errors: ErrNoSTUNResponse, the context's error, an
  // error response ("stun: error response <code> <reason>"), socket errors.
  util::Result<Response> Binding(stun::Endpoint server, bool rfc5389, uint32_t change = 0);
  // This socket's address as the server would see it without a NAT: the source
  // address the kernel picks towards `server`, and the socket's port.
  util::Result<stun::Endpoint> LocalFor(stun::Endpoint server) const;

 private:
  StunSocket(util::UniqueFd fd, util::UniqueFd cancel_fd, util::Duration timeout, util::ContextPtr ctx);
  util::UniqueFd fd_;
  util::UniqueFd cancel_fd_;  // signalled when ctx_ is done
  util::Duration timeout_;
  util::ContextPtr ctx_;
  // Declared last so that it goes first: it writes to cancel_fd_.
  std::unique_ptr<util::ScopedDoneCallback> on_done_;
};

struct BehaviorPair {
  std::string mapping;
  std::string filtering;
};

// RFC 5780 section 4.3: the mapping behaviour.
util::Result<std::string> MappingTest(stun::Endpoint server, util::Duration request_timeout,
                                      util::ContextPtr ctx);
// RFC 5780 section 4.4: the filtering behaviour.
util::Result<std::string> FilteringTest(stun::Endpoint server, util::Duration request_timeout,
                                        util::ContextPtr ctx);
// RFC 3489 section 10.1 with either message form; both behaviours at once.
util::Result<BehaviorPair> ClassicTest(stun::Endpoint server, bool rfc5389,
                                       util::Duration request_timeout, util::ContextPtr ctx);

}  // namespace vantle::network
