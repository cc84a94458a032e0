/*
 * Runs a client and a server CryptoSetup against each other in memory: the TLS bytes one side
 * queues as events go straight into the other side's HandleMessage, with no socket or packet
 * between them. The fixture owns what connections of one test share (credentials, client session
 * cache, manual clock), while a Side holds one endpoint with its RTT statistics and a record of
 * its events and key changes. Both sides have to be started before data moves; Exchange then pumps
 * events until the two queues are empty. The resumption tests do this twice, carrying a ticket
 * from the first connection to the second through the shared cache. The remaining tests feed
 * hand-made TLS messages to one side, or check key loading, the memory of verified chains and the
 * ticket encoding without a handshake.
 */
#include "quic/internal/handshake/crypto_setup.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "util/testing/log_capture.h"
#include "platform/testing/self_signed_cert.h"
#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/handshake/session_ticket.h"
#include "quic/internal/handshake/verified_chains.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/logging/connection_tracer.h"

namespace quic::handshake {
namespace {

using namespace std::chrono_literals;
using protocol::EncryptionLevel;
using protocol::Perspective;
using vantle::platform::testing::LocalhostCert;
using vantle::util::Status;

// Client and server must be given the same value, because both derive their Initial keys from it.
// ServerParams also sends it back as the original destination connection ID.
const protocol::ConnectionID kSetupDCID = protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
// No packets are built here, so the two source IDs appear only as transport parameter values that
// the other side's received parameters can be compared with.
const protocol::ConnectionID kClientSCID = protocol::ParseConnectionID(std::vector<uint8_t>{0xc1, 0xc2, 0xc3, 0xc4});
const protocol::ConnectionID kServerSCID = protocol::ParseConnectionID(std::vector<uint8_t>{0x5e, 0x5e, 0x5e, 0x5e});

// The source connection ID is mandatory: a server fails the handshake without it, as
// BadTransportParametersFromTheClient shows.
wire::TransportParameters ClientParams() {
  wire::TransportParameters tp;
  tp.InitialSourceConnectionID = kClientSCID;
  tp.InitialMaxData = 1 << 20;
  tp.MaxIdleTimeout = 30s;
  return tp;
}

// These values are also the baseline for 0-RTT: they are remembered with the session and compared
// on resumption. Raising MaxBidiStreamNum from 10 to 15 keeps 0-RTT, whereas moving
// ActiveConnectionIDLimit from 4 to 8 makes the server reject it.
wire::TransportParameters ServerParams() {
  wire::TransportParameters tp;
  tp.OriginalDestinationConnectionID = kSetupDCID;
  tp.InitialSourceConnectionID = kServerSCID;
  tp.InitialMaxData = 1 << 20;
  tp.InitialMaxStreamDataBidiRemote = 1 << 16;
  tp.MaxBidiStreamNum = 10;
  tp.ActiveConnectionIDLimit = 4;
  return tp;
}

// Several tests search the captured log for particular lines, so debug output must not be filtered
// out.
utils::Logger setupLogger() {
  utils::Logger l;
  l.SetLogLevel(utils::LogLevel::Debug);
  return l;
}

// gtest builds a new fixture for each test, so a session cached by one test cannot make a
// handshake in another one resume. Inside a test, and between the passes of a loop, the cache does
// carry over.
class CryptoSetupTest : public ::testing::Test {
 protected:
  // One side of a handshake with its RTT statistics and the events it produced.
  struct Side {
    // The CryptoSetup keeps a pointer to this object. It is declared before cs because members are
    // destroyed in reverse order, so it outlives cs.
    utils::RTTStats rtt;
    std::unique_ptr<CryptoSetup> cs;
    // Filled by Exchange alone. An event that a test takes with NextEvent itself, such as a
    // ClientHello it wants to inspect, is missing here, and Saw and Find do not see it.
    std::vector<Event> events;
    // Key changes in the order they were reported: "1-RTT client" for installed keys (level, then
    // perspective), "dropped 0-RTT" for a level that went away.
    std::vector<std::string> tracer;
    // The callbacks capture this, and the address of rtt is handed out as well, so a Side must
    // stay at its address once its CryptoSetup exists.
    std::shared_ptr<logging::ConnectionTracer> MakeTracer() {
      auto t = std::make_shared<logging::ConnectionTracer>();
      t->UpdatedKeyFromTLS = [this](EncryptionLevel l, Perspective p) {
        tracer.push_back(fmt::format("{} {}", l, p));
      };
      t->DroppedEncryptionLevel = [this](EncryptionLevel l) { tracer.push_back(fmt::format("dropped {}", l)); };
      return t;
    }
    bool Saw(EventKind k) const {
      for (const auto& e : events) {
        if (e.Kind == k) return true;
      }
      return false;
    }
    // Returns the first match, or null. The pointer goes into the events vector, so a later
    // Exchange that appends events can invalidate it.
    const Event* Find(EventKind k) const {
      for (const auto& e : events) {
        if (e.Kind == k) return &e;
      }
      return nullptr;
    }
  };

  // One self-signed certificate plays both parts: it is the server's whole chain and the client's
  // trust anchor. That is why a plain handshake verifies without a separate CA.
  void SetUp() override {
    auto server = Credentials::New();
    ASSERT_TRUE(server.ok());
    const std::vector<std::vector<uint8_t>> chain = {LocalhostCert().der};
    ASSERT_TRUE((*server)->SetCertificate(chain, LocalhostCert().key).ok());
    serverCreds_ = *server;
    auto client = Credentials::New();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE((*client)->AddTrustedCA(LocalhostCert().der).ok());
    clientCreds_ = *client;
    cache_ = NewLRUClientSessionCache(4);
    // Has to come after serverCreds_ is set, since ServerConfig puts that pointer into the config.
    serverConf_ = ServerConfig();
  }

  // Gives a new object on each call, so a test can change its own copy without touching
  // serverConf_. The protocol name has to match the one in ClientConfig for ALPN to agree.
  std::shared_ptr<TLSConfig> ServerConfig() {
    auto c = std::make_shared<TLSConfig>();
    c->Certificates = serverCreds_;
    c->NextProtos = {"vantle-test"};
    return c;
  }

  // ServerName is the name the certificate is checked against and also the key under which the
  // tests find the session in cache_. Because the configs share that cache, a later client in the
  // same test resumes once a ticket was delivered; a test that needs full handshakes sets
  // ClientSessionCache to null.
  std::shared_ptr<TLSConfig> ClientConfig() {
    auto c = std::make_shared<TLSConfig>();
    c->Certificates = clientCreds_;
    c->NextProtos = {"vantle-test"};
    c->ServerName = "localhost";
    c->ClientSessionCache = cache_;
    return c;
  }

  // Hands the result over through s.cs instead of returning it, because gtest's ASSERT macros can
  // only be used in functions that return void.
  void NewClient(Side& s, std::shared_ptr<const TLSConfig> conf, bool enable0RTT = true,
                 wire::TransportParameters tp = ClientParams()) {
    auto r = NewCryptoSetupClient(kSetupDCID, tp, std::move(conf), enable0RTT, &s.rtt, s.MakeTracer(), setupLogger(),
                                  protocol::Version1, &clock_);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    s.cs = std::move(*r);
  }

