// Dialling a peer: pacing by ranked delays on a ManualClock (ScriptedTransport), the
// DialError summary, back-off, shared and abandoned dials, refusals before any dial.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "util/testing/test_deadline.h"
#include "util/timer_service.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"
#include "p2pstack/p2p/net/swarm/swarm.h"
#include "p2pstack/p2p/net/swarm/swarm_errors.h"
#include "p2pstack/testing/fake_gater.h"
#include "p2pstack/testing/scripted_transport.h"

namespace p2p::swarm::dial_test {
namespace {

namespace util = vantle::util;
using multiaddr::Multiaddr;
using testing::DialScript;
using util::Error;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so only texts known to be valid multiaddrs may be
// passed.
Multiaddr MA(std::string_view s) { return *Multiaddr::FromString(s); }

// Each call makes a fresh key pair, so peers of different tests do not share an ID.
peer::ID NewID() {
  auto kp = crypto::GenerateEd25519Key();
  return *peer::IDFromPublicKey(*kp->pub);
}

using vantle::util::testutil::Eventually;

// A dial that ends `after` its start, failing with `err` when set.
DialScript Ends(util::Duration after, Error err = {}) {
  DialScript s;
  s.after = after;
  s.err = std::move(err);
  return s;
}

using DialResult = util::Result<std::shared_ptr<network::Conn>>;

// One public host with three TCP ports: the addresses are distinct to the peerstore, the back-off
// and the scripts, and all of them belong to the one transport that Make registers.
const Multiaddr kA1 = MA("/ip4/1.2.3.4/tcp/1");
const Multiaddr kA2 = MA("/ip4/1.2.3.4/tcp/2");
const Multiaddr kA3 = MA("/ip4/1.2.3.4/tcp/3");

// Runs a real Swarm over a scripted transport whose dials last as long as the manual clock says. A
// test calls Make first, then sets delays, addresses and scripts, starts a dial on another thread
// and moves the clock once the dials it expects are waiting on it.
class DialTest : public ::testing::Test {
 protected:
  // The ranker reads delays_ when a dial is ranked, not here, so a test may fill the map after
  // Make but must do so before it starts a dial. An address missing from the map gets 0 ms, and
  // the result keeps the order of the input.
  void Make(std::vector<Option> extra = {}) {
    local_ = NewID();
    remote_ = NewID();
    ps_ = peerstore::NewPeerstore().value();
    std::vector<Option> opts = {WithTimerService(timers_), WithDialRanker([this](std::span<const Multiaddr> as) {
                                  std::vector<network::AddrDelay> out;
                                  for (const auto& a : as) out.push_back({a, delays_.count(a) ? delays_[a] : 0ms});
                                  return out;
                                })};
    for (auto& o : extra) opts.push_back(std::move(o));
    swarm_ = Swarm::New(local_, ps_, eventbus::NewBus(), std::move(opts)).value();
    testing::ScriptedTransportParams params;
    params.protocols = {static_cast<int>(multiaddr::P_TCP)};
    params.local_peer = local_;
    tr_ = testing::ScriptedTransport::New(clock_, params);
    ASSERT_TRUE(swarm_->AddTransport(tr_).ok());
  }
  void TearDown() override {
    // swarm_ is still null if a test ended before Make had built it.
    if (!swarm_) return;
    // A dial entry goes away when its last caller leaves, so zero here means that no caller is
    // still inside a dial when the swarm is closed.
    EXPECT_TRUE(Eventually([&] { return swarm_->activeDials() == 0; }));
    (void)swarm_->Close();
  }
  void Addrs(std::vector<Multiaddr> addrs) { ps_->AddAddrs(remote_, addrs, peerstore::TTLPermanent); }
  // DialPeer blocks until the dial ends, and the dial ends only when the test moves the clock, so
  // the call needs a thread of its own.
  std::future<DialResult> DialAsync(util::ContextPtr ctx = nullptr) {
    return std::async(std::launch::async, [this, ctx] { return swarm_->DialPeer(ctx, remote_); });
  }

