/*
 * Builds QUIC packets with the real packer and checks them by decrypting the bytes with the other
 * endpoint's keys, so sizes, encryption levels and frame order are read from the wire and not only
 * from the packer's own records. Tests queue input in a PackerFixture's fakes, crypto streams,
 * datagram queue or retransmission queue, call a Pack or Append method, then hand the buffer to
 * Open, which returns one Opened per packet. The packer holds these sources by pointer, so a test
 * steers the next packet by changing them between calls. Packet numbers and the packer's counters
 * carry over within one fixture; cases that need a clean start build a new one. The logging tests
 * pass a packed datagram or a single frame to the logging code and check what the tracer and the
 * log receive.
 */
#include "quic/packing/packet_packer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "util/testing/log_capture.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/packing/packet_logging.h"
#include "quic/packing/packet_unpacker.h"
#include "quic/packing/test_crypto.h"

namespace quic {
namespace {

using protocol::ByteCount;
using protocol::EncryptionLevel;

// Keeps one packet number sequence per encryption level, each starting at 0. A test sets len to
// choose how many bytes the number takes in the header.
struct fakePNManager final : packetNumberManager {
  std::map<EncryptionLevel, protocol::PacketNumber> next;
  protocol::PacketNumberLen len = 2;
  // Peeking leaves the map untouched, so a packer that peeks and then gives up has used no number.
  std::pair<protocol::PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(EncryptionLevel l) const override {
    auto it = next.find(l);
    return {it == next.end() ? 0 : it->second, len};
  }
  // The first use of a level inserts 0, and the post-increment returns the number before advancing
  // it: 0, 1, 2 and so on.
  protocol::PacketNumber PopPacketNumber(EncryptionLevel l) override { return next[l]++; }
};

// An ACK of packet 1..3 is due at every level listed in queued.
struct fakeAcks final : ackFrameSource {
  std::set<EncryptionLevel> queued;
  wire::AckFrame ack;
  fakeAcks() { ack.AckRanges.push_back({1, 3}); }
  // The ACK is not used up by being fetched: it stays due on every call until a test changes
  // queued. The packer gets a pointer to the one shared frame, not a copy.
  wire::AckFrame* GetAckFrame(EncryptionLevel l, ackhandler::Time, bool) override {
    return queued.count(l) ? &ack : nullptr;
  }
};

struct fakeFramer final : frameSource {
  std::vector<wire::Frame> control;
  bool HasData() override { return !control.empty(); }
  // Takes frames strictly from the front and stops at the first that does not fit, even if a
  // smaller one waits behind it. Frames taken leave control, so each goes out once; the rest wait
  // for the next packet. The return value is the encoded length added, never above maxLen.
  ByteCount Append(std::vector<ackhandler::Frame>& frames, std::vector<ackhandler::StreamFrame>&, ByteCount maxLen,
                   Time, protocol::Version v) override {
    ByteCount n = 0;
    while (!control.empty() && n + wire::FrameLength(control.front(), v) <= maxLen) {
      n += wire::FrameLength(control.front(), v);
      frames.push_back({std::move(control.front()), nullptr});
      control.erase(control.begin());
    }
    return n;
  }
};

// The two IDs differ in length, 4 and 5 bytes. A short header does not state the length of its
// connection ID, so the receiver must already know it, and mixing up the sides would shift the
// packet number and the payload.
const auto kClientCID = protocol::ParseConnectionID(std::vector<uint8_t>{0xc1, 0xc1, 0xc1, 0xc1});
const auto kServerCID = protocol::ParseConnectionID(std::vector<uint8_t>{0x5e, 0x5e, 0x5e, 0x5e, 0x5e});
constexpr auto v1 = protocol::Version1;

// A client-side packer with real keys, and the server's unpacker for what it builds.
struct PackerFixture {
  // For a server the IDs, the keys and the peer are all swapped together. The packer seals with
  // its own side's keys and peer opens with the other side's; peerCIDLen is the length of the ID
  // the packets are addressed to. The lambda copies p because it is called after the constructor's
  // parameter is gone.
  explicit PackerFixture(protocol::Perspective p = protocol::Perspective::Client)
      : initial(std::make_shared<cryptoStream>()),
        handshake(std::make_shared<cryptoStream>()),
        rq(newRetransmissionQueue()),
        datagrams([] {}, utils::Logger()),
        packer(p == protocol::Perspective::Client ? kClientCID : kServerCID,
               [p] { return p == protocol::Perspective::Client ? kServerCID : kClientCID; }, initial, handshake, &pns,
               rq, p == protocol::Perspective::Client ? &keys.client : &keys.server, &framer, &acks, &datagrams, p),
        peer(p == protocol::Perspective::Client ? &keys.server : &keys.client),
        peerCIDLen(static_cast<int>(p == protocol::Perspective::Client ? kServerCID.Len() : kClientCID.Len())) {}