  // The addresses stay zeroed because no socket is involved. The resumption tests vary allow0RTT
  // and tp to steer whether the server takes 0-RTT.
  void NewServer(Side& s, std::shared_ptr<const TLSConfig> conf, bool allow0RTT = true,
                 wire::TransportParameters tp = ServerParams()) {
    sockaddr_storage local{}, remote{};
    auto r = NewCryptoSetupServer(kSetupDCID, local, remote, tp, std::move(conf), allow0RTT, &s.rtt, s.MakeTracer(),
                                  setupLogger(), protocol::Version1, &clock_);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    s.cs = std::move(*r);
  }

  // Moves CRYPTO data between the two sides, `chunk` bytes per call, until neither has
  // anything to send. Returns the first error a side reported.
  Status Exchange(Side& a, Side& b, size_t chunk = SIZE_MAX) {
    // The limits of 16 rounds and 64 events per turn keep two sides that never stop talking from
    // hanging the test. Success needs one full round in which neither side had an event, so the
    // round that returns is an empty one.
    for (int round = 0; round < 16; ++round) {
      bool progress = false;
      for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        for (int i = 0; i < 64; ++i) {
          Event e = from->cs->NextEvent();
          if (e.Kind == EventNoEvent) break;
          progress = true;
          // Recorded before delivery, so the event that made the other side fail can still be
          // found afterwards.
          from->events.push_back(e);
          if (e.Kind != EventWriteInitialData && e.Kind != EventWriteHandshakeData) continue;
          // The receiver must be told the level the sender wrote at, and the event kind is what
          // carries it. There is no event kind for 1-RTT data, which is why session tickets do not
          // pass through here.
          const auto level = e.Kind == EventWriteInitialData ? EncryptionLevel::Initial : EncryptionLevel::Handshake;
          // With chunk 37, 100 bytes go over as 37, 37 and 26. With the default SIZE_MAX the first
          // piece is the whole data, and adding chunk to an offset of 0 gives SIZE_MAX, which ends
          // the loop without wrapping around.
          for (size_t off = 0; off < e.Data.size(); off += chunk) {
            const size_t n = std::min(chunk, e.Data.size() - off);
            if (auto st = to->cs->HandleMessage(std::span(e.Data).subspan(off, n), level); !st.ok()) return st;
          }
        }
      }
      if (!progress) return {};
    }
    return vantle::util::Error::New("handshake did not settle");
  }

  // Starts the server too before anything is delivered, so its TLS is already running when the
  // ClientHello reaches it. An error from either start is returned at once and no data moves.
  Status Handshake(Side& client, Side& server, size_t chunk = SIZE_MAX) {
    VTRY(server.cs->StartHandshake(nullptr));
    VTRY(client.cs->StartHandshake(nullptr));
    return Exchange(client, server, chunk);
  }

  // Runs a full handshake and hands the server's session ticket to the client.
  void HandshakeWithTicket(Side& client, Side& server) {
    ASSERT_TRUE(Handshake(client, server).ok());
    // Confirming first is fine for the ticket: a confirmed server holds on to its TLS session
    // until GetSessionTicket was called. The ticket comes as a return value and not as an event,
    // so it must be passed to the client by hand, at the 1-RTT level. Afterwards the client's
    // session is in cache_.
    server.cs->SetHandshakeConfirmed();
    auto ticket = server.cs->GetSessionTicket();
    ASSERT_TRUE(ticket.ok()) << ticket.error().Message();
    ASSERT_FALSE(ticket->empty());
    ASSERT_TRUE(client.cs->HandleMessage(*ticket, EncryptionLevel::OneRTT).ok());
  }

  vantle::util::ScopedLogCapture quiet_;  // debug lines are recorded, not printed
  std::shared_ptr<Credentials> serverCreds_, clientCreds_;
  std::shared_ptr<ClientSessionCache> cache_;
  std::shared_ptr<TLSConfig> serverConf_;
  // Moves only when a test calls Advance, so how long the 0-RTT keys live can be checked without
  // waiting.
  vantle::util::ManualClock clock_;
};

// Seals a packet with one side's sealer and opens it with the other side's opener.
template <class Sealer, class Opener>
bool LongHeaderRoundTrip(Sealer& s, Opener& o) {
  const std::vector<uint8_t> msg = {'h', 'e', 'l', 'l', 'o'}, ad = {0xc0, 1};
  // Seal writes into a buffer the caller has sized: the 5 message bytes plus the sealer's Overhead
  // for the authentication tag. Packet number and associated data enter the AEAD, so Open must get
  // the same 7 and the same ad. A false result therefore means the keys do not match, which one
  // test relies on.
  std::vector<uint8_t> sealed(msg.size() + s.Overhead()), out(msg.size());
  s.Seal(sealed, msg, 7, ad);
  auto r = o.Open(out, sealed, 7, ad);
  return r.ok() && out == msg;
}

bool ShortHeaderRoundTrip(ShortHeaderSealer& s, ShortHeaderOpener& o, protocol::PacketNumber pn) {
  const std::vector<uint8_t> msg = {1, 2, 3, 4}, ad = {0x40, 1};
  std::vector<uint8_t> sealed(msg.size() + s.Overhead()), out(msg.size());
  // A real packet tells the opener the key phase in its header. Here it is read from the sealer
  // before sealing and passed to Open directly.
  const auto kp = s.KeyPhase();
  s.Seal(sealed, msg, pn, ad);
  auto r = o.Open(out, sealed, std::chrono::steady_clock::now(), pn, kp, ad);
  return r.ok() && out == msg;
}

TEST_F(CryptoSetupTest, HandshakeInstallsEveryLevelPerSuite) {
  struct Case {
    uint16_t suite;
    // Applies from the server's reply onwards, as the ClientHello is delivered whole. Pieces of 37
    // bytes cut through TLS messages, so HandleMessage has to cope with incomplete ones.
    size_t chunk;  // CRYPTO data arrives in pieces of this size
  };
  for (Case c : {Case{kTLSAES128GCMSHA256, SIZE_MAX}, Case{kTLSAES256GCMSHA384, 37},
                 Case{kTLSChaCha20Poly1305SHA256, 500}}) {
    SCOPED_TRACE(CipherSuiteName(c.suite));
    auto sconf = ServerConfig();
    // Restricts the server alone. The client keeps its usual offer, so finding this suite on both
    // sides later shows that the server's choice was followed.
    sconf->CipherSuites = {c.suite};
    Side client, server;
    NewClient(client, ClientConfig());
    NewServer(server, sconf);
    // Creating a client queues nothing; the ClientHello appears with StartHandshake.
    EXPECT_EQ(client.cs->NextEvent().Kind, EventNoEvent);
    ASSERT_TRUE(server.cs->StartHandshake(nullptr).ok());
    ASSERT_TRUE(client.cs->StartHandshake(nullptr).ok());
    // The Handshake keys depend on the server's answer. The error must be the "not yet" one and
    // not ErrKeysDropped, since a caller has to tell keys worth waiting for from keys that are
    // gone.
    EXPECT_TRUE(vantle::util::Is(client.cs->GetHandshakeSealer().error(), ErrKeysNotYetAvailable));
    Event first = client.cs->NextEvent();
    ASSERT_EQ(first.Kind, EventWriteInitialData);  // the ClientHello
    // CRYPTO data has no TLS record header, so the first byte is already the handshake message
    // type, and 1 is client_hello.
    ASSERT_EQ(first.Data[0], 1);
    // NextEvent has removed this event from the queue, so Exchange can no longer deliver it and
    // the test must.
    ASSERT_TRUE(server.cs->HandleMessage(first.Data, EncryptionLevel::Initial).ok());
    ASSERT_TRUE(Exchange(client, server, c.chunk).ok());

    for (Side* s : {&client, &server}) {
      EXPECT_TRUE(s->Saw(EventHandshakeComplete));
      EXPECT_TRUE(s->Saw(EventReceivedReadKeys));
      ASSERT_TRUE(s->cs->Get1RTTSealer().ok());
      ASSERT_TRUE(s->cs->Get1RTTOpener().ok());
    }
    // The peers' transport parameters arrived.
    const Event* tp = server.Find(EventReceivedTransportParameters);
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->TransportParameters->InitialSourceConnectionID, kClientSCID);
    tp = client.Find(EventReceivedTransportParameters);
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->TransportParameters->OriginalDestinationConnectionID, kSetupDCID);
    EXPECT_EQ(tp->TransportParameters->ActiveConnectionIDLimit, ServerParams().ActiveConnectionIDLimit);
    EXPECT_EQ(tp->TransportParameters->MaxBidiStreamNum, ServerParams().MaxBidiStreamNum);