  // One clock and timer service for all tests, never destroyed: pool jobs and dial
  // workers may still touch their timers for a moment after a test has ended.
  static util::ManualClock& SharedClock() {
    static auto* c = new util::ManualClock();
    return *c;
  }
  static util::TimerService& SharedTimers() {
    static auto* t = new util::TimerService(SharedClock());
    return *t;
  }
  // The clock runs on from test to test, so times are compared with a start taken in the test and
  // never with a fixed value.
  util::ManualClock& clock_ = SharedClock();
  util::TimerService& timers_ = SharedTimers();
  peer::ID local_, remote_;
  std::shared_ptr<peerstore::Peerstore> ps_;
  std::map<Multiaddr, util::Duration> delays_;
  std::shared_ptr<testing::ScriptedTransport> tr_;
  std::shared_ptr<Swarm> swarm_;
};

// Timeline: addresses 1 and 2 start at 0 ms, 1 fails at 100 ms, 2 fails at 150 ms, 3 starts then
// instead of at 250 ms and connects at 160 ms.
TEST_F(DialTest, RankedBatchesGoAtTheirDelaysAndTheNextEarlyOnceAllInFlightFailed) {
  Make();
  delays_ = {{kA1, 0ms}, {kA2, 0ms}, {kA3, 250ms}};
  Addrs({kA1, kA2, kA3});
  tr_->Script(kA1, Ends(100ms, Error::New("refused 1")));
  tr_->Script(kA2, Ends(150ms, Error::New("refused 2")));
  tr_->Script(kA3, Ends(10ms));
  const auto t0 = clock_.Now();

  auto f = DialAsync();
  // The worker starts dials on other threads. Moving the clock before both are waiting on it would
  // shift their start times and the moments at which they end.
  ASSERT_TRUE(tr_->WaitSleeping(2));
  auto dials = tr_->Dials();
  ASSERT_EQ(dials.size(), 2u);
  for (const auto& d : dials) EXPECT_EQ(d.started, t0);

  // One failure with another dial in flight: the third address keeps its 250 ms.
  clock_.Advance(100ms);
  // The worker writes the back-off entry while it handles the failure, so seeing the entry shows
  // that the failure has reached the worker.
  ASSERT_TRUE(Eventually([&] { return swarm_->Backoff().Backoff(remote_, kA1); }));
  EXPECT_EQ(tr_->Dials().size(), 2u);
  // Everything in flight failed: the next batch goes now, at 150 ms.
  clock_.Advance(50ms);
  ASSERT_TRUE(tr_->WaitStarted(3));
  dials = tr_->Dials();
  EXPECT_EQ(dials[2].addr, kA3);
  EXPECT_EQ(dials[2].started, t0 + 150ms);

  ASSERT_TRUE(tr_->WaitSleeping(1));
  clock_.Advance(10ms);
  auto r = f.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r.value()->RemotePeer(), remote_);
  EXPECT_EQ(swarm_->Connectedness(remote_), network::Connectedness::Connected);
}

// Address 1 connects at 100 ms, while 2 would run for 10 s and 3 is due at 250 ms. The only caller
// then leaves, which cancels the dial's context and closes the worker.
TEST_F(DialTest, ASuccessAnswersAtOnceCancelsTheOtherDialsAndTheLaterBatchNeverGoes) {
  Make();
  delays_ = {{kA1, 0ms}, {kA2, 0ms}, {kA3, 250ms}};
  Addrs({kA1, kA2, kA3});
  tr_->Script(kA1, Ends(100ms));
  tr_->Script(kA2, Ends(10s, Error::New("never")));

  auto f = DialAsync();
  ASSERT_TRUE(tr_->WaitSleeping(2));
  clock_.Advance(100ms);
  auto r = f.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(tr_->WaitEnded(2));
  auto dials = tr_->Dials();
  // Both dials belong to one batch and may be recorded in either order, so the cancelled one is
  // found by its address.
  const auto& other = dials[0].addr == kA2 ? dials[0] : dials[1];
  EXPECT_TRUE(util::Is(other.err, util::ErrCanceled)) << other.err.Message();
  EXPECT_TRUE(Eventually([&] { return swarm_->activeDials() == 0; }));
  // This takes the clock to 400 ms, well past the 250 ms at which the third address would have
  // been due.
  clock_.Advance(300ms);
  EXPECT_EQ(tr_->Dials().size(), 2u);
  // A cancelled dial is not the address's fault.
  EXPECT_FALSE(swarm_->Backoff().Backoff(remote_, kA2));
}

TEST_F(DialTest, AllFailedIsOneDialErrorThenBackOffUntilAForcedDirectDial) {
  Make();
  const Multiaddr quic = MA("/ip4/1.2.3.4/udp/1/quic-v1");  // no transport
  Addrs({kA1, kA2, quic});
  tr_->Script(kA1, Ends(10ms, Error::New("connection refused")));
  tr_->Script(kA2, Ends(20ms, Error::New("no route to host")));

  auto f = DialAsync();
  ASSERT_TRUE(tr_->WaitSleeping(2));
  clock_.Advance(10ms);
  // Waiting until the first failure has been handled, before the clock moves again, fixes the
  // order of the two TCP lines in the error text.
  ASSERT_TRUE(Eventually([&] { return swarm_->Backoff().Backoff(remote_, kA1); }));
  clock_.Advance(10ms);
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  // The QUIC line comes first although it was never dialled: addresses dropped by the look-up are
  // put into the error before the worker adds any dial failure.
  EXPECT_EQ(r.error().Message(), fmt::format("failed to dial {}: all dials failed\n"
                                             "  * [/ip4/1.2.3.4/udp/1/quic-v1] no transport for protocol\n"
                                             "  * [/ip4/1.2.3.4/tcp/1] connection refused\n"
                                             "  * [/ip4/1.2.3.4/tcp/2] no route to host",
                                             remote_.String()));
  EXPECT_TRUE(util::Is(r.error(), ErrAllDialsFailed));
  EXPECT_TRUE(util::Is(r.error(), ErrNoTransport));
  ASSERT_NE(r.error().As<DialError>(), nullptr);
  EXPECT_EQ(r.error().As<DialError>()->Peer, remote_);

  // Both addresses are backed off now: refused without a dial.
  auto again = swarm_->DialPeer(nullptr, remote_);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(util::Is(again.error(), ErrDialBackoff)) << again.error().Message();
  EXPECT_NE(again.error().Message().find("[/ip4/1.2.3.4/tcp/1] dial backoff"), std::string::npos);
  EXPECT_EQ(tr_->Dials().size(), 2u);

  // The force-direct mark passes over back-off.
  tr_->Script(kA1, Ends(0ms));
  auto forced = swarm_->DialPeer(network::WithForceDirectDial(nullptr, "test"), remote_);
  ASSERT_TRUE(forced.ok()) << forced.error().Message();
  // A lower bound is enough: both addresses are candidates again, and the success of the first may
  // end the dial whether or not the second one was recorded.
  EXPECT_GE(tr_->Dials().size(), 3u);
  // The connection cleared the peer's back-off.
  EXPECT_FALSE(swarm_->Backoff().Backoff(remote_, kA1));
}

// Three callers share one dial of 100 ms. One cancels at 0 ms, one runs out of time at 50 ms, and
// the third gets the connection at 100 ms, so neither of the first two may end the dial.
TEST_F(DialTest, ConcurrentCallersShareOneDialAndEachMayGiveUpAlone) {
  Make();
  Addrs({kA1});
  tr_->Script(kA1, Ends(100ms));

  auto shortCaller = DialAsync(network::WithDialPeerTimeout(nullptr, 50ms));
  ASSERT_TRUE(tr_->WaitSleeping(1));
  auto patient = DialAsync();
  auto [cctx, cancel] = util::WithCancel(nullptr);
  auto cancelled = DialAsync(cctx);
  // All three must be counted before one leaves; otherwise a late caller could start a dial of its
  // own and the count of one dial below would not hold.
  ASSERT_TRUE(Eventually([&] { return swarm_->dialCallers(remote_) == 3; }));

  cancel();
  auto c = cancelled.get();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(util::Is(c.error(), util::ErrCanceled)) << c.error().Message();
  clock_.Advance(50ms);
  auto s = shortCaller.get();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(util::Is(s.error(), util::ErrDeadlineExceeded)) << s.error().Message();

  clock_.Advance(50ms);
  auto p = patient.get();
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(tr_->Dials().size(), 1u);
  EXPECT_TRUE(Eventually([&] { return swarm_->activeDials() == 0; }));
  // With the connection open, a dial answers with it.
  auto q = swarm_->DialPeer(nullptr, remote_);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q.value(), p.value());
  EXPECT_EQ(tr_->Dials().size(), 1u);
}

