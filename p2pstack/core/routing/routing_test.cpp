/*
 * Checks how routing options are applied and copied, how a public key's routing key is built, and
 * how query events travel from a publisher to a reader. The event channel holds nothing, so
 * publishing waits for a reader, and tests that wait publish from a second thread. They end the
 * wait by receiving, or by cancelling a context.
 */
#include "p2pstack/core/routing/routing.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/testing/test_deadline.h"

namespace p2p::routing {
namespace {

using vantle::util::Error;
using vantle::util::Status;

TEST(RoutingOptions, ApplyStopsAtTheFirstFailure) {
  Options o;
  EXPECT_TRUE(o.Apply({}).ok());
  EXPECT_FALSE(o.Expired);
  Error second = Error::New("second");
  int ran = 0;
  std::vector<Option> opts = {
      [&](Options& x) -> Status { ++ran; x.Offline = true; return {}; },
      [&](Options&) -> Status { ++ran; return second; },
      [&](Options& x) -> Status { ++ran; x.Expired = true; return {}; },
  };
  EXPECT_EQ(o.Apply(opts).error(), second);
  // The third option never ran. Nothing is rolled back either: Offline, set by the first option,
  // stays true after the failure.
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(o.Offline);
  EXPECT_FALSE(o.Expired);
}

TEST(RoutingOptions, ToOptionCopies) {
  Options src{true, true, std::nullopt};
  Options target;
  target.Other.emplace();
  // Gives the target an entry beforehand, so an absent Other afterwards proves replacement and not
  // a merge.
  target.Other->emplace("k", 1);
  ASSERT_TRUE(src.ToOption()(target).ok());
  EXPECT_TRUE(target.Expired);
  EXPECT_TRUE(target.Offline);
  EXPECT_FALSE(target.Other.has_value());  // absent stays absent

  src.Other.emplace();
  src.Other->emplace("dht", std::string("v"));
  Option opt = src.ToOption();
  ASSERT_TRUE(opt(target).ok());
  ASSERT_TRUE(target.Other.has_value());
  target.Other->emplace("extra", 2);
  target.Other->erase("dht");
  // The target gained "extra" and lost "dht", yet the source still has its one entry, so the maps
  // are separate.
  EXPECT_EQ(src.Other->size(), 1u);
  EXPECT_EQ(std::any_cast<std::string>(src.Other->at("dht")), "v");
}

TEST(Routing, KeyForPublicKey) {
  auto kp = p2p::crypto::GenerateEd25519Key();
  ASSERT_TRUE(kp);
  auto id = peer::IDFromPublicKey(*kp->pub);
  ASSERT_TRUE(id);
  std::string key = KeyForPublicKey(*id);
  EXPECT_EQ(key.substr(0, 4), "/pk/");
  EXPECT_EQ(key.substr(4), std::string(AsString(id->bytes())));
}

TEST(QueryEvents, DroppedWithoutChannelDeliveredWithOne) {
  PublishQueryEvent(vantle::util::Background(), QueryEvent{});  // returns at once
  PublishQueryEvent(nullptr, QueryEvent{});

  auto [parent, cancel] = vantle::util::WithCancel(vantle::util::Background());
  auto [ctx, ch] = RegisterForQueryEvents(parent);
  // The init-capture makes a plain copy of the structured binding, which gives the thread its own
  // reference to the context.
  std::thread publisher([ctx = ctx] {
    PublishQueryEvent(ctx, QueryEvent{peer::ID(), SendingQuery, {}, ""});
    PublishQueryEvent(ctx, QueryEvent{peer::ID(), QueryError, {}, "dial failed"});
  });
  auto first = ch->Recv(vantle::util::testutil::Soon());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, SendingQuery);
  auto second = ch->Recv(vantle::util::testutil::Soon());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Extra, "dial failed");
  publisher.join();

  // Once the registering context ends the channel is closed and a publisher that
  // nobody reads returns.
  cancel();
  PublishQueryEvent(ctx, QueryEvent{});
  EXPECT_TRUE(ch->Closed());
}

TEST(QueryEvents, PublisherWaitingForAReaderEndsWithItsContext) {
  auto [ctx, ch] = RegisterForQueryEvents(vantle::util::Background());
  // The derived context still carries the registered channel but can be cancelled alone;
  // Background never ends, so only this cancel can release the publisher.
  auto [pub, cancel] = vantle::util::WithCancel(ctx);
  std::thread publisher([pub = pub] { PublishQueryEvent(pub, QueryEvent{}); });
  // May run before or after the publisher starts waiting; join returns in both orders.
  cancel();
  publisher.join();
  EXPECT_FALSE(ch->TryRecv());
}

}  // namespace
}  // namespace p2p::routing
