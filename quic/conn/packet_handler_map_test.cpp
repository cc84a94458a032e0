/*
 * Checks how a packet handler map routes connection IDs and stateless reset tokens to handlers
 * through retirement, closing and shutdown. The fixture gives the map a manual clock, a job target
 * that runs jobs inline and a send callback that stores closePackets in sent_, so a test moves
 * time with Advance and checks the outcome on the next line. The shutdown test uses an Executor
 * instead, so handlers can be destroyed off the thread that calls Close.
 */
#include "quic/conn/packet_handler_map.h"

#include <gtest/gtest.h>

#include "quic/conn/test_printers.h"
#include <netinet/in.h>

#include <atomic>

#include "util/executor.h"
#include "util/testing/log_capture.h"
#include "quic/conn/params.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::ConnectionID;
using vantle::util::Error;

// Four copies of one byte: cid(1) is 01 01 01 01, which the log prints as 01010101, the text
// UsageLine looks for.
ConnectionID cid(uint8_t b) { return protocol::ParseConnectionID(std::vector<uint8_t>{b, b, b, b}); }

// Runs posted jobs at once, on the posting thread.
class inlineTarget final : public vantle::util::JobTarget {
 public:
  bool Post(vantle::util::Job job) override {
    // The job has finished before Post returns, so nothing posted here is still pending when a
    // test goes on to its checks.
    job();
    return true;
  }
};

class fakeHandler final : public packetHandler {
 public:
  void closeWithTransportError(qerr::TransportErrorCode) override {}
  // The count goes up before the callback and lastErr is set after it, so a matching lastErr shows
  // that destroy ran to its end, callback included.
  void destroy(Error err) override {
    destroyed++;
    if (onDestroy) onDestroy();
    lastErr = err;
  }
  void handlePacket(receivedPacket) override { packets++; }
  // Atomic because CloseDestroysEachHandlerOnce lets an executor run destroy. lastErr is a plain
  // field, so that test reads it only after Close has returned.
  std::atomic<int> destroyed{0};
  std::atomic<int> packets{0};
  std::function<void()> onDestroy;
  Error lastErr;
};

// The buffer and data stay empty: the tests look at the sender's port and the interface index,
// which a reply has to carry back.
receivedPacket packetFrom(uint16_t port) {
  receivedPacket p;
  auto* sin = reinterpret_cast<sockaddr_in*>(&p.remoteAddr);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  p.info.family = AF_INET;
  p.info.ifIndex = 3;
  return p;
}

uint16_t portOf(const sockaddr_storage& a) { return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port); }

class PacketHandlerMapTest : public ::testing::Test {
 protected:
  // The send callback captures this, so the map must not send once the fixture is gone. The tests
  // keep the map in a local, which ends before the fixture's members do.
  std::shared_ptr<packetHandlerMap> newMap(utils::Logger logger = utils::Logger(),
                                           std::chrono::nanoseconds delay = kRetiredConnIDLifetime) {
    return newPacketHandlerMap([this](closePacket p) { sent_.push_back(std::move(p)); }, logger,
                               packetHandlerMapOptions{&timers_, &jobs_, delay});
  }

  vantle::util::ManualClock clock_;
  // Built on clock_, which therefore has to be declared first: members are constructed in this
  // order and destroyed in reverse.
  vantle::util::TimerService timers_{clock_};
  inlineTarget jobs_;
  std::vector<closePacket> sent_;
};

TEST_F(PacketHandlerMapTest, AddRefusesPresentIDs) {
  auto m = newMap();
  auto a = std::make_shared<fakeHandler>(), b = std::make_shared<fakeHandler>();
  EXPECT_TRUE(m->Add(cid(1), a));
  EXPECT_FALSE(m->Add(cid(1), b));
  EXPECT_EQ(m->Get(cid(1)), a);
  EXPECT_EQ(m->Get(cid(2)), nullptr);

  EXPECT_FALSE(m->AddWithConnID(cid(1), cid(3), b)) << "the client's destination ID is taken";
  EXPECT_FALSE(m->AddWithConnID(cid(4), cid(1), b)) << "the new ID is taken: it must not steal a's packets";
  EXPECT_EQ(m->Get(cid(1)), a);
  EXPECT_EQ(m->NumConnIDs(), 1u) << "a refused pair adds neither ID";
  // cid(4) was half of a pair refused above, so this succeeds only if that refusal left no trace
  // of it.
  EXPECT_TRUE(m->AddWithConnID(cid(4), cid(5), b));
  EXPECT_EQ(m->Get(cid(4)), b);
  EXPECT_EQ(m->Get(cid(5)), b);

  m->Remove(cid(4));
  // cid(9) was never added; removing an absent ID has to be harmless.
  m->Remove(cid(9));
  EXPECT_EQ(m->Get(cid(4)), nullptr);
}

