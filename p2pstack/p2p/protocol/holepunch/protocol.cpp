/*
 * Turns hole-punching messages into delimited protobuf frames and back, and supplies the address,
 * resource and dial helpers around an exchange. Outgoing addresses go through addrsToBytes into a
 * message; incoming ones stay raw strings after readMessage and are parsed only by addrsFromBytes.
 * Once addresses are exchanged, holePunchConnect forces a direct dial, and getDirectConnection
 * tells a direct connection from a relayed one by its remote address.
 */
#include "p2pstack/p2p/protocol/holepunch/protocol.h"

#include "p2pstack/core/network/context.h"
#include "p2pstack/p2p/protocol/holepunch/log.h"
#include "p2pstack/p2p/protocol/holepunch/pb/holepunch.pb.h"

namespace p2p::holepunch {

namespace util = vantle::util;
using multiaddr::Multiaddr;

namespace {

::holepunch::pb::HolePunch toPB(const Message& m) {
  ::holepunch::pb::HolePunch pb;
  // Cast by number, here and in readMessage, so the values of Message::Type must stay equal to
  // those of the protobuf enum.
  pb.set_type(static_cast<::holepunch::pb::HolePunch::Type>(m.type));
  for (const auto& a : m.obsAddrs) pb.add_obsaddrs(a);
  return pb;
}

}  // namespace

std::string_view typeName(Message::Type t) { return t == Message::Type::SYNC ? "SYNC" : "CONNECT"; }

const util::Error& ErrShortBuffer = util::Error::Sentinel("short buffer");

std::vector<uint8_t> encodeMessage(const Message& m) { return msgio::EncodeDelimited(toPB(m)); }

util::Status writeMessage(manet::ReadWriteCloser& w, const Message& m) { return msgio::WriteDelimited(w, toPB(m)); }

util::Result<Message> readMessage(msgio::DelimitedReader& r) {
  ::holepunch::pb::HolePunch pb;
  if (auto st = r.ReadMsg(pb); !st.ok()) {
    // An oversized frame gets this module's own error; other read errors pass through unchanged.
    if (util::Is(st.error(), msgio::ErrMessageTooLarge)) return ErrShortBuffer;
    return st.error();
  }
  Message m;
  m.type = static_cast<Message::Type>(pb.type());
  m.obsAddrs.assign(pb.obsaddrs().begin(), pb.obsaddrs().end());
  return m;
}

bool isRelayAddress(const Multiaddr& a) { return a.HasProtocol(multiaddr::P_CIRCUIT); }

std::vector<Multiaddr> removeRelayAddrs(std::span<const Multiaddr> addrs) {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    if (!isRelayAddress(a)) out.push_back(a);
  }
  return out;
}

std::vector<std::string> addrsToBytes(std::span<const Multiaddr> addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.emplace_back(a.bytes().begin(), a.bytes().end());
  return out;
}

// Entries that do not parse are skipped, so one bad address does not spoil the rest; the result
// keeps its order but may be shorter than the input.
std::vector<Multiaddr> addrsFromBytes(std::span<const std::string> raw) {
  std::vector<Multiaddr> out;
  for (const auto& b : raw) {
    auto m = Multiaddr::FromBytes(ByteView(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

util::Status attachService(network::Stream& s) { return s.Scope()->SetService(std::string(ServiceName)); }

util::Result<std::unique_ptr<StreamMemory>> StreamMemory::Reserve(network::Stream& s) {
  auto scope = s.Scope();
  // If the scope refuses, the error returns before a StreamMemory exists, so nothing is released
  // that was not reserved.
  VTRY(scope->ReserveMemory(kMaxMsgSize, kStreamMemoryPriority));
  return std::unique_ptr<StreamMemory>(new StreamMemory(std::move(scope)));
}

// Must give back the same amount that Reserve took.
StreamMemory::~StreamMemory() { scope_->ReleaseMemory(kMaxMsgSize); }

// One absolute deadline counted from this call, not a fresh allowance for each read or write.
void setStreamDeadline(network::Stream& s) { (void)s.SetDeadline(std::chrono::steady_clock::now() + kStreamTimeout); }

util::Status holePunchConnect(host::Host& h, const peer::ID& p, std::vector<Multiaddr> addrs, bool isClient,
                              const util::ContextPtr& ctx) {
  // Both marks are needed: one gives this side its role in the simultaneous dial, the other keeps
  // Connect from settling for the existing relayed connection.
  auto dctx = network::WithForceDirectDial(network::WithSimultaneousConnect(ctx, isClient, "hole-punching"),
                                           "hole-punching");
  // Logged before the dial because addrs is moved from in the next statement.
  debugw("holepunchConnect", {{"host", h.ID().String()}, {"peer", p.String()}, {"addrs", joinedAddrs(addrs)}});
  if (auto st = h.Connect(dctx, peer::AddrInfo{p, std::move(addrs)}); !st.ok()) {
    debugw("hole punch attempt with peer failed", {{"peer ID", p.String()}, {"error", st.error().Message()}});
    return st;
  }
  debugw("hole punch successful", {{"peer", p.String()}});
  return {};
}

// Returns the first connection whose remote address has no circuit part, or null when all are
// relayed or there are none.
std::shared_ptr<network::Conn> getDirectConnection(network::Network& net, const peer::ID& p) {
  for (auto& c : net.ConnsToPeer(p)) {
    if (!isRelayAddress(c->RemoteMultiaddr())) return c;
  }
  return nullptr;
}

}  // namespace p2p::holepunch
