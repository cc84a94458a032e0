// ExitNode: this agent as an exit node for its peers. The delivery path hands it every
// IPv4 packet a peer addressed to a destination outside the overlay
// (handleExitNodePacketFromPeer); it ends each TCP connection itself and carries its
// bytes over a TCP socket of its own, relays UDP flows through connected UDP sockets
// and ICMP through one raw socket, and turns what comes back into IPv4 packets for the
// client, which it gives to the plane that runs at that moment.
//
// Its tables, sockets, I/O thread and timers belong to the process, not to a plane:
// they outlive a disable of the data plane, and replies always go through the plane
// `current_running` names when they are sent (none: the reply is dropped).
//
// Policy: a packet is taken only from the peer whose tunnel address (or shared LAN
// subnet) is its source; destinations refused by ExitRefuses are dropped (a TCP SYN
// is answered with a reset); the peer ID is part of every flow's key; flows and TCP
// dials are bounded per peer and in total.
//
// Thread safety: every method may be called from any thread, by several inbound tasks
// at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/dataPlane/forwarding/drop_log.h"
#include "platform/ip.h"
#include "util/timer_service.h"

namespace vantle::dataplane::forwarding {

// What the exit needs of a data plane. The plane handing a packet over answers the
// questions about its sender; the running plane carries the replies.
class ExitPlane {
 public:
  virtual ~ExitPlane() = default;
  // `ExitNode` of the plane: whether it acts as an exit node.
  virtual bool IsExitNode() const = 0;
  // `Cfg.IpAddr`: this agent's tunnel address with its prefix length ("10.0.0.2/24").
  virtual std::string TunnelAddress() const = 0;
  // `RevLookup`: the joined peer whose tunnel address is `address`.
  virtual std::optional<std::string> PeerOfTunnelAddress(uint32_t address) const = 0;
  // Whether `peer` shares a LAN subnet that holds `address`.
  virtual bool PeerSharesSubnet(const std::string& peer, uint32_t address) const = 0;
  // Queues a packet for `peer` on its stream path without waiting; a full queue drops it.
  virtual void SendToPeer(const std::string& peer, std::vector<uint8_t> packet) = 0;
  // Queues packets for `peer` as one batch, whole and in order, without waiting.
  virtual void SendBatchToPeer(const std::string& peer, std::vector<std::vector<uint8_t>> packets) = 0;
  // `TunMTU`: the tunnel's MTU, which sizes the exit's TCP segments.
  virtual int TunMTU() const = 0;
};

inline constexpr std::size_t kExitUDPFlowsPerPeer = 1024;
inline constexpr std::size_t kExitTCPDialsPerPeer = 64;

struct ExitSettings {
  std::vector<platform::IPNet> allow_subnets;             // "exit_allow_subnets"
  std::size_t udp_flows_per_peer = kExitUDPFlowsPerPeer;  // "exit_udp_flows_per_peer"
  std::size_t tcp_dials_per_peer = kExitTCPDialsPerPeer;  // "exit_tcp_dials_per_peer"
};

// The settings from the `dataplane` section's texts (already checked on load): texts
// that are not networks are skipped, a count of 0 is the default.
ExitSettings MakeExitSettings(std::span<const std::string> exit_allow_subnets, uint64_t exit_udp_flows_per_peer,
                              uint64_t exit_tcp_dials_per_peer = 0);

class ExitLoop;
class TCPRelay;
class UDPRelay;
class ICMPRelay;
struct ExitContext;

class ExitNode {
 public:
  struct Options {
    // Timers of the sweeps and expiries; DefaultTimerService() when null.
    util::TimerService* timers = nullptr;
    // The plane that runs now (`CurrentRunning`), or null.
    std::function<std::shared_ptr<ExitPlane>()> current_running;
    // This host's addresses; null reads the interfaces (at most once a second).
    std::function<std::vector<uint32_t>()> host_addresses;
  };

  explicit ExitNode(Options options);
  ~ExitNode();
  ExitNode(const ExitNode&) = delete;
  ExitNode& operator=(const ExitNode&) = delete;

  void SetSettings(ExitSettings settings);
  void SetCurrentRunning(std::function<std::shared_ptr<ExitPlane>()> current_running);

  // The exit hand-off of the delivery path: true when the packet is the exit's (TCP,
  // UDP and ICMP of an exit-node plane for a destination other than its own tunnel
  // address), whether it was then relayed or dropped; false leaves it to the path.
  // The packet stays the caller's.
  bool handleExitNodePacketFromPeer(ExitPlane& from, std::span<const uint8_t> packet,
                                    const std::string& peer);

  const DropLog& drops() const;
  // Views for tests and status.
  std::size_t UDPFlowCount() const;
  std::size_t ICMPPendingCount() const;
  // The local port of the flow (peer, client, client port, destination, port); 0: none.
  uint16_t UDPFlowLocalPort(const std::string& peer, uint32_t client, uint16_t client_port,
                            uint32_t dst, uint16_t dst_port) const;
  std::size_t TCPConnCount() const;
  std::size_t TCPDialCount() const;
  // The initial sequence number of the connection (peer, client, port, destination,
  // port) towards its client; nullopt: none.
  std::optional<uint32_t> TCPServerISN(const std::string& peer, uint32_t client, uint16_t client_port, uint32_t dst,
                                       uint16_t dst_port) const;
  // One pass of the TCP idle sweep as if run at `now` (the timer runs it every 30 s).
  void SweepTCPAt(util::MonoTime now);
  // One pass of the UDP idle sweep as if run at `now` (the timer runs it every 30 s).
  void SweepUDPAt(util::MonoTime now);
  // Waits until the expiries and socket handlers queued on the exit's thread now have run.
  void Sync();
  // Whether the raw ICMP socket is open.
  bool ICMPSocketOpen() const;

 private:
  std::unique_ptr<ExitContext> ctx_;
  std::unique_ptr<TCPRelay> tcp_;
  std::unique_ptr<UDPRelay> udp_;
  std::unique_ptr<ICMPRelay> icmp_;
};

// The process-wide exit node, made on first use; the data plane binds its
// `current_running` to `CurrentRunning`.
ExitNode& DefaultExitNode();

}  // namespace vantle::dataplane::forwarding