// With no caller left the shared context is cancelled, which ends the 10 s dial without moving the
// clock. A cancelled dial says nothing about the address, so no back-off may follow.
TEST_F(DialTest, TheLastCallerLeavingCancelsTheDialWithoutBackOff) {
  Make();
  Addrs({kA1});
  tr_->Script(kA1, Ends(10s, Error::New("never")));
  auto [ctx, cancel] = util::WithCancel(nullptr);
  auto f = DialAsync(ctx);
  ASSERT_TRUE(tr_->WaitSleeping(1));
  cancel();
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(util::Is(r.error(), util::ErrCanceled));
  ASSERT_TRUE(tr_->WaitEnded(1));
  EXPECT_TRUE(util::Is(tr_->Dials()[0].err, util::ErrCanceled));
  EXPECT_TRUE(Eventually([&] { return swarm_->activeDials() == 0; }));
  EXPECT_FALSE(swarm_->Backoff().Backoff(remote_, kA1));
}

TEST_F(DialTest, RefusedBeforeAnyDial) {
  // The rules are given by position; the third one is asked about the peer alone and here refuses
  // every peer.
  auto gater = std::make_shared<testing::FakeGater>(
      testing::FakeGaterRules{nullptr, nullptr, [](const peer::ID&) { return false; }, nullptr, nullptr});
  Make({WithConnectionGater(gater)});
  Addrs({kA1});

  // The gater would refuse these two as well, so getting their own errors shows that the ID is
  // checked before the gater is asked.
  auto self = swarm_->DialPeer(nullptr, local_);
  ASSERT_FALSE(self.ok());
  EXPECT_TRUE(util::Is(self.error(), ErrDialToSelf));
  auto empty = swarm_->DialPeer(nullptr, peer::ID());
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(util::Is(empty.error(), peer::ErrEmptyPeerID));

  auto gated = swarm_->DialPeer(nullptr, remote_);
  ASSERT_FALSE(gated.ok());
  EXPECT_EQ(gated.error().Message(), fmt::format("failed to dial {}: gater disallows connection to peer", remote_.String()));
  EXPECT_TRUE(util::Is(gated.error(), ErrGaterDisallowedConnection));

  // A peer without addresses.
  auto other = NewID();
  auto none = swarm_->DialPeer(nullptr, other);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(tr_->Dials().empty());
  EXPECT_EQ(swarm_->activeDials(), 0u);
}

