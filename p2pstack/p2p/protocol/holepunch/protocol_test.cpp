// The hole-punching exchange's shared parts: frames on the wire, the size limit, the
// required type, the address lists, the stream limits, the direct-connection search
// and the dial with its markers.
#include "p2pstack/p2p/protocol/holepunch/protocol.h"

#include <gtest/gtest.h>

#include <mutex>

#include "util/testing/test_deadline.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/host/basic/testing/forwarding_network.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_network.h"
#include "p2pstack/testing/fake_stream.h"

namespace p2p::holepunch {
namespace {

namespace util = vantle::util;
using multiaddr::Multiaddr;

// Dereferences the parse result unchecked, so it is only for literals known to be valid.
Multiaddr M(std::string_view s) { return *Multiaddr::FromString(s); }

TEST(HolePunchWire, FramesAndTheirLimits) {
  // The first byte is the body length, 3. Then comes 0x08, the tag of field 1 as a varint, and 300
  // as a varint: 300 = 2 * 128 + 44, so the low group goes first as 0x2C with the continuation bit
  // (0xAC), then 0x02.
  EXPECT_EQ(encodeMessage({Message::Type::SYNC, {}}), (std::vector<uint8_t>{0x03, 0x08, 0xAC, 0x02}));
  const auto direct = M("/ip4/1.2.3.4/udp/4001/quic-v1");
  auto connect = encodeMessage({Message::Type::CONNECT, addrsToBytes(std::vector{direct})});
  ASSERT_GE(connect.size(), 3u);
  // Byte 0 is the length, which fits one byte for a single short address, so the type field starts
  // at index 1; 0x64 is 100, CONNECT.
  EXPECT_EQ(connect[1], 0x08);
  EXPECT_EQ(connect[2], 0x64);

  auto [a, b] = p2p::testing::FakeStream::Pair();
  // The same reader serves every frame below, so each step must leave the stream at the start of a
  // frame for the next one.
  auto reader = newReader(*b);
  ASSERT_TRUE(writeMessage(*a, {Message::Type::CONNECT, addrsToBytes(std::vector{direct})}).ok());
  auto got = readMessage(reader);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->type, Message::Type::CONNECT);
  EXPECT_EQ(addrsFromBytes(got->obsAddrs), std::vector{direct});

  // Exactly 4096 bytes: type (2) + tag (1) + length (2) + 4091 bytes of address.
  Message big{Message::Type::CONNECT, {std::string(4091, 'x')}};
  auto frame = encodeMessage(big);
  // The limit counts the body alone: the length prefix for 4096 takes two bytes (0x80 0x20) and
  // comes on top of it.
  ASSERT_EQ(frame.size(), 2 + kMaxMsgSize);
  ASSERT_EQ(a->Write(frame).N, frame.size());
  auto read = readMessage(reader);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->obsAddrs[0].size(), 4091u);

  // 4097: refused before any body byte is taken.
  const uint8_t tooLong[] = {0x81, 0x20, 0x08, 0x64};
  // 0x81 0x20 decodes to 1 + 32 * 128 = 4097, one above the limit.
  ASSERT_EQ(a->Write(tooLong).N, sizeof(tooLong));
  auto refused = readMessage(reader);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(util::Is(refused.error(), ErrShortBuffer));
  EXPECT_EQ(refused.error().Message(), "short buffer");
  uint8_t next[2] = {};
  // Reads from the stream itself, past the reader: the two body bytes are still there, so the
  // reader neither consumed nor buffered them. Taking them here also clears the way for the next
  // frame.
  ASSERT_EQ(b->Read(next).N, 2u);
  EXPECT_EQ(next[0], 0x08);

  // Addresses without the required type do not decode.
  const uint8_t noType[] = {0x03, 0x12, 0x01, 0x00};
  // A well-formed frame of 3 bytes: tag 0x12 is field 2, length-delimited, holding a single zero
  // byte. Only the absence of field 1 can make it fail before the address matters.
  ASSERT_EQ(a->Write(noType).N, sizeof(noType));
  EXPECT_FALSE(readMessage(reader).ok());
}

TEST(HolePunchAddrs, UnparsableElementsAndRelayAddressesAreDropped) {
  const auto direct = M("/ip4/1.2.3.4/udp/4001/quic-v1");
  const auto relay = M("/ip4/5.6.7.8/udp/4001/quic-v1/p2p-circuit");
  auto raw = addrsToBytes(std::vector{relay, direct});
  // Placed between the two valid elements, so the result shows both that parsing goes on after a
  // bad element and that the order is kept.
  raw.insert(raw.begin() + 1, std::string("\xff\xff\xff", 3));
  EXPECT_EQ(addrsFromBytes(raw), (std::vector{relay, direct}));
  EXPECT_EQ(removeRelayAddrs(addrsFromBytes(raw)), std::vector{direct});
  EXPECT_TRUE(removeRelayAddrs(std::vector{relay}).empty());
  EXPECT_TRUE(isRelayAddress(relay));
  EXPECT_FALSE(isRelayAddress(direct));
}

// A stream scope that records what the stream's limits ask of it.
struct RecordingScope final : network::StreamScope {
  std::string service;
  // The running balance of reservations and releases: zero at the end means that exactly the
  // reserved amount was given back.
  int64_t reserved = 0;
  uint8_t priority = 0;
  util::Status SetService(const std::string& name) override {
    service = name;
    return {};
  }
  util::Status ReserveMemory(int64_t size, uint8_t prio) override {
    reserved += size;
    priority = prio;
    return {};
  }
  void ReleaseMemory(int64_t size) override { reserved -= size; }
  network::ScopeStat Stat() const override { return {}; }
  util::Result<std::shared_ptr<network::ResourceScopeSpan>> BeginSpan() override {
    // Fails on purpose: the limits under test need no span, and one that asked for it would get an
    // error.
    return util::Error::New("no spans");
  }
};

