// A listening Transport under a flood of 200 000 junk datagrams, inside a network
// namespace of the test's own: random bytes, Initial-sized long headers with random
// IDs (some sealed with real Initial keys), short headers for unknown IDs and tiny
// datagrams, from several source ports. An established connection keeps echoing
// during and after the flood, a new client connects once it ended, and once the
// connections the junk created have timed out and their IDs have been retired, the
// routing table, the packet buffer pool, the heap and the resident memory are back
// near their size before the flood. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "util/testing/test_deadline.h"
#include "platform/testing/netns.h"
#include "platform/testing/self_figures.h"
#include "quic/conn/buffer_pool.h"
#include "quic/conn/params.h"
#include "quic/sys/addr.h"
#include "quic/transport/params.h"
#include "quic/transport/test_echo.h"
#include "quic/transport/test_flood.h"
#include "quic/transport/test_packets.h"
#include "quic/transport/test_tls.h"
#include "quic/transport/transport.h"
#include "quic/transport/transport_impl.h"

#if defined(__SANITIZE_ADDRESS__)
#define VANTLE_FLOOD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTLE_FLOOD_ASAN 1
#endif
#endif
#ifdef VANTLE_FLOOD_ASAN
// From the sanitizer runtime (g++ ships no header for them): the bytes allocated and
// not freed, and the return of the quarantine and the allocator's caches to the system.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" void __sanitizer_purge_allocator();
#else
#include <malloc.h>
#endif

namespace quic {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantle::platform::testing::NetNamespace;

constexpr size_t kFloodDatagrams = 200000;
constexpr size_t kFloodSenders = 4;
constexpr size_t kWarmUpDatagrams = 100000;
// The flood is spread over this time so that echoes run while it lasts.
constexpr auto kFloodSpread = 3s;
// Only bounds the senders: a loaded machine sends the whole flood, just later.
constexpr auto kFloodLimit = 90s;
constexpr auto kHandshakeIdleTimeout = 1s;
constexpr size_t kMiB = 1 << 20;
#ifdef VANTLE_FLOOD_ASAN
// ASan keeps its size-class regions and their shadow mapped once touched, so the
// resident size stays above what is in use; the heap figure below is the strict check.
constexpr size_t kRSSSlack = 32 * kMiB;
#else
constexpr size_t kRSSSlack = 8 * kMiB;
#endif
constexpr size_t kHeapSlack = 4 * kMiB;

// Freed memory that the allocator still holds goes back to the system first, so that
// the resident size shows what is in use (under ASan, freed blocks wait in a quarantine
// of up to 256 MiB).
void releaseFreeMemory() {
#ifdef VANTLE_FLOOD_ASAN
  __sanitizer_purge_allocator();
#else
  malloc_trim(0);
#endif
}

size_t heapBytes() {
#ifdef VANTLE_FLOOD_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

size_t residentBytes() { return vantle::platform::testing::ResidentBytes(); }

struct memorySample {
  size_t rss, heap, idleBuffers, routedIDs;
};

// Counts the connections the server made and those that ended.
class connCounter {
 public:
  TracerFunc Factory() {
    return [this](const vantle::util::ContextPtr&, protocol::Perspective, const protocol::ConnectionID&) {
      {
        std::lock_guard l(mu_);
        ++created_;
      }
      auto t = std::make_shared<logging::ConnectionTracer>();
      t->Close = [this] {
        {
          std::lock_guard l(mu_);
          ++closed_;
          lastClose_ = Clock::now();
        }
        cv_.notify_all();
      };
      return t;
    };
  }
  // Waits until all but `open` of the connections made so far have ended; the time of
  // the last end.
  std::optional<Clock::time_point> WaitAllButClosed(size_t open, std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return closed_ + open >= created_; })) return std::nullopt;
    return lastClose_;
  }
  size_t Created() {
    std::lock_guard l(mu_);
    return created_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t created_ = 0, closed_ = 0;
  Clock::time_point lastClose_{};
};

// Drops seen by the server Transport, by reason.
struct dropCounter {
  std::array<std::atomic<size_t>, 32> byReason{};
  std::shared_ptr<logging::Tracer> Tracer() {
    auto t = std::make_shared<logging::Tracer>();
    t->DroppedPacket = [this](const sockaddr_storage&, logging::PacketType, protocol::ByteCount,
                              logging::PacketDropReason r) {
      byReason[static_cast<size_t>(r) % byReason.size()].fetch_add(1, std::memory_order_relaxed);
    };
    return t;
  }
  size_t Total() const {
    size_t n = 0;
    for (const auto& c : byReason) n += c.load();
    return n;
  }
};

class TransportFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
    ns_ = std::make_unique<NetNamespace>("qfl");
    ASSERT_TRUE(ns_->ok()) << ns_->error().Message();
    ns_->Run([&] {
      serverSock_ = *packetSocket::ListenUDP(*parseAddr("127.0.0.1:4433"));
      clientSock_ = *packetSocket::ListenUDP(*parseAddr("127.0.0.1:0"));
      for (size_t i = 0; i < kFloodSenders; ++i) {
        floodFds_.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      }
    });
    for (int fd : floodFds_) ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    for (int fd : floodFds_) ::close(fd);
  }

  memorySample Sample() {
    releaseFreeMemory();
    return {residentBytes(), heapBytes(), standardPacketBufferPool().Idle(0),
            server_.implForTesting()->handlerMapForTesting()->NumConnIDs()};
  }

  // Sends n junk datagrams to the server, spread over `spread`, giving up at `limit`.
  size_t Flood(size_t n, std::chrono::milliseconds spread, std::chrono::milliseconds limit) {
    testing::junkMaker junk;
    const auto to = serverSock_->LocalAddr();
    constexpr size_t kBurst = 1000;
    const auto start = Clock::now();
    size_t sent = 0;
    for (size_t i = 0; i < n && Clock::now() - start < limit; ++i) {
      if (i % kBurst == 0) std::this_thread::sleep_until(start + spread * i / n);  // the rate, not a wait for an event
      auto b = junk.Next(i);
      if (::sendto(floodFds_[i % floodFds_.size()], b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   addrLen(to)) == static_cast<ssize_t>(b.size())) {
        ++sent;
      }
    }
    return sent;
  }

  std::unique_ptr<NetNamespace> ns_;
  std::shared_ptr<packetSocket> serverSock_, clientSock_;
  std::vector<int> floodFds_;
  Transport server_, client_;
};