  // The frames of a decrypted payload, by name; padding shows as "PADDING" once.
  static std::vector<std::string> Frames(std::span<const uint8_t> pl, EncryptionLevel level) {
    std::vector<std::string> out;
    wire::FrameParser parser(true);
    while (!pl.empty()) {
      if (pl[0] == 0) {
        // Only an unbroken run of zero bytes collapses into one entry. Padding before and after
        // another frame would show as two, so expected lists also pin where the padding sits.
        if (out.empty() || out.back() != "PADDING") out.push_back("PADDING");
        pl = pl.subspan(1);
        continue;
      }
      wire::Frame f;
      auto n = parser.ParseNext(pl, level, v1, f);
      if (!n.ok()) {
        // The error becomes an entry in the list, so a failed comparison prints the cause. Parsing
        // stops here because the length of the bad frame, and with it the start of the next, is
        // unknown.
        out.push_back("error: " + n.error().Message());
        break;
      }
      out.emplace_back(wire::FrameName(f));
      pl = pl.subspan(*n);
    }
    return out;
  }

  // One decrypted packet: size is its encrypted length within the datagram, and plaintext still
  // includes the padding that frames shortens.
  struct Opened {
    EncryptionLevel level;
    size_t size;
    std::vector<std::string> frames;
    std::vector<uint8_t> plaintext;
  };
  // Splits a datagram into its packets and opens each one as the peer.
  std::vector<Opened> Open(std::span<const uint8_t> datagram) {
    // The unpacker works on a mutable span, so it gets a copy and the caller's datagram stays as
    // it was packed.
    std::vector<uint8_t> buf(datagram.begin(), datagram.end());
    std::vector<Opened> out;
    packetUnpacker u(peer, peerCIDLen);
    std::span<uint8_t> rest(buf);
    while (!rest.empty()) {
      // A short header has no length field, so a 1-RTT packet takes everything up to the end of
      // the datagram. It can only be the last one, hence the break after it.
      if (!wire::IsLongHeaderPacket(rest[0])) {
        auto r = u.UnpackShortHeader(vantle::util::MonoTime{}, rest);
        EXPECT_TRUE(r.ok()) << r.error().Message();
        if (!r.ok()) break;
        // The payload is copied out because buf ends with this function.
        out.push_back({EncryptionLevel::OneRTT, rest.size(), Frames(r->data, EncryptionLevel::OneRTT),
                       {r->data.begin(), r->data.end()}});
        break;
      }
      wire::Header hdr;
      std::span<const uint8_t> packet, remaining;
      auto st = wire::ParsePacket(rest, hdr, packet, remaining);
      EXPECT_TRUE(st.ok()) << st.error().Message();
      if (!st.ok()) break;
      // ParsePacket reports the packet as a const view, while unpacking needs to write. The packet
      // starts at the front of rest, so the same range is taken again from there.
      auto r = u.UnpackLongHeader(hdr, rest.first(packet.size()));
      EXPECT_TRUE(r.ok()) << r.error().Message();
      if (!r.ok()) break;
      out.push_back({r->encryptionLevel, packet.size(), Frames(r->data, r->encryptionLevel),
                     {r->data.begin(), r->data.end()}});
      rest = rest.subspan(packet.size());
    }
    return out;
  }

