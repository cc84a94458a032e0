// The security transport over loopback TCP: handshakes both ways with data after them,
// the peer checks, certificates a peer must refuse, a template configuration, ALPN's
// multiplexer choice, the context's bound, and reads that never return nothing.
#include "p2pstack/p2p/security/tls/transport.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <future>

#include "util/testing/test_deadline.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/muxer/yamux/yamux.h"
#include "p2pstack/p2p/net/upgrader/upgrader.h"
#include "p2pstack/p2p/security/tls/stream_session.h"

namespace p2p::libp2ptls {
namespace {

using namespace std::chrono_literals;

// Options changed from the identity's defaults by `f`.
template <class F>
CertificateOptions CertWith(F f) {
  // Lets the case tables below build changed options within a single expression.
  CertificateOptions o;
  f(o);
  return o;
}
using vantle::util::Error;
using vantle::util::Result;
using SecureResult = Result<std::shared_ptr<sec::SecureConn>>;

// One identity with its transport; the key pair is kept so that tests can compare it with the key
// the other side saw.
struct Node {
  crypto::KeyPair kp;
  peer::ID id;
  std::shared_ptr<Transport> t;
};

Node NewNode(std::vector<network::ProtocolID> muxers = {}) {
  Node n;
  n.kp = *crypto::GenerateEd25519Key();
  n.id = *peer::IDFromPublicKey(*n.kp.pub);
  auto t = Transport::New(std::string(kID), n.kp.priv, std::move(muxers));
  EXPECT_TRUE(t) << t.error().Message();
  n.t = *t;
  return n;
}

// Each call starts a new deadline, so a handshake that hangs fails its test instead of blocking
// it.
vantle::util::ContextPtr Ctx() { return vantle::util::WithDeadline(nullptr, vantle::util::testutil::Soon()).first; }

// Two ends of a loopback TCP connection: {dialer's, listener's}.
std::pair<std::shared_ptr<manet::NetConn>, std::shared_ptr<manet::NetConn>> TCPPair() {
  // Port 0 lets the system pick a free port; the dialer reads the real one back from the listener.
  auto l = manet::ListenTCP(*multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  EXPECT_TRUE(l) << l.error().Message();
  // Accept blocks, so it waits on another thread while this one dials. The lambda borrows the
  // listener, which get() below keeps valid by joining before the function returns.
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto d = manet::DialTCP(Ctx(), (*l)->Multiaddr());
  EXPECT_TRUE(d) << d.error().Message();
  auto a = accepted.get();
  EXPECT_TRUE(a) << a.error().Message();
  (void)(*l)->Close();
  return {*d, *a};
}

// Runs the client and the server side at once over a fresh TCP connection.
std::pair<SecureResult, SecureResult> Secure(const Node& client, const Node& server, const peer::ID& expected,
                                             const peer::ID& inboundExpected = {}) {
  auto [c, s] = TCPPair();
  // Each side waits for the other's messages, so the two handshakes cannot run one after the other
  // on a single thread. The references captured here stay valid because in.get() is called before
  // returning.
  auto in = std::async(std::launch::async, [&, s = s] { return server.t->SecureInbound(Ctx(), s, inboundExpected); });
  auto out = client.t->SecureOutbound(Ctx(), c, expected);
  return {std::move(out), in.get()};
}

std::string ReadAll(manet::ReadWriteCloser& c, size_t n) {
  std::string got;
  // Smaller than a full TLS record of 16384 bytes, so one record may need several reads.
  std::vector<uint8_t> buf(7000);
  while (got.size() < n) {
    auto r = c.Read(buf);
    // An error or the end of the stream gives a short string, which the callers' comparisons then
    // catch.
    if (r.N == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), r.N);
  }
  return got;
}

TEST(TLSTransport, HandshakesBothWaysAndCarriesDataUntilClose) {
  Node a = NewNode(), b = NewNode();
  // Swaps the roles, so each node acts once as client and once as server.
  for (bool aDials : {true, false}) {
    const Node& client = aDials ? a : b;
    const Node& server = aDials ? b : a;
    auto [out, in] = Secure(client, server, server.id);
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ((*out)->RemotePeer(), server.id);
    EXPECT_EQ((*out)->LocalPeer(), client.id);
    EXPECT_EQ((*in)->RemotePeer(), client.id);
    EXPECT_TRUE((*in)->RemotePublicKey()->Equals(*client.kp.pub));
    // Neither node has multiplexers, so ALPN can only settle on "libp2p" and the state keeps its
    // defaults.
    EXPECT_EQ((*out)->ConnState(), network::ConnectionState{});

    // More than one corked chunk of records, each way at once.
    std::string big(300000, '\0');
    // The byte is (7i + 3) mod 256: 3, 10, 17 and so on, 255 at i = 36 and 6 at i = 37. The
    // pattern repeats only every 256 bytes, so data shifted by less than that is noticed.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    // Runs on its own thread because 300000 bytes may not fit in the socket buffers, and the Write
    // below could then wait for this reader. A failed write back yields an empty string, which
    // fails the comparison.
    auto echo = std::async(std::launch::async, [&, in = *in] {
      std::string got = ReadAll(*in, big.size());
      auto w = in->Write(AsBytes(got));
      return w.Err ? std::string() : got;
    });
    auto w = (*out)->Write(AsBytes(big));
    ASSERT_FALSE(w.Err) << w.Err.Message();
    EXPECT_EQ(ReadAll(**out, big.size()), big);
    EXPECT_EQ(echo.get(), big);

    ASSERT_TRUE((*out)->Close().ok());
    std::vector<uint8_t> buf(16);
    // All data was consumed by the echo, so the next thing to read is the peer's orderly close: no
    // bytes and ErrEOF. A second Close on the client then reports that the connection is already
    // closed.
    auto r = (*in)->Read(buf);
    EXPECT_EQ(r.N, 0u);
    EXPECT_TRUE(vantle::util::Is(r.Err, manet::ErrEOF)) << r.Err.Message();
    EXPECT_TRUE(vantle::util::Is((*out)->Close().error(), manet::ErrNetClosing));
    (void)(*in)->Close();
  }
}

// The writer closes before the first read, so the 100 bytes must survive the close and come out in
// pieces of at most 10, with ErrEOF only after them.
TEST(TLSTransport, SmallReadsReturnBytesUntilTheEnd) {
  Node a = NewNode(), b = NewNode();
  auto [out, in] = Secure(a, b, b.id);
  ASSERT_TRUE(out && in);
  const std::string msg(100, 'x');
  ASSERT_FALSE((*out)->Write(AsBytes(msg)).Err);
  ASSERT_TRUE((*out)->Close().ok());
  size_t total = 0;
  for (;;) {
    std::vector<uint8_t> buf(10);
    auto r = (*in)->Read(buf);
    if (r.Err) {
      EXPECT_TRUE(vantle::util::Is(r.Err, manet::ErrEOF)) << r.Err.Message();
      EXPECT_EQ(r.N, 0u);
      break;
    }
    // A read without an error must bring at least one byte; callers may treat zero bytes as the
    // end.
    ASSERT_GT(r.N, 0u);
    total += r.N;
  }
  EXPECT_EQ(total, msg.size());
}

TEST(TLSTransport, ReadsOnReadinessWithoutBlocking) {
  Node a = NewNode(), b = NewNode();
  auto [out, in] = Secure(a, b, b.id);
  ASSERT_TRUE(out && in);
  // The cast succeeds only if Handshake found the session pollable and built a pollableConn.
  auto* pr = dynamic_cast<manet::PollableReader*>(in->get());
  ASSERT_NE(pr, nullptr);
  std::vector<uint8_t> buf(64);
  // Nothing has been written yet, so the call must return at once instead of waiting.
  EXPECT_TRUE(vantle::util::Is(pr->TryRead(buf).Err, manet::ErrWouldBlock));

  // At up to 16384 bytes a record, 40000 bytes take at least three.
  const std::string msg(40000, 'r');  // several records
  ASSERT_FALSE((*out)->Write(AsBytes(msg)).Err);
  ASSERT_TRUE((*out)->Close().ok());
  size_t total = 0;
  for (;;) {
    // Polling comes only after ErrWouldBlock. Bytes the session has already taken from the socket
    // do not make the descriptor readable, so polling earlier could wait for data that is already
    // here.
    auto r = pr->TryRead(buf);
    if (r.N > 0) {
      total += r.N;
      continue;
    }
    if (vantle::util::Is(r.Err, manet::ErrEOF)) break;
    ASSERT_TRUE(vantle::util::Is(r.Err, manet::ErrWouldBlock)) << r.Err.Message();
    pollfd p{pr->ReadinessFd(), POLLIN, 0};
    // Expects exactly one ready descriptor; 0 would mean the timeout, given in milliseconds, ran
    // out.
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(vantle::util::testutil::kSoonAfter.count() * 1000)), 1);
  }
  EXPECT_EQ(total, msg.size());
}

