/*
 * Runs a framer through its public calls with fake streams, a fake control-frame getter and a fake
 * flow controller, and checks which frames land in each packet and in what order. A test queues
 * work and then calls the fixture's append once per packet, which also compares the returned
 * length with the encoded size of the frames and with the limit. The fakes record what they were
 * asked, so a test can tell a stream that was passed over from one that had nothing to give. The
 * framer and the fakes keep their state between appends of one test, so later expectations depend
 * on the earlier calls.
 */
#include "quic/conn/framer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "quic/conn/params.h"

namespace quic {
namespace {

using protocol::ByteCount;
using protocol::StreamID;
constexpr auto kVersion = protocol::Version1;

// A send stream with `pending` bytes to send; it answers each popStreamFrame with one
// frame (length field present) as large as maxBytes allows.
class fakeSendStream final : public sendStreamI {
 public:
  fakeSendStream(protocol::StreamID id, ByteCount pending) : id_(id), pending_(pending) {}

  // Cuts the next piece off the pending bytes. With nothing pending, or no room for data, the
  // result holds no frame and the offset stays where it was.
  popStreamFrameResult popStreamFrame(ByteCount maxBytes, protocol::Version v) override {
    asked.push_back(maxBytes);
    popStreamFrameResult r;
    wire::StreamFramePtr f = wire::NewStreamFrame();
    f->StreamID = id_;
    f->Offset = offset_;
    f->DataLenPresent = true;
    // The size is computed with the length field counted in. Asked with 1202 bytes, a stream with
    // enough data returns a frame of 1202 bytes, which shrinks to 1200 once the framer drops the
    // 2-byte length field.
    const ByteCount n = std::min(pending_, f->MaxDataLen(maxBytes, v));
    if (n > 0) {
      f->Data.assign(static_cast<size_t>(n), 0x5a);
      offset_ += n;
      pending_ -= n;
      r.Frame.Frame = std::move(f);
    }
    // The exchange clears the field, so a blocked limit set by a test is reported by one call
    // only, as a real stream reports a limit it has just reached.
    if (blocked) r.Blocked = std::exchange(blocked, std::nullopt);
    // Computed after the subtraction: a stream whose last bytes are in this frame says false and
    // is not queued for another turn.
    r.More = pending_ > 0;
    return r;
  }

  void CancelWrite(qerr::StreamErrorCode) override {}
  vantle::util::Status Close() override { return {}; }
  vantle::util::ContextPtr Context() const override { return nullptr; }
  vantle::util::Status SetWriteDeadline(Time) override { return {}; }
  protocol::StreamID StreamID() const override { return id_; }
  IOResult Write(std::span<const uint8_t>) override { return {}; }
  IOResult TryWrite(std::span<const uint8_t>) override { return {}; }
  void NotifyWritable(vantle::util::JobTarget&, vantle::util::Job) override {}
  controlFrameResult getControlFrame(Time) override { return {}; }
  void closeForShutdown(vantle::util::Error) override {}
  void handleStopSendingFrame(const wire::StopSendingFrame&) override {}
  void updateSendWindow(ByteCount) override {}

  // The maxBytes of each popStreamFrame call, in call order; empty means the framer never asked
  // this stream.
  std::vector<ByteCount> asked;
  std::optional<wire::StreamDataBlockedFrame> blocked;

 private:
  const protocol::StreamID id_;
  ByteCount pending_;
  ByteCount offset_ = 0;
};

// A stream with control frames to send: each call yields the next one.
class fakeControlGetter final : public streamControlFrameGetter {
 public:
  explicit fakeControlGetter(std::vector<wire::Frame> frames) : frames_(std::move(frames)) {}
  // More is computed after next_ has advanced, so the last frame already comes with More false.
  // Two frames give Ok and More, then Ok without More; a further call would give neither.
  controlFrameResult getControlFrame(Time) override {
    ++calls;
    controlFrameResult r;
    if (next_ < frames_.size()) {
      r.Frame.Frame = std::move(frames_[next_++]);
      r.Ok = true;
    }
    r.More = next_ < frames_.size();
    return r;
  }
  int calls = 0;