  // Members are initialized in the order declared here, not in that of the constructor's list. The
  // sources whose addresses the packer receives must stay above it, so that they exist before it
  // and are destroyed after it.
  testing::KeyPair keys;
  fakePNManager pns;
  fakeAcks acks;
  fakeFramer framer;
  std::shared_ptr<cryptoStream> initial, handshake;
  std::shared_ptr<retransmissionQueue> rq;
  datagramQueue datagrams;
  packetPacker packer;
  testing::FakeCryptoSetup* peer;
  int peerCIDLen;
  ackhandler::Time now = ackhandler::Time{} + std::chrono::hours(1);
};

using Names = std::vector<std::string>;

// Checks that the padding goes into the Initial packet, between its ACK and its CRYPTO frame, and
// makes up whatever the later packets leave of the 1280 bytes. The packets behind it stay
// unpadded.
TEST(PacketPacker, ClientInitialFillsTheDatagramAlsoWhenCoalesced) {
  struct Case {
    const char* name;
    bool handshakeData, oneRTTData;
    std::vector<EncryptionLevel> levels;
  };
  const Case cases[] = {
      {"Initial alone", false, false, {EncryptionLevel::Initial}},
      {"Initial + Handshake", true, false, {EncryptionLevel::Initial, EncryptionLevel::Handshake}},
      {"Initial + 1-RTT", false, true, {EncryptionLevel::Initial, EncryptionLevel::OneRTT}},
      {"all three", true, true, {EncryptionLevel::Initial, EncryptionLevel::Handshake, EncryptionLevel::OneRTT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case, so no stream data, control frame or packet number is left from the
    // case before.
    PackerFixture fx;
    // An ACK is due everywhere; only the first packet of the datagram may carry one.
    fx.acks.queued = {EncryptionLevel::Initial, EncryptionLevel::Handshake, EncryptionLevel::OneRTT};
    fx.initial->Write(std::vector<uint8_t>(300, 0xaa));
    if (c.handshakeData) fx.handshake->Write(std::vector<uint8_t>(100, 0xbb));
    if (c.oneRTTData) fx.framer.control.push_back(wire::MaxDataFrame{12345});
    auto r = fx.packer.PackCoalescedPacket(false, 1280, fx.now, v1);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_TRUE(r->has_value());
    auto& p = **r;
    EXPECT_EQ(p.buffer.Len(), 1280u);
    auto opened = fx.Open(p.buffer.Bytes());
    ASSERT_EQ(opened.size(), c.levels.size());
    for (size_t i = 0; i < opened.size(); ++i) EXPECT_EQ(opened[i].level, c.levels[i]);
    EXPECT_EQ(opened[0].frames, (Names{"AckFrame", "PADDING", "CryptoFrame"}));
    for (size_t i = 1; i < opened.size(); ++i) {
      // The exact match on a single name also proves that these packets carry neither an ACK,
      // although one is due at their level, nor padding.
      EXPECT_EQ(opened[i].frames, (Names{opened[i].level == EncryptionLevel::OneRTT ? "MaxDataFrame" : "CryptoFrame"}));
    }
    // The packer's record keeps long header packets in a list and the 1-RTT packet apart: "Initial
    // + 1-RTT" counts as 1 + 1 = 2.
    EXPECT_EQ(p.longHdrPackets.size() + (p.shortHdrPacket ? 1 : 0), c.levels.size());
  }
}

// An ACK alone is not ack-eliciting, and a server has to expand only datagrams with an
// ack-eliciting Initial. The same packet from a client would have to be filled up.
TEST(PacketPacker, ServerInitialWithOnlyAnAckIsNotPadded) {
  PackerFixture fx(protocol::Perspective::Server);
  fx.acks.queued = {EncryptionLevel::Initial};
  auto r = fx.packer.PackCoalescedPacket(true, 1280, fx.now, v1);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_LT((*r)->buffer.Len(), 100u);
  auto opened = fx.Open((*r)->buffer.Bytes());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].frames, (Names{"AckFrame"}));
}

// A peer does not acknowledge packets that hold only ACKs, so now and then a PING is added to draw
// an acknowledgment. Packets 1 to 25 are plain, the 26th has the PING, and the 27th is plain again
// because the count restarts.
TEST(PacketPacker, EveryTwentySixthAckOnlyPacketCarriesAPing) {
  PackerFixture fx;
  fx.acks.queued = {EncryptionLevel::OneRTT};
  for (int i = 1; i <= 27; ++i) {
    SCOPED_TRACE(i);
    auto r = fx.packer.PackAckOnlyPacket(1280, fx.now, v1);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->packet.IsAckEliciting(), i == 26);
    auto opened = fx.Open(r->buffer.Bytes());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].frames, i == 26 ? (Names{"AckFrame", "PingFrame"}) : (Names{"AckFrame"}));
  }
  // A packet with other frames starts the count again.
  fx.framer.control.push_back(wire::MaxDataFrame{1});
  auto b = getPacketBuffer();
  ASSERT_TRUE(fx.packer.AppendPacket(b, 1280, fx.now, v1).ok());
  // Packet 27 above already counted as one. Had the MAX_DATA packet not reset the count, the 25th
  // packet here would be the 26th in a row and carry a PING, so 25 is the length that shows the
  // reset.
  for (int i = 1; i <= 25; ++i) {
    auto r = fx.packer.PackAckOnlyPacket(1280, fx.now, v1);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->packet.IsAckEliciting()) << i;
  }
}

// The two calls report an empty result differently: the ACK-only call fails with errNothingToPack,
// while the coalesced call succeeds with an empty optional. Callers must check for both.
TEST(PacketPacker, NothingToPack) {
  PackerFixture fx;
  auto r = fx.packer.PackAckOnlyPacket(1280, fx.now, v1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(vantle::util::Is(r.error(), errNothingToPack));
  auto c = fx.packer.PackCoalescedPacket(false, 1280, fx.now, v1);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->has_value());
}

// The requested size is the whole packet, with header and AEAD tag. For 1200 bytes, 8 of header, 1
// of PING and 16 of tag leave 1175 bytes of padding, which goes ahead of the PING.
TEST(PacketPacker, ProbesHaveExactSizes) {
  for (ByteCount size : {1200, 1252, 1366, 1452}) {
    SCOPED_TRACE(size);
    PackerFixture fx;
    auto r = fx.packer.PackMTUProbePacket({wire::Frame(wire::PingFrame{}), nullptr}, size, v1);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->buffer.Len(), static_cast<size_t>(size));
    EXPECT_EQ(r->packet.Length, size);
    EXPECT_TRUE(r->packet.IsPathMTUProbePacket);
    auto opened = fx.Open(r->buffer.Bytes());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].frames, (Names{"PADDING", "PingFrame"}));
  }
}

