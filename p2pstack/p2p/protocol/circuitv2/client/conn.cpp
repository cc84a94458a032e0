/*
 * Presents a circuit through a relay as an ordinary network connection. Conn takes its addresses
 * from the relay stream's underlying connection and holds a share of the relay's hop tag in the
 * Client. An atomic flag ties TagHop, Close and the destructor together, so a tag taken is given
 * back once whichever of the last two runs first. capableConn overrides the state and statistics
 * of the upgraded connection it wraps.
 */
#include "p2pstack/p2p/protocol/circuitv2/client/conn.h"

#include "util/log_sink.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "p2pstack/p2p/protocol/circuitv2/pb/circuit.pb.h"

namespace p2p::circuitv2::client {

namespace vu = vantle::util;

namespace {

const vu::Logger& connLog() {
  static const vu::Logger l("p2p-circuit");
  return l;
}

const multiaddr::Multiaddr& circuitComponent() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // being destroyed.
  static const auto* m = new multiaddr::Multiaddr(*multiaddr::Multiaddr::FromString("/p2p-circuit"));
  return *m;
}

}  // namespace

manet::NetAddr CircuitNetAddr(const std::string& relay, const std::string& remote) {
  // The far end comes first in the text, the reverse of the parameter order: relay R and remote D
  // give "relay[D-R]".
  return manet::NetAddr{"libp2p-circuit-relay", "relay[" + remote + "-" + relay + "]"};
}

network::ConnStats StatFromLimit(const circuit::pb::Limit* limit) {
  network::ConnStats st;
  if (limit == nullptr) return st;
  st.Stats.Limited = true;
  st.Stats.Extra[std::string(kStatLimitDuration)] =
      vu::Duration(std::chrono::seconds(limit->duration()));
  st.Stats.Extra[std::string(kStatLimitData)] = static_cast<uint64_t>(limit->data());
  return st;
}

Conn::Conn(std::shared_ptr<network::Stream> stream, peer::AddrInfo remote, network::ConnStats stat,
           std::shared_ptr<Client> client)
    : stream_(std::move(stream)), remote_(std::move(remote)), stat_(std::move(stat)), client_(std::move(client)) {}

Conn::~Conn() {
  // A connection dropped without Close (a failed hand-off) still gives its tag back.
  if (tagged_.exchange(false)) client_->untagHop(Relay());
}

peer::ID Conn::Relay() const { return stream_->Conn()->RemotePeer(); }

void Conn::TagHop() {
  // The exchange lets a repeated call pass without counting this connection twice.
  if (!tagged_.exchange(true)) client_->tagHop(Relay());
}

vu::Status Conn::Close() {
  // Only the first Close counts, so a second one cannot take another circuit's share
  // of the hop tag.
  if (tagged_.exchange(false)) client_->untagHop(Relay());
  return stream_->Reset();
}

manet::NetAddr Conn::LocalAddr() const {
  auto na = manet::ToNetAddr(LocalMultiaddr());
  if (!na) {
    connLog().Errorf("failed to convert local multiaddr to net addr: {}", na.error().Message());
    return {};
  }
  return *na;
}

manet::NetAddr Conn::RemoteAddr() const { return CircuitNetAddr(Relay().String(), remote_.ID.String()); }

multiaddr::Multiaddr Conn::LocalMultiaddr() const { return stream_->Conn()->LocalMultiaddr(); }

multiaddr::Multiaddr Conn::RemoteMultiaddr() const {
  const auto relayAddr = stream_->Conn()->RemoteMultiaddr();
  auto p2pPart = multiaddr::Multiaddr::FromString("/p2p/" + Relay().String());
  if (!p2pPart) {
    connLog().Errorf("{}", p2pPart.error().Message());
    // Without a usable ID part the address still shows that the path is relayed.
    return relayAddr.Encapsulate(circuitComponent());
  }
  // Relay address A and relay ID R give A/p2p/R/p2p-circuit; the far end's ID is not part of it.
  const multiaddr::Multiaddr parts[] = {relayAddr, *p2pPart, circuitComponent()};
  return multiaddr::Multiaddr::Join(parts);
}

capableConn::capableConn(std::shared_ptr<transport::CapableConn> c) : c_(std::move(c)) {}

network::ConnectionState capableConn::ConnState() const {
  network::ConnectionState st;
  st.Transport = std::string(TransportName);
  return st;
}

network::ConnStats capableConn::Stat() const {
  // The wrapped connection need not offer statistics; if the cast finds none, the result is empty.
  if (auto* s = dynamic_cast<const network::ConnStat*>(c_.get())) return s->Stat();
  return {};
}

}  // namespace p2p::circuitv2::client
