// The data plane's packets cross the swarm as datagrams: SwarmConn -> the metrics
// wrapper -> the transport connection. These measure what that pass-through costs
// per datagram against calling the transport connection directly, in time and heap
// allocations (the goal is none added). The transport connection is a sink that
// counts what it is sent and hands out one ready datagram per receive; its receive
// allocates the datagram's vector itself, in both the direct and the swarm runs.
#include <benchmark/benchmark.h>

#include <prometheus/registry.h>

#include <condition_variable>
#include <mutex>

#include "bench/util/alloc_counter.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"
#include "p2pstack/p2p/net/swarm/swarm.h"
#include "p2pstack/p2p/net/swarm/swarm_metrics.h"

namespace {

using namespace p2p;
namespace util = vantle::util;

// A transport connection reduced to its datagram half: opening or accepting a stream ends in an
// error, while sends and receives succeed at once without any I/O. It implements both interfaces
// so that the same object can sit beneath the metrics wrapper and also be called directly as the
// baseline.
class SinkConn final : public virtual transport::CapableConn, public transport::DatagramCapableConn {
 public:
  SinkConn(peer::ID local, peer::ID remote) : local_(std::move(local)), remote_(std::move(remote)) {}

  // Parks the caller until closed_ is set, then fails, so a loop accepting streams sleeps during
  // the measurement instead of spinning. The predicate is checked before waiting, so a call made
  // after the close returns immediately.
  util::Result<std::shared_ptr<network::MuxedStream>> AcceptStream() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return util::Error::New("closed");
  }
  util::Status Close() override { return CloseWithError(0); }
  util::Status CloseWithError(network::ConnErrorCode) override {
    // closed_ changes under mu_, so a waiter cannot miss the wake-up between testing it and going
    // to sleep. Closing again is harmless.
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  bool IsClosed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  util::Result<std::shared_ptr<network::MuxedStream>> OpenStream(const util::ContextPtr&) override {
    return util::Error::New("no streams");
  }
  network::ConnectionState ConnState() const override { return {"", "", "quic-v1", false}; }
  peer::ID LocalPeer() const override { return local_; }
  peer::ID RemotePeer() const override { return remote_; }
  crypto::PubKeyPtr RemotePublicKey() const override { return nullptr; }
  multiaddr::Multiaddr LocalMultiaddr() const override { return *multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/udp/1/quic-v1"); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return *multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/udp/2/quic-v1"); }
  std::shared_ptr<network::ConnScope> Scope() const override { return network::NullScope::Get(); }
  std::shared_ptr<transport::Transport> Transport() const override { return nullptr; }
  std::vector<std::shared_ptr<network::Stream>> GetStreams() const override { return {}; }
  std::string ID() const override { return "sink"; }
  network::ConnStats Stat() const override { return {}; }
  util::Result<std::shared_ptr<network::Stream>> NewStream(const util::ContextPtr&) override {
    return util::Error::New("no streams");
  }

  intptr_t MaxDatagramSize() const override { return transport::kQUICMaxDatagramSize; }
  util::Result<std::vector<uint8_t>> ReceiveDatagram(const util::ContextPtr&) override {
    // Parentheses matter here: this is 1200 bytes of 0x45, where braces would make a two-element
    // list. Neither the context nor closed_ is consulted, so a receive never waits.
    return std::vector<uint8_t>(kSize, 0x45);
  }
  util::Status SendDatagram(std::span<const uint8_t> d) override {
    // Counts bytes, 1200 for each benchmark packet, with no lock or atomic, which keeps the
    // baseline small but requires sends to come from one thread at a time.
    sent += d.size();
    return {};
  }
  util::Status TrySendDatagram(std::span<const uint8_t> d) override { return SendDatagram(d); }
  util::Result<util::Buffer> TryReceiveDatagram() override {
    auto b = util::DefaultBufferPool().Get(kSize);
    std::fill_n(b.Data(), kSize, uint8_t{0x45});
    (void)b.SetLen(kSize);
    return b;
  }
  void NotifyDatagram(util::JobTarget& target, util::Job job) override {
    if (job) target.Post(std::move(job));  // a datagram is always there
  }
  util::Status SetDatagramReadDeadline(util::MonoTime) override { return {}; }

