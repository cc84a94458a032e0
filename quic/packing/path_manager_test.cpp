#include "quic/packing/path_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quic {
namespace {

sockaddr_storage V4(const char* ip, uint16_t port) {
  sockaddr_storage s{};
  auto* in = reinterpret_cast<sockaddr_in*>(&s);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  inet_pton(AF_INET, ip, &in->sin_addr);
  return s;
}

sockaddr_storage V6(const char* ip, uint16_t port) {
  sockaddr_storage s{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &in6->sin6_addr);
  return s;
}

struct PathFixture {
  int spareIDs = 5;
  std::vector<pathID> retired;
  std::shared_ptr<pathManager> pm = pathManager::New(
      [this](pathID id) -> std::optional<protocol::ConnectionID> {
        if (spareIDs == 0) return std::nullopt;
        --spareIDs;
        return protocol::ParseConnectionID(std::vector<uint8_t>{static_cast<uint8_t>(id), 1, 2, 3});
      },
      [this](pathID id) { retired.push_back(id); }, utils::Logger());

  // A packet of size bytes from addr; a challenge returned goes out as large as the
  // path's budget allows, up to 1200 bytes.
  pathManager::result Handle(const sockaddr_storage& addr, bool nonProbing, protocol::ByteCount size = 1200) {
    auto r = pm->HandlePacket(addr, nonProbing, size);
    if (r.frame) pm->SentChallenge(addr, std::min<protocol::ByteCount>(r.maxProbeSize, 1200));
    return r;
  }