    // Sealers and openers of each level interoperate, in both directions.
    EXPECT_TRUE(LongHeaderRoundTrip(**client.cs->GetHandshakeSealer(), **server.cs->GetHandshakeOpener()));
    // In these calls the first star unwraps the Result and the second the pointer inside it. The
    // Handshake keys still exist because neither side has been told that the handshake is
    // confirmed.
    EXPECT_TRUE(LongHeaderRoundTrip(**server.cs->GetHandshakeSealer(), **client.cs->GetHandshakeOpener()));
    EXPECT_TRUE(ShortHeaderRoundTrip(**client.cs->Get1RTTSealer(), **server.cs->Get1RTTOpener(), 1));
    EXPECT_TRUE(ShortHeaderRoundTrip(**server.cs->Get1RTTSealer(), **client.cs->Get1RTTOpener(), 1));

    auto cst = client.cs->ConnectionState(), sst = server.cs->ConnectionState();
    EXPECT_TRUE(cst.HandshakeComplete && sst.HandshakeComplete);
    EXPECT_EQ(cst.CipherSuite, c.suite);
    EXPECT_EQ(sst.CipherSuite, c.suite);
    EXPECT_EQ(cst.NegotiatedProtocol, "vantle-test");
    EXPECT_EQ(sst.ServerName, "localhost");
    ASSERT_EQ(cst.PeerCertificates.size(), 1u);
    EXPECT_EQ(cst.PeerCertificates[0], LocalhostCert().der);
    // The cases share cache_, but no ticket is handed to a client in this test, so each pass is a
    // full handshake.
    EXPECT_FALSE(cst.Used0RTT || cst.DidResume);
    // Both sides derive exported material from the same TLS secret, so equal label, context and
    // length must give equal bytes without anything being sent.
    auto ekmC = cst.ExportKeyingMaterial("EXPORTER-test", {}, 32);
    auto ekmS = sst.ExportKeyingMaterial("EXPORTER-test", {}, 32);
    ASSERT_TRUE(ekmC.ok() && ekmS.ok());
    EXPECT_EQ(*ekmC, *ekmS);
  }
}

TEST_F(CryptoSetupTest, KeyLevelsAreDroppedAndReplaced) {
  vantle::util::ScopedLogCapture logs;
  Side client, server;
  NewClient(client, ClientConfig());
  NewServer(server, serverConf_);
  ASSERT_TRUE(Handshake(client, server).ok());
  // Initial keys need nothing but the connection ID, so they are reported before those of any
  // other level.
  EXPECT_EQ(server.tracer.front(), "Initial client");
  EXPECT_NE(std::find(server.tracer.begin(), server.tracer.end(), "1-RTT client"), server.tracer.end());

  // Before a Retry changed it, the Initial keys follow the new connection ID.
  Side fresh;
  NewClient(fresh, ClientConfig());
  // The caller's shared pointer keeps the old sealer alive across ChangeConnectionID. That allows
  // the last check of this block to show that packets sealed with it no longer open under the new
  // keys.
  auto oldSealer = *fresh.cs->GetInitialSealer();
  const auto newID = protocol::ParseConnectionID(std::vector<uint8_t>{9, 9, 9, 9, 9, 9, 9, 9});
  fresh.cs->ChangeConnectionID(newID);
  // Stands in for the server's side after the Retry: it derives its Initial keys from the new ID
  // independently of the client.
  auto peer = NewInitialAEAD(newID, Perspective::Server, protocol::Version1);
  EXPECT_TRUE(LongHeaderRoundTrip(**fresh.cs->GetInitialSealer(), *peer.Opener));
  EXPECT_FALSE(LongHeaderRoundTrip(*oldSealer, *peer.Opener));

  client.cs->DiscardInitialKeys();
  EXPECT_TRUE(vantle::util::Is(client.cs->GetInitialSealer().error(), ErrKeysDropped));
  EXPECT_TRUE(vantle::util::Is(client.cs->GetInitialOpener().error(), ErrKeysDropped));
  EXPECT_TRUE(logs.Find("Dropping Initial keys."));
  ASSERT_TRUE(client.cs->GetHandshakeSealer().ok());  // Initial gone, Handshake still there

  // Called twice on purpose: the second call must do nothing. The count below would be 2 if the
  // keys were dropped again, and the server adds nothing to it because it is never confirmed here.
  client.cs->SetHandshakeConfirmed();
  client.cs->SetHandshakeConfirmed();
  EXPECT_TRUE(vantle::util::Is(client.cs->GetHandshakeSealer().error(), ErrKeysDropped));
  EXPECT_TRUE(vantle::util::Is(client.cs->GetHandshakeOpener().error(), ErrKeysDropped));
  int drops = 0;
  for (const auto& e : logs.Entries()) drops += e.message == "Dropping Handshake keys.";
  EXPECT_EQ(drops, 1);
  // This client had no session to resume and so never did 0-RTT. After the handshake the answer is
  // nevertheless "dropped", because such keys can no longer appear.
  EXPECT_TRUE(vantle::util::Is(client.cs->Get0RTTSealer().error(), ErrKeysDropped));
}

TEST_F(CryptoSetupTest, PostHandshakeInputFromThePeer) {
  struct Case {
    // A whole handshake message: one type byte, a three-byte length and the body. 18 00 00 01 01
    // is type 24 with a body of one byte. The expected 0x10a is 0x100 plus TLS alert 10,
    // unexpected_message.
    std::vector<uint8_t> message;
    uint64_t code;
  };
  // A TLS KeyUpdate (forbidden in QUIC) and a message of an unknown type.
  for (const Case& c : {Case{{0x18, 0x00, 0x00, 0x01, 0x01}, 0x10a}, Case{{0xee, 0x00, 0x00, 0x02, 0x01, 0x02}, 0x10a}}) {
    Side client, server;
    NewClient(client, ClientConfig());
    NewServer(server, serverConf_);
    ASSERT_TRUE(Handshake(client, server).ok());
    auto st = client.cs->HandleMessage(c.message, EncryptionLevel::OneRTT);
    ASSERT_FALSE(st.ok());
    auto* te = st.error().As<qerr::TransportError>();
    ASSERT_NE(te, nullptr) << st.error().Message();
    EXPECT_EQ(static_cast<uint64_t>(te->ErrorCode), c.code) << st.error().Message();
  }
}