  static constexpr size_t kSize = 1200;  // a tunnelled packet
  uint64_t sent = 0;

 private:
  const peer::ID local_, remote_;
  // Guards closed_ alone; mutable because the const IsClosed locks it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

peer::ID NewID() { return *peer::IDFromPublicKey(*crypto::GenerateEd25519Key()->pub); }

// The registry is declared first and so destroyed last, after the connection, sink and swarm that
// use the tracer built on it. Being a member, it also gives each benchmark call a fresh set of
// metrics.
struct Fixture {
  prometheus::Registry registry;
  std::shared_ptr<swarm::Swarm> s;
  std::shared_ptr<SinkConn> sink;
  std::shared_ptr<swarm::SwarmConn> conn;

  Fixture() {
    const peer::ID local = NewID();
    auto tracer = swarm::NewMetricsTracer({swarm::WithRegisterer(&registry)});
    s = swarm::Swarm::New(local, peerstore::NewPeerstore().value(), eventbus::NewBus(),
                          {swarm::WithMetricsTracer(tracer)})
            .value();
    sink = std::make_shared<SinkConn>(local, NewID());
    // The wrapper must be in place before AddConn, since the swarm's connection forwards to
    // whatever it is given there; sink itself stays unwrapped for the direct runs.
    auto wrapped = swarm::wrapWithMetrics(sink, tracer, util::SystemClock().Now(), network::Direction::Outbound);
    conn = s->AddConn(wrapped, network::Direction::Outbound).value();
  }
  ~Fixture() { (void)s->Close(); }
};

void Report(benchmark::State& state, uint64_t before) {
  // The right side of an assignment is evaluated first, so creating the counter's entry does not
  // add to the count it reports.
  state.counters["allocs/op"] =
      static_cast<double>(AllocationCount() - before) / static_cast<double>(state.iterations());
}

void BM_SendDatagram(benchmark::State& state) {
  Fixture f;
  const bool viaSwarm = state.range(0) != 0;
  // Both arms are cast to one interface type, so either run makes its calls through the same kind
  // of reference: argument 0 picks the sink, 1 the swarm's connection.
  transport::DatagramCapableConn& target = viaSwarm ? static_cast<transport::DatagramCapableConn&>(*f.conn)
                                                    : static_cast<transport::DatagramCapableConn&>(*f.sink);
  std::vector<uint8_t> packet(SinkConn::kSize, 0x45);
  // Read after the fixture and packet exist, so their allocations stay out of the figure.
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    auto st = target.SendDatagram(packet);
    benchmark::DoNotOptimize(st);
  }
  Report(state, before);
  state.SetLabel(viaSwarm ? "swarm conn + metrics wrapper" : "transport conn");
}
BENCHMARK(BM_SendDatagram)->Arg(0)->Arg(1);

void BM_ReceiveDatagram(benchmark::State& state) {
  Fixture f;
  const bool viaSwarm = state.range(0) != 0;
  transport::DatagramCapableConn& target = viaSwarm ? static_cast<transport::DatagramCapableConn&>(*f.conn)
                                                    : static_cast<transport::DatagramCapableConn&>(*f.sink);
  const util::ContextPtr ctx = util::Background();
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    // The vector is freed at the end of each pass, inside the timing. As the direct run already
    // allocates it, the swarm's cost is the difference between the two rows.
    auto d = target.ReceiveDatagram(ctx);
    benchmark::DoNotOptimize(d);
  }
  Report(state, before);
  state.SetLabel(viaSwarm ? "swarm conn + metrics wrapper" : "transport conn");
}
BENCHMARK(BM_ReceiveDatagram)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
