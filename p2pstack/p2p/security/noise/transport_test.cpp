// Whole Noise handshakes between two transports over loopback TCP and socket pairs:
// identities learnt both ways, the peer checks, multiplexers agreed inside the
// handshake, the session options, the payload checks, the context's bounds, and
// Noise with yamux through the upgrader.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "util/testing/test_deadline.h"
#include "p2pstack/core/crypto/key_proto.h"
#include "p2pstack/msgio/msgio.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/muxer/yamux/yamux.h"
#include "p2pstack/p2p/net/upgrader/upgrader.h"
#include "p2pstack/p2p/security/noise/pb/payload.pb.h"
#include "p2pstack/p2p/security/noise/session.h"

namespace p2p::noise {
namespace {

using vantle::util::Error;
using vantle::util::Is;
using vantle::util::Result;

// One party of a test. The id is derived from kp.pub and the transport holds kp.priv, so a test
// can compare what the other side learnt with the fields here.
struct Node {
  crypto::KeyPair kp;
  peer::ID id;
  std::shared_ptr<Transport> t;
};

// The order of muxers is the node's order of preference, and the default empty list offers none.
// The results are dereferenced unchecked, so the helper counts on key generation and transport
// creation to succeed.
Node NewNode(std::vector<network::ProtocolID> muxers = {}) {
  Node n;
  n.kp = *crypto::GenerateEd25519Key();
  n.id = *peer::IDFromPublicKey(*n.kp.pub);
  n.t = *Transport::New(std::string(ID), n.kp.priv, std::move(muxers));
  return n;
}

using ConnPair = std::pair<std::shared_ptr<manet::Conn>, std::shared_ptr<manet::Conn>>;

// Returns the dialling end first and the accepted end second, which is the order Handshake expects
// for initiator and responder. Port 0 lets the system choose a free port, so the address to dial
// is read back from the listener.
ConnPair LoopbackTCP() {
  auto l = manet::ListenTCP(*multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  EXPECT_TRUE(l);
  // Accept waits on another thread while this one dials. The task refers to l, so accepted.get()
  // has to come before the listener is closed and goes out of scope.
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto dialed = manet::DialTCP(vantle::util::Background(), (*l)->Multiaddr());
  auto in = accepted.get();
  EXPECT_TRUE(dialed && in);
  (void)(*l)->Close();
  return {*dialed, *in};
}

// The two ends are joined directly, without a listener. Tests hand the first to the initiator and
// the second to the responder.
ConnPair NewPipe() {
  auto p = manet::Pipe();
  EXPECT_TRUE(p);
  return *p;
}

using SecureResult = Result<std::shared_ptr<sec::SecureConn>>;

// Runs the responder on its own thread and the initiator here.
std::pair<SecureResult, SecureResult> Handshake(sec::SecureTransport& initiator, const peer::ID& expect_responder,
                                                sec::SecureTransport& responder, const peer::ID& expect_initiator,
                                                ConnPair conns) {
  // Both halves wait for messages from each other, so running them one after the other on a single
  // thread would hang. The task borrows the parameters by reference, which holds because in.get()
  // waits for it before this function returns.
  auto in = std::async(std::launch::async, [&] {
    return responder.SecureInbound(vantle::util::Background(), conns.second, expect_initiator);
  });
  auto out = initiator.SecureOutbound(vantle::util::Background(), conns.first, expect_responder);
  // If one side gives up early, the other returns because the failed side closes its connection;
  // otherwise get() would wait here.
  return {std::move(out), in.get()};
}

// Sends size bytes from a to b and compares them. The write has its own thread because a large one
// may block until the reader has drained the connection.
void Exchange(sec::SecureConn& a, sec::SecureConn& b, size_t size) {
  Bytes data(size);
  // The bytes run 1, 14, 27 and so on. As 13 is odd, the pattern repeats after 256 bytes and not
  // sooner, so most lost or swapped pieces show up in the comparison.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  std::thread w([&] { EXPECT_EQ(a.Write(data).N, size); });
  Bytes got(size);
  EXPECT_TRUE(msgio::ReadFull(b, got));
  w.join();
  EXPECT_EQ(got, data);
}

TEST(NoiseTransport, HandshakesBothWaysOverLoopbackTCP) {
  Node client = NewNode({"/yamux/1.0.0"}), server = NewNode({"/yamux/1.0.0"});
  // The responder passes an empty peer ID, as a listener cannot know who will dial it. It learns
  // the client's identity from the handshake, which the checks on RemotePeer below confirm.
  auto [out, in] = Handshake(*client.t, server.id, *server.t, {}, LoopbackTCP());
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ((*out)->RemotePeer(), server.id);
  EXPECT_EQ((*in)->RemotePeer(), client.id);
  EXPECT_EQ((*out)->LocalPeer(), client.id);
  EXPECT_TRUE((*in)->RemotePublicKey()->Equals(*client.kp.pub));
  // LocalPublicKey is reached through Session. A cast to a reference throws if the connection has
  // another type, so the test fails instead of reading a null pointer.
  EXPECT_TRUE(dynamic_cast<Session&>(**out).LocalPublicKey()->Equals(*client.kp.pub));
  EXPECT_NE(dynamic_cast<manet::PollableReader*>(out->get()), nullptr) << "TCP readiness is forwarded";
  for (auto* c : {out->get(), in->get()}) {
    EXPECT_EQ(c->ConnState().StreamMultiplexer, "/yamux/1.0.0");
    EXPECT_TRUE(c->ConnState().UsedEarlyMuxerNegotiation);
  }
  // A Noise message holds at most 65535 bytes including its 16-byte tag, so 200000 bytes need at
  // least four messages and test splitting and reassembly. The 3 bytes sent back afterwards use
  // the cipher state of the other direction.
  Exchange(**out, **in, 200000);
  Exchange(**in, **out, 3);
}

TEST(NoiseTransport, MultiplexersFollowTheInitiatorsOrder) {
  std::vector<network::ProtocolID> many;
  // The names /m/0 to /m/100 make 101 entries and "A" makes 102. "A" is the one name the responder
  // shares, so if the responder did read the list it would pick "A"; its empty pick shows that the
  // list was dropped.
  for (int i = 0; i < 101; ++i) many.push_back("/m/" + std::to_string(i));
  many.push_back("A");
  struct Case {
    const char* name;
    std::vector<network::ProtocolID> initiator, responder;
    network::ProtocolID initiator_picks, responder_picks;
  };
  const std::vector<Case> cases = {
      {"[A,B] vs [B,A]", {"A", "B"}, {"B", "A"}, "A", "A"},
      {"[B,A] vs [A,B]", {"B", "A"}, {"A", "B"}, "B", "B"},
      {"one in common", {"A", "C"}, {"B", "C"}, "C", "C"},
      {"none in common", {"A"}, {"B"}, "", ""},
      {"none on one side", {}, {"A"}, "", ""},
      // The responder ignores a list of more than 100 names; the handshake still succeeds.
      {"101 names and more", many, {"A"}, "A", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node a = NewNode(c.initiator), b = NewNode(c.responder);
    auto [out, in] = Handshake(*a.t, b.id, *b.t, {}, NewPipe());
    ASSERT_TRUE(out && in);
    // Each side works out its pick from the lists exchanged, so the two are checked apart. In the
    // last case they differ: the initiator reads the responder's short list and picks "A", while
    // the responder picks nothing.
    EXPECT_EQ((*out)->ConnState().StreamMultiplexer, c.initiator_picks);
    EXPECT_EQ((*in)->ConnState().StreamMultiplexer, c.responder_picks);
    EXPECT_EQ((*in)->ConnState().UsedEarlyMuxerNegotiation, !c.responder_picks.empty());
  }
}

TEST(NoiseTransport, TheWrongPeerIsRefusedAndTheConnectionClosed) {
  Node a = NewNode(), b = NewNode(), stranger = NewNode();
  struct Case {
    const char* name;
    bool outbound_fails;  // else the inbound side refuses
    peer::ID expect_b, expect_a;
  };
  // An empty expected ID means different things by direction. The outbound side refuses it,
  // because a dialler must know whom it calls, while the first two cases leave the inbound side's
  // expectation empty without it being the reason for the failure.
  const std::vector<Case> cases = {
      {"outbound expects another peer", true, stranger.id, {}},
      {"outbound expects no peer", true, {}, {}},
      {"inbound expects another peer", false, b.id, stranger.id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnPair conns = NewPipe();
    auto [out, in] = Handshake(*a.t, c.expect_b, *b.t, c.expect_a, conns);
    // Only the refusing side's result is examined. In Noise XX the initiator is finished once it
    // has sent the third message, so it may already report success when the responder refuses the
    // identity in that message.
    const SecureResult& failed = c.outbound_fails ? out : in;
    ASSERT_FALSE(failed);
    const auto* mm = failed.error().As<sec::ErrPeerIDMismatch>();
    ASSERT_NE(mm, nullptr) << failed.error().Message();
    const peer::ID& expected = c.outbound_fails ? c.expect_b : c.expect_a;
    const peer::ID& actual = c.outbound_fails ? b.id : a.id;
    EXPECT_EQ(mm->Expected, expected);
    EXPECT_EQ(mm->Actual, actual);
    EXPECT_EQ(failed.error().Message(),
              "peer id mismatch: expected " + expected.String() + ", but remote key matches " + actual.String());
    // The pair still holds the raw ends after the handshake. ErrNetClosing on a write means that
    // this very end was closed locally, so the check shows that the refusing side closed its own
    // connection and did not leave that to the caller.
    auto& raw = c.outbound_fails ? conns.first : conns.second;
    uint8_t byte = 0;
    EXPECT_TRUE(Is(raw->Write(std::span<const uint8_t>(&byte, 1)).Err, manet::ErrNetClosing));
  }
}

// A payload as a peer would make it, bent as a case needs.
Bytes Payload(const crypto::PrivKey& identity, const Key32& signed_static, bool with_extensions = false) {
  ::noise::pb::NoiseHandshakePayload msg;
  msg.set_identity_key(std::string(AsString(*crypto::MarshalPublicKey(*identity.GetPublic()))));
  // The identity key signs a fixed prefix followed by the Noise static key, which ties the
  // identity to that static key. Passing a signed_static other than the one the checker uses gives
  // a well-formed payload whose signature does not match.
  Bytes text(kPayloadSigPrefix.begin(), kPayloadSigPrefix.end());
  text.insert(text.end(), signed_static.begin(), signed_static.end());
  msg.set_identity_sig(std::string(AsString(*identity.Sign(text))));
  if (with_extensions) msg.mutable_extensions()->add_stream_muxers("/yamux/1.0.0");
  std::string s = msg.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

TEST(NoiseTransport, TheRemotePayloadIsChecked) {
  Node peer = NewNode(), other = NewNode();
  const Key32 static_key = {9, 9, 9}, other_static = {7};
  // static_key stands for the key the remote side used in the handshake; a payload signed over
  // other_static must therefore fail against it.
  auto check = [&](ByteView payload, const peer::ID& expected, bool check_id) {
    return HandleRemoteHandshakePayload(payload, static_key, expected, check_id);
  };

  auto ok = check(Payload(*peer.kp.priv, static_key), peer.id, true);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->id, peer.id);
  EXPECT_FALSE(ok->extensions) << "no extensions sent: none received";
  // With check_id false the empty expected ID is not compared, but the signature is still
  // verified.
  auto with = check(Payload(*peer.kp.priv, static_key, true), {}, false);
  ASSERT_TRUE(with && with->extensions);
  EXPECT_EQ(with->extensions->StreamMuxers, std::vector<std::string>{"/yamux/1.0.0"});

  // The peer ID matches here, so the failure can come from the signature alone.
  auto bad_sig = check(Payload(*peer.kp.priv, other_static), peer.id, true);
  ASSERT_FALSE(bad_sig);
  EXPECT_EQ(bad_sig.error().Message(), "handshake signature invalid");
  // The identity is checked first: a wrong peer with a bad signature is a mismatch.
  auto wrong_and_bad = check(Payload(*peer.kp.priv, other_static), other.id, true);
  ASSERT_FALSE(wrong_and_bad);
  EXPECT_NE(wrong_and_bad.error().As<sec::ErrPeerIDMismatch>(), nullptr) << wrong_and_bad.error().Message();

  const Bytes garbage = {0x0a, 0xff, 0x01};
  auto undecodable = check(garbage, {}, false);
  ASSERT_FALSE(undecodable);
  // Searching backwards from position 0 can match at the start and nowhere else. This pins the
  // prefix and leaves the decoder's own detail free to vary.
  EXPECT_EQ(undecodable.error().Message().rfind("error unmarshaling remote handshake payload: ", 0), 0u);
  EXPECT_FALSE(check(Bytes{}, {}, false)) << "no identity key at all";
}

TEST(NoiseTransport, EndingTheContextEndsTheHandshakeAndClosesTheConnection) {
  Node a = NewNode(), b = NewNode();
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    ConnPair conns = NewPipe();
    auto [ctx, cancel] = deadline ? vantle::util::WithTimeout(nullptr, std::chrono::milliseconds(100))
                                  : vantle::util::WithCancel(nullptr);
    // The init-capture copies the context into the task; before C++20 a lambda may not capture a
    // structured binding directly.
    auto out = std::async(std::launch::async, [&, ctx = ctx] { return a.t->SecureOutbound(ctx, conns.first, b.id); });
    // Message 1 arrives; the silent peer never answers it.
    Bytes len(2);
    // Reading the two length bytes proves that the initiator has started and sent something. The
    // cancel below then hits a handshake waiting for its answer, not one that has yet to begin.
    ASSERT_TRUE(msgio::ReadFull(*conns.second, len));
    if (!deadline) cancel();
    auto r = out.get();
    ASSERT_FALSE(r);
    // The error must be the context's own reason, not the closed-connection error that its ending
    // causes underneath.
    EXPECT_TRUE(Is(r.error(), deadline ? vantle::util::ErrDeadlineExceeded : vantle::util::ErrCanceled))
        << r.error().Message();
    uint8_t byte = 0;
    EXPECT_TRUE(Is(conns.first->Write(std::span<const uint8_t>(&byte, 1)).Err, manet::ErrNetClosing));
    cancel();
  }
}

// A handler that records what it is given and offers one certificate hash of its own. Received
// stores the extensions before it returns the configured error, so a refusal still leaves a
// record. An unset received means either no call or a call without extensions.
class CertHashes final : public EarlyDataHandler {
 public:
  explicit CertHashes(Bytes mine, vantle::util::Error fail = {}) : mine_(std::move(mine)), fail_(std::move(fail)) {}
  vantle::util::Status Received(const vantle::util::ContextPtr&, manet::NetConn&, const Extensions* e) override {
    // The extensions are copied because the pointer belongs to the caller, while the test reads
    // them after the handshake.
    received = e ? std::optional<Extensions>(*e) : std::nullopt;
    if (fail_) return fail_;
    return {};
  }
  std::optional<Extensions> Send(const vantle::util::ContextPtr&, manet::NetConn&, const peer::ID& remote) override {
    send_to = remote;
    // Empty bytes mean that nothing is sent, rather than a list holding one empty hash.
    if (mine_.empty()) return std::nullopt;
    return Extensions{{mine_}, {}};
  }
  std::optional<Extensions> received;
  peer::ID send_to;

 private:
  Bytes mine_;
  vantle::util::Error fail_;
};

TEST(NoiseSessionTransport, EarlyDataTravelsBothWaysAndAHandlerCanRefuse) {
  Node a = NewNode({"/yamux/1.0.0"}), b = NewNode({"/yamux/1.0.0"});
  auto ia = std::make_shared<CertHashes>(Bytes{1, 1});
  auto rb = std::make_shared<CertHashes>(Bytes{2, 2});
  // EarlyData takes the handler for the initiating role first and the one for the responding role
  // second. Each side plays one role here, so the other handler is null. The prologues have to be
  // equal for this handshake to succeed.
  auto sa = *a.t->WithSessionOptions({EarlyData(ia, nullptr), Prologue(ToBytes("p"))});
  auto sb = *b.t->WithSessionOptions({EarlyData(nullptr, rb), Prologue(ToBytes("p"))});
  auto [out, in] = Handshake(*sa, b.id, *sb, {}, NewPipe());
  ASSERT_TRUE(out && in);
  ASSERT_TRUE(ia->received && rb->received);
  EXPECT_EQ(ia->received->WebtransportCerthashes, std::vector<Bytes>{Bytes({2, 2})});
  EXPECT_EQ(rb->received->WebtransportCerthashes, std::vector<Bytes>{Bytes({1, 1})});
  EXPECT_EQ(ia->send_to, b.id) << "the initiator sends once the responder is authenticated";
  EXPECT_TRUE(rb->send_to.empty()) << "the responder does not know its peer yet";
  EXPECT_EQ((*out)->ConnState(), network::ConnectionState{}) << "no multiplexer agreement in sessions";

  // A handler's error ends the handshake unchanged.
  const vantle::util::Error& refused = Error::Sentinel("certificate hash mismatch");
  auto sa_refuses = *a.t->WithSessionOptions({EarlyData(std::make_shared<CertHashes>(Bytes{}, refused), nullptr)});
  auto [out2, in2] = Handshake(*sa_refuses, b.id, *b.t, {}, NewPipe());
  ASSERT_FALSE(out2);
  EXPECT_TRUE(Is(out2.error(), refused));
  // The initiator stops before its last message, so the responder cannot complete either.
  EXPECT_FALSE(in2);

  // Both sides must mix the same prologue.
  auto sb_other = *b.t->WithSessionOptions({Prologue(ToBytes("q"))});
  // The prologue goes into the handshake hash that authenticates encrypted data. With "p" against
  // "q" the initiator cannot decrypt the responder's first encrypted message, and the responder
  // then waits for a third message that does not come.
  auto [out3, in3] = Handshake(*sa, b.id, *sb_other, {}, NewPipe());
  EXPECT_FALSE(out3);
  EXPECT_FALSE(in3);
}

TEST(NoiseSessionTransport, DisablePeerIDCheckSparesOnlyAnUnknownPeer) {
  Node a = NewNode(), b = NewNode(), stranger = NewNode();
  auto sa = *a.t->WithSessionOptions({DisablePeerIDCheck()});
  auto sb = *b.t->WithSessionOptions({DisablePeerIDCheck()});
  // Two cases in one handshake: the initiator expects nobody, which is refused without the option,
  // and the responder is given the stranger's ID yet accepts a. The mismatch does not stop the
  // inbound side once the check is disabled.
  auto [out, in] = Handshake(*sa, {}, *sb, stranger.id, NewPipe());
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ((*out)->RemotePeer(), b.id) << "the authenticated peer, for the caller to bind";
  EXPECT_EQ((*in)->RemotePeer(), a.id);
  auto [out2, in2] = Handshake(*sa, stranger.id, *sb, {}, NewPipe());
  ASSERT_FALSE(out2);
  EXPECT_NE(out2.error().As<sec::ErrPeerIDMismatch>(), nullptr) << "an expected peer is still checked";
}

TEST(NoiseTransport, CarriesYamuxThroughTheUpgrader) {
  // Builds an upgrader with Noise as its sole security transport and yamux as its sole
  // multiplexer. Yamux is named to both, since Noise agrees on the name and the upgrader then has
  // to find a multiplexer under it.
  auto node = [](crypto::KeyPair kp) {
    auto t = *Transport::New(std::string(ID), kp.priv, {std::string(muxer::yamux::ID)});
    return *upgrader::New({t}, {{std::string(muxer::yamux::ID), muxer::yamux::DefaultTransport()}}, std::nullopt,
                          nullptr, nullptr);
  };
  auto skp = *crypto::GenerateEd25519Key(), ckp = *crypto::GenerateEd25519Key();
  auto server = node(skp), client = node(ckp);
  auto raw = *manet::ListenTCP(*multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  auto listener = server->UpgradeListener(nullptr, raw);
  auto dialed = *manet::DialTCP(vantle::util::Background(), raw->Multiaddr());
  auto out = client->Upgrade(vantle::util::Background(), nullptr, dialed, network::Direction::Outbound,
                             *peer::IDFromPublicKey(*skp.pub), network::NullScope::Get());
  ASSERT_TRUE(out) << out.error().Message();
  // The client's upgrade has already finished although Accept is called only now. The listener
  // must therefore run inbound handshakes by itself, or the client would have waited for an
  // answer.
  auto in = listener->Accept();
  ASSERT_TRUE(in) << in.error().Message();
  // The final true says that the multiplexer was agreed inside the Noise handshake and not in a
  // round of its own.
  EXPECT_EQ((*out)->ConnState(), (network::ConnectionState{"/yamux/1.0.0", "/noise", "tcp", true}));
  EXPECT_EQ((*in)->RemotePeer(), *peer::IDFromPublicKey(*ckp.pub));

  auto s = (*out)->OpenStream(vantle::util::Background());
  ASSERT_TRUE(s) << s.error().Message();
  Bytes data(300000, 'n');
  // 300000 bytes exceed yamux's initial stream window of 262144, so the writer has to wait for the
  // reader to open the window. Writing on the test's own thread before reading would block.
  std::thread w([&] {
    EXPECT_EQ((*s)->Write(data).N, data.size());
    (void)(*s)->CloseWrite();
  });
  auto accepted = (*in)->AcceptStream();
  ASSERT_TRUE(accepted) << accepted.error().Message();
  Bytes got(data.size());
  EXPECT_TRUE(msgio::ReadFull(**accepted, got));
  w.join();
  EXPECT_EQ(got, data);
  (void)(*out)->Close();
  (void)(*in)->Close();
  (void)listener->Close();
}

}  // namespace
}  // namespace p2p::noise
