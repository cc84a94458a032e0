// The hole puncher fed arbitrary bytes as a responder's answers on every attempt's
// stream: each attempt ends (dials fail at once) and DirectConnect returns.
#include <cstdint>
#include <cstdlib>

#include "p2pstack/p2p/protocol/holepunch/holepuncher.h"
#include "p2pstack/p2p/protocol/holepunch/testing/fuzz_host.h"

namespace {

using namespace p2p::holepunch;

struct World {
  testing::FuzzHost host{p2p::network::Direction::Inbound};
  std::shared_ptr<holePuncher> hp;

  World() {
    auto tr = std::make_shared<tracer>(std::make_shared<testing::DiscardTracer>(), nullptr, host.ID());
    hp = holePuncher::newHolePuncher(
        host, std::make_shared<testing::NoIdentify>(),
        [] { return std::vector{*p2p::multiaddr::Multiaddr::FromString("/ip4/1.2.3.4/udp/4001/quic-v1")}; }, tr,
        Settings{});
  }
};

World& TheWorld() {
  static World* w = new World;  // lives for the process, as the queue's jobs may
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  w.host.SetInput(std::vector<uint8_t>(data, data + size));
  (void)w.hp->DirectConnect(w.host.Remote());
  w.host.SetInput({});
  return 0;
}
