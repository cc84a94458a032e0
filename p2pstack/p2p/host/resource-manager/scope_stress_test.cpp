// Many threads reserving and releasing at random on one scope tree, under limits that
// refuse often. Each scope has a shadow: what the successful operations should have
// left in it. A refusal that left a counter changed anywhere on its way, a leaked
// reference or a lock-order inversion (under ThreadSanitizer) shows here.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <stop_token>
#include <thread>

#include "util/metrics/registry.h"
#include "p2pstack/p2p/host/resource-manager/scope.h"
#include "p2pstack/p2p/host/resource-manager/stats_cells.h"
#include "p2pstack/p2p/host/resource-manager/stats_reporter.h"

namespace p2p::rcmgr::scope_stress_test {
namespace {

using network::Direction;
using network::ScopeStat;

constexpr int64_t kU = kUnlimitedLimit;
constexpr int kThreads = 8;
constexpr int kOpsPerThread = 3000;
constexpr int kPeers = 4;

enum Field { kStreamsIn, kStreamsOut, kConnsIn, kConnsOut, kFD, kMemory, kFields };
using Delta = std::array<int64_t, kFields>;

// A scope with its shadow and the scopes a reservation on it reaches.
struct Node {
  ScopePtr s;
  std::vector<Node*> edges;  // their own counters only
  Node* owner = nullptr;     // a span's: the full path up
  std::array<std::atomic<int64_t>, kFields> shadow{};
  // What a thread's own scope holds, so that releases are exact.
  std::vector<Direction> streams;
  int64_t memory = 0;  // reserved here, not through a span
  std::vector<std::unique_ptr<Node>> spans;
  int depth = 0;

  ScopeStat shadowStat() const {
    return {shadow[kStreamsIn], shadow[kStreamsOut], shadow[kConnsIn], shadow[kConnsOut], shadow[kFD], shadow[kMemory]};
  }
};

void add(Node& n, const Delta& d) {
  for (int i = 0; i < kFields; ++i) n.shadow[i] += d[i];
}

// What a successful operation on `n` changes.
void credit(Node& n, const Delta& d) {
  add(n, d);
  if (n.owner) {
    credit(*n.owner, d);
  } else {
    for (auto* e : n.edges) add(*e, d);
  }
}

Delta negated(const ScopeStat& st) {
  return {-st.NumStreamsInbound, -st.NumStreamsOutbound, -st.NumConnsInbound, -st.NumConnsOutbound, -st.NumFD,
          -st.Memory};
}

std::shared_ptr<const BaseLimit> lim(int64_t streams, int64_t streamsIn, int64_t conns, int64_t fd, int64_t memory) {
  return std::make_shared<const BaseLimit>(streams, streamsIn, kU, conns, kU, kU, fd, memory);
}

Delta streamDelta(Direction d) {
  Delta x{};
  x[d == Direction::Inbound ? kStreamsIn : kStreamsOut] = 1;
  return x;
}

struct Tree {
  explicit Tree(std::shared_ptr<trace> t) : t(std::move(t)) {
    system.s = newResourceScope(lim(48, 32, 24, 16, 256 << 10), {}, "system", this->t);
    transient.s = newResourceScope(lim(32, 24, 16, kU, 128 << 10), {system.s}, "transient", this->t);
    transient.edges = {&system};
    for (int i = 0; i < kPeers; ++i) {
      peers[i].s = newResourceScope(lim(12, 8, 6, kU, 64 << 10), {system.s}, "peer:" + std::to_string(i), this->t);
      peers[i].edges = {&system};
    }
  }
  std::shared_ptr<trace> t;
  Node system, transient;
  std::array<Node, kPeers> peers;
  std::atomic<int> ids{0};
  std::atomic<int64_t> admitted{0}, refused{0};
};

class Worker {
 public:
  Worker(Tree& tree, unsigned seed) : tree(tree), rng(seed) {}

  void run() {
    for (int i = 0; i < kOpsPerThread; ++i) step();
  }

  // Everything still held goes; spans first.
  void finish() {
    while (!owned.empty()) done(owned.size() - 1);
  }

  std::vector<std::unique_ptr<Node>> owned;  // connection and stream scopes

