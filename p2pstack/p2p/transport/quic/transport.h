// The libp2p transport for "/quic-v1" addresses. It dials and listens through the
// node's QUIC socket manager (quicreuse), so it shares UDP sockets with every other
// QUIC user of the node and dials from the listening port. A QUIC connection is
// already secured (TLS 1.3 with the libp2p certificate: the peer's ID comes from its
// chain) and multiplexed (QUIC streams), so connections go to the swarm as they are.
//
// Connections also carry unreliable datagrams (transport::DatagramCapableConn) when
// the transport is built WithDatagrams; without it their datagram operations fail
// with "datagrams not supported" (the QUIC connections themselves always negotiate
// DATAGRAM frames). MaxDatagramSize is the fixed 1280 the data plane expects; the
// real limit shows in SendDatagram's DatagramTooLargeError.
//
// Hole punching: a Dial under the simultaneous-connect mark of the side that is not
// the client sends 64-byte random UDP packets from the shared socket towards the
// peer until the peer's own connection arrives (which Accept hands to the punch
// instead of the listener), for at most 5 s.
//
// A connection leaves the transport's table and releases its resource scope exactly
// once, when its QUIC connection ends (however that happens).
//
// Thread safety: every operation may be called from any thread; Dial, Accept and the
// blocking stream and datagram operations block the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>

#include "util/result.h"
#include "util/timer_service.h"
#include "p2pstack/core/connmgr/gater.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/core/pnet/pnet.h"
#include "p2pstack/core/transport/transport.h"
#include "p2pstack/p2p/transport/quicreuse/connmgr.h"

namespace p2p::libp2pquic {

// Application error codes with which this transport closes QUIC connections.
inline constexpr quic::qerr::ApplicationErrorCode kErrorCodeSetupFailedOutbound = 1;
inline constexpr quic::qerr::ApplicationErrorCode kErrorCodeSetupFailedInbound = 0x1001;
inline constexpr quic::qerr::ApplicationErrorCode kErrorCodeClosing = 0x1006;
inline constexpr quic::qerr::ApplicationErrorCode kErrorCodeGated = 0x1007;
// Stand-ins for QUIC codes that do not fit the 32 bits of libp2p's codes.
inline constexpr uint32_t kConnErrorCodeTooLarge = 0x1008;
inline constexpr uint32_t kStreamErrorCodeTooLarge = 0x1009;

// The bound on one hole-punch attempt that each transport built from now on starts
// with (5 s until set). A process-wide setting, written by the daemon's nodes.
inline std::atomic<std::chrono::nanoseconds> PunchAttemptTimeout{std::chrono::seconds(5)};

struct TransportConfig {
  bool enableDatagrams = false;
  // How long a hole punch waits for the peer's connection (PunchAttemptTimeout when
  // the transport was built).
  std::chrono::nanoseconds holePunchTimeout = PunchAttemptTimeout.load();
  // Runs the hole punch's timers; null: the process-wide service.
  vantle::util::TimerService* timers = nullptr;
  // Told each hole-punch attempt's number and wait before the wait starts (tests).
  std::function<void(int attempt, std::chrono::milliseconds wait)> holePunchObserver;
};
using Option = std::function<vantle::util::Status(TransportConfig&)>;

// Makes the connections' datagram operations work.
Option WithDatagrams();

// Fails for a non-empty private-network key ("QUIC doesn't support private networks
// yet"). The manager must outlive the transport; gater and rcmgr may be null.
vantle::util::Result<std::shared_ptr<transport::Transport>> NewTransport(
    const crypto::PrivKeyPtr& key, quicreuse::ConnManager* connManager, const pnet::PSK& psk,
    std::shared_ptr<connmgr::ConnectionGater> gater, std::shared_ptr<network::ResourceManager> rcmgr,
    std::vector<Option> opts = {});

// QUIC stream and connection errors as libp2p's StreamError and ConnError; codes
// above 32 bits become kStreamErrorCodeTooLarge / kConnErrorCodeTooLarge. The QUIC
// end of a stream becomes manet::ErrEOF. Other errors pass unchanged.
vantle::util::Error ParseStreamError(const vantle::util::Error& err);

// How long hole-punch attempt `attempt` (from 0) waits for the peer before the next
// packet: 10 ms plus a whole number of milliseconds below min(10·(attempt+1)², 200).
std::chrono::milliseconds HolePunchWait(int attempt, std::mt19937_64& rng);

}  // namespace p2p::libp2pquic
