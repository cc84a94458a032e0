// The responder fed arbitrary bytes as an initiator's messages on a relayed stream: it
// returns whatever arrives, and answers at most its one CONNECT.
#include <cstdint>
#include <cstdlib>

#include "p2pstack/p2p/protocol/holepunch/svc.h"
#include "p2pstack/p2p/protocol/holepunch/testing/fuzz_host.h"

namespace {

using namespace p2p::holepunch;

struct World {
  testing::FuzzHost host{p2p::network::Direction::Outbound};
  std::shared_ptr<Service> svc;

  World() {
    auto s = Service::NewService(
        host, std::make_shared<testing::NoIdentify>(),
        [] { return std::vector{*p2p::multiaddr::Multiaddr::FromString("/ip4/1.2.3.4/udp/4001/quic-v1")}; },
        {WithTracer(std::make_shared<testing::DiscardTracer>())});
    if (!s) std::abort();
    svc = *s;
  }
};

World& TheWorld() {
  static World* w = new World;  // lives for the process: its service's jobs may outlast an input
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  auto near = w.host.Stream(std::span<const uint8_t>(data, size));
  w.svc->handleNewStream(near);
  w.host.SetInput({});
  return 0;
}