TEST(TLSTransport, TheUpgraderAgreesOnYamuxInsideTheHandshake) {
  auto upgraderFor = [](const Node& n) {
    return *upgrader::New({n.t}, {{std::string(muxer::yamux::ID), muxer::yamux::DefaultTransport()}}, std::nullopt,
                          nullptr, nullptr);
  };
  // Both nodes offer the same single multiplexer, so the handshake itself must settle on it.
  Node a = NewNode({std::string(muxer::yamux::ID)}), b = NewNode({std::string(muxer::yamux::ID)});
  auto ua = upgraderFor(a), ub = upgraderFor(b);
  auto raw = *manet::ListenTCP(*multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  auto listener = ub->UpgradeListener(nullptr, raw);
  auto dialed = *manet::DialTCP(Ctx(), raw->Multiaddr());
  // Returns before Accept is called below, so the listener has to carry out its side of the
  // handshake on its own.
  auto out = ua->Upgrade(Ctx(), nullptr, dialed, network::Direction::Outbound, b.id, network::NullScope::Get());
  ASSERT_TRUE(out) << out.error().Message();
  auto in = listener->Accept();
  ASSERT_TRUE(in) << in.error().Message();
  // Both ends must report the same result, including that no separate multiplexer negotiation took
  // place.
  for (const auto& c : {*out, *in}) {
    const auto st = c->ConnState();
    EXPECT_EQ(st.Security, kID);
    EXPECT_EQ(st.StreamMultiplexer, muxer::yamux::ID);
    EXPECT_TRUE(st.UsedEarlyMuxerNegotiation);
  }
  EXPECT_EQ((*in)->RemotePeer(), a.id);
  auto s = (*out)->OpenStream(Ctx());
  ASSERT_TRUE(s) << s.error().Message();
  // The stream is written before the other side accepts it, so these bytes have to wait in the
  // multiplexer.
  ASSERT_FALSE((*s)->Write(AsBytes("over yamux")).Err);
  auto accepted = (*in)->AcceptStream();
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(ReadAll(**accepted, 10), "over yamux");
  (void)(*out)->Close();
  (void)(*in)->Close();
  (void)listener->Close();
}

TEST(TLSTransport, AnUnexpectedPeerIsRefusedWithTheMismatch) {
  // Node c never connects; only its ID is used, as the wrong expectation.
  Node a = NewNode(), b = NewNode(), c = NewNode();
  {
    auto [out, in] = Secure(a, b, c.id);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(),
              "peer id mismatch: expected " + c.id.String() + ", but remote key matches " + b.id.String());
    // The typed error must survive the way through the TLS session, so that callers can read both
    // IDs and not just the text.
    auto* m = out.error().As<sec::ErrPeerIDMismatch>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Expected, c.id);
    EXPECT_EQ(m->Actual, b.id);
    EXPECT_FALSE(in);  // the client gave up and closed the connection
  }
  {
    auto [out, in] = Secure(a, b, peer::ID());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "tls: an outbound handshake needs the expected peer ID");
    // The client closes its connection without starting TLS, which ends the server's handshake
    // too.
    EXPECT_FALSE(in);
  }
  {
    // The server expects c: it refuses a, whose handshake ends with the server's alert.
    auto [out, in] = Secure(a, b, b.id, c.id);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().Message(),
              "peer id mismatch: expected " + c.id.String() + ", but remote key matches " + a.id.String());
    // The client may also have failed already, depending on when the server's alert arrives; both
    // outcomes are accepted.
    if (out) {
      // TLS 1.3: the client's handshake completes before the server checks it.
      std::vector<uint8_t> buf(8);
      EXPECT_TRUE((*out)->Read(buf).Err);
    }
  }
}

