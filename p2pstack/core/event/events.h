// The event records a node's components publish on its bus (bus.h). Each is a plain
// value, published by value and received by the subscribers of that exact type; its
// text (kEventTypeName) names it in metrics and logs.
//
// | record                          | published by                       | stateful |
// |---------------------------------|------------------------------------|----------|
// | EvtPeerConnectednessChanged     | the swarm                          | no       |
// | EvtLocalAddressesUpdated        | the basic host                     | yes      |
// | EvtLocalProtocolsUpdated        | the basic and blank hosts          | yes      |
// | EvtLocalReachabilityChanged     | AutoNAT                            | yes      |
// | EvtNATDeviceTypeChanged         | identify's NAT tracking            | yes      |
// | EvtPeerIdentificationCompleted  | identify                           | no       |
// | EvtPeerIdentificationFailed     | identify                           | no       |
// | EvtPeerProtocolsUpdated         | identify                           | no       |
// | EvtAutoRelayAddrsUpdated        | the relay finder                   | yes      |
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/core/record/envelope.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::network {
// Declared with the network contracts; their values are fixed there (0: NotConnected,
// 1: Connected, ... / 0: Unknown, 1: Public, 2: Private / 0: Unknown, 1: Cone,
// 2: Symmetric / 0: UDP, 1: TCP).
enum class Connectedness : intptr_t;
enum class Reachability : intptr_t;
enum class NATDeviceType : intptr_t;
enum class NATTransportProtocol : intptr_t;
class Conn;
}  // namespace p2p::network

namespace p2p::event {

struct EvtPeerConnectednessChanged {
  static constexpr std::string_view kEventTypeName = "event.EvtPeerConnectednessChanged";
  peer::ID Peer;
  network::Connectedness Connectedness{};
};

// 1: new since the previous event; 2: present before and still; 3: removed (only in
// Removed). 0 is never sent.
enum class AddrAction : intptr_t { Unknown = 0, Added = 1, Maintained = 2, Removed = 3 };

struct UpdatedAddress {
  multiaddr::Multiaddr Address;
  AddrAction Action = AddrAction::Unknown;
};

struct EvtLocalAddressesUpdated {
  static constexpr std::string_view kEventTypeName = "event.EvtLocalAddressesUpdated";
  bool Diffs = false;  // true in every event the basic host publishes
  std::vector<UpdatedAddress> Current;
  std::vector<UpdatedAddress> Removed;
  // The host's own sealed peer record, when it has one.
  record::VerifiedEnvelopePtr SignedPeerRecord;
};

struct EvtLocalProtocolsUpdated {
  static constexpr std::string_view kEventTypeName = "event.EvtLocalProtocolsUpdated";
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
};

struct EvtLocalReachabilityChanged {
  static constexpr std::string_view kEventTypeName = "event.EvtLocalReachabilityChanged";
  network::Reachability Reachability{};
};

struct EvtNATDeviceTypeChanged {
  static constexpr std::string_view kEventTypeName = "event.EvtNATDeviceTypeChanged";
  network::NATTransportProtocol TransportProtocol{};
  network::NATDeviceType NatDeviceType{};
};

struct EvtPeerIdentificationCompleted {
  static constexpr std::string_view kEventTypeName = "event.EvtPeerIdentificationCompleted";
  peer::ID Peer;
  std::shared_ptr<network::Conn> Conn;
  std::vector<multiaddr::Multiaddr> ListenAddrs;
  std::vector<std::string> Protocols;
  // The peer's record as identify received and verified it.
  record::VerifiedEnvelopePtr SignedPeerRecord;
  std::string AgentVersion;
  std::string ProtocolVersion;
  multiaddr::Multiaddr ObservedAddr;
};

struct EvtPeerIdentificationFailed {
  static constexpr std::string_view kEventTypeName = "event.EvtPeerIdentificationFailed";
  peer::ID Peer;
  vantle::util::Error Reason;
};

struct EvtPeerProtocolsUpdated {
  static constexpr std::string_view kEventTypeName = "event.EvtPeerProtocolsUpdated";
  peer::ID Peer;
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
};

struct EvtAutoRelayAddrsUpdated {
  static constexpr std::string_view kEventTypeName = "event.EvtAutoRelayAddrsUpdated";
  std::vector<multiaddr::Multiaddr> RelayAddrs;
};

}  // namespace p2p::event