// A path probe is 1200 bytes, or what the new path's amplification limit leaves; a
// limit below the unpadded packet sends nothing.
TEST(PacketPacker, PathProbeSizes) {
  // Header 1 + 5 + 2, PATH_CHALLENGE 9, AEAD tag 16.
  constexpr ByteCount kUnpadded = 33;
  // The five rooms cover both limits: 1452 is cut to 1200, 1200 is used in full, 180 gives a
  // packet of 180, 33 fits the bare packet exactly, and 32 is one byte short.
  for (ByteCount room : {ByteCount{1452}, ByteCount{1200}, ByteCount{180}, kUnpadded, kUnpadded - 1}) {
    SCOPED_TRACE(room);
    PackerFixture fx;
    wire::PathChallengeFrame pc;
    pc.Data = {1, 2, 3, 4, 5, 6, 7, 8};
    // The path's own connection ID, not the current one.
    auto r = fx.packer.PackPathProbePacket(kServerCID, {wire::Frame(pc), nullptr}, room, v1);
    if (room < kUnpadded) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(vantle::util::Is(r.error(), errNothingToPack));
      // The refusal must come before the number is popped, so the next 1-RTT packet still gets
      // number 0 and no gap appears.
      EXPECT_EQ(fx.pns.next[EncryptionLevel::OneRTT], 0) << "no packet number used";
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->buffer.Len(), static_cast<size_t>(std::min<ByteCount>(room, 1200)));
    EXPECT_TRUE(r->packet.IsPathProbePacket);
    // Path probes and MTU probes carry separate flags in the packet record, and one must not set
    // the other.
    EXPECT_FALSE(r->packet.IsPathMTUProbePacket);
    auto opened = fx.Open(r->buffer.Bytes());
    ASSERT_EQ(opened.size(), 1u);
    // With exactly 33 bytes there is no room for padding. With 180, the 147 spare bytes become
    // zeros ahead of the PATH_CHALLENGE.
    const Names want = room == kUnpadded ? Names{"PathChallengeFrame"} : Names{"PADDING", "PathChallengeFrame"};
    EXPECT_EQ(opened[0].frames, want);
  }
}

// A datagram that answers a PATH_CHALLENGE is expanded to 1200 bytes, within the room
// the caller gives (the amplification limit) and counting earlier packets of the datagram.
TEST(PacketPacker, PathResponseDatagramsAreExpanded) {
  struct Case {
    size_t before;  // bytes already in the datagram
    ByteCount room;
    size_t want;    // datagram size
  };
  // With 100 bytes before it, the packet is padded to 1100 so that the datagram reaches 1200. With
  // 1250 before it the target is already passed, so the packet keeps its 33 bytes and the datagram
  // ends at 1283. That is above 1280 because room limits the new packet alone, not the whole
  // buffer.
  for (const Case c : {Case{0, 1452, 1200}, Case{0, 1280, 1200}, Case{0, 600, 600}, Case{100, 1280, 1200},
                       Case{1250, 1280, 1250 + 1 + 5 + 2 + 9 + 16}}) {
    SCOPED_TRACE(::testing::Message() << c.before << " before, room " << c.room);
    PackerFixture fx;
    wire::PathResponseFrame pr;
    pr.Data = {8, 7, 6, 5, 4, 3, 2, 1};
    fx.framer.control.push_back(pr);
    auto b = getPacketBuffer();
    // Only the length of the earlier content matters here, so the bytes are never parsed; Open
    // starts behind them.
    ASSERT_TRUE(b.SetLen(c.before));
    auto r = fx.packer.AppendPacket(b, c.room, fx.now, v1);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(b.Len(), c.want);
    auto opened = fx.Open(b.Bytes().subspan(c.before));
    ASSERT_EQ(opened.size(), 1u);
    // Padding, where there is some, precedes the frame, so the response comes last with or without
    // it.
    EXPECT_EQ(opened[0].frames.back(), "PathResponseFrame");
  }
  // Other packets keep their size.
  PackerFixture fx;
  fx.framer.control.push_back(wire::MaxDataFrame{1});
  auto b = getPacketBuffer();
  ASSERT_TRUE(fx.packer.AppendPacket(b, 1280, fx.now, v1).ok());
  EXPECT_LT(b.Len(), 100u);
}

