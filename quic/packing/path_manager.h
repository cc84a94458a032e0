// pathManager: lets a server-side connection follow a client to a new address (a
// NAT rebinding or a new network). The first packet from an unknown address draws a
// PATH_CHALLENGE under a spare connection ID of the peer; the connection switches
// only once that path is validated (a matching PATH_RESPONSE) and the client has sent
// non-probing frames from it. At most 3 candidate paths are tracked; a lost challenge
// forgets its path.
//
// Until a path's address is validated, everything sent to it stays within three times
// what arrived from it (RFC 9000 section 8): each result names the largest probe the
// path's budget allows, the connection reports what it sent (SentChallenge), and a
// challenge that did not fit waits for the next packet from that address. A response
// to a challenge smaller than 1200 bytes validates the address but not the path's
// size, so a full-size challenge follows before the path counts as validated. A
// challenge acknowledged without an answer (the answer was lost) is sent again, fresh,
// at the next packet from that address.
//
// Not synchronised: used on its connection's task only. Frame handlers hold the
// manager weakly.
#pragma once

#include <sys/socket.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "quic/conn/conn_id_manager.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/wire/frames.h"

namespace quic {

// Equal UDP addresses: same IP (an IPv4 address equals its IPv4-mapped IPv6 form) and
// port. Other families compare byte for byte. False when either is null.
bool addrsEqual(const sockaddr_storage* a, const sockaddr_storage* b);

class pathManager final : public std::enable_shared_from_this<pathManager> {
 public:
  struct result {
    std::optional<protocol::ConnectionID> connID;  // destination ID for the probe
    std::optional<ackhandler::Frame> frame;        // PATH_CHALLENGE to send, with its handler
    bool shouldSwitch = false;
    // The largest datagram the probe may be (the path's amplification budget).
    protocol::ByteCount maxProbeSize = 0;
  };

  static std::shared_ptr<pathManager> New(std::function<std::optional<protocol::ConnectionID>(pathID)> getConnID,
                                          std::function<void(pathID)> retireConnID, utils::Logger logger);

  // A packet of size bytes from remoteAddr (not the current remote address);
  // isNonProbing: it carried a frame other than PATH_CHALLENGE, PATH_RESPONSE,
  // NEW_CONNECTION_ID, PADDING.
  result HandlePacket(const sockaddr_storage& remoteAddr, bool isNonProbing, protocol::ByteCount size);
  // The challenge last returned for remoteAddr went out in a datagram of size bytes.
  void SentChallenge(const sockaddr_storage& remoteAddr, protocol::ByteCount size);
  void HandlePathResponseFrame(const wire::PathResponseFrame& f);
  // The connection switches to addr: every other path's ID is retired, all are forgotten.
  void SwitchToPath(const sockaddr_storage& addr);

  // From the challenge's frame handler.
  void onAcked(const std::array<uint8_t, 8>& challenge);
  void onLost(const std::array<uint8_t, 8>& challenge);
  size_t NumPaths() const { return paths_.size(); }

 private:
  struct path {
    sockaddr_storage addr{};
    protocol::ConnectionID connID;  // lent by the peer for this path
    std::array<uint8_t, 8> pathChallenge{};
    bool challengeSent = false;
    bool challengeAcked = false;     // acknowledged, answer not yet seen
    bool fullSizeChallenge = false;  // it went out in a datagram of 1200 bytes or more
    bool addressValidated = false;   // a response arrived: no amplification limit
    bool validated = false;          // a response to a full-size challenge arrived
    bool rcvdNonProbing = false;
    protocol::ByteCount bytesReceived = 0, bytesSent = 0;  // until the address is validated
  };
  result challengeFor(const path& p);
  pathManager(std::function<std::optional<protocol::ConnectionID>(pathID)> getConnID,
              std::function<void(pathID)> retireConnID, utils::Logger logger)
      : getConnID_(std::move(getConnID)), retireConnID_(std::move(retireConnID)), logger_(std::move(logger)) {}

  pathID nextPathID_ = 0;
  std::map<pathID, path> paths_;
  std::function<std::optional<protocol::ConnectionID>(pathID)> getConnID_;
  std::function<void(pathID)> retireConnID_;
  utils::Logger logger_;
};

}  // namespace quic