// Once confirmed (and, with a session cache, once a ticket was stored) the GnuTLS
// session is released; what the connection reports and exports stays the same, and
// post-handshake input is still judged.
TEST_F(CryptoSetupTest, SessionReleasedAfterConfirmationKeepsStateAndExporter) {
  // The order of the passes matters, as they share cache_. The pass without a cache expects no
  // stored session for "localhost", so it must run before the other one puts a session there.
  for (const bool clientCache : {false, true}) {
    SCOPED_TRACE(clientCache ? "client with a session cache" : "client without a session cache");
    vantle::util::ScopedLogCapture logs;
    auto conf = ClientConfig();
    if (!clientCache) conf->ClientSessionCache = nullptr;
    Side client, server;
    NewClient(client, conf);
    NewServer(server, serverConf_);
    ASSERT_TRUE(Handshake(client, server).ok());
    const std::vector<uint8_t> context = {1, 2, 3};
    auto before = client.cs->ConnectionState();
    // Reference values taken while the GnuTLS session still exists. The same calls must return the
    // same bytes after the release, on the client and on the server.
    auto ekm = before.ExportKeyingMaterial("EXPORTER-test", context, 40);
    auto ekmEmpty = before.ExportKeyingMaterial("EXPORTER-test", {}, 32);
    ASSERT_TRUE(ekm.ok() && ekmEmpty.ok());

    server.cs->SetHandshakeConfirmed();
    EXPECT_FALSE(logs.Find("Released the TLS session.")) << "the server still owes its ticket";
    auto ticket = server.cs->GetSessionTicket();
    ASSERT_TRUE(ticket.ok() && !ticket->empty());
    EXPECT_TRUE(logs.Find("Released the TLS session."));

    client.cs->SetHandshakeConfirmed();
    // Half a ticket keeps the session; the rest completes it and (with a cache) stores it.
    const size_t half = ticket->size() / 2;
    // The cut falls inside the ticket message, so this call must accept the first part without an
    // error and remember it until the rest comes.
    auto hst = client.cs->HandleMessage(std::span(*ticket).first(half), EncryptionLevel::OneRTT);
    ASSERT_TRUE(hst.ok()) << hst.error().Message();
    ASSERT_TRUE(client.cs->HandleMessage(std::span(*ticket).subspan(half), EncryptionLevel::OneRTT).ok());
    int releases = 0;
    for (const auto& e : logs.Entries()) releases += e.message == "Released the TLS session.";
    // One release per side. The log capture is created anew in each pass, so the count does not
    // include the previous pass.
    EXPECT_EQ(releases, 2);
    EXPECT_EQ(cache_->Get("localhost").has_value(), clientCache);

    for (auto* side : {&client, &server}) {
      auto after = side->cs->ConnectionState();
      EXPECT_TRUE(after.HandshakeComplete);
      EXPECT_EQ(after.NegotiatedProtocol, "vantle-test");
      EXPECT_NE(after.CipherSuite, 0);
      EXPECT_EQ(after.ServerName, "localhost");
      auto again = after.ExportKeyingMaterial("EXPORTER-test", context, 40);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, *ekm);
      EXPECT_EQ(*after.ExportKeyingMaterial("EXPORTER-test", {}, 32), *ekmEmpty);
      // A different label must change the output; otherwise the checks above would also pass for
      // an exporter that ignored its label.
      EXPECT_NE(*after.ExportKeyingMaterial("EXPORTER-other", {}, 32), *ekmEmpty);
    }
    EXPECT_EQ(client.cs->ConnectionState().PeerCertificates, before.PeerCertificates);

    // A later ticket is ignored; anything else is an unexpected message.
    EXPECT_TRUE(client.cs->HandleMessage(*ticket, EncryptionLevel::OneRTT).ok());
    for (auto* side : {&client, &server}) {
      // The same KeyUpdate as in PostHandshakeInputFromThePeer. With the GnuTLS session released
      // it must still end in alert 10, on either side.
      auto st = side->cs->HandleMessage(std::vector<uint8_t>{0x18, 0x00, 0x00, 0x01, 0x01}, EncryptionLevel::OneRTT);
      ASSERT_FALSE(st.ok());
      auto* te = st.error().As<qerr::TransportError>();
      ASSERT_NE(te, nullptr) << st.error().Message();
      EXPECT_EQ(static_cast<uint64_t>(te->ErrorCode), 0x10au);
    }
  }
}

TEST_F(CryptoSetupTest, TLSAlertBecomesCryptoError) {
  // The client refuses the server's certificate: bad_certificate (42) -> 0x12a.
  auto conf = ClientConfig();
  conf->VerifyPeerCertificate = [](const std::vector<std::vector<uint8_t>>& certs) -> Status {
    EXPECT_EQ(certs.size(), 1u);
    return vantle::util::Error::New("peer is not who we expected");
  };
  Side client, server;
  NewClient(client, conf);
  NewServer(server, serverConf_);
  // Exchange stops at the first HandleMessage that fails. Here that is the client's, when it
  // judges the server's certificate, so st is the client's own error.
  auto st = Handshake(client, server);
  ASSERT_FALSE(st.ok());
  auto* te = st.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr) << st.error().Message();
  EXPECT_EQ(static_cast<uint64_t>(te->ErrorCode), 0x12au);
  EXPECT_NE(st.error().Message().find("peer is not who we expected"), std::string::npos) << st.error().Message();
  EXPECT_EQ(client.cs->Close().error(), st.error());  // later calls report the same failure
  // The failure sticks: even empty input, which contains nothing to object to, is answered with
  // the first error.
  EXPECT_EQ(client.cs->HandleMessage({}, EncryptionLevel::Handshake).error(), st.error());

  // Without a trust anchor for the server's certificate the chain check fails.
  auto untrusting = ClientConfig();
  auto creds = Credentials::New();
  ASSERT_TRUE(creds.ok());
  untrusting->Certificates = *creds;
  Side c2, s2;
  NewClient(c2, untrusting);
  NewServer(s2, serverConf_);
  st = Handshake(c2, s2);
  ASSERT_FALSE(st.ok());
  te = st.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(static_cast<uint64_t>(te->ErrorCode), 0x12au) << st.error().Message();
  // Both refusals lead to the same alert and therefore the same code 0x12a, so the message text is
  // what tells an untrusted issuer from a refusal by the application.
  EXPECT_NE(st.error().Message().find("issuer is unknown"), std::string::npos) << st.error().Message();
}