// The header protection sample is 16 bytes long and starts 4 bytes after the start of the packet
// number. With a 16-byte tag, packet number and payload together must therefore be at least 4
// bytes.
TEST(PacketPacker, TinyPayloadIsPaddedForTheHeaderProtectionSample) {
  PackerFixture fx;
  // A 1-byte number needs a payload of 3 bytes, but a PING has only 1, so 2 bytes of padding are
  // added.
  fx.pns.len = 1;
  fx.framer.control.push_back(wire::PingFrame{});
  auto b = getPacketBuffer();
  auto r = fx.packer.AppendPacket(b, 1280, fx.now, v1);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Flags 1, connection ID 5, packet number 1, padded payload 3 and tag 16 make 26 bytes.
  EXPECT_EQ(b.Len(), 1 + kServerCID.Len() + 1 + 3 + 16u);
  auto opened = fx.Open(b.Bytes());
  ASSERT_EQ(opened.size(), 1u);
  // Two zero bytes of padding, then the PING, whose frame type is 1.
  EXPECT_EQ(opened[0].plaintext, (std::vector<uint8_t>{0, 0, 1}));
}

TEST(PacketPacker, AppendPacketWritesBehindTheBuffersContents) {
  PackerFixture fx;
  fx.framer.control.push_back(wire::MaxDataFrame{1});
  auto b = getPacketBuffer();
  ASSERT_TRUE(b.SetLen(100));
  auto r = fx.packer.AppendPacket(b, 1280, fx.now, v1);
  ASSERT_TRUE(r.ok());
  // The returned Length covers the new packet only, without the 100 bytes in front of it.
  EXPECT_EQ(b.Len(), 100 + static_cast<size_t>(r->Length));
  auto opened = fx.Open(b.Bytes().subspan(100));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].frames, (Names{"MaxDataFrame"}));
}

// The frame lists a sent packet's record gave back are filled by the next packet; a
// list that still holds frames is never taken, so its frames cannot leak into it.
TEST(PacketPacker, RecycledFrameListsAreReusedOnlyWhenEmpty) {
  PackerFixture fx;
  std::vector<ackhandler::Frame> spare;
  spare.reserve(8);
  // Moving a vector hands over its allocation, so this address later shows whether the packet's
  // list uses the same memory. The reserved 8 slots hold the single frame without a reallocation.
  const auto* storage = spare.data();
  fx.packer.RecycleFrameLists(std::move(spare), {});
  fx.framer.control.push_back(wire::MaxDataFrame{1});
  auto b = getPacketBuffer();
  auto r = fx.packer.AppendPacket(b, 1280, fx.now, v1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Frames.data(), storage);

  std::vector<ackhandler::Frame> full;
  full.reserve(64);
  full.push_back({wire::Frame(wire::PingFrame{}), nullptr});
  fx.packer.RecycleFrameLists(std::move(full), {});
  // std::move is only a cast: a list that still holds frames is not taken over, so the caller
  // keeps both its contents and the duty to free it.
  EXPECT_EQ(full.size(), 1u) << "left with the caller";
  fx.framer.control.push_back(wire::MaxDataFrame{2});
  auto b2 = getPacketBuffer();
  ASSERT_TRUE(fx.packer.AppendPacket(b2, 1280, fx.now, v1).ok());
  // A single name shows that the PING from the refused list did not get into this packet.
  EXPECT_EQ(fx.Open(b2.Bytes())[0].frames, (Names{"MaxDataFrame"}));
}

// A send turn that ends with nothing left to pack, and the turn's end, leave small
// lists to the next packet: a connection sending one packet per turn allocates none.
TEST(PacketPacker, SmallSpareListsOutliveAnEmptyPackAndTheTurn) {
  PackerFixture fx;
  // One size well within the limit and one a slot above it. Both rounds share the packer, but the
  // first round's list left with its packet and is not given back, so the second starts without a
  // spare.
  for (std::size_t room : {std::size_t{2}, packetPacker::kKeptFrameSlots + 1}) {
    SCOPED_TRACE(room);
    std::vector<ackhandler::Frame> spare;
    spare.reserve(room);
    const auto* storage = spare.data();
    fx.packer.RecycleFrameLists(std::move(spare), {});
    auto empty = getPacketBuffer();
    // This pack fails after the list was handed in, so the list has to survive the failure as well
    // as the release below.
    EXPECT_FALSE(fx.packer.AppendPacket(empty, 1280, fx.now, v1).ok()) << "nothing to pack";
    fx.packer.ReleaseSpareFrameLists();
    fx.framer.control.push_back(wire::MaxDataFrame{1});
    auto b = getPacketBuffer();
    auto r = fx.packer.AppendPacket(b, 1280, fx.now, v1);
    ASSERT_TRUE(r.ok());
    // A small list comes through both steps and its memory holds the new frame. A list above
    // kKeptFrameSlots must not reach the next packet.
    EXPECT_EQ(r->Frames.data() == storage, room <= packetPacker::kKeptFrameSlots) << "large lists are freed";
  }
}