TEST_F(TransportFloodTest, JunkLeavesTheEstablishedConnectionAndMemoryAlone) {
  connCounter conns;
  dropCounter drops;
  server_.Conn = serverSock_;
  StatelessResetKey key{};
  key.fill(0x42);
  server_.StatelessResetKey = key;
  server_.Tracer = drops.Tracer();
  Config sc;
  sc.HandshakeIdleTimeout = kHandshakeIdleTimeout;
  sc.Tracer = conns.Factory();
  auto l = server_.Listen(testing::ServerTLS(), &sc);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  testing::echoServer echo(*l);

  client_.Conn = clientSock_;
  Config cc;
  cc.KeepAlivePeriod = 2s;  // the quiet time exceeds nothing, but keep the path warm
  auto [ctx, cancel] = vantle::util::WithTimeout(nullptr, 10s);
  auto c = client_.Dial(ctx, serverSock_->LocalAddr(), testing::ClientTLS(), &cc);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto conn = *c;
  ASSERT_EQ(testing::RoundTrip(*conn, "before"), "before");
  const size_t routedBefore = Sample().routedIDs;
  // A first, smaller flood makes the allocator (and under ASan the shadow memory) reach
  // the size the peak of a flood needs, so that the comparison shows growth from one
  // flood to the next rather than first use.
  ASSERT_EQ(Flood(kWarmUpDatagrams, kFloodSpread / 2, kFloodLimit), kWarmUpDatagrams);
  ASSERT_TRUE(conns.WaitAllButClosed(1, 30s).has_value()) << "connections made by the warm-up did not end";
  auto before = Sample();
  before.routedIDs = routedBefore;
  const size_t createdBefore = conns.Created();

  std::atomic<bool> flooding{true};
  size_t sent = 0;
  const auto floodStart = Clock::now();
  std::thread flood([&] {
    sent = Flood(kFloodDatagrams, kFloodSpread, kFloodLimit);
    flooding = false;
  });
  size_t echoesDuring = 0;
  size_t echoesLost = 0;
  // Junk that fills the server's socket buffer drops the connection's packets too, so
  // an echo may run out of time while loss recovery backs off; the connection itself
  // must live through the flood.
  for (int i = 0; i < 1000 && flooding.load(); ++i) {
    const bool ok = testing::RoundTrip(*conn, "during") == "during";
    if (!ok) ++echoesLost;
    ASSERT_FALSE(conn->Context()->Done()) << "the connection ended during the flood";
    if (ok && flooding.load()) ++echoesDuring;
  }
  flood.join();
  const auto floodEnd = Clock::now();
  // A new client gets in once the flood is over, from a socket of its own.
  {
    Transport newcomer;
    ns_->Run([&] { newcomer.Conn = *packetSocket::ListenUDP(*parseAddr("127.0.0.1:0")); });
    Config newcomerConfig;
    newcomerConfig.HandshakeIdleTimeout = vantle::util::testutil::kSoonAfter;  // only the shared deadline bounds the wait
    auto [dctx, dcancel] = vantle::util::WithDeadline(nullptr, vantle::util::testutil::Soon());
    auto nc = newcomer.Dial(dctx, serverSock_->LocalAddr(), testing::ClientTLS(), &newcomerConfig);
    ASSERT_TRUE(nc.ok()) << "no new connection after the flood: " << nc.error().Message();
    std::printf("a new client connected %.2f s after the flood ended\n",
                std::chrono::duration<double>(Clock::now() - floodEnd).count());
    EXPECT_EQ(testing::RoundTrip(**nc, "newcomer"), "newcomer");
    (void)(*nc)->CloseWithError(0, "");
  }
  EXPECT_GT(echoesDuring, 0u);
  EXPECT_EQ(sent, kFloodDatagrams);
  EXPECT_EQ(testing::RoundTrip(*conn, "after"), "after");
  const auto made = conns.Created() - createdBefore;

  // Every connection the junk made (and the newcomer's) ends on its handshake
  // time-out or close; their IDs stay routed for the retirement time after that, and
  // memory returns as what they held is released. Each of these is waited for, not
  // a fixed time: on a loaded machine they take longer.
  auto lastClose = conns.WaitAllButClosed(1, 30s);
  ASSERT_TRUE(lastClose.has_value()) << "connections made by the flood did not end";
  std::this_thread::sleep_until(*lastClose + kRetiredConnIDLifetime);  // the retirement time itself
  auto settled = [&](const memorySample& m) {
    return m.routedIDs <= before.routedIDs && m.rss <= before.rss + kRSSSlack && m.heap <= before.heap + kHeapSlack;
  };
  auto after = Sample();
  for (const auto until = vantle::util::testutil::Soon(); !settled(after) && Clock::now() < until;) {
    std::this_thread::sleep_for(200ms);  // polling for the release, bounded by the deadline
    after = Sample();
  }
  EXPECT_EQ(testing::RoundTrip(*conn, "quiet"), "quiet");

  std::printf("flood: %zu datagrams in %.1f s, %zu echoes during it (%zu timed out), %zu connections made, "
              "%zu drops reported\n",
              sent, std::chrono::duration<double>(floodEnd - floodStart).count(), echoesDuring, echoesLost, made,
              drops.Total());
  std::printf("memory before/after: rss %.1f/%.1f MiB, heap %.1f/%.1f MiB, idle packet buffers %zu/%zu, "
              "routed IDs %zu/%zu\n",
              double(before.rss) / kMiB, double(after.rss) / kMiB, double(before.heap) / kMiB,
              double(after.heap) / kMiB, before.idleBuffers, after.idleBuffers, before.routedIDs, after.routedIDs);
  EXPECT_GT(made, 0u) << "no Initial reached the server";
  // The established connection may have retired its first IDs meanwhile.
  EXPECT_LE(after.routedIDs, before.routedIDs);
  EXPECT_EQ(server_.implForTesting()->serverForTesting()->handshakingCount(), 0u);
  EXPECT_LE(after.rss, before.rss + kRSSSlack);
  EXPECT_LE(after.heap, before.heap + kHeapSlack);
  // Idle buffers are capped by the pool; an outstanding one would show in the heap.
  EXPECT_LE(after.idleBuffers * kPacketBufferSize, before.idleBuffers * kPacketBufferSize + kHeapSlack);
  (void)conn->CloseWithError(0, "");
}

}  // namespace
}  // namespace quic