// A peer whose certificate is made with `opts` dials `server`.
Result<std::shared_ptr<StreamSession>> DialWithCertificate(const Node& server, const CertificateOptions& opts,
                                                           SecureResult* inbound) {
  // Uses Identity and StreamSession directly, since Transport::New offers no way to pass
  // certificate options. The server is given no expected peer, so a refusal cannot come from a
  // peer ID mismatch.
  auto node = *crypto::GenerateEd25519Key();
  auto id = Identity::New(*node.priv, opts);
  EXPECT_TRUE(id) << id.error().Message();
  auto [c, s] = TCPPair();
  auto in = std::async(std::launch::async, [&, s = s] { return server.t->SecureInbound(Ctx(), s, {}); });
  auto conf = (*id)->ConfigForPeer(server.id).Config;
  auto out = StreamSession::Handshake(Ctx(), c, conf, StreamSession::Role::kClient);
  // The client can finish its handshake before the server has judged the certificate, so success
  // here does not mean that the server accepted it.
  if (out) {
    std::vector<uint8_t> buf(8);
    (void)(*out)->Read(buf);  // until the server's verdict arrives
  }
  *inbound = in.get();
  (void)c->Close();
  return out;
}

// The cases are a validity period that ended 24 hours ago, an unknown extension marked critical,
// and a signed-key value made with a different key over other bytes.
TEST(TLSTransport, ServerRefusesCraftedCertificatesWithTheCheckersReason) {
  Node server = NewNode();
  const auto now = std::chrono::system_clock::now();
  const struct {
    const char* name;
    CertificateOptions opts;
    // Only the beginning of the expected message, since the detail after it can differ.
    std::string want;
  } cases[] = {
      {"expired", CertWith([&](CertificateOptions& o) { o.NotBefore = now - 48h; o.NotAfter = now - 24h; }), "certificate verification failed: "},
      {"unknown critical extension", CertWith([](CertificateOptions& o) { o.Extra = {{"1.2.3.4", true, {0x05, 0x00}}}; }), "certificate verification failed: "},
      {"signature over another key",
       CertWith([&](CertificateOptions& o) { o.SignedKeyValue = GenerateSignedExtension(*crypto::GenerateEd25519Key()->priv, Bytes{0x30, 0x00})->Value; }),
       "signature invalid"},
  };
  for (const auto& c : cases) {
    // A placeholder that the helper overwrites with the server's result.
    SecureResult in = Error::New("not run");
    (void)DialWithCertificate(server, c.opts, &in);
    ASSERT_FALSE(in) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(in.error().Message().rfind(c.want, 0), 0u) << c.name << ": " << in.error().Message();
  }
}