 private:
  std::vector<wire::Frame> frames_;
  size_t next_ = 0;
};

// Only IsNewlyBlocked has behaviour here; the other methods return fixed values. A test sets
// blockedAt to make the connection blocked at that limit.
class fakeConnFlowController final : public flowcontrol::ConnectionFlowController {
 public:
  bool AddBytesRead(ByteCount) override { return false; }
  void AddBytesSent(ByteCount) override {}
  ByteCount GetWindowUpdate(Time) override { return 0; }
  // Reports a limit once and forgets it. A framer that asks and then loses the answer cannot get
  // it again, which the test of blocked frames relies on.
  std::pair<bool, ByteCount> IsNewlyBlocked() override {
    if (!blockedAt) return {false, 0};
    return {true, *std::exchange(blockedAt, std::nullopt)};
  }
  vantle::util::Status Reset() override { return {}; }
  ByteCount SendWindowSize() const override { return 1 << 20; }
  bool UpdateSendWindow(ByteCount) override { return false; }
  std::optional<ByteCount> blockedAt;
};

class FramerTest : public ::testing::Test {
 protected:
  struct Packet {
    std::vector<ackhandler::Frame> frames;
    std::vector<ackhandler::StreamFrame> streamFrames;
    ByteCount length = 0;

    // The IDs of the STREAM frames, in packet order.
    std::vector<StreamID> streams() const {
      std::vector<StreamID> ids;
      for (const auto& f : streamFrames) ids.push_back(f.Frame->StreamID);
      return ids;
    }
    // Adds up the frames as they stand after Append, so a last STREAM frame without its length
    // field counts as 2 bytes less in a full 1200-byte packet.
    ByteCount encodedLength() const {
      ByteCount l = 0;
      for (const auto& f : frames) l += wire::FrameLength(f.Frame, kVersion);
      for (const auto& f : streamFrames) l += f.Frame->Length(kVersion);
      return l;
    }
  };

  // Builds one packet from empty lists. The checks are EXPECT and not ASSERT because ASSERT macros
  // need a function that returns void.
  Packet append(ByteCount maxLen) {
    Packet p;
    p.length = framer_.Append(p.frames, p.streamFrames, maxLen, Time{}, kVersion);
    EXPECT_EQ(p.length, p.encodedLength());
    EXPECT_LE(p.length, maxLen);
    return p;
  }

  // The framer and the test share the stream, so the test can read asked or set blocked after the
  // stream has been queued.
  std::shared_ptr<fakeSendStream> addStream(StreamID id, ByteCount pending) {
    auto s = std::make_shared<fakeSendStream>(id, pending);
    framer_.AddActiveStream(id, s);
    return s;
  }