// The first address is in flight and the other waits for 250 ms. The second request ranks the
// waiting one with no delay, which moves it to the front of the queue and makes it due at once.
TEST_F(DialTest, ASimultaneousConnectRequestPullsAQueuedAddressToTheFront) {
  Make();
  delays_ = {{kA1, 0ms}, {kA3, 250ms}};
  Addrs({kA1, kA3});
  // One second keeps this dial in flight throughout, so the early start of the other address
  // cannot come from the rule that a batch goes early once everything in flight has failed.
  tr_->Script(kA1, Ends(1s, Error::New("slow")));
  tr_->Script(kA3, Ends(10ms));
  const auto t0 = clock_.Now();
  auto plain = DialAsync();
  ASSERT_TRUE(tr_->WaitSleeping(1));
  auto punch = DialAsync(network::WithSimultaneousConnect(nullptr, true, "hole punch"));
  ASSERT_TRUE(tr_->WaitStarted(2));
  auto dials = tr_->Dials();
  EXPECT_EQ(dials[1].addr, kA3);
  // The clock has not moved since t0, so an equal start time proves that the 250 ms were skipped.
  EXPECT_EQ(dials[1].started, t0);
  ASSERT_TRUE(tr_->WaitSleeping(2));
  clock_.Advance(10ms);
  auto a = plain.get(), b = punch.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value(), b.value());
}