// A chain accepted once is not verified again for the same name; another name still
// is, and the application's own check runs every time.
TEST_F(CryptoSetupTest, VerifiedChainIsRememberedPerName) {
  // The data pointer of gnutls_datum_t is not const, hence the cast. The datum borrows the
  // certificate's bytes and owns nothing.
  const gnutls_datum_t leaf{const_cast<unsigned char*>(LocalhostCert().der.data()),
                            static_cast<unsigned>(LocalhostCert().der.size())};
  // Has to be built from the same chain, name and side that the client uses in its own check, or
  // the lookups below would miss the entry.
  const auto key = VerifiedChains::KeyOf({&leaf, 1}, "localhost", true);
  // Starting from an empty set means that the entry found after the first handshake was put there
  // by that handshake.
  clientCreds_->verifiedChains().Clear();
  int appChecks = 0;
  auto conf = ClientConfig();
  conf->ClientSessionCache = nullptr;  // full handshakes only
  conf->VerifyPeerCertificate = [&](const std::vector<std::vector<uint8_t>>&) -> Status {
    ++appChecks;
    return {};
  };
  for (int i = 0; i < 2; ++i) {
    Side client, server;
    NewClient(client, conf);
    NewServer(server, serverConf_);
    ASSERT_TRUE(Handshake(client, server).ok());
    EXPECT_TRUE(clientCreds_->verifiedChains().Contains(key, std::time(nullptr)));
  }
  // The chain was already known in the second pass, so a count of 2 shows that remembering it does
  // not skip the application's callback.
  EXPECT_EQ(appChecks, 2);

  auto otherName = ClientConfig();
  otherName->ClientSessionCache = nullptr;
  // Certificate and credentials are the same as before. Since the name is part of the key, the
  // entry for "localhost" does not apply, and the full check finds that the certificate is not for
  // this name.
  otherName->ServerName = "other.example";
  Side client, server;
  NewClient(client, otherName);
  NewServer(server, serverConf_);
  auto st = Handshake(client, server);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("failed to verify certificate"), std::string::npos) << st.error().Message();
}

// An EC key signs through OpenSSL: GnuTLS still checks that it is the certificate's,
// and refuses what does not parse.
TEST(Credentials, SetCertificateChecksTheKey) {
  const auto other = vantle::platform::testing::MakeSelfSignedCert();
  const std::vector<std::vector<uint8_t>> chain = {LocalhostCert().der};
  struct Case {
    std::vector<uint8_t> key;
    const char* error;  // empty: accepted
  };
  // The chain stays the same and the key varies: the certificate's own, one that belongs to
  // another certificate, and one that is no private key at all. The second parses and is refused
  // for not matching, which is why the two errors differ.
  const Case cases[] = {
      {LocalhostCert().key, ""},
      {other.key, "failed to set certificate"},
      {{0x30, 0x03, 0x02, 0x01, 0x00}, "failed to parse private key"},
  };
  for (const auto& c : cases) {
    auto creds = Credentials::New();
    ASSERT_TRUE(creds.ok());
    auto st = (*creds)->SetCertificate(chain, c.key);
    if (*c.error == 0) {
      EXPECT_TRUE(st.ok()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.error;
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    }
  }
}

TEST(VerifiedChains, ValidityKeysAndBound) {
  VerifiedChains v;
  const gnutls_datum_t cert{const_cast<unsigned char*>(LocalhostCert().der.data()),
                            static_cast<unsigned>(LocalhostCert().der.size())};
  const auto k = VerifiedChains::KeyOf({&cert, 1}, "a.example", true);
  v.Add(k, 100, 200);
  struct Case {
    std::time_t now;
    bool in;
  };
  // Both ends of the validity period count as valid: for 100 to 200, 99 and 201 are outside while
  // 100 and 200 are inside.
  for (const Case& c : {Case{99, false}, Case{100, true}, Case{200, true}, Case{201, false}}) {
    EXPECT_EQ(v.Contains(k, c.now), c.in) << c.now;
  }
  // Another name, side or chain is another entry.
  EXPECT_FALSE(v.Contains(VerifiedChains::KeyOf({&cert, 1}, "b.example", true), 150));
  EXPECT_FALSE(v.Contains(VerifiedChains::KeyOf({&cert, 1}, "a.example", false), 150));
  EXPECT_FALSE(v.Contains(VerifiedChains::KeyOf({}, "a.example", true), 150));
  // The validity read from the certificate covers now; the oldest entry goes first.
  ASSERT_TRUE(v.AddChain(k, {&cert, 1}));
  // The entry added by hand was valid from 100 to 200 only, so finding it at the current time
  // shows that AddChain put the certificate's own period in force.
  EXPECT_TRUE(v.Contains(k, std::time(nullptr)));
  // k is the sole entry at this point. Adding kMaxVerifiedChains others makes one too many, and k,
  // being the oldest, has to go, while the last one added must remain.
  for (size_t i = 0; i < kMaxVerifiedChains; ++i) {
    v.Add(VerifiedChains::KeyOf({&cert, 1}, std::to_string(i), true), 0, 1000);
  }
  EXPECT_FALSE(v.Contains(k, std::time(nullptr)));
  const auto last = VerifiedChains::KeyOf({&cert, 1}, std::to_string(kMaxVerifiedChains - 1), true);
  EXPECT_TRUE(v.Contains(last, 500));
  v.Clear();
  EXPECT_FALSE(v.Contains(last, 500));
  // AddChain reads the validity period out of the certificate, so it must return false for bytes
  // that do not parse as one.
  const gnutls_datum_t junk{const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("junk")), 4};
  EXPECT_FALSE(v.AddChain(k, {&junk, 1}));
}

