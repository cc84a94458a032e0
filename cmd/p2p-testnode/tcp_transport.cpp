// The TCP transport of p2p-testnode's hosts: TLS and Noise (in that order of
// preference) with yamux, beside QUIC, so that listen, --connect and ping take
// "/tcp/" addresses too.
#include "cmd/p2p-testnode/commands.h"
#include "p2pstack/p2p/muxer/yamux/yamux.h"
#include "p2pstack/p2p/net/upgrader/upgrader.h"
#include "p2pstack/p2p/security/noise/noise.h"
#include "p2pstack/p2p/security/tls/transport.h"
#include "p2pstack/p2p/transport/tcp/transport.h"

namespace p2ptestnode {

vantle::util::Status AddTCPTransport(p2p::basichost::testing::Node& n) {
  using namespace p2p;
  const std::vector<network::ProtocolID> muxers{std::string(muxer::yamux::ID)};
  VTRY_ASSIGN(auto tls, libp2ptls::Transport::New(std::string(libp2ptls::kID), n.keys.priv, muxers));
  VTRY_ASSIGN(auto noise, noise::Transport::New(std::string(noise::ID), n.keys.priv, muxers));
  VTRY_ASSIGN(auto up, upgrader::New({tls, noise}, {{std::string(muxer::yamux::ID), muxer::yamux::DefaultTransport()}},
                                     std::nullopt, nullptr, nullptr));
  VTRY_ASSIGN(auto tcp, tcp::TcpTransport::New(up, nullptr, nullptr));
  return n.swarm->AddTransport(tcp);
}

}  // namespace p2ptestnode
