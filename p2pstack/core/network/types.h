// The small values shared by the network, connection and stream contracts: the
// enumerations with their text forms, the statistics records, what was negotiated
// for a connection, the close and reset codes, and the dial-ranking record.
//
// Plain values; safe to read from any number of threads.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <string>

#include "util/clock.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::network {

// A protocol identifier, such as "/ipfs/ping/1.0.0".
using ProtocolID = std::string;

// Who opened a connection or stream: Inbound = the remote side, Outbound = this node.
enum class Direction : intptr_t { Unknown = 0, Inbound = 1, Outbound = 2 };
// As the network reports it: Connected = at least one open connection that is not
// limited; Limited = open connections exist but all are limited; NotConnected = none.
// CanConnect and CannotConnect exist but are never reported.
enum class Connectedness : intptr_t {
  NotConnected = 0, Connected = 1, CanConnect = 2, CannotConnect = 3, Limited = 4,
};
enum class Reachability : intptr_t { Unknown = 0, Public = 1, Private = 2 };
enum class NATDeviceType : intptr_t { Unknown = 0, Cone = 1, Symmetric = 2 };
enum class NATTransportProtocol : intptr_t { UDP = 0, TCP = 1 };

// The texts of the values; any other value prints "(unrecognized)" for the first
// three types and "unrecognized" for the NAT types.
std::string String(Direction d);
std::string String(Connectedness c);
std::string String(Reachability r);
std::string String(NATDeviceType t);
std::string String(NATTransportProtocol p);

// Statistics of one connection or stream.
struct Stats {
  network::Direction Direction = network::Direction::Unknown;
  vantle::util::MonoTime Opened{};
  // A relayed connection with data or time limits.
  bool Limited = false;
  // Free-form extra data, keyed by name; empty when absent.
  std::map<std::string, std::any> Extra;
};

struct ConnStats {
  network::Stats Stats;
  // Streams open on the connection when the statistics were taken.
  intptr_t NumStreams = 0;
};

// What was negotiated for a connection.
struct ConnectionState {
  // "/yamux/1.0.0"; empty for transports with native streams (QUIC).
  ProtocolID StreamMultiplexer;
  // "/tls/1.0.0", "/noise"; empty where the transport secures itself.
  ProtocolID Security;
  // "quic-v1" ("quic" for an old-style "/quic" address), "tcp" for upgraded ones.
  std::string Transport;
  // The multiplexer was agreed inside the security handshake.
  bool UsedEarlyMuxerNegotiation = false;
  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

// Codes carried to the remote side by CloseWithError and ResetWithError (QUIC carries
// them as its application error code); 0 is what a plain Close or Reset carries.
using ConnErrorCode = uint32_t;
using StreamErrorCode = uint32_t;

// An accepted QUIC connection could not be set up (e.g. its resource scope was refused).
inline constexpr ConnErrorCode kConnSetupFailed = 0x1001;
// An accepted connection was dropped because the accept queue was full.
inline constexpr ConnErrorCode kConnAcceptQueueFull = 0x1002;
// The connection manager trimmed the connection.
inline constexpr ConnErrorCode kConnTrimmed = 0x1005;
// The connection gater refused the connection.
inline constexpr ConnErrorCode kConnGated = 0x1007;
// Protocol negotiation on a new stream failed.
inline constexpr StreamErrorCode kStreamProtocolNegotiationFailed = 0x1001;
// The resource manager refused the stream, or recording its protocol failed.
inline constexpr StreamErrorCode kStreamResourceLimitExceeded = 0x1002;

// One address of a ranked dial and how long after the dial's start to try it.
struct AddrDelay {
  multiaddr::Multiaddr Addr;
  vantle::util::Duration Delay{};
  friend bool operator==(const AddrDelay&, const AddrDelay&) = default;
};

}  // namespace p2p::network