// A bare GnuTLS client in QUIC mode, for ClientHellos that our own client never sends.
std::vector<uint8_t> RawClientHello(const std::vector<uint8_t>* transportParameters,
                                    const char* priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3") {
  // GnuTLS takes plain function pointers, so the lambdas below cannot capture anything. They get
  // this struct back through the session pointer, which means it must live until gnutls_handshake
  // has returned.
  struct Out {
    std::vector<uint8_t> hello;
    const std::vector<uint8_t>* tp;
  } out{{}, transportParameters};
  gnutls_session_t s;
  gnutls_certificate_credentials_t creds;
  gnutls_certificate_allocate_credentials(&creds);
  gnutls_init(&s, GNUTLS_CLIENT);
  gnutls_session_set_ptr(s, &out);
  gnutls_priority_set_direct(s, priority, nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds);
  // The session is its own transport pointer, because the pull function needs it to set the error
  // number.
  gnutls_transport_set_ptr(s, s);
  gnutls_transport_set_pull_function(s, [](gnutls_transport_ptr_t p, void*, size_t) -> ssize_t {
    // EAGAIN tells GnuTLS that no input is there yet, as on a non-blocking socket. The handshake
    // then returns once the ClientHello is out instead of waiting for an answer.
    gnutls_transport_set_errno(static_cast<gnutls_session_t>(p), EAGAIN);
    return -1;
  });
  // Despite its name this callback receives the messages GnuTLS wants to send. They come without a
  // record header, in the form HandleMessage expects.
  gnutls_handshake_set_read_function(
      s, [](gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_handshake_description_t, const void* d,
            size_t n) {
        auto* o = static_cast<Out*>(gnutls_session_get_ptr(s));
        o->hello.insert(o->hello.end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
        return 0;
      });
  // With a null pointer the extension is left out entirely, which is how the missing-extension
  // case is made. 0x39 is the extension number of quic_transport_parameters in RFC 9001.
  if (transportParameters != nullptr) {
    gnutls_session_ext_register(
        s, "quic_transport_parameters", 0x39, GNUTLS_EXT_TLS, [](gnutls_session_t, const unsigned char*, size_t) { return 0; },
        [](gnutls_session_t s, gnutls_buffer_t b) {
          auto* o = static_cast<Out*>(gnutls_session_get_ptr(s));
          gnutls_buffer_append_data(b, o->tp->data(), o->tp->size());
          return static_cast<int>(o->tp->size());
        },
        nullptr, nullptr, nullptr, GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  }
  // The result is ignored because this handshake cannot complete without a server; the ClientHello
  // has been collected by then. The session is freed before the credentials, as it refers to them.
  gnutls_handshake(s);
  gnutls_deinit(s);
  gnutls_certificate_free_credentials(creds);
  return out.hello;
}

TEST_F(CryptoSetupTest, BadTransportParametersFromTheClient) {
  struct Case {
    std::optional<std::vector<uint8_t>> tp;
    // Shows the two ways errors are mapped. Malformed parameters keep their own QUIC transport
    // error code, while a missing extension is TLS alert 109, missing_extension, and becomes 0x100
    // + 109 = 0x16d.
    qerr::TransportErrorCode code;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Only max_idle_timeout (id 0x01, one byte 0x00): the client's source connection ID is missing.
      {std::vector<uint8_t>{0x01, 0x01, 0x00}, qerr::TransportErrorCode::TransportParameterError,
       "missing initial_source_connection_id"},
      {std::nullopt, qerr::CryptoErrorCode(109), "did not send a quic_transport_parameters extension"},
  };
  for (const auto& c : cases) {
    Side server;
    NewServer(server, serverConf_);
    ASSERT_TRUE(server.cs->StartHandshake(nullptr).ok());
    auto hello = RawClientHello(c.tp ? &*c.tp : nullptr);
    ASSERT_FALSE(hello.empty());
    auto st = server.cs->HandleMessage(hello, EncryptionLevel::Initial);
    ASSERT_FALSE(st.ok());
    auto* te = st.error().As<qerr::TransportError>();
    ASSERT_NE(te, nullptr) << st.error().Message();
    EXPECT_EQ(te->ErrorCode, c.code) << st.error().Message();
    EXPECT_NE(st.error().Message().find(c.text), std::string::npos) << st.error().Message();
  }
}

// The groups of a ClientHello's supported_groups extension and of its key shares.
struct helloGroups {
  std::vector<uint16_t> supported, keyShares;
};

// Expects h to begin at the handshake header and to hold a complete ClientHello. Extensions other
// than the two wanted are skipped by their length, and both lists stay empty if neither is
// present.
helloGroups ParseHelloGroups(std::span<const uint8_t> h) {
  helloGroups out;
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(h[at] << 8 | h[at + 1]); };
  // p is 38 here, the position of the session ID's length byte. With an empty session ID it moves
  // to 39, with three cipher suites (2 + 6 bytes) to 47, and with one compression method (1 + 1)
  // to 49, where the length of the extension block stands.
  size_t p = 4 + 2 + 32;  // handshake header, legacy version, random
  p += 1 + h[p];          // session ID
  p += 2 + u16(p);        // cipher suites
  p += 1 + h[p];          // compression methods
  const size_t end = p + 2 + u16(p);
  for (p += 2; p + 4 <= end && end <= h.size();) {
    const uint16_t type = u16(p), len = u16(p + 2);
    const size_t body = p + 4;
    if (type == 0x000a) {  // supported_groups
      // The body starts with the list's length in bytes. For 00 04 00 1d 00 17 that is 4, so q
      // visits the two entries 0x001d and 0x0017 and then stops.
      for (size_t q = body + 2; q + 2 <= body + 2 + u16(body); q += 2) out.supported.push_back(u16(q));
    } else if (type == 0x0033) {  // key_share: (group, length, key)...
      // An entry is as long as its key requires: for X25519 the step is 4 bytes of group and
      // length plus 32 bytes of key, 36 in all.
      for (size_t q = body + 2; q + 4 <= body + 2 + u16(body); q += 4 + u16(q + 2)) out.keyShares.push_back(u16(q));
    }
    p = body + len;
  }
  return out;
}

// The client offers one key share, X25519's, and still lists P-256, which a server
// may ask for with a HelloRetryRequest; our server accepts a client that offers only
// P-256.
TEST_F(CryptoSetupTest, KeyShareIsX25519AloneAndP256StillWorks) {
  constexpr uint16_t kX25519 = 0x001d, kP256 = 0x0017;
  Side client;
  NewClient(client, ClientConfig());
  ASSERT_TRUE(client.cs->StartHandshake(nullptr).ok());
  Event hello = client.cs->NextEvent();
  ASSERT_EQ(hello.Kind, EventWriteInitialData);
  const helloGroups g = ParseHelloGroups(hello.Data);
  EXPECT_EQ(g.keyShares, std::vector<uint16_t>{kX25519});
  ASSERT_FALSE(g.supported.empty());
  // A client lists its groups in order of preference, so the first one should be the group it
  // already sent a key share for.
  EXPECT_EQ(g.supported[0], kX25519);
  EXPECT_NE(std::find(g.supported.begin(), g.supported.end(), kP256), g.supported.end());

  Side server;
  NewServer(server, serverConf_);
  ASSERT_TRUE(server.cs->StartHandshake(nullptr).ok());
  // The raw client needs acceptable transport parameters, or the server would refuse the hello
  // before the groups come into play.
  const auto tp = ClientParams().Marshal(Perspective::Client);
  // Removing all groups and adding back P-256 makes it the only one offered, so the client's key
  // share must be for it.
  const auto p256Hello = RawClientHello(&tp, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-SECP256R1");
  ASSERT_EQ(ParseHelloGroups(p256Hello).keyShares, std::vector<uint16_t>{kP256});
  auto st = server.cs->HandleMessage(p256Hello, EncryptionLevel::Initial);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  std::vector<uint8_t> serverHello;
  // Other events may be queued ahead of the ServerHello, so the loop skips them until it meets
  // data for the Initial level.
  for (int i = 0; i < 16 && serverHello.empty(); ++i) {
    Event e = server.cs->NextEvent();
    if (e.Kind == EventNoEvent) break;
    if (e.Kind == EventWriteInitialData) serverHello = e.Data;
  }
  ASSERT_FALSE(serverHello.empty());
  // Type 2 alone does not prove the point, because a HelloRetryRequest has the same type. The
  // comparison of the random below settles it.
  EXPECT_EQ(serverHello[0], 2) << "a ServerHello, no HelloRetryRequest needed";
  // A HelloRetryRequest is a ServerHello with this fixed random (RFC 8446 section 4.1.3).
  ASSERT_GE(serverHello.size(), 6u + 32u);
  const std::vector<uint8_t> hrrRandomStart = {0xcf, 0x21, 0xad, 0x74};
  // The random begins at offset 6, after the 4-byte handshake header and the 2-byte version. Four
  // bytes are enough: an ordinary random would match them by chance once in 2^32.
  EXPECT_FALSE(std::equal(hrrRandomStart.begin(), hrrRandomStart.end(), serverHello.begin() + 6));
}

TEST_F(CryptoSetupTest, ResumptionWith0RTTAccepted) {
  vantle::util::ScopedLogCapture logs;
  {
    Side client, server;
    NewClient(client, ClientConfig());
    NewServer(server, serverConf_);
    // Must happen before the ticket is issued, because the ticket records the server's RTT at that
    // moment. The 25 ms are expected back on the resumed connection below.
    server.rtt.UpdateRTT(25ms, 0ms);
    HandshakeWithTicket(client, server);
  }
  auto stored = cache_->Get("localhost");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->EarlyData);

  // The resumed server announces more streams and data: 0-RTT stays valid.
  auto grown = ServerParams();
  grown.InitialMaxData *= 2;
  grown.MaxBidiStreamNum += 5;
  Side client, server;
  NewClient(client, ClientConfig());
  NewServer(server, serverConf_, true, grown);
  // Started by hand instead of through Handshake, because the test has to look at both sides after
  // the ClientHello and before the server's reply is delivered.
  ASSERT_TRUE(server.cs->StartHandshake(nullptr).ok());
  ASSERT_TRUE(client.cs->StartHandshake(nullptr).ok());
  EXPECT_TRUE(logs.Find("Doing 0-RTT."));
  Event hello = client.cs->NextEvent();
  ASSERT_EQ(hello.Kind, EventWriteInitialData);
  // The remembered parameters are queued behind the ClientHello. They are the old connection's,
  // with a limit of 4, since nothing has arrived from the new server yet.
  Event restored = client.cs->NextEvent();
  ASSERT_EQ(restored.Kind, EventRestoredTransportParameters);
  EXPECT_EQ(restored.TransportParameters->ActiveConnectionIDLimit, ServerParams().ActiveConnectionIDLimit);
  ASSERT_TRUE(server.cs->HandleMessage(hello.Data, EncryptionLevel::Initial).ok());
  EXPECT_TRUE(logs.Find("Accepting 0-RTT. Restoring RTT from session ticket: 25ms"));
  EXPECT_EQ(server.rtt.SmoothedRTT(), 25ms);

  // 0-RTT packets flow before the handshake completes.
  auto sealer = client.cs->Get0RTTSealer();
  auto opener = server.cs->Get0RTTOpener();
  ASSERT_TRUE(sealer.ok() && opener.ok());
  EXPECT_TRUE(LongHeaderRoundTrip(**sealer, **opener));

  ASSERT_TRUE(Exchange(client, server).ok());
  EXPECT_FALSE(client.Saw(EventDiscard0RTTKeys));
  EXPECT_TRUE(client.cs->ConnectionState().Used0RTT && client.cs->ConnectionState().DidResume);
  EXPECT_TRUE(server.cs->ConnectionState().Used0RTT);
  // The client's 0-RTT keys go with its 1-RTT keys...
  EXPECT_TRUE(vantle::util::Is(client.cs->Get0RTTSealer().error(), ErrKeysDropped));
  EXPECT_NE(std::find(client.tracer.begin(), client.tracer.end(), "dropped 0-RTT"), client.tracer.end());
  // ...the server keeps its 0-RTT opener for 3 PTO after completion (200 ms PTO here).
  ASSERT_TRUE(server.cs->Get1RTTOpener().ok());
  EXPECT_TRUE(server.cs->Get0RTTOpener().ok());
  clock_.Advance(3 * server.rtt.PTO(true) + 1ms);
  // More than a check: asking for the 1-RTT opener is when the server looks at the age of its
  // 0-RTT opener and drops it. Without this call after the clock moved, the last expectation would
  // not hold.
  ASSERT_TRUE(server.cs->Get1RTTOpener().ok());
  EXPECT_FALSE(server.cs->Get0RTTOpener().ok());
}

TEST_F(CryptoSetupTest, ServerKeeps0RTTKeysUntilTheHandshakeCompleted) {
  {
    Side client, server;
    NewClient(client, ClientConfig());
    NewServer(server, serverConf_);
    HandshakeWithTicket(client, server);
  }
  Side client, server;
  NewClient(client, ClientConfig());
  NewServer(server, serverConf_);
  ASSERT_TRUE(server.cs->StartHandshake(nullptr).ok());
  ASSERT_TRUE(client.cs->StartHandshake(nullptr).ok());
  Event hello = client.cs->NextEvent();
  ASSERT_TRUE(server.cs->HandleMessage(hello.Data, EncryptionLevel::Initial).ok());
  // A 1-RTT packet may arrive before the client's Finished: asking for the 1-RTT
  // opener then must not throw the 0-RTT key away, however late it is.
  clock_.Advance(10s);
  // The server has seen nothing but the ClientHello, so its 1-RTT opener has to wait for the
  // client's Finished. The 3 PTO of grace count from the completed handshake, which has not
  // happened yet, and so the 10 seconds use up none of them.
  EXPECT_FALSE(server.cs->Get1RTTOpener().ok());
  EXPECT_TRUE(server.cs->Get0RTTOpener().ok());
}

TEST_F(CryptoSetupTest, ResumptionWith0RTTRejected) {
  struct Case {
    bool allow0RTT;
    uint64_t activeConnectionIDLimit;
    const char* log;
  };
  // Two separate reasons for a refusal. In the first the limit grows from 4 to 8, and even an
  // increase counts as a change for this parameter, unlike the stream and data limits in the test
  // above. In the second the parameters match, but the server does not allow 0-RTT.
  for (Case c : {Case{true, 8, "Transport parameters changed. Rejecting 0-RTT."},
                 Case{false, ServerParams().ActiveConnectionIDLimit, "0-RTT not allowed. Rejecting 0-RTT."}}) {
    SCOPED_TRACE(c.log);
    // A capture per pass, so a line logged in the first pass cannot satisfy a check in the second.
    vantle::util::ScopedLogCapture logs;
    {
      Side client, server;
      NewClient(client, ClientConfig());
      NewServer(server, serverConf_);
      HandshakeWithTicket(client, server);
    }
    auto params = ServerParams();
    params.ActiveConnectionIDLimit = c.activeConnectionIDLimit;
    Side client, server;
    NewClient(client, ClientConfig());
    NewServer(server, serverConf_, c.allow0RTT, params);
    ASSERT_TRUE(Handshake(client, server).ok());
    EXPECT_TRUE(logs.Find("Doing 0-RTT."));
    EXPECT_TRUE(logs.Find(c.log));
    EXPECT_TRUE(logs.Find("0-RTT was rejected. Dropping 0-RTT keys."));
    EXPECT_TRUE(client.Saw(EventDiscard0RTTKeys));
    EXPECT_TRUE(vantle::util::Is(client.cs->Get0RTTSealer().error(), ErrKeysDropped));
    EXPECT_FALSE(server.cs->Get0RTTOpener().ok());
    // Refusing 0-RTT does not spoil the ticket: the session is still resumed, and only the early
    // data is lost.
    EXPECT_TRUE(client.cs->ConnectionState().DidResume);
    EXPECT_FALSE(client.cs->ConnectionState().Used0RTT);
    EXPECT_FALSE(server.cs->ConnectionState().Used0RTT);
  }
}

TEST_F(CryptoSetupTest, TicketsWithout0RTT) {
  vantle::util::ScopedLogCapture logs;
  {
    Side client, server;
    NewClient(client, ClientConfig());
    NewServer(server, serverConf_, /*allow0RTT=*/false);
    // The two samples differ so that the restored values show where they came from: 40 ms travels
    // in the server's ticket, 30 ms in the data the client stores with its session.
    server.rtt.UpdateRTT(40ms, 0ms);
    client.rtt.UpdateRTT(30ms, 0ms);
    HandshakeWithTicket(client, server);
  }
  auto stored = cache_->Get("localhost");
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->EarlyData);
  // The client's data: tag, revision 4 and its RTT in microseconds only.
  std::vector<uint8_t> want(kSessionDataTag.begin(), kSessionDataTag.end());
  // 0x04 is the revision. 80 00 75 30 is a QUIC variable-length integer whose top two bits select
  // the four-byte form, leaving 0x7530 = 30000 microseconds, the 30 ms sampled above.
  want.insert(want.end(), {0x04, 0x80, 0x00, 0x75, 0x30});
  ASSERT_EQ(stored->Extra.size(), 1u);
  EXPECT_EQ(stored->Extra[0], want);

  Side client, server;
  NewClient(client, ClientConfig());
  NewServer(server, serverConf_);
  ASSERT_TRUE(Handshake(client, server).ok());
  // This server would allow 0-RTT, but the stored session came without early data, so the client
  // has neither a 0-RTT sealer nor remembered parameters and does not try.
  EXPECT_TRUE(logs.Find("Not doing 0-RTT. Has sealer: false, has params: false"));
  EXPECT_TRUE(client.cs->ConnectionState().DidResume);
  EXPECT_EQ(client.rtt.SmoothedRTT(), 30ms);  // restored from the session
  EXPECT_EQ(server.rtt.SmoothedRTT(), 40ms);  // restored from the ticket

  // With tickets disabled the server has nothing to send.
  auto noTickets = ServerConfig();
  noTickets->SessionTicketsDisabled = true;
  Side c2, s2;
  NewClient(c2, ClientConfig());
  NewServer(s2, noTickets);
  ASSERT_TRUE(Handshake(c2, s2).ok());
  auto ticket = s2.cs->GetSessionTicket();
  ASSERT_TRUE(ticket.ok());
  EXPECT_TRUE(ticket->empty());
}

