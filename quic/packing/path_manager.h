// pathManager: lets a server-side connection follow a client to a new address (a
// NAT rebinding or a new network). The first packet from an unknown address draws a
// PATH_CHALLENGE under a spare connection ID of the peer; the connection switches
// only once that path is validated (a matching PATH_RESPONSE) and the client has sent
// non-probing frames from it. At most 3 candidate paths are tracked; a lost challenge
// forgets its path.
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
  };

  static std::shared_ptr<pathManager> New(std::function<std::optional<protocol::ConnectionID>(pathID)> getConnID,
                                          std::function<void(pathID)> retireConnID, utils::Logger logger);

  // A packet from remoteAddr (not the current remote address); isNonProbing: it
  // carried a frame other than PATH_CHALLENGE, PATH_RESPONSE, NEW_CONNECTION_ID, PADDING.
  result HandlePacket(const sockaddr_storage& remoteAddr, bool isNonProbing);
  void HandlePathResponseFrame(const wire::PathResponseFrame& f);
  // The connection switches to addr: every other path's ID is retired, all are forgotten.
  void SwitchToPath(const sockaddr_storage& addr);

  void onLost(const std::array<uint8_t, 8>& challenge);
  size_t NumPaths() const { return paths_.size(); }

 private:
  struct path {
    sockaddr_storage addr{};
    std::array<uint8_t, 8> pathChallenge{};
    bool validated = false;
    bool rcvdNonProbing = false;
  };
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
