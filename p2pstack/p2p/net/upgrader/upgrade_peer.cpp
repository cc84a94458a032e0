// A node in a process of its own for the loopback tests: plaintext security and yamux
// behind an upgraded TCP listener on 127.0.0.1. It prints "<listen address> <peer
// ID>" on one line, echoes every stream it accepts, and exits when its standard input
// closes.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "p2pstack/core/sec/insecure/insecure.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/muxer/yamux/yamux.h"
#include "p2pstack/p2p/net/upgrader/upgrader.h"

using namespace p2p;

namespace {

void Echo(std::shared_ptr<network::MuxedStream> s) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = s->Read(buf);
    if (r.N > 0 && s->Write(std::span<const uint8_t>(buf.data(), r.N)).Err) break;
    if (r.Err) break;
  }
  (void)s->Close();
}

void Serve(std::shared_ptr<transport::CapableConn> c) {
  while (auto s = c->AcceptStream()) std::thread(Echo, std::move(*s)).detach();
}

}  // namespace

int main() {
  auto kp = crypto::GenerateEd25519Key();
  auto id = peer::IDFromPublicKey(*kp->pub);
  auto plaintext = insecure::Transport::NewWithIdentity(std::string(insecure::kID), *id, kp->priv);
  auto u = upgrader::New({*plaintext}, {{std::string(muxer::yamux::ID), muxer::yamux::DefaultTransport()}},
                         std::nullopt, nullptr, nullptr);
  auto raw = manet::ListenTCP(*multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  if (!u || !raw) {
    std::fprintf(stderr, "upgrade peer: %s\n", (!u ? u.error() : raw.error()).Message().c_str());
    return 1;
  }
  auto listener = (*u)->UpgradeListener(nullptr, *raw);
  std::printf("%s %s\n", (*raw)->Multiaddr().String().c_str(), id->String().c_str());
  std::fflush(stdout);
  std::thread([listener] {
    while (auto c = listener->Accept()) std::thread(Serve, std::move(*c)).detach();
  }).detach();
  char b;
  while (::read(STDIN_FILENO, &b, 1) > 0) {
  }
  std::fflush(stderr);
  ::_exit(0);  // the serving threads end with the process
}