  wire::PathResponseFrame ResponseTo(const pathManager::result& r) {
    wire::PathResponseFrame f;
    f.Data = std::get<wire::PathChallengeFrame>(r.frame->Frame).Data;
    return f;
  }
};

TEST(PathManager, SwitchesOnlyAfterResponseAndNonProbingTraffic) {
  PathFixture fx;
  const auto a = V4("192.0.2.1", 4000), b = V4("192.0.2.1", 4001);
  auto first = fx.Handle(a, true);  // the first packet never switches
  ASSERT_TRUE(first.frame && first.connID);
  EXPECT_FALSE(first.shouldSwitch);
  auto other = fx.Handle(b, false);
  ASSERT_TRUE(other.frame);

  EXPECT_FALSE(fx.Handle(a, false).shouldSwitch);  // not validated yet
  wire::PathResponseFrame unknown;
  unknown.Data = {9, 9, 9, 9, 9, 9, 9, 9};
  fx.pm->HandlePathResponseFrame(unknown);
  EXPECT_FALSE(fx.Handle(a, false).shouldSwitch);

  fx.pm->HandlePathResponseFrame(fx.ResponseTo(first));
  auto again = fx.Handle(a, false);  // non-probing traffic was seen earlier
  EXPECT_TRUE(again.shouldSwitch);
  EXPECT_FALSE(again.frame);

  // Validated, but only probing frames from b so far.
  fx.pm->HandlePathResponseFrame(fx.ResponseTo(other));
  EXPECT_FALSE(fx.Handle(b, false).shouldSwitch);
  EXPECT_TRUE(fx.Handle(b, true).shouldSwitch);

  fx.pm->SwitchToPath(a);
  EXPECT_EQ(fx.retired, (std::vector<pathID>{1}));  // b's ID; a keeps the one it uses
  EXPECT_EQ(fx.pm->NumPaths(), 0u);
}

TEST(PathManager, LimitsAndLosses) {
  PathFixture fx;
  for (uint16_t port = 1; port <= 3; ++port) EXPECT_TRUE(fx.Handle(V4("192.0.2.1", port), true).frame);
  EXPECT_FALSE(fx.Handle(V4("192.0.2.1", 4), true).frame);  // a fourth path

  // A lost challenge forgets its path and retires its ID; the next packet starts over.
  PathFixture lost;
  auto r = lost.Handle(V4("192.0.2.7", 7), true);
  r.frame->Handler->OnLost(r.frame->Frame);
  EXPECT_EQ(lost.retired, (std::vector<pathID>{0}));
  auto r2 = lost.Handle(V4("192.0.2.7", 7), true);
  ASSERT_TRUE(r2.frame);
  EXPECT_NE(std::get<wire::PathChallengeFrame>(r2.frame->Frame).Data,
            std::get<wire::PathChallengeFrame>(r.frame->Frame).Data);
  // An acknowledged challenge does not validate; without its answer it is repeated.
  r2.frame->Handler->OnAcked(r2.frame->Frame);
  auto r3 = lost.Handle(V4("192.0.2.7", 7), true);
  EXPECT_FALSE(r3.shouldSwitch);
  ASSERT_TRUE(r3.frame);
  EXPECT_NE(lost.ResponseTo(r3).Data, lost.ResponseTo(r2).Data);
  // Answered in the packet that also acknowledges it: validated, not repeated.
  r3.frame->Handler->OnAcked(r3.frame->Frame);
  lost.pm->HandlePathResponseFrame(lost.ResponseTo(r3));
  auto r4 = lost.Handle(V4("192.0.2.7", 7), true);
  EXPECT_FALSE(r4.frame);
  EXPECT_TRUE(r4.shouldSwitch);

  PathFixture none;
  none.spareIDs = 0;
  EXPECT_FALSE(none.Handle(V4("192.0.2.1", 1), true).frame);
  EXPECT_EQ(none.pm->NumPaths(), 0u);
}

// An address not yet validated gets at most three times what came from it; a
// challenge that did not fit waits for more, and one below 1200 bytes that is answered
// validates the address but is followed by a full-size one before the switch.
TEST(PathManager, AmplificationLimitOfANewPath) {
  PathFixture fx;
  const auto a = V4("192.0.2.1", 4000);
  auto r = fx.pm->HandlePacket(a, true, 10);
  ASSERT_TRUE(r.frame);
  EXPECT_EQ(r.maxProbeSize, 30);
  // Too small for a probe: nothing sent, the same challenge comes back with more room.
  auto r2 = fx.pm->HandlePacket(a, true, 50);
  ASSERT_TRUE(r2.frame);
  EXPECT_EQ(r2.maxProbeSize, 180);
  EXPECT_EQ(fx.ResponseTo(r2).Data, fx.ResponseTo(r).Data);
  fx.pm->SentChallenge(a, 180);
  auto r3 = fx.pm->HandlePacket(a, true, 100);
  EXPECT_FALSE(r3.frame) << "one challenge at a time";

  // Its response lifts the limit but does not validate the path's size.
  fx.pm->HandlePathResponseFrame(fx.ResponseTo(r2));
  auto full = fx.pm->HandlePacket(a, true, 40);
  ASSERT_TRUE(full.frame);
  EXPECT_FALSE(full.shouldSwitch);
  EXPECT_EQ(full.maxProbeSize, protocol::kMaxByteCount);
  EXPECT_NE(fx.ResponseTo(full).Data, fx.ResponseTo(r2).Data) << "a fresh challenge";
  fx.pm->SentChallenge(a, 1200);
  fx.pm->HandlePathResponseFrame(fx.ResponseTo(r2));  // a repeated old response
  EXPECT_FALSE(fx.pm->HandlePacket(a, true, 40).shouldSwitch);
  fx.pm->HandlePathResponseFrame(fx.ResponseTo(full));
  EXPECT_TRUE(fx.pm->HandlePacket(a, true, 40).shouldSwitch);
}

TEST(PathManager, AddressEquality) {
  const auto a = V4("192.0.2.1", 443);
  const auto mapped = V6("::ffff:192.0.2.1", 443);
  EXPECT_TRUE(addrsEqual(&a, &mapped));
  const auto otherPort = V4("192.0.2.1", 444);
  EXPECT_FALSE(addrsEqual(&a, &otherPort));
  const auto otherIP = V6("2001:db8::1", 443);
  EXPECT_FALSE(addrsEqual(&mapped, &otherIP));
  EXPECT_FALSE(addrsEqual(&a, nullptr));
}

}  // namespace
}  // namespace quic