TEST(HolePunchStreams, LimitsHoldForTheExchange) {
  auto [a, b] = p2p::testing::FakeStream::Pair();
  auto scope = std::make_shared<RecordingScope>();
  // The scope must be in place before the calls below, which reach it through the stream.
  a->SetScope(scope);
  ASSERT_TRUE(attachService(*a).ok());
  EXPECT_EQ(scope->service, ServiceName);
  {
    // The result owns the reservation, so leaving this block destroys it, and the release can be
    // checked right after.
    auto limits = StreamMemory::Reserve(*a);
    ASSERT_TRUE(limits.ok());
    EXPECT_EQ(scope->reserved, 4096);
    EXPECT_EQ(scope->priority, 255);
  }
  EXPECT_EQ(scope->reserved, 0);
}

TEST(HolePunchConns, TheDirectConnectionIsTheFirstNotRelayed) {
  p2p::testing::FakeNetwork net;
  const peer::ID p = *peer::IDFromPublicKey(*crypto::GenerateEd25519Key()->pub);
  // All connections go to the same peer and differ in address and ID; the ID tells later which one
  // was found.
  auto conn = [&](const char* addr, const char* id) {
    p2p::testing::FakeConnParams cp;
    cp.id = id;
    cp.remote_peer = p;
    cp.remote_addr = M(addr);
    return p2p::testing::FakeConn::New(cp);
  };
  net.AddConn(conn("/ip4/5.6.7.8/udp/4001/quic-v1/p2p-circuit", "relayed"));
  // A relayed connection alone does not count, even though the peer is connected.
  EXPECT_EQ(getDirectConnection(net, p), nullptr);
  net.AddConn(conn("/ip4/1.2.3.4/udp/4001/quic-v1", "direct"));
  auto c = getDirectConnection(net, p);
  ASSERT_TRUE(c);
  // The relayed connection was added first and is still there, so it was passed over rather than
  // replaced.
  EXPECT_EQ(c->ID(), "direct");
}

// Records the markers of the dials the host asks for.
class DialRecorder final : public basichost::testing::ForwardingNetwork {
 public:
  using ForwardingNetwork::ForwardingNetwork;
  // The markers travel in the context, so they are read here, where the dial reaches the network;
  // the dial then goes on to the real one and can succeed.
  util::Result<std::shared_ptr<network::Conn>> DialPeer(const util::ContextPtr& ctx, const peer::ID& p) override {
    {
      // Guards the fields against the test's thread and is let go before the inner dial, which may
      // take a while.
      std::lock_guard lk(mu);
      simultaneous = network::GetSimultaneousConnect(ctx);
      forced = network::GetForceDirectDial(ctx);
    }
    return inner_->DialPeer(ctx, p);
  }
  std::mutex mu;
  network::SimultaneousConnect simultaneous;
  std::optional<std::string> forced;
};

TEST(HolePunchConnect, DialsTheGivenAddressesAsASimultaneousDirectDial) {
  auto medium = p2p::testing::MemoryNetwork::New();
  std::shared_ptr<DialRecorder> rec;
  basichost::testing::NodeOptions o;
  o.memory = medium;
  // Made before wrap is set, so the server's network is not recorded.
  auto server = basichost::testing::NewNode(o);
  o.wrap = [&](std::shared_ptr<swarm::Swarm> s) {
    // Runs inside NewNode and sets rec from there; each further node built from these options
    // points rec at its own recorder.
    rec = std::make_shared<DialRecorder>(std::move(s));
    return std::shared_ptr<network::Network>(rec);
  };
  auto client = basichost::testing::NewNode(o);
  ASSERT_TRUE(server.ok() && client.ok());
  ASSERT_TRUE((*server)->Listen().ok());
  auto ctx = util::WithTimeout(nullptr, util::testutil::kSoonAfter).first;

  EXPECT_TRUE(holePunchConnect(*(*client)->host, (*server)->id, (*server)->swarm->ListenAddresses(), true, ctx).ok());
  EXPECT_EQ((*client)->swarm->Connectedness((*server)->id), network::Connectedness::Connected);
  {
    // These checks come before the next node is built, as that would replace rec.
    std::lock_guard lk(rec->mu);
    EXPECT_TRUE(rec->simultaneous.Set);
    EXPECT_TRUE(rec->simultaneous.IsClient);
    EXPECT_EQ(rec->simultaneous.Reason, "hole-punching");
    EXPECT_EQ(rec->forced, "hole-punching");
  }
  // A peer nobody serves: the host's error comes back.
  auto other = basichost::testing::NewNode(o);
  // This node never listens, and the address given for it below belongs to nobody.
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(holePunchConnect(*(*client)->host, (*other)->id, {M("/memory/999999")}, false, ctx).ok());

  // For one setting the two roles are opposite, so the sides never both act as client: legacy
  // gives it to the responder, otherwise the initiator has it.
  EXPECT_TRUE(initiatorIsClient(false));
  EXPECT_FALSE(initiatorIsClient(true));
  EXPECT_TRUE(responderIsClient(true));
}

}  // namespace
}  // namespace p2p::holepunch
