// The relay's hop handler fed arbitrary bytes as a hop stream: whatever arrives, it
// returns, and every reply it writes is one STATUS message.
#include <cstdint>
#include <cstdlib>

#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/protocol/circuitv2/pb/circuit.pb.h"
#include "p2pstack/p2p/protocol/circuitv2/relay/relay.h"
#include "p2pstack/p2p/protocol/circuitv2/testing/fake_host.h"
#include "p2pstack/p2p/protocol/circuitv2/util/io.h"

namespace {

using namespace p2p::circuitv2;

struct World {
  testing::FakeHost host;
  std::shared_ptr<relay::Relay> relay;
  World() {
    auto r = relay::Relay::New(host);
    if (!r) std::abort();
    relay = *r;
  }
};

World& TheWorld() {
  static World* w = new World;  // lives for the process
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  // A CONNECT opens a stop stream that answers nothing: the circuit fails at once.
  w.host.SetNextInput({});
  auto [near, far] = w.host.Pair(std::span<const uint8_t>(data, size));
  w.relay->HandleStream(near);
  circuit::pb::HopMessage reply;
  util::DelimitedReader reader(*far);
  if (reader.ReadMsg(reply) && reply.type() != circuit::pb::HopMessage::STATUS) std::abort();
  return 0;
}