TEST(PacketPacker, DatagramThatDoesNotFit) {
  PackerFixture fx;
  wire::DatagramFrame big;
  big.DataLenPresent = true;
  // 1300 bytes of data exceed 1280 even before header and tag, so no packet of this size can hold
  // the frame.
  big.Data = wire::DatagramFrame::Of(false, std::vector<uint8_t>(1300, 7)).Data;
  ASSERT_TRUE(fx.datagrams.Add(big).ok());
  // With an ACK in the packet it waits for a packet with more room...
  fx.acks.queued = {EncryptionLevel::OneRTT};
  auto r = fx.packer.PackAckOnlyPacket(1280, fx.now, v1);
  ASSERT_TRUE(r.ok());
  auto b = getPacketBuffer();
  // The ACK alone makes this a valid packet, so the call succeeds while the DATAGRAM frame stays
  // at the head of the queue.
  ASSERT_TRUE(fx.packer.AppendPacket(b, 1280, fx.now, v1).ok());
  EXPECT_NE(fx.datagrams.Peek(), std::nullopt);
  EXPECT_EQ(fx.packer.DroppedDatagrams(), 0u);
  // ...without one it can never fit, and is dropped and counted.
  fx.acks.queued.clear();
  auto b2 = getPacketBuffer();
  auto r2 = fx.packer.AppendPacket(b2, 1280, fx.now, v1);
  // The drop leaves nothing else to send, so the caller sees errNothingToPack and not an error
  // about the frame. The loss shows only in DroppedDatagrams.
  EXPECT_TRUE(vantle::util::Is(r2.error(), errNothingToPack));
  EXPECT_EQ(fx.datagrams.Peek(), std::nullopt);
  EXPECT_EQ(fx.packer.DroppedDatagrams(), 1u);

  // After the drop the queue must go on working: a frame that fits is sent as usual.
  wire::DatagramFrame small;
  small.DataLenPresent = true;
  small.Data = wire::DatagramFrame::Of(false, std::vector<uint8_t>(1000, 7)).Data;
  ASSERT_TRUE(fx.datagrams.Add(small).ok());
  auto b3 = getPacketBuffer();
  ASSERT_TRUE(fx.packer.AppendPacket(b3, 1280, fx.now, v1).ok());
  auto opened = fx.Open(b3.Bytes());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].frames, (Names{"DatagramFrame"}));
}

// A DATAGRAM frame that only misses this packet's room (a later segment of a batch is
// held to the first one's size; a 1-RTT packet behind a Handshake packet gets what is
// left of the datagram) stays queued for the next packet; only one that no packet of
// the connection could hold is dropped.
TEST(PacketPacker, DatagramThatMissesOnlyThisPacketsRoomWaits) {
  struct Case {
    const char* name;
    // room limits this one packet, while fullSize is the most a packet of the connection may take;
    // 0 means that room serves as both. The 400 data bytes never fit in 60, so fullSize decides:
    // with 1280 the frame waits, with 300 or with 0 it is dropped.
    ByteCount room, fullSize;
    bool dropped;
  };
  const Case cases[] = {
      {"a short segment of a batch", 60, 1280, false},
      {"a segment of a batch too short for any packet of ours", 60, 300, true},
      {"no full size given: the room is the connection's", 60, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackerFixture fx;
    wire::DatagramFrame d;
    d.DataLenPresent = true;
    d.Data = wire::DatagramFrame::Of(false, std::vector<uint8_t>(400, 7)).Data;
    ASSERT_TRUE(fx.datagrams.Add(d).ok());
    auto b = getPacketBuffer();
    auto r = fx.packer.AppendPacket(b, c.room, fx.now, v1, c.fullSize);
    // Nothing but the DATAGRAM frame is queued, so the call fails whether the frame waits or is
    // dropped. The counter and the queue tell the two apart.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(vantle::util::Is(r.error(), errNothingToPack));
    EXPECT_EQ(fx.packer.DroppedDatagrams(), c.dropped ? 1u : 0u);
    EXPECT_EQ(!fx.datagrams.Peek().has_value(), c.dropped);
    if (c.dropped) continue;
    // The same buffer is used again: the failed call added nothing to it, so Open finds a single
    // packet.
    ASSERT_TRUE(fx.packer.AppendPacket(b, 1280, fx.now, v1).ok());
    auto opened = fx.Open(b.Bytes());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].frames, (Names{"DatagramFrame"}));
  }

  PackerFixture fx;
  // 1000 bytes of CRYPTO data leave less than 280 of the 1280 bytes for the 1-RTT packet. That is
  // too little for 400 bytes of DATAGRAM data but enough for the MAX_DATA frame.
  fx.handshake->Write(std::vector<uint8_t>(1000, 0xbb));
  wire::DatagramFrame d;
  d.DataLenPresent = true;
  d.Data = wire::DatagramFrame::Of(false, std::vector<uint8_t>(400, 7)).Data;
  ASSERT_TRUE(fx.datagrams.Add(d).ok());
  fx.framer.control.push_back(wire::MaxDataFrame{1});
  auto r = fx.packer.PackCoalescedPacket(false, 1280, fx.now, v1);
  ASSERT_TRUE(r.ok() && r->has_value());
  auto opened = fx.Open((*r)->buffer.Bytes());
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].level, EncryptionLevel::Handshake);
  EXPECT_EQ(opened[1].frames, (Names{"MaxDataFrame"})) << "the datagram does not fit behind the Handshake packet";
  EXPECT_EQ(fx.packer.DroppedDatagrams(), 0u);
  // The handshake data went out in full, so this datagram holds a 1-RTT packet alone, with room
  // for the waiting frame.
  auto next = fx.packer.PackCoalescedPacket(false, 1280, fx.now, v1);
  ASSERT_TRUE(next.ok() && next->has_value());
  opened = fx.Open((*next)->buffer.Bytes());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].frames, (Names{"DatagramFrame"}));
}