// Template() gives a configuration not bound to any peer. Its own check must fail on the client,
// and that error must come back unchanged.
TEST(TLSTransport, TheTemplateRefusesEveryPeer) {
  Node a = NewNode(), b = NewNode();
  auto [c, s] = TCPPair();
  auto in = std::async(std::launch::async, [&, s = s] { return b.t->SecureInbound(Ctx(), s, {}); });
  auto out = StreamSession::Handshake(Ctx(), c, a.t->GetIdentity()->Template(), StreamSession::Role::kClient);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "tls config not specialized for peer");
  (void)c->Close();
  // The client's connection is closed just before this, so a server still waiting for the
  // handshake ends as well.
  EXPECT_FALSE(in.get());
}

TEST(TLSTransport, AClientWithoutCertificateIsRefused) {
  Node server = NewNode();
  auto [c, s] = TCPPair();
  auto in = std::async(std::launch::async, [&, s = s] { return server.t->SecureInbound(Ctx(), s, {}); });
  auto conf = std::make_shared<quic::handshake::TLSConfig>();
  // Credentials with nothing added, so the client has no certificate to present.
  conf->Certificates = *quic::handshake::Credentials::New();
  // Turns off the client's own verification of the server's certificate, so that the refusal comes
  // from the server.
  conf->InsecureSkipVerify = true;
  // Matches what the server offers, so a failed ALPN negotiation cannot be the cause of the
  // refusal.
  conf->NextProtos = {"libp2p"};
  auto out = StreamSession::Handshake(Ctx(), c, conf, StreamSession::Role::kClient);
  if (out) {
    std::vector<uint8_t> buf(8);
    EXPECT_TRUE((*out)->Read(buf).Err);
  }
  EXPECT_FALSE(in.get());
  (void)c->Close();
}

