/*
 * Sorts IPv4 packets that peers send beyond the overlay and hands each to the relay for its
 * protocol. A packet passes three gates in order: whether it is the exit's at all, whether its
 * source belongs to the sending peer, and whether the protocol's parser accepts it. Only the first
 * gate returns false; after it the packet counts as taken even when it is dropped. The three
 * relays share one ExitContext, which holds the settings, the drop log and the event loop, so it
 * is built before them and destroyed after them.
 */
#include "internal/dataPlane/forwarding/exit_node.h"

#include "internal/dataPlane/forwarding/exit_context.h"
#include "internal/dataPlane/forwarding/exit_icmp.h"
#include "internal/dataPlane/forwarding/exit_tcp.h"
#include "internal/dataPlane/forwarding/exit_udp.h"
#include "internal/dataPlane/forwarding/ipv4.h"

namespace vantle::dataplane::forwarding {
namespace {

// The packet's source must be the sender's own: its tunnel address or a LAN subnet
// it shares. Anything else would let one peer speak for another.
bool SourceIsPeers(const ExitPlane& from, const std::string& peer, uint32_t src) {
  // An owner other than `peer` does not settle the matter: the subnet question below is still
  // asked.
  if (auto owner = from.PeerOfTunnelAddress(src); owner && *owner == peer) return true;
  return from.PeerSharesSubnet(peer, src);
}

}  // namespace

ExitSettings MakeExitSettings(std::span<const std::string> exit_allow_subnets, uint64_t exit_udp_flows_per_peer,
                              uint64_t exit_tcp_dials_per_peer) {
  ExitSettings s;
  for (const std::string& text : exit_allow_subnets) {
    // IPv6 networks are skipped like unreadable text, since destinations here are 32-bit IPv4
    // addresses.
    if (auto c = platform::ParseCIDR(text); c.ok() && c->ip.is4()) s.allow_subnets.push_back(c->net);
  }
  // Zero leaves the struct's default in place, so it can mean neither "no flows" nor "unlimited".
  if (exit_udp_flows_per_peer) s.udp_flows_per_peer = exit_udp_flows_per_peer;
  if (exit_tcp_dials_per_peer) s.tcp_dials_per_peer = exit_tcp_dials_per_peer;
  return s;
}

ExitNode::ExitNode(Options o)
    : ctx_(std::make_unique<ExitContext>(o.timers ? *o.timers : util::DefaultTimerService(),
                                         std::move(o.current_running), std::move(o.host_addresses))),
      tcp_(std::make_unique<TCPRelay>(*ctx_)),
      udp_(std::make_unique<UDPRelay>(*ctx_)),
      icmp_(std::make_unique<ICMPRelay>(*ctx_, *udp_)) {}

// The ICMP relay was given a reference to the UDP relay, so it goes first. `ctx_` is declared
// before the relays and so is destroyed after this body, which the TCP relay needs: its destructor
// still uses the context's loop.
ExitNode::~ExitNode() {
  icmp_.reset();
  udp_.reset();
  tcp_.reset();
}

void ExitNode::SetSettings(ExitSettings settings) { ctx_->SetSettings(std::move(settings)); }

void ExitNode::SetCurrentRunning(std::function<std::shared_ptr<ExitPlane>()> current_running) {
  ctx_->SetCurrentRunning(std::move(current_running));
}

bool ExitNode::handleExitNodePacketFromPeer(ExitPlane& from, std::span<const uint8_t> packet,
                                            const std::string& peer) {
  // The size check covers the fixed-offset reads below: protocol at byte 9, source at 12,
  // destination at 16.
  if (!from.IsExitNode() || packet.size() < kIPv4MinHeader) return false;
  auto own = platform::ParseCIDR(from.TunnelAddress());
  if (!own.ok() || !own->ip.is4()) return false;
  const uint32_t dst = Load32(packet.data() + 16);
  // Traffic to this agent's own tunnel address stays with the delivery path.
  if (dst == own->ip.v4()) return false;
  const uint8_t protocol = packet[9];
  if (protocol != kProtoTCP && protocol != kProtoUDP && protocol != kProtoICMP) return false;

  const uint32_t src = Load32(packet.data() + 12);
  if (!SourceIsPeers(from, peer, src)) {
    ctx_->drops.logTunDrop(kDropExitForeignSource, ipv4RouteString(dst), peer, packet.size());
    return true;
  }
  const std::optional<platform::IPNet> tunnel_network = own->net;
  if (protocol == kProtoTCP) {
    if (auto s = parseTCPPacket(packet)) {
      tcp_->handleTCPPacket(*s, peer, from.TunMTU(), tunnel_network);
      return true;
    }
  } else if (protocol == kProtoUDP) {
    if (auto d = parseUDPPacket(packet)) {
      udp_->handleUDPPacket(*d, peer, tunnel_network);
      return true;
    }
  } else if (auto r = parseICMPPacket(packet)) {
    icmp_->handleICMPPacket(*r, peer, tunnel_network);
    return true;
  }
  // Reached when the parser for the protocol refused the packet, for example a fragment of a TCP
  // segment.
  ctx_->drops.logTunDrop(kDropExitMalformed, ipv4RouteString(dst), peer, packet.size());
  return true;
}

const DropLog& ExitNode::drops() const { return ctx_->drops; }
std::size_t ExitNode::TCPConnCount() const { return tcp_->ConnCount(); }
std::size_t ExitNode::TCPDialCount() const { return tcp_->DialCount(); }
void ExitNode::SweepTCPAt(util::MonoTime now) { tcp_->SweepAt(now); }
std::optional<uint32_t> ExitNode::TCPServerISN(const std::string& peer, uint32_t client, uint16_t client_port,
                                               uint32_t dst, uint16_t dst_port) const {
  return tcp_->ServerISN(TCPFlowKey{peer, client, client_port, dst, dst_port});
}
std::size_t ExitNode::UDPFlowCount() const { return udp_->FlowCount(); }
std::size_t ExitNode::ICMPPendingCount() const { return icmp_->PendingCount(); }
bool ExitNode::ICMPSocketOpen() const { return icmp_->SocketOpen(); }
void ExitNode::Sync() { ctx_->loop.Sync(); }
void ExitNode::SweepUDPAt(util::MonoTime now) { udp_->SweepAt(now); }

uint16_t ExitNode::UDPFlowLocalPort(const std::string& peer, uint32_t client, uint16_t client_port, uint32_t dst,
                                    uint16_t dst_port) const {
  return udp_->LocalPortOf(UDPFlowKey{peer, client, client_port, dst, dst_port});
}

ExitNode& DefaultExitNode() {
  static ExitNode* node = new ExitNode(ExitNode::Options{});  // lives as long as the process
  return *node;
}

}  // namespace vantle::dataplane::forwarding
