// The plaintext exchange between two real ends of a socket pair: both directions at
// once, the checks on what the peer claims, the frame limit, and the context's bounds.
#include "p2pstack/core/sec/insecure/insecure.h"

#include <gtest/gtest.h>

#include <future>

#include "util/context.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/core/crypto/key_proto.h"
#include "p2pstack/core/sec/insecure/pb/plaintext.pb.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/multiformats/varint.h"

namespace p2p::insecure {
namespace {

using vantle::util::Error;
using vantle::util::Is;

struct Node {
  crypto::KeyPair kp;
  peer::ID id;
  std::shared_ptr<Transport> t;
};

// The ID is derived from the generated key before the transport is built, because NewWithIdentity
// refuses an ID that does not match the private key.
Node NewNode() {
  Node n;
  n.kp = *crypto::GenerateEd25519Key();
  n.id = *peer::IDFromPublicKey(*n.kp.pub);
  n.t = *Transport::NewWithIdentity(std::string(kID), n.id, n.kp.priv);
  return n;
}

std::pair<std::shared_ptr<manet::Conn>, std::shared_ptr<manet::Conn>> NewPipe() {
  auto p = manet::Pipe();
  EXPECT_TRUE(p) << p.error().Message();
  return *p;
}

// A frame as a peer would send it; `id` replaces the identifier derived from `key`,
// `pad` adds an unknown field of that many bytes.
std::string Frame(const crypto::PubKey& key, std::optional<peer::ID> id = {}, size_t pad = 0) {
  ::plaintext::pb::Exchange msg;
  *msg.mutable_pubkey() = *crypto::PublicKeyToProto(key);
  // Passing another node's ID gives a well-formed frame whose ID and key disagree, which
  // CheckExchange finds by recomputing the ID from the key.
  msg.set_id(std::string(AsString((id ? *id : *peer::IDFromPublicKey(key)).bytes())));
  std::string body = msg.SerializeAsString();
  if (pad > 0) {
    // Field 15, length-delimited: tag byte, the varint length, the filler.
    body.push_back(static_cast<char>((15 << 3) | 2));
    // The padding is appended to the serialized body as raw bytes. The parser accepts a field
    // number it does not know, so the frame grows while the ID and key in it stay the same.
    varint::AppendUvarint(body, pad);
    body.append(pad, 'x');
  }
  std::string frame;
  varint::AppendUvarint(frame, body.size());
  return frame + body;
}

TEST(Plaintext, BothSidesSendAtOnceAndBytesPassUnchangedAfter) {
  Node a = NewNode(), b = NewNode();
  auto [ca, cb] = NewPipe();
  // SecureInbound blocks until the other side's frame arrives, so it needs its own thread while
  // this one runs SecureOutbound. The empty peer ID lets the inbound side accept any remote.
  auto in = std::async(std::launch::async, [&, cb = cb] { return b.t->SecureInbound(nullptr, cb, {}); });
  auto out = a.t->SecureOutbound(nullptr, ca, b.id);
  auto inr = in.get();
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_TRUE(inr) << inr.error().Message();
  EXPECT_EQ((*out)->RemotePeer(), b.id);
  EXPECT_EQ((*inr)->RemotePeer(), a.id);
  EXPECT_EQ((*inr)->LocalPeer(), b.id);
  EXPECT_TRUE((*inr)->RemotePublicKey()->Equals(*a.kp.pub));
  EXPECT_EQ((*out)->ConnState(), network::ConnectionState{});
  // Secure returns the pollable wrapper only when the raw connection is a PollableReader itself,
  // so this also shows that the pipe's ends are.
  EXPECT_NE(dynamic_cast<manet::PollableReader*>(out->get()), nullptr);

  ASSERT_FALSE((*out)->Write(AsBytes("after")).Err);
  uint8_t buf[5];
  // A stream read may return fewer bytes than asked for, so the five bytes are gathered over as
  // many reads as it takes.
  size_t got = 0;
  while (got < 5) got += (*inr)->Read(std::span<uint8_t>(buf + got, 5 - got)).N;
  EXPECT_EQ(AsString(std::span<const uint8_t>(buf, 5)), "after");
}

TEST(Plaintext, ChecksWhatThePeerClaims) {
  Node us = NewNode(), peer = NewNode(), other = NewNode();
  struct Case {
    const char* name;
    std::string frame;
    bool outbound;
    peer::ID expected;
    std::string want;  // empty: success
  };
  const std::string mismatch = fmt::format("remote peer id does not match public key. id={} calculated_id={}",
                                           other.id.String(), peer.id.String());
  // A want of "*" accepts any error text. The length prefixes are varints with the low seven bits
  // first: 81 80 04 is 1 + 0 * 128 + 4 * 16384 = 65537, one above kMaxMessageSize, and hex 20
  // announces 32 bytes of which only one follows. The empty frame passes an explicit size because
  // a plain literal would end at its zero byte.
  const Case cases[] = {
      {"inbound, any peer", Frame(*peer.kp.pub), false, {}, ""},
      {"inbound, the expected peer", Frame(*peer.kp.pub), false, peer.id, ""},
      {"outbound, the expected peer", Frame(*peer.kp.pub), true, peer.id, ""},
      {"id of another key", Frame(*peer.kp.pub, other.id), false, {}, mismatch},
      {"inbound, another peer", Frame(*peer.kp.pub), false, other.id,
       fmt::format("remote peer sent unexpected peer ID. expected={} received={}", other.id, peer.id)},
      {"outbound, no expected peer", Frame(*peer.kp.pub), true, {},
       fmt::format("remote peer sent unexpected peer ID. expected= received={}", peer.id)},
      {"announces 65537 bytes", std::string("\x81\x80\x04"), false, {}, "message too large"},
      {"empty frame", std::string("\x00", 1), false, {}, "*"},
      {"not protobuf", std::string("\x03\xff\xff\xff"), false, {}, "*"},
      {"closed inside the frame", std::string("\x20\x0a"), false, {}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto [ours, theirs] = NewPipe();
    // The peer's bytes are already waiting in the pipe when our side starts to read, so one thread
    // can play both ends.
    ASSERT_FALSE(theirs->Write(AsBytes(c.frame)).Err);
    // Only a peer that ends inside its frame goes away; the others stay to take ours.
    if (c.want == "unexpected EOF") {
      // Without the close our side would wait for the other 31 bytes with no deadline to end it.
      // Our own write may fail as well, but Secure reports the read error first, so the text stays
      // the same.
      ASSERT_TRUE(theirs->Close().ok());
    }
    auto r = c.outbound ? us.t->SecureOutbound(nullptr, ours, c.expected)
                        : us.t->SecureInbound(nullptr, ours, c.expected);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ((*r)->RemotePeer(), peer.id);
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    if (c.want != "*") {
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

TEST(Plaintext, OutboundMismatchIsAPeerIDMismatch) {
  Node us = NewNode(), peer = NewNode(), other = NewNode();
  auto [ours, theirs] = NewPipe();
  ASSERT_FALSE(theirs->Write(AsBytes(Frame(*peer.kp.pub))).Err);
  auto r = us.t->SecureOutbound(nullptr, ours, other.id);
  ASSERT_FALSE(r);
  // Secure attaches the typed mismatch as a cause of an error with a different text, so callers
  // find it with As and not by comparing messages.
  auto* m = r.error().As<sec::ErrPeerIDMismatch>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Expected, other.id);
  EXPECT_EQ(m->Actual, peer.id);
}

TEST(Plaintext, FrameOfTheLargestSizeIsRead) {
  Node us = NewNode(), peer = NewNode();
  // Subtracting 1 is right only while the unpadded body is shorter than 128 bytes, the most a
  // one-byte varint length can announce.
  const size_t base = Frame(*peer.kp.pub).size() - 1;  // body without its 1-byte length
  // The unknown field takes 1 tag byte and 3 length bytes besides its filler.
  std::string frame = Frame(*peer.kp.pub, {}, 65536 - base - 4);
  ASSERT_EQ(frame.substr(0, 3), std::string("\x80\x80\x04"));  // announces 65536
  auto [ours, theirs] = NewPipe();
  // The frame is 3 + 65536 bytes and may not fit the socket's buffer, so the write runs on its own
  // thread while SecureInbound drains the other end.
  auto writer = std::async(std::launch::async, [&, theirs = theirs] {
    return theirs->Write(AsBytes(frame)).Err;
  });
  auto r = us.t->SecureInbound(nullptr, ours, {});
  EXPECT_FALSE(writer.get());
  ASSERT_TRUE(r) << r.error().Message();
}

TEST(Plaintext, SilentPeerEndsWithTheContext) {
  Node us = NewNode();
  for (bool cancel : {false, true}) {
    auto [ours, theirs] = NewPipe();
    // The two contexts end the read in different ways. The timeout has a deadline that Secure
    // copies to the connection beforehand, while the cancelled one has none and relies on
    // ExpireDeadline being called when it ends.
    auto [ctx, stop] = cancel ? vantle::util::WithCancel(nullptr)
                              : vantle::util::WithTimeout(nullptr, std::chrono::milliseconds(100));
    std::thread canceller;
    if (cancel) canceller = std::thread([stop = stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop();
    });
    auto r = us.t->SecureInbound(ctx, ours, {});
    // The join comes before the assertions because a failed ASSERT returns at once, and destroying
    // a thread that is still joinable terminates the program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), cancel ? vantle::util::ErrCanceled : vantle::util::ErrDeadlineExceeded))
        << r.error().Message();

    // The exchange leaves no deadline behind: the connection still carries bytes.
    ASSERT_FALSE(theirs->Write(AsBytes("z")).Err);
    uint8_t buf[1];
    // This read succeeds only because Secure puts back kNoDeadline after the exchange; a deadline
    // already in the past would fail it.
    auto rd = ours->Read(buf);
    EXPECT_EQ(rd.N, 1u) << rd.Err.Message();
  }
}

}  // namespace
}  // namespace p2p::insecure