// The close goes out at each level that has keys, as the peer may not be able to read all of them
// yet. The application's code and reason appear only in the 1-RTT packet; the others carry a
// generic transport error in their place.
TEST(PacketPacker, ConnectionCloseDuringTheHandshake) {
  PackerFixture fx;
  auto r = fx.packer.PackApplicationClose(qerr::ApplicationError(0x123, "bye"), 1280, v1);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->buffer.Len(), 1280u);  // a client's Initial fills the datagram
  auto opened = fx.Open(r->buffer.Bytes());
  // Initial, Handshake and 1-RTT keys exist in the fixture.
  ASSERT_EQ(opened.size(), 3u);
  wire::FrameParser parser(true);
  for (auto& o : opened) {
    // Padding may precede the close frame, as in the filled Initial, and has to be skipped before
    // parsing.
    std::span<const uint8_t> pl(o.plaintext);
    while (!pl.empty() && pl[0] == 0) pl = pl.subspan(1);
    wire::Frame f;
    ASSERT_TRUE(parser.ParseNext(pl, o.level, v1, f).ok());
    auto& cc = std::get<wire::ConnectionCloseFrame>(f);
    if (o.level == EncryptionLevel::OneRTT) {
      EXPECT_TRUE(cc.IsApplicationError);
      EXPECT_EQ(cc.ErrorCode, 0x123u);
      EXPECT_EQ(cc.ReasonPhrase, "bye");
    } else {
      EXPECT_FALSE(cc.IsApplicationError);
      // 0x0c is the transport code APPLICATION_ERROR. It tells the peer that the application
      // closed the connection without giving its code 0x123 or its reason at a level with weaker
      // protection.
      EXPECT_EQ(cc.ErrorCode, 0x0cu);
      EXPECT_EQ(cc.ReasonPhrase, "");
    }
  }
  // For a TLS alert the local error text must not go on the wire. The search runs over the whole
  // plaintext of each packet, 1-RTT included, so it does not depend on where a reason would be
  // placed.
  auto t = fx.packer.PackConnectionClose(qerr::TransportError(qerr::CryptoErrorCode(42), "secret detail"), 1280, v1);
  ASSERT_TRUE(t.ok());
  for (auto& o : fx.Open(t->buffer.Bytes())) {
    std::string s(o.plaintext.begin(), o.plaintext.end());
    EXPECT_EQ(s.find("secret"), std::string::npos);
  }
}