TEST_F(CryptoSetupTest, GetConfigForClientSeesTheHelloAndReplacesTheConfig) {
  auto alt = ServerConfig();
  alt->NextProtos = {"other", "vantle-test"};
  auto conf = ServerConfig();
  // The client does not offer this protocol, so the handshake can succeed only if the config
  // returned by the callback really takes the place of this one.
  conf->NextProtos = {"nothing-in-common"};
  ClientHelloInfo seen;
  conf->GetConfigForClient = [&](const ClientHelloInfo& info) -> vantle::util::Result<std::shared_ptr<const TLSConfig>> {
    seen = info;
    return std::shared_ptr<const TLSConfig>(alt);
  };
  Side client, server;
  NewClient(client, ClientConfig());
  NewServer(server, conf);
  ASSERT_TRUE(Handshake(client, server).ok());
  EXPECT_EQ(seen.ServerName, "localhost");
  EXPECT_EQ(seen.SupportedProtos, std::vector<std::string>{"vantle-test"});
  // Handshake passes a null context to StartHandshake, yet the callback must get a real one, since
  // it is what carries the QUIC version.
  ASSERT_NE(seen.Context, nullptr);
  ASSERT_NE(seen.Context->Value(quicVersionContextKey), nullptr);
  EXPECT_EQ(*seen.Context->Value(quicVersionContextKey), protocol::Version1);
  EXPECT_EQ(server.cs->ConnectionState().NegotiatedProtocol, "vantle-test");
}

