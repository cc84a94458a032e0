// The FIND_NODE request and answer, and the reading of answers from peers.
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/protocol/kad/kad.h"
#include "p2pstack/p2p/protocol/kad/pb/kad.pb.h"

namespace p2p::kad {

namespace util = vantle::util;
namespace pb = ::kad::pb;

// Builds and reads the protobuf messages behind FIND_NODE and defines the DHT's sentinel errors.
// Both encoders return a message with its length prefix, while ParseFindNodeReply takes a body
// without one; ReadFindNodeReply connects the two through a DelimitedReader that enforces the size
// limit. Parsing is strict about the message and lenient about its entries: a wrong type fails the
// reply, a bad identifier or address is skipped.
const util::Error& ErrLookupFailure = util::Error::Sentinel("failed to find any peer in table");
const util::Error& ErrNotFound = util::Error::Sentinel("routing: not found");
const util::Error& ErrReplyTimeout = util::Error::Sentinel("kad reply too late", true, true);
const util::Error& ErrInvalidReply = util::Error::Sentinel("kad reply invalid");

namespace {

void FillPeer(pb::Message::Peer& out, const FoundPeer& p) {
  out.set_id(std::string(reinterpret_cast<const char*>(p.ID.bytes().data()), p.ID.bytes().size()));
  for (const auto& a : p.Addrs) {
    const auto b = a.ToBytes();
    out.add_addrs(std::string(b.begin(), b.end()));
  }
}

// A view, not a copy: valid only while the string, here a field of the parsed message, is alive
// and unchanged.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::vector<uint8_t> EncodeFindNode(std::span<const uint8_t> key) {
  pb::Message m;
  m.set_type(pb::Message::FIND_NODE);
  m.set_key(std::string(key.begin(), key.end()));
  return msgio::EncodeDelimited(m);
}

std::vector<uint8_t> EncodeFindNodeReply(std::span<const uint8_t> key, std::span<const FoundPeer> peers) {
  pb::Message m;
  m.set_type(pb::Message::FIND_NODE);
  m.set_key(std::string(key.begin(), key.end()));
  for (const auto& p : peers) FillPeer(*m.add_closerpeers(), p);
  return msgio::EncodeDelimited(m);
}

util::Result<std::vector<FoundPeer>> ParseFindNodeReply(std::span<const uint8_t> body) {
  pb::Message m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size()))) return ErrInvalidReply;
  // An absent type would read as the enum's default value, so presence is tested as well.
  if (!m.has_type() || m.type() != pb::Message::FIND_NODE) return ErrInvalidReply;
  std::vector<FoundPeer> out;
  for (const auto& p : m.closerpeers()) {
    // Counts accepted peers, so entries skipped for a bad identifier do not use up the limit.
    if (out.size() >= kMaxReplyPeers) break;
    auto id = peer::IDFromBytes(Bytes(p.id()));
    if (!id) continue;
    FoundPeer f{*id, {}};
    for (const auto& a : p.addrs()) {
      if (f.Addrs.size() >= kMaxPeerAddrs) break;
      auto ma = multiaddr::Multiaddr::FromBytes(Bytes(a));
      if (ma && !ma->empty()) f.Addrs.push_back(std::move(*ma));
    }
    // A peer left without addresses is still returned.
    out.push_back(std::move(f));
  }
  return out;
}

util::Result<std::vector<FoundPeer>> ReadFindNodeReply(manet::ReadWriteCloser& s) {
  msgio::DelimitedReader reader(s, kMaxMessageSize);
  // Reader errors pass through unchanged, so an oversized reply yields msgio::ErrMessageTooLarge,
  // not ErrInvalidReply.
  VTRY_ASSIGN(auto body, reader.Next());
  return ParseFindNodeReply(body);
}

}  // namespace p2p::kad