  // Every node this worker holds, spans included.
  std::vector<Node*> all() {
    std::vector<Node*> out;
    std::function<void(Node&)> walk = [&](Node& n) {
      out.push_back(&n);
      for (auto& sp : n.spans) walk(*sp);
    };
    for (auto& n : owned) walk(*n);
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  Direction dir() { return static_cast<Direction>(pick(3)); }

  std::unique_ptr<Node> child(bool conn) {
    auto n = std::make_unique<Node>();
    Node& peer = tree.peers[pick(kPeers)];
    const int id = ++tree.ids;
    auto limit = conn ? lim(4, kU, 1, kU, 32 << 10) : lim(2, kU, 0, 0, 16 << 10);
    n->s = newResourceScope(limit, {peer.s, tree.transient.s, tree.system.s},
                            (conn ? "conn-" : "stream-") + std::to_string(id), tree.t);
    n->edges = {&peer, &tree.transient, &tree.system};
    return n;
  }

  bool ok(const vantle::util::Status& st) {
    ++(st.ok() ? tree.admitted : tree.refused);
    return st.ok();
  }

  void check(Node& n) { EXPECT_EQ(n.s->Stat(), n.shadowStat()) << n.s->Name(); }

  void step() {
    auto nodes = all();
    switch (pick(8)) {
      case 0: {  // a new connection
        auto n = child(true);
        const Direction d = dir();
        const bool usefd = pick(2) == 0;
        if (ok(n->s->AddConn(d, usefd))) {
          Delta x{};
          x[d == Direction::Inbound ? kConnsIn : kConnsOut] = 1;
          x[kFD] = usefd;
          credit(*n, x);
        }
        check(*n);
        owned.push_back(std::move(n));
        break;
      }
      case 1: {  // a new stream
        auto n = child(false);
        const Direction d = dir();
        if (ok(n->s->AddStream(d))) {
          credit(*n, streamDelta(d));
          n->streams.push_back(d);
        }
        check(*n);
        owned.push_back(std::move(n));
        break;
      }
      case 2:
      case 3: {  // memory in any scope held
        if (nodes.empty()) break;
        Node& n = *nodes[pick(nodes.size())];
        const int64_t size = pick(8192);
        if (ok(n.s->ReserveMemory(size, static_cast<uint8_t>(pick(256))))) {
          credit(n, Delta{0, 0, 0, 0, 0, size});
          n.memory += size;
        }
        check(n);
        break;
      }
      case 4: {  // memory back
        if (nodes.empty()) break;
        Node& n = *nodes[pick(nodes.size())];
        const int64_t size = n.memory > 0 ? pick(static_cast<int>(n.memory)) + 1 : 0;
        n.memory -= size;
        n.s->ReleaseMemory(size);
        credit(n, Delta{0, 0, 0, 0, 0, -size});
        check(n);
        break;
      }
      case 5: {  // a stream more or less on a connection or stream scope
        if (owned.empty()) break;
        Node& n = *owned[pick(owned.size())];
        if (!n.streams.empty() && pick(2) == 0) {
          const Direction d = n.streams.back();
          n.streams.pop_back();
          n.s->RemoveStream(d);
          Delta x = streamDelta(d);
          for (auto& v : x) v = -v;
          credit(n, x);
        } else {
          const Direction d = dir();
          if (ok(n.s->AddStream(d))) {
            credit(n, streamDelta(d));
            n.streams.push_back(d);
          }
        }
        check(n);
        break;
      }
      case 6: {  // a span, or a span of a span
        if (nodes.empty()) break;
        Node& n = *nodes[pick(nodes.size())];
        if (n.depth >= 2) break;
        auto sp = n.s->BeginSpan();
        ASSERT_TRUE(sp.has_value());
        auto node = std::make_unique<Node>();
        node->s = std::dynamic_pointer_cast<resourceScope>(*sp);
        node->owner = &n;
        node->depth = n.depth + 1;
        n.spans.push_back(std::move(node));
        break;
      }
      case 7:
        if (!owned.empty()) done(pick(owned.size()));
        break;
    }
  }

  // Ends a node's spans, then the node, as a holder would.
  void end(Node& n) {
    while (!n.spans.empty()) {
      end(*n.spans.back());
      n.spans.pop_back();
    }
    const ScopeStat held = n.shadowStat();
    EXPECT_EQ(n.s->Stat(), held) << n.s->Name();
    n.s->Done();
    if (n.owner) {
      credit(*n.owner, negated(held));
    } else {
      for (auto* e : n.edges) add(*e, negated(held));
    }
    add(n, negated(held));
  }

  void done(size_t i) {
    end(*owned[i]);
    EXPECT_TRUE(owned[i]->s->IsUnused());
    owned.erase(owned.begin() + static_cast<std::ptrdiff_t>(i));
  }

  Tree& tree;
  std::mt19937 rng;
};

TEST(ScopeStress, RandomWorkOnOneTreeLeavesNothing) {
  MustRegisterWith(vantle::util::DefaultMetricsRegistry());
  auto t = std::make_shared<trace>();
  t->AddReporter(NewStatsTraceReporter());
  Tree tree(t);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kThreads; ++i) workers.push_back(std::make_unique<Worker>(tree, 7919u * (i + 1)));
  {
    std::vector<std::jthread> threads;
    for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
  }