// With client B, A and server A, B the result is B, although the server prefers A. With client C,
// A the server skips the unknown C and settles on A.
TEST(TLSTransport, ClientPreferenceChoosesTheMultiplexer) {
  const struct {
    std::vector<network::ProtocolID> client, server;
    std::string want;
  } cases[] = {
      {{"B", "A"}, {"A", "B"}, "B"},
      {{"A", "B"}, {"B", "A"}, "A"},
      {{"C", "A"}, {"A", "B"}, "A"},
      {{}, {"A", "B"}, ""},   // the client offers only "libp2p"
      {{"C"}, {"A", "B"}, ""},  // nothing in common but "libp2p"
  };
  for (const auto& c : cases) {
    Node client = NewNode(c.client), server = NewNode(c.server);
    auto [out, in] = Secure(client, server, server.id);
    ASSERT_TRUE(out && in) << c.want;
    for (const auto& conn : {*out, *in}) {
      EXPECT_EQ(conn->ConnState().StreamMultiplexer, c.want);
      // An empty name means that only "libp2p" was agreed, so the early flag must be false on both
      // ends.
      EXPECT_EQ(conn->ConnState().UsedEarlyMuxerNegotiation, !c.want.empty());
    }
  }
}

TEST(TLSTransport, TheContextBoundsTheHandshake) {
  Node server = NewNode();
  auto [c, s] = TCPPair();  // the dialer never speaks
  // Short, because this test has to wait for the whole time to pass.
  auto [ctx, cancel] = vantle::util::WithTimeout(nullptr, 200ms);
  // Can run on this thread, since no client handshake is needed: the other end stays open and
  // silent.
  auto r = server.t->SecureInbound(ctx, s, {});
  ASSERT_FALSE(r);
  // The error must be the context's own, not the timeout of the connection whose deadline was
  // derived from it.
  EXPECT_TRUE(vantle::util::Is(r.error(), vantle::util::ErrDeadlineExceeded)) << r.error().Message();
  // The failure closed the raw connection: the silent dialer sees its end.
  std::vector<uint8_t> buf(8);
  (void)c->SetReadDeadline(vantle::util::testutil::Soon());
  // The read deadline set above keeps this from hanging: a connection left open would give a
  // timeout instead of ErrEOF and fail the check.
  EXPECT_TRUE(vantle::util::Is(c->Read(buf).Err, manet::ErrEOF));
}

}  // namespace
}  // namespace p2p::libp2ptls
