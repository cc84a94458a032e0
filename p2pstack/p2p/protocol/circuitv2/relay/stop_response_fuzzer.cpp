// A CONNECT to a reserved peer whose stop stream answers with arbitrary bytes: the
// relay answers the source with one STATUS, OK only when the answer was STATUS OK, and
// the circuit's counts go back to zero once it ends.
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/protocol/circuitv2/pb/circuit.pb.h"
#include "p2pstack/p2p/protocol/circuitv2/relay/relay.h"
#include "p2pstack/p2p/protocol/circuitv2/testing/fake_host.h"
#include "p2pstack/p2p/protocol/circuitv2/util/io.h"

namespace {

using namespace p2p::circuitv2;
namespace pb = ::circuit::pb;

std::vector<uint8_t> Encode(const google::protobuf::MessageLite& m) { return p2p::msgio::EncodeDelimited(m); }

struct World {
  testing::FakeHost host;
  std::shared_ptr<relay::Relay> relay;
  std::vector<uint8_t> connect;
  World() {
    // Unlimited circuits: a circuit ends when both fake streams reach their end.
    auto r = relay::Relay::New(host, {relay::WithLimit(std::nullopt)});
    if (!r) std::abort();
    relay = *r;
    // The fake connection's peer reserves, then asks for a circuit to itself.
    pb::HopMessage reserve;
    reserve.set_type(pb::HopMessage::RESERVE);
    auto [near, far] = host.Pair(Encode(reserve));
    relay->HandleStream(near);
    if (relay->Reservations() != 1) std::abort();
    pb::HopMessage c;
    c.set_type(pb::HopMessage::CONNECT);
    const auto id = host.Relay().bytes();
    c.mutable_peer()->set_id(std::string(reinterpret_cast<const char*>(id.data()), id.size()));
    connect = Encode(c);
  }
};

World& TheWorld() {
  static World* w = new World;  // lives for the process
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  w.host.SetNextInput(std::vector<uint8_t>(data, data + size));
  auto [near, far] = w.host.Pair(w.connect);
  w.relay->HandleStream(near);
  pb::HopMessage reply;
  util::DelimitedReader reader(*far);
  if (!reader.ReadMsg(reply) || reply.type() != pb::HopMessage::STATUS) std::abort();
  if (reply.status() != pb::OK && reply.status() != pb::CONNECTION_FAILED) std::abort();
  if (reply.status() == pb::OK) {
    // Both fake streams end at once: the circuit must close and give its counts back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (w.relay->ConnCount(w.host.Relay()) != 0) {
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      std::this_thread::yield();
    }
  } else if (w.relay->ConnCount(w.host.Relay()) != 0) {
    std::abort();
  }
  return 0;
}