TEST(SessionTicket, Encoding) {
  auto tp = ServerParams();
  sessionTicket t{tp, 25ms};
  auto b = t.Marshal();
  // The revision 0x04 comes first, then the RTT as a four-byte variable-length integer: 0x61a8 =
  // 25000 microseconds. The transport parameters follow.
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 5), (std::vector<uint8_t>{0x04, 0x80, 0x00, 0x61, 0xa8}));
  sessionTicket back;
  // The flag says whether the ticket allows early data. With true the bytes after the RTT are read
  // as transport parameters; with false there must not be any.
  ASSERT_TRUE(back.Unmarshal(b, true).ok());
  EXPECT_EQ(back.RTT, 25ms);
  EXPECT_EQ(back.Parameters->ActiveConnectionIDLimit, tp.ActiveConnectionIDLimit);

  struct Case {
    std::vector<uint8_t> data;
    bool earlyData;
    std::string err;
  };
  // The inputs fail one step later each time: no revision, a wrong revision, no RTT, a byte too
  // many after an RTT of 1 microsecond, and transport parameters that end after one byte.
  const std::vector<Case> cases = {
      {{}, false, "failed to read session ticket revision"},
      {{0x03, 0x01}, false, "unknown session ticket revision: 3"},
      {{0x04}, false, "failed to read RTT"},
      {{0x04, 0x01, 0x00}, false, "the session ticket has more bytes than expected"},
      {{0x04, 0x01, 0x05}, true, "unmarshaling transport parameters from session ticket failed: "},
  };
  for (const auto& c : cases) {
    sessionTicket s;
    auto st = s.Unmarshal(c.data, c.earlyData);
    ASSERT_FALSE(st.ok());
    // Compares the start of the message only, because the last case goes on with the text of the
    // parser's own error.
    EXPECT_EQ(st.error().Message().substr(0, c.err.size()), c.err);
  }
  // The client's reading: a revision mismatch, and bytes after the RTT ignored without 0-RTT.
  EXPECT_EQ(decodeDataFromSessionState(std::vector<uint8_t>{0x03, 0x01}, false).error().Message(),
            "mismatching version. Got 3, expected 4");
  // The server's Unmarshal refuses such a surplus byte, whereas the client's reader accepts it:
  // 0x01 is the RTT and 0xff is left alone.
  auto d = decodeDataFromSessionState(std::vector<uint8_t>{0x04, 0x01, 0xff}, false);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->RTT, 1us);
  EXPECT_FALSE(d->Parameters.has_value());
  // A corrupt RTT (here 2^62-1 µs) is capped rather than overflowing.
  sessionTicket huge;
  ASSERT_TRUE(huge.Unmarshal(std::vector<uint8_t>{0x04, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, false).ok());
  EXPECT_EQ(huge.RTT, 1h);
  // Only an extra string with the tag counts.
  std::vector<std::vector<uint8_t>> extra = {{'x'}, {'c', 'o', 'r', 'v', 'a', 'n', 'e', '2', 4}, taggedSessionData(1ms, nullptr)};
  // The tag is stripped from the result. 43 e8 is the two-byte integer form, 0x4000 plus 0x03e8,
  // so 1000 microseconds. The result must be a view into extra, since begin and end come from two
  // separate calls and still have to form one range.
  EXPECT_EQ(std::vector<uint8_t>(findSessionData(extra).begin(), findSessionData(extra).end()),
            (std::vector<uint8_t>{0x04, 0x43, 0xe8}));
  EXPECT_TRUE(findSessionData({{'c', 'o', 'r', 'v'}}).empty());
}

}  // namespace
}  // namespace quic::handshake