TEST_F(PacketHandlerMapTest, RetiredIDsStayRoutedForTheWindow) {
  // The fixed 5 s, and a delay injected at construction.
  for (std::chrono::nanoseconds window : {std::chrono::nanoseconds(kRetiredConnIDLifetime),
                                          std::chrono::nanoseconds(250ms)}) {
    SCOPED_TRACE(window.count());
    auto m = newMap(utils::Logger(), window);
    auto h = std::make_shared<fakeHandler>();
    ASSERT_TRUE(m->Add(cid(1), h));
    ASSERT_TRUE(m->Add(cid(2), h));
    // With the 5 s window the gap is 1.25 s: cid(1) retires at 0 and cid(2) at 1.25 s. The clock
    // then stops 1 ns short of 5 s, reaches 5 s, where cid(1) goes, and ends at 6.25 s, where
    // cid(2) goes.
    const auto gap = window / 4;
    m->Retire(cid(1));
    clock_.Advance(gap);
    m->Retire(cid(2));
    clock_.Advance(window - gap - 1ns);
    EXPECT_EQ(m->Get(cid(1)), h) << "still routed just before the window ends";
    clock_.Advance(1ns);
    EXPECT_EQ(m->Get(cid(1)), nullptr);
    EXPECT_EQ(m->Get(cid(2)), h) << "retired later, deleted later";
    clock_.Advance(gap);
    EXPECT_EQ(m->Get(cid(2)), nullptr);
    // The map is still alive here, so zero also means that with a default logger it keeps no
    // periodic timer armed.
    EXPECT_EQ(timers_.ArmedCount(), 0u);
  }
}

TEST_F(PacketHandlerMapTest, ClosedLocalConnRepliesWithBackoff) {
  auto m = newMap();
  auto live = std::make_shared<fakeHandler>();
  ASSERT_TRUE(m->Add(cid(1), live));
  ASSERT_TRUE(m->Add(cid(2), live));
  const ConnectionID ids[] = {cid(1), cid(2)};
  auto datagram = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0x40, 1, 2, 3});
  m->ReplaceWithClosed(ids, datagram, {});

  // Packet n (1-based) is answered when n is a power of two, to its own sender.
  for (uint16_t n = 1; n <= 9; ++n) {
    const size_t before = sent_.size();
    // Odd packets go to cid(2) and even ones to cid(1), which shows that both IDs share one count.
    // Packet 3 is the second for cid(2), so a count per ID would answer it; the shared count does
    // not.
    auto h = m->Get(ids[n % 2]);
    ASSERT_NE(h, nullptr);
    h->handlePacket(packetFrom(1000 + n));
    const bool wantReply = n == 1 || n == 2 || n == 4 || n == 8;
    ASSERT_EQ(sent_.size() - before, wantReply ? 1u : 0u) << "packet " << n;
    if (wantReply) {
      EXPECT_EQ(portOf(sent_.back().addr), 1000 + n);
      EXPECT_EQ(sent_.back().info.ifIndex, 3u);
      EXPECT_EQ(sent_.back().payload, datagram) << "the stored datagram, not a copy";
    }
  }
  EXPECT_EQ(live->packets, 0);
  clock_.Advance(kRetiredConnIDLifetime);
  EXPECT_EQ(m->Get(cid(1)), nullptr);
  EXPECT_EQ(m->Get(cid(2)), nullptr);
}

TEST_F(PacketHandlerMapTest, ClosedRemoteConnAbsorbsPackets) {
  auto m = newMap();
  const ConnectionID ids[] = {cid(7)};
  m->ReplaceWithClosed(ids, nullptr, {});
  auto h = m->Get(cid(7));
  ASSERT_NE(h, nullptr);
  // Packets 1, 2 and 4 would be answered if a datagram had been stored; with a null one the
  // handler stays silent.
  for (int i = 0; i < 4; ++i) h->handlePacket(packetFrom(1));
  EXPECT_TRUE(sent_.empty());
  clock_.Advance(kRetiredConnIDLifetime);
  EXPECT_EQ(m->Get(cid(7)), nullptr);
}

// A retired ID that still routes to the connection being closed changes hands and keeps
// its own deletion time; the closed connection is then held by no entry. One that routes
// elsewhere by now (deleted and reused) is left alone.
TEST_F(PacketHandlerMapTest, ClosingHandsOverRetiredIDs) {
  auto m = newMap();
  // Half is 2.5 s. cid(2) retires at 0 and the connection closes at 2.5 s, so cid(2) goes at 5 s,
  // while cid(1), whose time starts at the close, lasts until 7.5 s.
  const auto half = std::chrono::nanoseconds(kRetiredConnIDLifetime) / 2;
  auto live = std::make_shared<fakeHandler>();
  auto other = std::make_shared<fakeHandler>();
  ASSERT_TRUE(m->Add(cid(1), live));
  ASSERT_TRUE(m->Add(cid(2), live));
  ASSERT_TRUE(m->Add(cid(3), other));
  m->Retire(cid(2));
  clock_.Advance(half);
  const ConnectionID active[] = {cid(1)};
  const ConnectionID retired[] = {cid(2), cid(3)};
  m->ReplaceWithClosed(active, nullptr, retired);
  // A weak pointer does not keep the handler alive, so after the reset it expires only if neither
  // the map's entries nor the pending deletion of cid(2) hold the handler.
  std::weak_ptr<fakeHandler> gone = live;
  live.reset();
  EXPECT_TRUE(gone.expired()) << "no entry holds the closed connection";
  ASSERT_NE(m->Get(cid(2)), nullptr);
  EXPECT_EQ(m->Get(cid(2)), m->Get(cid(1))) << "the retired ID routes to the closed handler";
  EXPECT_EQ(m->Get(cid(3)), other);
  clock_.Advance(half);
  EXPECT_EQ(m->Get(cid(2)), nullptr) << "deleted when its retirement ends";
  EXPECT_NE(m->Get(cid(1)), nullptr);
  clock_.Advance(half);
  EXPECT_EQ(m->Get(cid(1)), nullptr);
}

