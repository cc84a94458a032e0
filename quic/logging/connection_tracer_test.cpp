/*
 * Checks the merged tracer with two recording members, then the conversions from wire headers and
 * frames to logging forms. The members append text to one shared vector, so a single comparison
 * proves the order of calls, their arguments and the absence of extra ones.
 */
#include "quic/logging/connection_tracer.h"

#include <gtest/gtest.h>

namespace quic::logging {
namespace {

TEST(MultiplexedTracer, ForwardsInOrderAndSkipsEmptyCallbacks) {
  std::vector<std::string> calls;
  auto a = std::make_shared<ConnectionTracer>();
  auto b = std::make_shared<ConnectionTracer>();
  b->DroppedPacket = [&](PacketType t, protocol::PacketNumber pn, ByteCount size, PacketDropReason r) {
    calls.push_back(fmt::format("b drop {} {} {} {}", int(t), pn, size, int(r)));
  };
  a->UpdatedMTU = [&](ByteCount m, bool) { calls.push_back(fmt::format("a mtu {}", m)); };
  b->UpdatedMTU = [&](ByteCount m, bool) { calls.push_back(fmt::format("b mtu {}", m)); };

  EXPECT_EQ(NewMultiplexedConnectionTracer({}), nullptr);
  EXPECT_EQ(NewMultiplexedConnectionTracer({a}), a);  // not a wrapper

  auto m = NewMultiplexedConnectionTracer({a, b});
  ASSERT_TRUE(m);
  // Only b handles this event, so a is skipped. OneRTT prints as 5 and Duplicate as 10, which
  // gives "b drop 5 7 1200 10".
  m->DroppedPacket(PacketType::OneRTT, 7, 1200, PacketDropReason::Duplicate);
  m->UpdatedMTU(1400, false);
  ASSERT_TRUE(m->LossTimerCanceled);  // set although no member sets it
  // Must return quietly and add nothing to calls, since both members leave it empty.
  m->LossTimerCanceled();
  EXPECT_EQ(calls, (std::vector<std::string>{"b drop 5 7 1200 10", "a mtu 1400", "b mtu 1400"}));

  // Packet frames go unbuilt only when no member reads them (a qlog beside metrics
  // still gets them).
  EXPECT_FALSE(m->PacketFramesUnread);
  a->PacketFramesUnread = true;
  // The flag is fixed at construction, so each combination needs a newly merged record; here true
  // and false give false.
  EXPECT_FALSE(NewMultiplexedConnectionTracer({a, b})->PacketFramesUnread);
  b->PacketFramesUnread = true;
  EXPECT_TRUE(NewMultiplexedConnectionTracer({a, b})->PacketFramesUnread);
}

TEST(Logging, PacketTypeFromHeaderAndLoggedFrames) {
  wire::Header h;
  // Relies on a default header having version 0.
  EXPECT_EQ(PacketTypeFromHeader(h), PacketType::VersionNegotiation);
  h.Version = protocol::Version1;
  h.Type = protocol::PacketType::Handshake;
  EXPECT_EQ(PacketTypeFromHeader(h), PacketType::Handshake);
  h.Type = protocol::PacketType::ZeroRTT;
  EXPECT_EQ(PacketTypeFromHeader(h), PacketType::ZeroRTT);
  // A value that matches no case of the switch, reached by a cast.
  h.Type = static_cast<protocol::PacketType>(0);
  EXPECT_EQ(PacketTypeFromHeader(h), PacketType::NotDetermined);

  wire::StreamFramePtr s = wire::NewStreamFrame();
  s->StreamID = 4;
  s->Offset = 100;
  s->Data.assign(10, 1);
  s->Fin = true;
  // The logged length 10 comes from the size of Data; the bytes themselves are not kept.
  EXPECT_EQ(std::get<StreamFrame>(ToLoggedFrame(wire::Frame(std::move(s)))), (StreamFrame{4, 100, 10, true}));
  EXPECT_EQ(std::get<DatagramFrame>(ToLoggedFrame(wire::DatagramFrame::Of(true, std::vector<uint8_t>{1, 2, 3}))).Length, 3);
  wire::AckFrame ack;
  ack.AckRanges = {{1, 5}};
  Frame logged = ToLoggedFrame(&ack);
  ack.AckRanges[0].Largest = 9;  // the logged form is a copy
  EXPECT_EQ(std::get<wire::AckFrame>(logged).AckRanges[0].Largest, 5);
  EXPECT_TRUE(std::holds_alternative<wire::MaxDataFrame>(ToLoggedFrame(wire::MaxDataFrame{10})));
}

}  // namespace
}  // namespace quic::logging