  std::shared_ptr<fakeConnFlowController> fc_ = std::make_shared<fakeConnFlowController>();
  // Must stay below fc_: members are initialised in declaration order, and the framer takes its
  // copy of the pointer during construction.
  framer framer_{fc_};
};

TEST_F(FramerTest, StreamFramesRoundRobin) {
  // Small streams: all three share one packet, in the order they became active, and
  // only the last frame loses its length field.
  for (StreamID id : {8, 0, 4}) addStream(id, 100);
  Packet p = append(1200);
  EXPECT_EQ(p.streams(), (std::vector<StreamID>{8, 0, 4}));
  EXPECT_TRUE(p.streamFrames[0].Frame->DataLenPresent);
  EXPECT_TRUE(p.streamFrames[1].Frame->DataLenPresent);
  EXPECT_FALSE(p.streamFrames[2].Frame->DataLenPresent);
  EXPECT_FALSE(framer_.HasData());

  // Large streams: one frame fills a packet; a stream with more goes to the back.
  auto a = addStream(12, 5000);
  addStream(16, 5000);
  addStream(20, 5000);
  std::vector<StreamID> order;
  // Five packets over three streams wrap round once. No stream runs dry on the way, since even two
  // full packets take less than 2400 of the 5000 bytes.
  for (int i = 0; i < 5; ++i) {
    Packet q = append(1200);
    // An ASSERT, since streams()[0] below would read past the end of an empty list.
    ASSERT_EQ(q.streamFrames.size(), 1u);
    EXPECT_EQ(q.length, 1200) << "the frame without length field fills the packet exactly";
    order.push_back(q.streams()[0]);
  }
  EXPECT_EQ(order, (std::vector<StreamID>{12, 16, 20, 12, 16}));
  // The stream may use the room of the length field it will not carry: 1200 + 2.
  EXPECT_EQ(a->asked.front(), 1202);
}

TEST_F(FramerTest, StreamFrameNeedsRoom) {
  auto s = addStream(0, 1000);
  // The refused stream has to stay queued: the next append, with one byte more, expects its frame
  // without the stream being added again.
  EXPECT_TRUE(append(kMinStreamFrameRoom - 1).streamFrames.empty());
  EXPECT_TRUE(s->asked.empty()) << "a stream is not even asked with 127 bytes left";
  EXPECT_EQ(append(kMinStreamFrameRoom).streamFrames.size(), 1u);

  // Control frames come first and take their room.
  wire::NewTokenFrame t;
  // That makes 1070 token bytes; with 1 byte of frame type and a 2-byte length the frame takes
  // 1073, which leaves 127 of 1200. The stream still has most of its 1000 bytes, so it is the lack
  // of room that keeps it out of this packet.
  t.Token.resize(1200 - (kMinStreamFrameRoom - 1) - 1 - 2);  // frame length: 1200 - 127
  framer_.QueueControlFrame(t);
  Packet p = append(1200);
  EXPECT_EQ(p.frames.size(), 1u);
  EXPECT_TRUE(p.streamFrames.empty());
}

TEST_F(FramerTest, ControlFramesLeaveNewestFirst) {
  for (uint64_t v : {1, 2, 3}) framer_.QueueControlFrame(wire::MaxDataFrame{static_cast<ByteCount>(v)});
  auto values = [](const Packet& p) {
    std::vector<ByteCount> out;
    for (const auto& f : p.frames) out.push_back(std::get<wire::MaxDataFrame>(f.Frame).MaximumData);
    return out;
  };
  EXPECT_EQ(values(append(1200)), (std::vector<ByteCount>{3, 2, 1}));

  // When the newest does not fit, the older ones wait with it.
  wire::NewTokenFrame big;
  big.Token.resize(100);
  framer_.QueueControlFrame(wire::MaxDataFrame{1});
  framer_.QueueControlFrame(big);
  // The token frame needs 1 + 2 + 100 = 103 bytes. The MAX_DATA frame takes only 2 and would fit
  // into 50, but it is older and must wait.
  EXPECT_TRUE(append(50).frames.empty());
  Packet p = append(1200);
  ASSERT_EQ(p.frames.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<wire::NewTokenFrame>(p.frames[0].Frame));
  for (const auto& f : p.frames) EXPECT_EQ(f.Handler, nullptr) << "the packer attaches the handler";
}

TEST_F(FramerTest, ControlFrameLimit) {
  // Fills the queue exactly to its limit, which must not raise the flag yet; the single frame
  // after it must.
  for (size_t i = 0; i < kMaxControlFrames; ++i) framer_.QueueControlFrame(wire::PingFrame{});
  EXPECT_FALSE(framer_.QueuedTooManyControlFrames());
  framer_.QueueControlFrame(wire::PingFrame{});
  EXPECT_TRUE(framer_.QueuedTooManyControlFrames());
}

TEST_F(FramerTest, PathResponses) {
  // The first data byte numbers the frames 0 to 255, and the 257th wraps to 0 again. Receiving 0
  // to 255 in order shows that the oldest are kept, and sent first.
  for (size_t i = 0; i < kMaxPathResponses + 1; ++i) {
    wire::PathResponseFrame pr;
    pr.Data[0] = static_cast<uint8_t>(i);
    framer_.QueueControlFrame(pr);
  }
  EXPECT_FALSE(framer_.QueuedTooManyControlFrames()) << "PATH_RESPONSE overflow is silent";
  size_t sent = 0;
  // One round more than there are frames to send: the last one has to come back empty. The bound
  // also ends the loop if the framer never runs dry.
  for (size_t i = 0; i < kMaxPathResponses + 1; ++i) {
    Packet p = append(1200);
    if (p.frames.empty()) break;
    ASSERT_EQ(p.frames.size(), 1u) << "one PATH_RESPONSE per packet";
    EXPECT_EQ(std::get<wire::PathResponseFrame>(p.frames[0].Frame).Data[0], static_cast<uint8_t>(sent));
    ++sent;
  }
  EXPECT_EQ(sent, kMaxPathResponses) << "the 257th was dropped";
}

TEST_F(FramerTest, BlockedFramesThatDoNotFitWaitForTheNextPacket) {
  auto s = addStream(4, 5000);
  s->blocked = wire::StreamDataBlockedFrame{4, 3000};
  Packet p = append(1200);
  ASSERT_EQ(p.streamFrames.size(), 1u);
  EXPECT_TRUE(p.frames.empty()) << "the STREAM frame took all the room";
  Packet next = append(1200);
  ASSERT_FALSE(next.frames.empty());
  EXPECT_EQ(std::get<wire::StreamDataBlockedFrame>(next.frames[0].Frame).MaximumStreamData, 3000);

  // DATA_BLOCKED: sent at once when it fits, else queued.
  framer_.RemoveActiveStream(4);
  // DATA_BLOCKED with limit 7000 takes 3 bytes and cannot fit into 1. The flow controller has
  // given the limit away by then, so only the framer's queue can still deliver it.
  fc_->blockedAt = 7000;
  Packet small = append(1);
  EXPECT_TRUE(small.frames.empty());
  fc_->blockedAt = 9000;
  Packet q = append(1200);
  std::vector<ByteCount> limits;
  for (const auto& f : q.frames) {
    if (auto* db = std::get_if<wire::DataBlockedFrame>(&f.Frame)) limits.push_back(db->MaximumData);
  }
  EXPECT_EQ(limits, (std::vector<ByteCount>{7000, 9000})) << "the queued one first, then the new one";
}

TEST_F(FramerTest, RemovedStreamIsSkipped) {
  auto a = addStream(0, 100);
  auto b = addStream(4, 100);
  framer_.RemoveActiveStream(0);
  // Stream 0 was queued first, so its turn comes up before that of stream 4; the packet must go on
  // to the next stream and not end there.
  Packet p = append(1200);
  EXPECT_EQ(p.streams(), (std::vector<StreamID>{4}));
  EXPECT_TRUE(a->asked.empty());
}

TEST_F(FramerTest, StreamControlFrames) {
  std::vector<wire::Frame> frames;
  frames.emplace_back(wire::MaxStreamDataFrame{0, 1000});
  frames.emplace_back(wire::StopSendingFrame{0, 7});
  auto g = std::make_shared<fakeControlGetter>(std::move(frames));
  framer_.AddStreamWithControlFrames(0, g);
  EXPECT_TRUE(framer_.HasData());
  // The getter must not be called before there is room, because it hands each frame out once and
  // has no way to take it back.
  EXPECT_TRUE(append(kMinStreamControlFrameRoom).frames.empty()) << "needs more than 25 bytes";
  EXPECT_EQ(g->calls, 0);
  Packet p = append(1200);
  EXPECT_EQ(p.frames.size(), 2u);
  EXPECT_FALSE(framer_.HasData()) << "a getter with no more is forgotten";
}

TEST_F(FramerTest, ZeroRTTRejection) {
  // The six frame types to be dropped are mixed with three to be kept, so the test also shows that
  // removal leaves the order of the rest intact.
  std::vector<wire::Frame> queued;
  queued.emplace_back(wire::NewConnectionIDFrame{});
  queued.emplace_back(wire::MaxDataFrame{1});
  queued.emplace_back(wire::PingFrame{});
  queued.emplace_back(wire::MaxStreamDataFrame{0, 1});
  queued.emplace_back(wire::MaxStreamsFrame{protocol::StreamType::Bidi, 1});
  queued.emplace_back(wire::DataBlockedFrame{1});
  queued.emplace_back(wire::StreamDataBlockedFrame{0, 1});
  queued.emplace_back(wire::StreamsBlockedFrame{protocol::StreamType::Uni, 1});
  queued.emplace_back(wire::CryptoFrame{});
  for (auto& f : queued) framer_.QueueControlFrame(std::move(f));
  addStream(0, 1000);
  framer_.Handle0RTTRejection();

  Packet p = append(1200);
  EXPECT_TRUE(p.streamFrames.empty());
  std::vector<std::string_view> kept;
  for (const auto& f : p.frames) kept.push_back(wire::FrameName(f.Frame));
  // Queued as NewConnectionID, Ping, Crypto; the reverse order here is the usual newest-first
  // sending.
  EXPECT_EQ(kept, (std::vector<std::string_view>{"CryptoFrame", "PingFrame", "NewConnectionIDFrame"}));
  EXPECT_FALSE(framer_.HasData());
}

}  // namespace
}  // namespace quic
