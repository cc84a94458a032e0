// FindPeer in a DHT of 30 server-mode nodes on the in-process memory transport (a ring
// with one random chord per server; the target bootstrapped from one server), as a
// multiple of one FIND_NODE round trip on an open connection measured in the same run.
// Each look-up is made by a new client that knows one random server, so it includes
// the connections the look-up opens. Bounded in count and time.
// A benchmark, not a test: nothing is asserted.
// "kad_bench [N]" makes N look-ups (default 40).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "util/log_sink.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/protocol/kad/kad.h"

namespace {

namespace util = vantle::util;
namespace kad = p2p::kad;
using Clock = std::chrono::steady_clock;
using p2p::basichost::testing::Node;

constexpr int kServers = 30;
constexpr int kRoundTrips = 200;
constexpr auto kLimit = std::chrono::seconds(120);

class QuietSink final : public util::LogSink {
 public:
  void Write(util::LogLevel, std::string_view, std::string_view, std::span<const util::LogField>) override {}
  bool Enabled(util::LogLevel, std::string_view) const override { return false; }
};

struct Member {
  std::unique_ptr<Node> node;
  std::shared_ptr<kad::DHT> dht;
  ~Member() {
    if (dht) (void)dht->Close();
  }
};

std::unique_ptr<Member> NewMember(const std::shared_ptr<p2p::testing::MemoryNetwork>& medium, kad::Mode mode) {
  p2p::basichost::testing::NodeOptions o;
  o.memory = medium;
  auto n = p2p::basichost::testing::NewNode(o);
  if (!n.ok() || !(*n)->Listen().ok()) return nullptr;
  kad::Options opts;
  opts.mode = mode;
  auto d = kad::DHT::New(*(*n)->host, opts);
  if (!d.ok()) return nullptr;
  auto m = std::make_unique<Member>();
  m->node = std::move(*n);
  m->dht = *d;
  return m;
}

bool Knows(kad::DHT& d, const p2p::peer::ID& p) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    auto t = d.RoutingTablePeers();
    if (std::find(t.begin(), t.end(), p) != t.end()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int lookups = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  util::SetLogSink(std::make_shared<QuietSink>());
  auto medium = p2p::testing::MemoryNetwork::New();
  std::vector<std::unique_ptr<Member>> servers;
  for (int i = 0; i < kServers; ++i) {
    servers.push_back(NewMember(medium, kad::Mode::Server));
    if (!servers.back()) return 1;
  }
  std::mt19937 rng(61);
  for (int i = 0; i < kServers; ++i) {
    auto& from = *servers[i]->node;
    (void)from.host->Connect(util::Background(), servers[(i + 1) % kServers]->node->Info());
    (void)from.host->Connect(util::Background(), servers[rng() % kServers]->node->Info());
  }
  for (int i = 0; i < kServers; ++i) {
    if (!Knows(*servers[i]->dht, servers[(i + 1) % kServers]->node->id)) return 1;
  }
  auto target = NewMember(medium, kad::Mode::Client);
  (void)target->node->host->Connect(util::Background(), servers[17]->node->Info());
  if (!Knows(*target->dht, servers[17]->node->id) || !target->dht->Bootstrap(util::Background()).ok()) return 1;

  // One FIND_NODE round trip on an open connection, stream opening included.
  auto probe = NewMember(medium, kad::Mode::Client);
  auto& ph = *probe->node->host;
  (void)ph.Connect(util::Background(), servers[0]->node->Info());
  const std::vector<p2p::network::ProtocolID> protos{std::string(kad::ProtocolID)};
  const auto req = kad::EncodeFindNode(target->node->id.bytes());
  std::vector<double> rtt;
  const auto stop = Clock::now() + kLimit;
  for (int i = 0; i < kRoundTrips && Clock::now() < stop; ++i) {
    const auto t0 = Clock::now();
    auto s = ph.NewStream(util::Background(), servers[0]->node->id, protos);
    if (!s) continue;
    if ((*s)->Write(req).Err || !kad::ReadFindNodeReply(**s)) {
      (void)(*s)->Reset();
      continue;
    }
    (void)(*s)->Close();
    rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }

  std::vector<double> took;
  int failed = 0;
  for (int i = 0; i < lookups && Clock::now() < stop; ++i) {
    auto c = NewMember(medium, kad::Mode::Client);
    auto& first = *servers[rng() % kServers];
    (void)c->node->host->Connect(util::Background(), first.node->Info());
    if (!Knows(*c->dht, first.node->id)) {
      ++failed;
      continue;
    }
    const auto t0 = Clock::now();
    auto found = c->dht->FindPeer(util::Background(), target->node->id);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (found) {
      took.push_back(us);
    } else {
      ++failed;
    }
  }
  const double r = Median(rtt), l = Median(took);
  std::printf("kad: %d servers, %zu FIND_NODE round trips, %zu look-ups (%d failed)\n", kServers, rtt.size(),
              took.size(), failed);
  std::printf("kad: FIND_NODE round trip median %.1f us\n", r);
  std::printf("kad: FindPeer look-up median %.1f us = %.2f round trips\n", l, r > 0 ? l / r : 0.0);
  return 0;
}