// The dial itself succeeds and the refusal comes when the connection is added to the swarm. It
// must end up as that address's error in the summary, and no connection may stay registered.
TEST_F(DialTest, ADialledConnectionTheGaterRefusesIsRecordedForItsAddress) {
  auto gater = std::make_shared<testing::FakeGater>(testing::FakeGaterRules{
      nullptr, nullptr, nullptr, nullptr, [](const network::Conn&) { return connmgr::UpgradedDecision{false, 0}; }});
  Make({WithConnectionGater(gater)});
  Addrs({kA1});
  tr_->Script(kA1, Ends(0ms));
  auto r = swarm_->DialPeer(nullptr, remote_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            fmt::format("failed to dial {}: all dials failed\n  * [{}] gater disallows connection to peer",
                        remote_.String(), kA1.String()));
  EXPECT_TRUE(swarm_->Conns().empty());
}

TEST_F(DialTest, AConnectionToTheWrongPeerIsClosedAndNeverReturned) {
  Make();
  Addrs({kA1});
  DialScript s = Ends(0ms);
  // The script makes the connection report another peer than the one dialled, which the swarm has
  // to notice by comparing the two IDs.
  s.remote = NewID();
  tr_->Script(kA1, s);
  auto r = swarm_->DialPeer(nullptr, remote_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("BUG in transport p2p::testing::ScriptedTransport: tried to dial " +
                                     remote_.String() + ", dialed " + s.remote.String()),
            std::string::npos)
      << r.error().Message();
  EXPECT_TRUE(swarm_->Conns().empty());
}

// Of 20 errors, those for ports 1 to 16 are kept in the order recorded and the last four appear
// only as a number. Without a cause the text ends after the colon.
TEST(DialErrorText, SixteenAddressErrorsAreRecordedAndTheRestCounted) {
  const peer::ID p = NewID();
  EXPECT_EQ(DialError(p).ToError().Message(), fmt::format("failed to dial {}:", p.String()));

  DialError e(p, {}, ErrAllDialsFailed);
  for (int i = 0; i < 20; ++i) e.recordErr(MA(fmt::format("/ip4/1.2.3.4/tcp/{}", i + 1)), Error::New("refused"));
  const std::string text = e.ToError().Message();
  std::string want = fmt::format("failed to dial {}: all dials failed", p.String());
  for (int i = 0; i < 16; ++i) want += fmt::format("\n  * [/ip4/1.2.3.4/tcp/{}] refused", i + 1);
  want += "\n    ... skipping 4 errors ...";
  EXPECT_EQ(text, want);

  // Whether the error counts as a timeout follows from its cause.
  EXPECT_TRUE(DialError(p, {}, util::ErrDeadlineExceeded).ToError().Timeout());
  EXPECT_FALSE(DialError(p, {}, ErrAllDialsFailed).ToError().Timeout());
}

}  // namespace
}  // namespace p2p::swarm::dial_test