  // At rest, every scope holds exactly what the admitted operations left.
  std::vector<Node*> shared{&tree.system, &tree.transient};
  for (auto& p : tree.peers) shared.push_back(&p);
  for (auto* n : shared) EXPECT_EQ(n->s->Stat(), n->shadowStat()) << n->s->Name();
  for (auto& w : workers) {
    for (auto* n : w->all()) EXPECT_EQ(n->s->Stat(), n->shadowStat()) << n->s->Name();
  }
  EXPECT_GT(tree.refused, tree.admitted / 10) << "the limits should refuse often";
  EXPECT_GT(tree.admitted, 0);

  {
    std::vector<std::jthread> threads;
    for (auto& w : workers) threads.emplace_back([&w] { w->finish(); });
  }
  for (auto* n : shared) EXPECT_EQ(n->s->Stat(), ScopeStat{}) << n->s->Name();
  for (auto& p : tree.peers) EXPECT_TRUE(p.s->IsUnused()) << p.s->Name() << " kept a reference";
  EXPECT_TRUE(tree.transient.s->IsUnused());
}

// Memory is counted without locks on shared scopes. Threads reserve and release on
// connections that share transient and system (two threads per connection, and
// spans), at every priority, while some connections are ended under them; a watcher
// reads the shared scopes all along. No reading may pass a limit, and once every
// connection is done the shared scopes and their gauge hold nothing.
TEST(ScopeStress, SharedMemoryNeverPassesALimit) {
  MustRegisterWith(vantle::util::DefaultMetricsRegistry());
  constexpr int64_t kSystemMem = 96 << 10, kTransientMem = 64 << 10, kConnMem = 24 << 10;
  constexpr int kConns = 4, kRounds = 30, kOps = 400;
  auto t = std::make_shared<trace>();
  t->AddReporter(NewStatsTraceReporter());
  auto system = newResourceScope(lim(kU, kU, kU, kU, kSystemMem), {}, "system", t);
  auto transient = newResourceScope(lim(kU, kU, kU, kU, kTransientMem), {system}, "transient", t);

  std::atomic<int64_t> maxSystem{0}, maxTransient{0}, admitted{0}, refused{0};
  auto raise = [](std::atomic<int64_t>& m, int64_t v) {
    for (int64_t cur = m.load(); v > cur && !m.compare_exchange_weak(cur, v);) {
    }
  };
  // Stopped on leaving the test too, so that a failed assertion ends it.
  std::jthread watcher([&](const std::stop_token& st) {
    while (!st.stop_requested()) {
      raise(maxSystem, system->Stat().Memory);
      raise(maxTransient, transient->Stat().Memory);
    }
  });

  for (int round = 0; round < kRounds; ++round) {
    std::vector<ScopePtr> conns;
    for (int c = 0; c < kConns; ++c) {
      conns.push_back(newResourceScope(lim(kU, kU, kU, kU, kConnMem), {transient, system},
                                       "conn-" + std::to_string(round * kConns + c), t));
    }
    std::atomic<int64_t> maxConn{0};
    {
      std::vector<std::jthread> threads;
      for (int w = 0; w < 2 * kConns; ++w) {
        threads.emplace_back([&, w] {
          std::mt19937 rng(static_cast<uint32_t>(round * 131 + w));
          auto& conn = conns[static_cast<size_t>(w / 2)];
          std::shared_ptr<network::ResourceScopeSpan> span;
          if (w % 2 == 1) {
            if (auto sp = conn->BeginSpan(); sp.ok()) span = sp.value();  // none on an ended connection
          }
          network::ResourceScopeSpan& on = span ? *span : static_cast<network::ResourceScopeSpan&>(*conn);
          std::vector<int64_t> held;
          for (int i = 0; i < kOps; ++i) {
            if (held.empty() || rng() % 3 != 0) {
              const int64_t size = 1 + static_cast<int64_t>(rng() % 4096);
              if (on.ReserveMemory(size, static_cast<uint8_t>(rng() % 256)).ok()) {
                held.push_back(size);
                ++admitted;
              } else {
                ++refused;
              }
            } else {
              on.ReleaseMemory(held.back());
              held.pop_back();
            }
            raise(maxConn, conn->Stat().Memory);
            // One connection is ended while its threads still work on it.
            if (w == 0 && i == kOps / 2) conns[static_cast<size_t>(kConns - 1)]->Done();
          }
          for (int64_t size : held) on.ReleaseMemory(size);
          if (span) span->Done();
        });
      }
    }
    EXPECT_LE(maxConn.load(), kConnMem);
    for (auto& c : conns) {
      if (c->Name() != conns.back()->Name()) EXPECT_EQ(c->Stat(), ScopeStat{}) << c->Name();
      c->Done();
    }
    ASSERT_EQ(transient->Stat(), ScopeStat{}) << "round " << round;
    ASSERT_EQ(system->Stat(), ScopeStat{}) << "round " << round;
  }
  watcher.request_stop();
  watcher.join();
  EXPECT_LE(maxSystem.load(), kSystemMem);
  EXPECT_LE(maxTransient.load(), kTransientMem);
  EXPECT_GT(maxTransient.load(), kTransientMem / 2) << "the limits should be reached";
  EXPECT_GT(refused.load(), admitted.load() / 20) << "the limits should refuse";
  // The gauges follow the counters, which are at zero.
  EXPECT_EQ(stats::Cells().memorySystem.Value(), 0);
  EXPECT_EQ(stats::Cells().memoryTransient.Value(), 0);
}

// Threads racing to fill one connection's own limit, a byte at a time and never
// releasing: exactly the limit is admitted, in the connection and in its edges.
TEST(ScopeStress, RacingHoldersFillTheirScopeExactly) {
  constexpr int64_t kConnMem = 20000;
  constexpr int kTries = 4000;  // per thread; together well past the limit
  auto system = newResourceScope(lim(kU, kU, kU, kU, kU), {}, "system", nullptr);
  auto transient = newResourceScope(lim(kU, kU, kU, kU, kU), {system}, "transient", nullptr);
  for (int round = 0; round < 5; ++round) {
    auto conn = newResourceScope(lim(kU, kU, kU, kU, kConnMem), {transient, system}, "conn-1", nullptr);
    std::atomic<int64_t> admitted{0};
    {
      std::vector<std::jthread> threads;
      for (int w = 0; w < kThreads; ++w) {
        threads.emplace_back([&] {
          for (int i = 0; i < kTries; ++i) admitted += conn->ReserveMemory(1, 255).ok() ? 1 : 0;
        });
      }
    }
    EXPECT_EQ(admitted.load(), kConnMem);
    EXPECT_EQ(conn->Stat().Memory, kConnMem);
    EXPECT_EQ(transient->Stat().Memory, kConnMem);
    EXPECT_EQ(system->Stat().Memory, kConnMem);
    conn->Done();
    ASSERT_EQ(system->Stat(), ScopeStat{}) << "round " << round;
  }
}

}  // namespace
}  // namespace p2p::rcmgr::scope_stress_test
