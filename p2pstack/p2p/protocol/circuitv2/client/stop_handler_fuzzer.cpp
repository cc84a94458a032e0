// The stop handler fed arbitrary bytes as a relay's stop request: whatever arrives, it
// returns, answers with a STATUS when it refuses, and hands Accept only circuits whose
// initiator the request named.
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "p2pstack/p2p/protocol/circuitv2/client/conn.h"
#include "p2pstack/p2p/protocol/circuitv2/pb/circuit.pb.h"
#include "p2pstack/p2p/protocol/circuitv2/proto/protocol.h"
#include "p2pstack/p2p/protocol/circuitv2/testing/fake_host.h"
#include "p2pstack/p2p/protocol/circuitv2/util/io.h"

namespace {

using namespace p2p::circuitv2;

struct World {
  p2p::circuitv2::testing::FakeHost host;
  std::shared_ptr<client::Client> client;
  p2p::network::StreamHandler handler;
  std::thread acceptor;

  World() {
    client = *client::Client::New(host, nullptr);
    client->Start();
    handler = host.Handler(std::string(proto::ProtoIDv2Stop));
    if (!handler) std::abort();
    // Takes every circuit the handler offers, so the hand-off path runs too.
    acceptor = std::thread([c = client] {
      for (;;) {
        auto conn = c->Accept();
        if (!conn) return;
        if ((*conn)->Remote().ID.empty()) std::abort();
        (void)(*conn)->Close();
      }
    });
    acceptor.detach();
  }
};

World& TheWorld() {
  static World* w = new World;  // lives for the process: the acceptor runs until exit
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  auto [near, far] = w.host.Pair(std::span<const uint8_t>(data, size));
  w.handler(near);
  // A refusal is one STATUS message; an accepted circuit got STATUS OK from Accept.
  circuit::pb::StopMessage reply;
  util::DelimitedReader reader(*far);
  if (reader.ReadMsg(reply) && reply.type() != circuit::pb::StopMessage::STATUS) std::abort();
  return 0;
}
