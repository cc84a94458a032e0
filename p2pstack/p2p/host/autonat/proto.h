// The messages of one exchange and the stream set-up both ends share (internal).
#pragma once

#include <memory>
#include <span>
#include <string>

#include "util/result.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/p2p/host/autonat/autonat.h"
#include "p2pstack/p2p/host/autonat/pb/autonat.pb.h"

namespace p2p::autonat {

namespace pb = ::autonat::pb;

inline constexpr uint8_t kPriorityAlways = 255;

pb::Message newDialMessage(const peer::ID& self, std::span<const multiaddr::Multiaddr> addrs);
pb::Message::DialResponse newDialResponseOK(const multiaddr::Multiaddr& addr);
pb::Message::DialResponse newDialResponseError(ResponseStatus status, std::string text);
// "DIAL", "DIAL_RESPONSE", or the number.
std::string typeName(int32_t type);

// Attaches the stream to the service and reserves its buffer; on failure logs, resets
// the stream and returns the error. The reservation is released by ~Reservation.
class Reservation {
 public:
  static vantle::util::Result<std::unique_ptr<Reservation>> Take(const std::shared_ptr<network::Stream>& s);
  ~Reservation();

 private:
  explicit Reservation(std::shared_ptr<network::StreamScope> sc) : scope_(std::move(sc)) {}
  std::shared_ptr<network::StreamScope> scope_;
};

const vantle::util::Logger& autonatLog();

// Reads the server's answer: success for OK, an Error for another status, or the
// read or protocol error (the stream is then reset).
vantle::util::Status readDialResponse(network::Stream& s, MetricsTracer* mt);

}  // namespace p2p::autonat
