// Identify's reader and consumption over bytes from a peer: the first input byte says
// whether the stream is a push, the rest is what the peer wrote before closing. Every
// input must end in a clean error or a consumed message, never a crash or a leak.
#include <cstdint>
#include <memory>

#include "util/log_sink.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"
#include "p2pstack/p2p/protocol/identify/id_service_impl.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_network.h"
#include "p2pstack/testing/fake_stream.h"

namespace {

using namespace p2p;

// Just what the service reads of a host outside Start.
class FuzzHost final : public host::Host {
 public:
  // The ID is derived from a key pair generated here, and both halves of that pair go into the
  // peerstore under the ID, so key lookups for the local peer agree with ID(). The ID differs from
  // process to process.
  FuzzHost() {
    auto k = crypto::GenerateEd25519Key();
    id_ = *peer::IDFromPublicKey(*k->pub);
    ps_ = *peerstore::NewPeerstore();
    (void)ps_->AddPrivKey(id_, k->priv);
    (void)ps_->AddPubKey(id_, k->pub);
    // Takes id_, so it has to come after the ID has been assigned above.
    net_ = std::make_shared<p2p::testing::FakeNetwork>(id_);
    bus_ = eventbus::NewBus();
  }
  std::vector<multiaddr::Multiaddr> Addrs() override { return {}; }
  vantle::util::Status Close() override { return {}; }
  std::shared_ptr<connmgr::ConnManager> ConnManager() override { return nullptr; }
  vantle::util::Status Connect(const vantle::util::ContextPtr&, const peer::AddrInfo&) override { return {}; }
  std::shared_ptr<event::Bus> EventBus() override { return bus_; }
  peer::ID ID() const override { return id_; }
  std::shared_ptr<host::ProtocolSwitch> Mux() override { return nullptr; }
  std::shared_ptr<network::Network> Network() override { return net_; }
  vantle::util::Result<std::shared_ptr<network::Stream>> NewStream(const vantle::util::ContextPtr&, const peer::ID&,
                                                                  std::span<const host::ProtocolID>) override {
    // Opening a stream fails with an ordinary error, so code under test that tries it goes down
    // its error path.
    return vantle::util::Error::New("not in this harness");
  }
  std::shared_ptr<peerstore::Peerstore> Peerstore() override { return ps_; }
  void RemoveStreamHandler(const host::ProtocolID&) override {}
  void SetStreamHandler(const host::ProtocolID&, network::StreamHandler) override {}
  void SetStreamHandlerMatch(const host::ProtocolID&, host::MatchFunc, network::StreamHandler) override {}

 private:
  peer::ID id_;
  std::shared_ptr<peerstore::Peerstore> ps_;
  std::shared_ptr<p2p::testing::FakeNetwork> net_;
  std::shared_ptr<event::Bus> bus_;
};

// Enabled refuses each level and Write drops whatever still arrives, so log output neither slows
// the fuzzing loop nor fills its console.
class QuietSink final : public vantle::util::LogSink {
 public:
  void Write(vantle::util::LogLevel, std::string_view, std::string_view, std::span<const vantle::util::LogField>) override {}
  bool Enabled(vantle::util::LogLevel, std::string_view) const override { return false; }
};

// The host member is built before this constructor's body runs, which is why it can be handed to
// the service there.
struct Harness {
  Harness() {
    // Installed before the service is made, so that its construction is quiet too.
    vantle::util::SetLogSink(std::make_shared<QuietSink>());
    auto made = p2p::identify::NewIDService(host);
    // The entry point calls handleIdentifyResponse on the concrete class, hence the downcast from
    // what NewIDService returns.
    ids = std::dynamic_pointer_cast<p2p::identify::idService>(*made);
    auto k = crypto::GenerateEd25519Key();
    p2p::testing::FakeConnParams prm;
    prm.local_peer = host.ID();
    // Derived from the same key as remote_key below, so the connection's peer ID and public key
    // match.
    prm.remote_peer = *peer::IDFromPublicKey(*k->pub);
    prm.remote_key = k->pub;
    prm.local_addr = *multiaddr::Multiaddr::FromString("/ip4/10.0.0.1/udp/4001/quic-v1");
    prm.remote_addr = *multiaddr::Multiaddr::FromString("/ip4/10.0.0.2/udp/4001/quic-v1");
    conn = p2p::testing::FakeConn::New(prm);
  }
  FuzzHost host;
  std::shared_ptr<p2p::identify::idService> ids;
  std::shared_ptr<p2p::testing::FakeConn> conn;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once, on the first call, and shared by later inputs, so state that one input leaves in
  // the peerstore or service is still there for the next. The static pointer keeps it reachable
  // and its destructor never runs.
  static Harness* h = new Harness();  // lives for the process
  // Without a first byte there is no flag to read, and size - 1 below would wrap around to a huge
  // length.
  if (size == 0) return 0;
  // Only the lowest bit counts: 0x01 and 0x03 mean a push, 0x00 and 0x02 a response. A one-byte
  // input gives an empty message.
  const bool isPush = data[0] & 1;
  // A new pair for each input, so no unread bytes carry over.
  auto [near, far] = p2p::testing::FakeStream::Pair();
  near->SetConn(h->conn);
  near->SetScope(network::NullScope::Get());
  (void)far->Write(std::span<const uint8_t>(data + 1, size - 1));
  (void)far->CloseWrite();
  (void)h->ids->handleIdentifyResponse(*near, isPush);
  return 0;
}
