// Eight threads admitting, attaching, reserving and finishing at random over a few
// peers, protocols and addresses, under limits that refuse often, while collection
// passes run. Whatever the interleaving, once every holder has finished nothing may
// stay counted anywhere and a further pass must leave only the sticky scopes: a
// leaked reference, a missing roll-back or a lock-order inversion (ThreadSanitizer)
// shows here.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "util/log_sink.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/p2p/host/resource-manager/rcmgr.h"
#include "p2pstack/p2p/host/resource-manager/rcmgr_testing.h"

namespace p2p::rcmgr::rcmgr_stress_test {
namespace {

using namespace testfix;
using network::Direction;
using network::ScopeStat;

constexpr int kThreads = 8;
constexpr int kOpsPerThread = 10000;
constexpr int kPeers = 50;
constexpr int kProtocols = 5;
constexpr int kAddresses = 20;
constexpr size_t kMostHeld = 12;  // per thread, of connections and of streams
constexpr int kStickyPeers = 3;   // peers 0..2 and protocol 0 get a limit set

const char* const kServices[] = {"svc-a", "svc-b", "svc-c"};

// Counts the accounting's "BUG: ..." warnings; lets nothing below warnings through.
class bugCounter final : public vantle::util::LogSink {
 public:
  void Write(vantle::util::LogLevel, std::string_view, std::string_view message,
             std::span<const vantle::util::LogField>) override {
    if (message.starts_with("BUG:")) bugs.fetch_add(1);
  }
  bool Enabled(vantle::util::LogLevel level, std::string_view) const override {
    return level >= vantle::util::LogLevel::Warn;
  }
  std::atomic<int> bugs{0};
};

std::string protocolName(int i) { return "/stress/" + std::to_string(i); }

// Addresses: 20 IPv4 ones, one of them allow-listed; a few DNS names and circuits.
multiaddr::Multiaddr addressFor(int i) {
  if (i == kAddresses) return maddr("/dns4/stress.example/tcp/1");
  if (i == kAddresses + 1) {
    return maddr("/ip4/192.0.2.200/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit");
  }
  return maddr("/ip4/192.0.2." + std::to_string(i + 1) + "/tcp/4001");
}

struct held {
  std::vector<std::shared_ptr<network::ConnManagementScope>> conns;
  std::vector<std::shared_ptr<network::StreamManagementScope>> streams;
};

template <class V>
typename V::value_type takeAt(V& v, size_t i) {
  auto x = v[i];
  v[i] = v.back();
  v.pop_back();
  return x;
}

void randomOps(resourceManager& m, const std::vector<peer::ID>& peers, unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<multiaddr::Multiaddr> addrs;
  for (int i = 0; i < kAddresses + 2; ++i) addrs.push_back(addressFor(i));
  held h;
  for (int op = 0; op < kOpsPerThread; ++op) {
    const Direction dir = pick(2) ? Direction::Inbound : Direction::Outbound;
    switch (pick(12)) {
      case 0:
      case 1:
        if (h.conns.size() < kMostHeld) {
          if (auto c = m.OpenConnection(dir, pick(2) == 0, addrs[pick(addrs.size())])) h.conns.push_back(*c);
        }
        break;
      case 2:
        if (!h.conns.empty()) (void)h.conns[pick(h.conns.size())]->SetPeer(peers[pick(peers.size())]);
        break;
      case 3:
        if (h.streams.size() < kMostHeld) {
          if (auto s = m.OpenStream(peers[pick(peers.size())], dir)) h.streams.push_back(*s);
        }
        break;
      case 4:
        if (!h.streams.empty()) (void)h.streams[pick(h.streams.size())]->SetProtocol(protocolName(pick(kProtocols)));
        break;
      case 5:
        if (!h.streams.empty()) (void)h.streams[pick(h.streams.size())]->SetService(kServices[pick(3)]);
        break;
      case 6: {
        // Memory on a connection or stream, some of it given back; Done gives back
        // the rest.
        network::ResourceScope* s = nullptr;
        if (!h.streams.empty() && pick(2)) s = h.streams[pick(h.streams.size())].get();
        if (!s && !h.conns.empty()) s = h.conns[pick(h.conns.size())].get();
        if (!s) break;
        const int64_t size = 1 + static_cast<int64_t>(pick(64 * 1024));
        if (s->ReserveMemory(size, static_cast<uint8_t>(pick(256))).ok() && pick(2)) s->ReleaseMemory(size);
        break;
      }
      case 7:
        if (!h.conns.empty()) {
          auto span = h.conns[pick(h.conns.size())]->BeginSpan();
          if (span) {
            (void)(*span)->ReserveMemory(1 + static_cast<int64_t>(pick(4096)), 255);
            (*span)->Done();
          }
        }
        break;
      case 8:
        if (!h.conns.empty()) takeAt(h.conns, pick(h.conns.size()))->Done();
        break;
      case 9:
        if (!h.streams.empty()) takeAt(h.streams, pick(h.streams.size()))->Done();
        break;
      case 10:
        if (pick(50) == 0) {
          // A limit on a peer or protocol makes it sticky; the same generous values.
          auto limit = settableLimits::of(unlimitedLimit());
          if (pick(2)) {
            (void)m.ViewPeer(peers[pick(kStickyPeers)], [&](network::PeerScope& p) {
              scopeOf(p).SetLimit(limit);
              return vantle::util::Status{};
            });
          } else {
            (void)m.ViewProtocol(protocolName(0), [&](network::ProtocolScope& p) {
              scopeOf(p).SetLimit(limit);
              return vantle::util::Status{};
            });
          }
        } else {
          (void)m.ViewPeer(peers[pick(peers.size())], [](network::PeerScope& p) {
            (void)p.Stat();
            return vantle::util::Status{};
          });
        }
        break;
      default:
        (void)m.Stat();
        (void)m.ListPeers();
        break;
    }
  }
  for (auto& s : h.streams) s->Done();
  for (auto& c : h.conns) c->Done();
}

TEST(ResourceManagerStress, EightThreadsLeaveNothingBehind) {
  auto bugs = std::make_shared<bugCounter>();
  auto prevSink = vantle::util::GetLogSink();
  vantle::util::SetLogSink(bugs);
  managerEnv env;
  auto& L = *env.limits;
  L.system.Conns = 120;
  L.system.Streams = 400;
  L.system.Memory = 8 << 20;
  L.transient.Conns = 24;
  L.transient.Streams = 48;
  L.transient.Memory = 1 << 20;
  L.allowlistedSystem.Conns = 16;
  L.allowlistedTransient.Conns = 8;
  L.peer.Conns = 3;
  L.peer.Streams = 10;
  L.peer.Memory = 512 << 10;
  L.conn.Memory = 256 << 10;
  L.stream.Memory = 128 << 10;
  L.protocol.Streams = 60;
  L.protocolPeer.Streams = 4;
  L.service.Streams = 50;
  L.servicePeer.Streams = 3;
  std::vector<peer::ID> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(numberedPeer(i));
  auto& m = env.start({WithAllowlistedMultiaddrs(
      {maddr("/ip4/192.0.2.1"), maddr("/ip4/192.0.2.2/p2p/" + peers[7].String())})});

  std::atomic<bool> working{true};
  std::thread collector([&] {
    // Passes interleave with the work: the clock moves a period at a time.
    for (int i = 0; i < 100000 && working.load(); ++i) {
      env.clock.Advance(std::chrono::seconds(60));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) workers.emplace_back([&, t] { randomOps(m, peers, 1000 + t); });
  }
  working = false;
  collector.join();

  const ResourceManagerStat st = m.Stat();
  EXPECT_EQ(st.System, ScopeStat{});
  EXPECT_EQ(st.Transient, ScopeStat{});
  for (const auto& [name, s] : st.Services) EXPECT_EQ(s, ScopeStat{}) << name;
  for (const auto& [id, s] : st.Protocols) EXPECT_EQ(s, ScopeStat{}) << fmt::format("{}", id);
  for (const auto& [id, s] : st.Peers) EXPECT_EQ(s, ScopeStat{}) << fmt::format("{}", id);
  EXPECT_TRUE(m.connLimits().SubnetCounts(false, 0).empty());
  EXPECT_TRUE(m.connLimits().SubnetCounts(true, 0).empty());
  EXPECT_TRUE(m.connLimits().SubnetCounts(true, 1).empty());
  for (bool v6 : {false, true}) {
    for (auto n : m.connLimits().PrefixCounts(v6)) EXPECT_EQ(n, 0);
  }

  // One more pass leaves only what was made sticky.
  const std::set<peer::ID> stickyPeers(peers.begin(), peers.begin() + kStickyPeers);
  env.clock.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(vantle::util::testutil::Eventually([&] {
    for (const auto& p : m.ListPeers()) {
      if (!stickyPeers.contains(p)) return false;
    }
    auto protos = m.ListProtocols();
    return protos.empty() || protos == std::vector<ProtocolID>{protocolName(0)};
  }));
  EXPECT_TRUE(m.Close().ok());
  // No release ever met a counter smaller than itself.
  EXPECT_EQ(bugs->bugs.load(), 0);
  vantle::util::SetLogSink(prevSink);
}

}  // namespace
}  // namespace p2p::rcmgr::rcmgr_stress_test