TEST_F(PacketHandlerMapTest, ResetTokens) {
  auto m = newMap();
  auto a = std::make_shared<fakeHandler>(), b = std::make_shared<fakeHandler>();
  protocol::StatelessResetToken t{};
  t.fill(0x42);
  m->AddResetToken(t, a);
  EXPECT_EQ(m->GetByResetToken(t), a);
  protocol::StatelessResetToken other = t;
  // Changes the last byte of the token, so a lookup that compared only a prefix would wrongly
  // match.
  other[15] ^= 1;
  EXPECT_EQ(m->GetByResetToken(other), nullptr) << "one differing bit";
  m->AddResetToken(t, b);
  EXPECT_EQ(m->GetByResetToken(t), b) << "overwritten";
  m->RemoveResetToken(t);
  EXPECT_EQ(m->GetByResetToken(t), nullptr);
  m->RemoveResetToken(t);
}

TEST_F(PacketHandlerMapTest, CloseDestroysEachHandlerOnce) {
  // Declared before the map, so the executor is still there for as long as the local map pointer
  // is.
  vantle::util::Executor executor(4, "handler map test");
  auto m = newPacketHandlerMap({}, utils::Logger(), packetHandlerMapOptions{&timers_, &executor, 5s});
  std::vector<std::shared_ptr<fakeHandler>> handlers;
  for (uint8_t i = 0; i < 8; ++i) {
    auto h = std::make_shared<fakeHandler>();
    // A connection's destroy removes its IDs: it calls back into the map.
    h->onDestroy = [m, i] {
      m->Remove(cid(2 * i));
      m->Remove(cid(2 * i + 1));
    };
    ASSERT_TRUE(m->AddWithConnID(cid(2 * i), cid(2 * i + 1), h));
    handlers.push_back(h);
  }
  const Error closed = Error::New("transport closed");
  // The callbacks need Remove to finish while Close is waiting for them. If Close waited while
  // holding a lock that Remove takes, the test would hang here.
  m->Close(closed);
  for (const auto& h : handlers) {
    EXPECT_EQ(h->destroyed, 1) << "once per handler, not per ID, and finished when Close returns";
    EXPECT_TRUE(h->lastErr == closed);
    h->onDestroy = nullptr;  // ends the cycle map -> handler -> map
  }
  m->Close(closed);
  for (const auto& h : handlers) EXPECT_EQ(h->destroyed, 1) << "a second Close does nothing";
  EXPECT_EQ(m->NumConnIDs(), 0u);
}

TEST_F(PacketHandlerMapTest, UsageLine) {
  // Starts before the map exists, so the map's log lines are captured from the first one on.
  vantle::util::ScopedLogCapture logs;
  utils::Logger debug;
  debug.SetLogLevel(utils::LogLevel::Debug);
  auto m = newMap(debug);
  auto count = [&](std::string_view text) {
    size_t n = 0;
    for (const auto& e : logs.Entries()) n += e.message.find(text) != std::string::npos;
    return n;
  };
  // The periods end at 2, 4, 6, 8 and 10 s. The zeros are written at 2 s, skipped at 4 s and
  // written again at 8 s because the counts were 1 and 0 in between; with the map closed, 10 s
  // adds nothing, which leaves three lines.
  clock_.Advance(kHandlerMapUsageLogPeriod);
  clock_.Advance(kHandlerMapUsageLogPeriod);
  EXPECT_EQ(count("Tracking 0 connection IDs and 0 reset tokens."), 1u) << "two zeros are written once";
  ASSERT_TRUE(m->Add(cid(1), std::make_shared<fakeHandler>()));
  clock_.Advance(kHandlerMapUsageLogPeriod);
  EXPECT_EQ(count("Tracking 1 connection IDs and 0 reset tokens."), 1u);
  m->Remove(cid(1));
  clock_.Advance(kHandlerMapUsageLogPeriod);
  EXPECT_EQ(count("Tracking 0 connection IDs and 0 reset tokens."), 2u);
  m->Close(Error::New("closed"));
  clock_.Advance(kHandlerMapUsageLogPeriod);
  EXPECT_EQ(count("Tracking"), 3u) << "the usage line ends with the map";
  EXPECT_EQ(count("Removing connection ID 01010101."), 1u);
}

}  // namespace
}  // namespace quic
