// The direct-connection upgrade through a relay ("/libp2p/dcutr"): what its two sides
// share. Two peers on a relayed connection swap their public addresses in CONNECT
// messages over one stream, each measuring the round trip, and then dial each other at
// the same moment (the initiator half a round trip after its SYNC, the responder on
// receiving it), so that each side's outgoing packets open its NAT for the other's.
//
// Here: the message and its framing (a varint length, at most 4096 bytes), the
// address-list helpers, the per-stream limits (service, memory, deadline), the dial of the exchange's addresses
// and the search for the direct connection it produced. The initiator is the peer that
// accepted the inbound relayed connection; the responder dialled through the relay.
//
// Functions; safe from any thread. readMessage and the dial block.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/result.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::holepunch {

inline constexpr std::string_view Protocol = "/libp2p/dcutr";
// Every hole-punching stream is accounted under this service.
inline constexpr std::string_view ServiceName = "libp2p.holepunch";
inline constexpr size_t kMaxMsgSize = 4096;
inline constexpr uint8_t kStreamMemoryPriority = 255;
inline constexpr vantle::util::Duration kStreamTimeout = std::chrono::seconds(60);
// Bound of each side's dial of the exchanged addresses.
inline constexpr vantle::util::Duration kDialTimeout = std::chrono::seconds(10);

// "short buffer": a frame longer than kMaxMsgSize, refused before its body is read.
extern const vantle::util::Error& ErrShortBuffer;

struct Message {
  enum class Type : int { CONNECT = 100, SYNC = 300 };
  Type type = Type::CONNECT;
  std::vector<std::string> obsAddrs;  // binary multiaddresses (CONNECT)
};

// "CONNECT", "SYNC".
std::string_view typeName(Message::Type t);

// The frame: varint length, then the message (fields in number order).
std::vector<uint8_t> encodeMessage(const Message& m);
vantle::util::Status writeMessage(manet::ReadWriteCloser& w, const Message& m);
// The next message. A length above kMaxMsgSize fails with ErrShortBuffer; a message
// that does not decode (type missing or unknown) with msgio::ErrInvalidMessage.
vantle::util::Result<Message> readMessage(msgio::DelimitedReader& r);
// A reader with the protocol's limit.
inline msgio::DelimitedReader newReader(manet::ReadWriteCloser& r) { return msgio::DelimitedReader(r, kMaxMsgSize); }

// Contains a p2p-circuit component.
bool isRelayAddress(const multiaddr::Multiaddr& a);
std::vector<multiaddr::Multiaddr> removeRelayAddrs(std::span<const multiaddr::Multiaddr> addrs);
std::vector<std::string> addrsToBytes(std::span<const multiaddr::Multiaddr> addrs);
// The elements that parse, in order; the others are dropped.
std::vector<multiaddr::Multiaddr> addrsFromBytes(std::span<const std::string> raw);

// Every hole-punching stream is accounted under ServiceName; the scope's error on failure.
vantle::util::Status attachService(network::Stream& s);

// kMaxMsgSize bytes of the stream's memory at kStreamMemoryPriority, held for the
// exchange and released when this ends, whatever the outcome.
class StreamMemory {
 public:
  // The scope's error when it refuses.
  static vantle::util::Result<std::unique_ptr<StreamMemory>> Reserve(network::Stream& s);
  ~StreamMemory();
  StreamMemory(const StreamMemory&) = delete;
  StreamMemory& operator=(const StreamMemory&) = delete;

 private:
  explicit StreamMemory(std::shared_ptr<network::StreamScope> scope) : scope_(std::move(scope)) {}
  std::shared_ptr<network::StreamScope> scope_;
};

// The exchange's deadline for reading and writing together: kStreamTimeout from now.
void setStreamDeadline(network::Stream& s);

// Which side runs the handshake as client in the simultaneous connect: with the legacy
// behaviour (the default) the responder, else the initiator.
inline bool initiatorIsClient(bool legacyBehavior) { return !legacyBehavior; }
inline bool responderIsClient(bool legacyBehavior) { return legacyBehavior; }

// Dials the peer at exactly `addrs` as a forced direct, simultaneous-connect dial with
// the given role, within `ctx`; the host's error unchanged on failure.
vantle::util::Status holePunchConnect(host::Host& h, const peer::ID& p, std::vector<multiaddr::Multiaddr> addrs,
                                      bool isClient, const vantle::util::ContextPtr& ctx);

// The first connection to `p`, in the network's order, whose remote address is not a
// relay address; null when there is none.
std::shared_ptr<network::Conn> getDirectConnection(network::Network& net, const peer::ID& p);

}  // namespace p2p::holepunch