// Each packet of a datagram reaches the tracer exactly once, with the datagram's
// parts named in the log.
TEST(PacketLogging, OneTracerCallPerPacket) {
  // The datagram holds an Initial with an ACK and a 1-RTT packet without one, so both callbacks
  // run and both values of ack occur.
  PackerFixture fx;
  fx.acks.queued = {EncryptionLevel::Initial};
  fx.initial->Write(std::vector<uint8_t>(300, 0xaa));
  fx.framer.control.push_back(wire::MaxDataFrame{1});
  auto r = fx.packer.PackCoalescedPacket(false, 1280, fx.now, v1);
  ASSERT_TRUE(r.ok() && r->has_value());
  const auto& p = **r;
  ASSERT_EQ(p.longHdrPackets.size(), 1u);
  ASSERT_TRUE(p.shortHdrPacket);

  auto tracer = std::make_shared<logging::ConnectionTracer>();
  std::vector<std::string> calls;
  // The callbacks turn each call into a string, so one comparison checks packet type, size, ACK
  // and frame count, and the order in calls is the order of the packets.
  tracer->SentLongHeaderPacket = [&](const wire::ExtendedHeader& h, ByteCount size, protocol::ECN,
                                     const wire::AckFrame* ack, const logging::Frames& frames) {
    calls.push_back(fmt::format("long {} {} ack={} frames={}", h.PacketType(), size, ack != nullptr, frames.size()));
  };
  tracer->SentShortHeaderPacket = [&](const logging::ShortHeader& h, ByteCount size, protocol::ECN,
                                      const wire::AckFrame* ack, const logging::Frames& frames) {
    calls.push_back(fmt::format("short {} {} ack={} frames={}", h.PacketNumber, size, ack != nullptr, frames.size()));
  };
  utils::Logger logger;
  logger.SetLogLevel(utils::LogLevel::Debug);
  vantle::util::ScopedLogCapture capture;
  packetLogger(logger, tracer, "c1c1").logCoalescedPacket(p, protocol::ECN::NotECT);
  ASSERT_EQ(calls.size(), 2u);
  // The ACK reaches the tracer as its own argument and is not counted among the frames. The
  // padding is not counted either, which leaves the CRYPTO frame.
  EXPECT_EQ(calls[0], fmt::format("long Initial {} ack=true frames=1", p.longHdrPackets[0].length));
  // Packet numbers run separately per level, so the first 1-RTT packet is number 0 like the
  // Initial before it.
  EXPECT_EQ(calls[1], fmt::format("short 0 {} ack=false frames=1", p.shortHdrPacket->Length));
  // The size in this line is that of the whole datagram, not of the Initial packet.
  EXPECT_TRUE(capture.Find("-> Sending packet 0 (1280 bytes) for connection c1c1, Initial"));
  EXPECT_TRUE(capture.Find("Short Header{DestConnectionID:"));
  EXPECT_FALSE(capture.Find("1-RTT (ECN"));  // the 1-RTT part has no line of its own

  // With logging off and no tracer callbacks nothing is written.
  vantle::util::ScopedLogCapture quiet;
  // The callbacks of this tracer are unset, so the logger has to test each one before calling it;
  // an empty std::function would throw.
  packetLogger(utils::Logger(), std::make_shared<logging::ConnectionTracer>(), "x").logCoalescedPacket(p, protocol::ECN::NotECT);
  EXPECT_TRUE(quiet.Entries().empty());
}

// The tracer's DATAGRAM frame carries just the byte count, here 77, so payload does not end up in
// traces.
TEST(PacketLogging, TracerGetsLengthsNotData) {
  wire::DatagramFrame d;
  d.Data = wire::DatagramFrame::Of(false, std::vector<uint8_t>(77, 1)).Data;
  auto lf = toLoggingFrame(wire::Frame(d));
  ASSERT_TRUE(std::holds_alternative<logging::DatagramFrame>(lf));
  EXPECT_EQ(std::get<logging::DatagramFrame>(lf).Length, 77);
}

TEST(PacketPacker, PTOProbes) {
  {
    PackerFixture fx;  // an Initial probe is ack-eliciting and fills the datagram
    // The PING in the retransmission queue is what gives the probe something to send; no stream,
    // ACK or control frame is queued.
    fx.rq->AddPing(EncryptionLevel::Initial);
    auto r = fx.packer.MaybePackPTOProbePacket(EncryptionLevel::Initial, 1280, fx.now, v1);
    ASSERT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "" : r.error().Message());
    EXPECT_EQ((*r)->buffer.Len(), 1280u);
    auto opened = fx.Open((*r)->buffer.Bytes());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].frames, (Names{"PADDING", "PingFrame"}));
  }
  {
    PackerFixture fx;
    fx.rq->AddPing(EncryptionLevel::OneRTT);
    auto r = fx.packer.MaybePackPTOProbePacket(EncryptionLevel::OneRTT, 1280, fx.now, v1);
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_TRUE((*r)->IsOnlyShortHeaderPacket());
    // A 2-byte packet number and a 1-byte PING: one byte of padding for the sample.
    EXPECT_EQ(fx.Open((*r)->buffer.Bytes())[0].frames, (Names{"PADDING", "PingFrame"}));
    // The first probe used up the queued PING, so a second one finds nothing and returns an empty
    // optional, not an error.
    auto none = fx.packer.MaybePackPTOProbePacket(EncryptionLevel::OneRTT, 1280, fx.now, v1);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }
}

TEST(PacketPacker, ControlFrameOrderVaries) {
  PackerFixture fx;
  std::set<std::vector<std::string>> orders;
  // The fake framer hands over the frames in the same order each time, so a second order can only
  // come from the packer. The loop stops as soon as two orders were seen. If all 6 orders were
  // equally likely, 40 identical packets would have a chance of (1/6)^39, so the test does not
  // fail by bad luck in practice.
  for (int i = 0; i < 40 && orders.size() < 2; ++i) {
    fx.framer.control.clear();
    fx.framer.control.push_back(wire::MaxDataFrame{1});
    fx.framer.control.push_back(wire::PingFrame{});
    fx.framer.control.push_back(wire::HandshakeDoneFrame{});
    auto b = getPacketBuffer();
    ASSERT_TRUE(fx.packer.AppendPacket(b, 1280, fx.now, v1).ok());
    orders.insert(fx.Open(b.Bytes())[0].frames);
  }
  EXPECT_GE(orders.size(), 2u);
}

}  // namespace
}  // namespace quic
