// The upgrade of one connection, both ends over a socket pair: what a good upgrade
// yields, and every failure step with its error, what it closes and the released scope.
#include "p2pstack/p2p/net/upgrader/upgrader.h"

#include <gtest/gtest.h>

#include <future>

#include "p2pstack/multistream/multistream.h"
#include "p2pstack/p2p/net/upgrader/upgrader_testing.h"

namespace p2p::upgrader {
namespace {

using testkit::kTestMux;
using testkit::Node;
using vantle::util::Error;
using vantle::util::Is;
using vantle::util::Result;

// One end of a connection, with defaults that let an upgrade succeed. A test changes the fields
// first and then calls Build and Scope, because both read them at the moment of the call.
struct Side {
  Node node = testkit::NewNode();
  std::vector<std::shared_ptr<sec::SecureTransport>> security;  // empty: plaintext
  std::vector<std::string> muxers = {kTestMux};
  std::optional<pnet::PSK> psk;
  std::shared_ptr<testing::RefusingResourceManager> rcmgr = testing::RefusingResourceManager::New({});
  std::shared_ptr<testing::FakeGater> gater;
  std::vector<Option> options;
  // Shared by every ID in muxers, so a close_error set here reaches the session whichever ID is
  // negotiated.
  std::shared_ptr<testkit::TestMuxer> muxer = std::make_shared<testkit::TestMuxer>();

  // Passes the fields to New. An empty security list becomes the node's own plaintext transport,
  // which can't be a member default as simply because it belongs to this Side's freshly made node.
  std::shared_ptr<transport::Upgrader> Build() {
    auto sec = security.empty() ? std::vector<std::shared_ptr<sec::SecureTransport>>{node.plaintext} : security;
    std::vector<StreamMuxer> ms;
    for (const auto& id : muxers) ms.push_back({id, muxer});
    auto u = New(sec, ms, psk, rcmgr, gater, options);
    EXPECT_TRUE(u) << u.error().Message();
    return *u;
  }
  // Opens the scope on the same manager that Build passes to New, so OpenConnScopes on rcmgr
  // counts it. A test that replaces rcmgr has to do so before either call. The address is a fixed
  // one, not that of the pipe.
  std::shared_ptr<network::ConnManagementScope> Scope(network::Direction d) {
    return *rcmgr->OpenConnection(d, true, *multiaddr::Multiaddr::FromString("/memory/1"));
  }
};

using Upgraded = Result<std::shared_ptr<transport::CapableConn>>;

// Both results start as errors, so an end that has not run can't be taken for a success. The raw
// ends are kept so that a test can probe them after the upgrade and build the addresses it expects
// in messages.
struct Outcome {
  Upgraded client = Error::New("not run");
  Upgraded server = Error::New("not run");
  std::shared_ptr<manet::Conn> client_raw, server_raw;
};

// The client dials the server's peer over a fresh pipe; both upgrade at once.
// Both are bounded: ends with different keys read noise and may wait for bytes that
// never come.
Outcome UpgradePair(Side& client, Side& server, peer::ID expected = {}) {
  auto bounded = vantle::util::WithTimeout(nullptr, std::chrono::seconds(3));
  const vantle::util::ContextPtr ctx = bounded.first;
  auto pipe = *manet::Pipe();
  Outcome o{.client_raw = pipe.first, .server_raw = pipe.second};
  auto cu = client.Build(), su = server.Build();
  // An empty ID stands for the server's real one; only a test of a wrong peer passes something
  // else.
  if (expected.empty()) expected = server.node.id;
  // Each end waits for bytes from the other, so the two upgrades need two threads; run one after
  // the other, the first would wait until the time limit. The lambda uses locals by reference,
  // which is sound because fut.get() below returns before they go.
  auto fut = std::async(std::launch::async, [&] {
    return su->Upgrade(ctx, nullptr, o.server_raw, network::Direction::Inbound, {},
                       server.Scope(network::Direction::Inbound));
  });
  o.client = cu->Upgrade(ctx, nullptr, o.client_raw, network::Direction::Outbound, expected,
                         client.Scope(network::Direction::Outbound));
  if (!o.client) (void)o.client_raw->Close();  // as the dialling transport's error path would
  // Collected after a failed client has closed its raw end, so that a server still waiting for
  // bytes can notice the end of the connection instead of using up the three seconds.
  o.server = fut.get();
  return o;
}

// Probes with a one-byte read. ErrNetClosing tells that this end itself was closed; a close by the
// peer is a different error and gives false. On an open, silent connection the read may block, so
// use it where closing is expected.
bool RawClosed(manet::Conn& c) {
  uint8_t b;
  return Is(c.Read(std::span<uint8_t>(&b, 1)).Err, manet::ErrNetClosing);
}

// A raw connection that reports statistics, as the TCP transport's do.
class StatConn final : public manet::Conn, public transport::RawConnStat {
 public:
  StatConn(std::shared_ptr<manet::Conn> c, network::ConnStats s) : c_(std::move(c)), s_(std::move(s)) {}
  vantle::util::Status Close() override { return c_->Close(); }
  manet::IOResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  manet::IOResult Write(std::span<const uint8_t> d) override { return c_->Write(d); }
  manet::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  manet::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  vantle::util::Status SetDeadline(vantle::util::MonoTime t) override { return c_->SetDeadline(t); }
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime t) override { return c_->SetReadDeadline(t); }
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime t) override { return c_->SetWriteDeadline(t); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return c_->LocalMultiaddr(); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return c_->RemoteMultiaddr(); }
  // The one method that does not forward: it returns the copy given at construction, so the test
  // can recognise its own numbers in what the upgraded connection reports.
  network::ConnStats Stat() const override { return s_; }

 private:
  std::shared_ptr<manet::Conn> c_;
  network::ConnStats s_;
};

// A security transport that settles the muxer inside its handshake (as TLS with ALPN
// does): plaintext underneath, with the muxer it names.
class EarlyMuxSecurity final : public sec::SecureTransport {
 public:
  EarlyMuxSecurity(std::shared_ptr<sec::SecureTransport> inner, std::string mux)
      : inner_(std::move(inner)), mux_(std::move(mux)) {}
  // Differs from the ID of the plaintext transport inside. A Side with this transport and a Side
  // with plain plaintext therefore have no security protocol in common, which one failure case
  // depends on.
  network::ProtocolID ID() const override { return "/early/1.0.0"; }
  Result<std::shared_ptr<sec::SecureConn>> SecureInbound(const vantle::util::ContextPtr& ctx,
                                                         std::shared_ptr<manet::NetConn> c,
                                                         const peer::ID& p) override {
    return Wrap(inner_->SecureInbound(ctx, std::move(c), p));
  }
  Result<std::shared_ptr<sec::SecureConn>> SecureOutbound(const vantle::util::ContextPtr& ctx,
                                                          std::shared_ptr<manet::NetConn> c,
                                                          const peer::ID& p) override {
    return Wrap(inner_->SecureOutbound(ctx, std::move(c), p));
  }

 private:
  // Forwards all calls to the inner secure connection except ConnState, where the early choice of
  // muxer is announced.
  class Conn final : public sec::SecureConn {
   public:
    Conn(std::shared_ptr<sec::SecureConn> c, std::string mux) : c_(std::move(c)), mux_(std::move(mux)) {}
    vantle::util::Status Close() override { return c_->Close(); }
    manet::IOResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
    manet::IOResult Write(std::span<const uint8_t> d) override { return c_->Write(d); }
    manet::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
    manet::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
    vantle::util::Status SetDeadline(vantle::util::MonoTime t) override { return c_->SetDeadline(t); }
    vantle::util::Status SetReadDeadline(vantle::util::MonoTime t) override { return c_->SetReadDeadline(t); }
    vantle::util::Status SetWriteDeadline(vantle::util::MonoTime t) override { return c_->SetWriteDeadline(t); }
    // Starts from an empty state and fills in just the muxer and the early flag; the inner
    // connection's state is not consulted. The name is not checked either, so a test can announce
    // a muxer that the upgrader does not have.
    network::ConnectionState ConnState() const override {
      network::ConnectionState st;
      st.StreamMultiplexer = mux_;
      st.UsedEarlyMuxerNegotiation = true;
      return st;
    }
    peer::ID LocalPeer() const override { return c_->LocalPeer(); }
    peer::ID RemotePeer() const override { return c_->RemotePeer(); }
    crypto::PubKeyPtr RemotePublicKey() const override { return c_->RemotePublicKey(); }

   private:
    std::shared_ptr<sec::SecureConn> c_;
    std::string mux_;
  };
  // Shared by both directions. An error passes through unchanged, so a failed handshake reads as
  // it would without this wrapper; only a success gets the connection that names a muxer.
  Result<std::shared_ptr<sec::SecureConn>> Wrap(Result<std::shared_ptr<sec::SecureConn>> r) {
    if (!r) return r;
    return std::shared_ptr<sec::SecureConn>(std::make_shared<Conn>(*r, mux_));
  }
  std::shared_ptr<sec::SecureTransport> inner_;
  std::string mux_;
};

// A transport that neither dials nor listens. It is handed to Upgrade so that the test can find
// the same pointer again in Transport() and its String() in the connection's description.
class DescribedTransport final : public transport::Transport, public Describer {
 public:
  bool CanDial(const multiaddr::Multiaddr&) const override { return true; }
  Result<std::shared_ptr<transport::CapableConn>> Dial(const vantle::util::ContextPtr&,
                                                       const multiaddr::Multiaddr&, const peer::ID&) override {
    return Error::New("no");
  }
  Result<std::shared_ptr<transport::Listener>> Listen(const multiaddr::Multiaddr&) override {
    return Error::New("no");
  }
  std::vector<int> Protocols() const override { return {6}; }
  bool Proxy() const override { return false; }
  std::string String() const override { return "TCP"; }
};

// Sets the secured rule alone, so the refusal falls after the handshake, when the remote peer is
// known. That is why the expected messages can name the peer.
std::shared_ptr<testing::FakeGater> RefusingSecuredGater() {
  testing::FakeGaterRules rules;
  rules.secured = [](network::Direction, const peer::ID&, const network::ConnMultiaddrs&) { return false; };
  return std::make_shared<testing::FakeGater>(rules);
}

// Wraps the client's raw end and passes a transport, to check that statistics, transport and
// description all come through the upgrade. The server end is plain and mainly serves as the
// partner.
TEST(Upgrader, GoodUpgradeReportsWhatWasNegotiated) {
  Side client, server;
  auto pipe = *manet::Pipe();
  network::ConnStats stats;
  stats.Stats.Direction = network::Direction::Outbound;
  stats.NumStreams = 3;
  auto raw = std::make_shared<StatConn>(pipe.first, stats);
  auto su = server.Build();
  auto fut = std::async(std::launch::async, [&] {
    return su->Upgrade(nullptr, nullptr, pipe.second, network::Direction::Inbound, {},
                       server.Scope(network::Direction::Inbound));
  });
  auto t = std::make_shared<DescribedTransport>();
  // Must be set before the upgrade: TestMuxer copies it into the session when NewConn runs, and a
  // later change would not reach that session.
  client.muxer->close_error = Error::New("muxer close failed");
  auto c = client.Build()->Upgrade(nullptr, t, raw, network::Direction::Outbound, server.node.id,
                                   client.Scope(network::Direction::Outbound));
  auto s = fut.get();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(s) << s.error().Message();

  // In order: muxer, security, transport, and whether the muxer was settled early. "tcp" does not
  // come from the transport object, since the early-muxer test below passes none and expects the
  // same word.
  EXPECT_EQ((*c)->ConnState(), (network::ConnectionState{kTestMux, "/plaintext/2.0.0", "tcp", false}));
  EXPECT_EQ((*c)->RemotePeer(), server.node.id);
  EXPECT_EQ((*c)->LocalPeer(), client.node.id);
  EXPECT_EQ((*s)->RemotePeer(), client.node.id);
  EXPECT_EQ((*c)->RemoteMultiaddr(), pipe.first->RemoteMultiaddr());
  EXPECT_EQ((*c)->Transport(), t);
  // Statistics and description are not reached through CapableConn itself but through separate
  // interfaces, hence the casts here and below.
  auto* st = dynamic_cast<network::ConnStat*>(c->get());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Stat().NumStreams, 3);
  EXPECT_EQ(st->Stat().Stats.Direction, network::Direction::Outbound);
  auto* text = dynamic_cast<Describer*>(c->get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->String(), fmt::format("<stream.Conn[TCP] {} ({}) <-> {} ({})>", pipe.first->LocalMultiaddr().String(),
                                        client.node.id, pipe.first->RemoteMultiaddr().String(), server.node.id));

  // The connection owns its scope until it is closed, even when the session's close fails.
  EXPECT_EQ(client.rcmgr->OpenConnScopes(), 1);
  // The muxer's error has to reach the caller, and the scope has to be released all the same; the
  // count on the next line drops from 1 to 0.
  EXPECT_EQ((*c)->Close().error().Message(), "muxer close failed");
  EXPECT_EQ(client.rcmgr->OpenConnScopes(), 0);
  (void)(*c)->Close();
  // Closing twice must not release twice: the count stays at 0.
  EXPECT_EQ(client.rcmgr->OpenConnScopes(), 0);
  (void)(*s)->Close();
}

// Runs a table of broken setups. Each one names the end that must fail, and that end must report
// the expected error, close its raw connection and give back its scope.
TEST(Upgrader, FailuresCloseWhatWasOpenedAndReleaseTheScope) {
  // A valid identity that takes no part in any connection; the client asks for it in the case
  // where another peer answers.
  Node stranger = testkit::NewNode();
  struct Case {
    const char* name;
    std::function<void(Side& client, Side& server)> setup;
    bool client_fails;  // else the server
    // Evaluated after the run, because many messages contain peer IDs and addresses that exist
    // only then. A trailing * asks for a prefix match, for errors whose tail is not pinned down.
    std::function<std::string(Side& client, Side& server, const Outcome&)> want;
  };
  // The remote address as the failing end sees it, which is the one its message carries. The case
  // lambdas hold this helper by reference, so it has to be declared before the table and outlive
  // it.
  auto addr = [](const Outcome& o, bool of_client) {
    return (of_client ? o.client_raw : o.server_raw)->RemoteMultiaddr().String();
  };
  const Case cases[] = {
      {"key of the wrong size", [](Side& c, Side&) { c.psk = pnet::PSK(31, 1); }, true,
       [](Side&, Side&, const Outcome&) { return "failed to setup private network protector: expected 32 byte PSK"; }},
      {"another private network", [](Side& c, Side& s) { c.psk = pnet::PSK(32, 1); s.psk = pnet::PSK(32, 2); }, true,
       [](Side&, Side&, const Outcome&) { return "failed to negotiate security protocol: *"; }},
      {"no common security", [](Side& c, Side& s) { c.security = {std::make_shared<EarlyMuxSecurity>(c.node.plaintext, kTestMux)}; (void)s; },
       false, [](Side&, Side&, const Outcome&) { return "failed to negotiate security protocol: *"; }},
      {"another peer answers", [&](Side&, Side&) {}, true,
       [&](Side&, Side& s, const Outcome&) {
         // The handshake itself works, but the key proves the server's real ID while the client
         // was told to expect the stranger, so both IDs appear in the text.
         return fmt::format("failed to negotiate security protocol: remote peer sent unexpected peer ID. "
                            "expected={} received={}", stranger.id, s.node.id);
       }},
      {"gater refuses inbound", [](Side&, Side& s) {
         s.gater = RefusingSecuredGater();
       }, false,
       [&](Side& c, Side&, const Outcome& o) {
         // The direction is printed as a number: 1 is expected for the inbound end here, 2 for the
         // outbound end in the next case.
         return fmt::format("gater rejected connection with peer {} and addr {} with direction 1", c.node.id, addr(o, false));
       }},
      {"gater refuses outbound", [](Side& c, Side&) {
         c.gater = RefusingSecuredGater();
       }, true,
       [&](Side&, Side& s, const Outcome& o) {
         return fmt::format("gater rejected connection with peer {} and addr {} with direction 2", s.node.id, addr(o, true));
       }},
      {"peer scope refused", [](Side&, Side& s) {
         // Opening the connection scope still works and only attaching the peer fails. The manager
         // is replaced in setup, before UpgradePair calls Build and Scope, so both use the
         // refusing one and the final scope count reads it too.
         testing::ResourceRefusals r;
         r.set_peer = true;
         s.rcmgr = testing::RefusingResourceManager::New(r);
       }, false,
       [&](Side& c, Side&, const Outcome& o) {
         return fmt::format("resource manager connection with peer {} and addr {} with direction 1", c.node.id, addr(o, false));
       }},
      {"no common muxer", [](Side& c, Side&) { c.muxers = {"/other-mux"}; }, true,
       [](Side&, Side&, const Outcome&) { return "failed to negotiate stream multiplexer: protocols not supported: [/other-mux]"; }},
      {"early muxer unknown", [](Side& c, Side& s) {
         // Both ends use the early transport so that security succeeds. The announced muxer is
         // then looked up among the configured ones, where only kTestMux exists.
         c.security = {std::make_shared<EarlyMuxSecurity>(c.node.plaintext, "/unknown-mux")};
         s.security = {std::make_shared<EarlyMuxSecurity>(s.node.plaintext, "/unknown-mux")};
       }, true,
       [](Side&, Side&, const Outcome&) { return "failed to negotiate stream multiplexer: selected a muxer we don't know: /unknown-mux"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, with new keys and managers, so scope counts and settings do not carry
    // over from the case before.
    Side client, server;
    c.setup(client, server);
    // The expected peer is an argument of UpgradePair and not a field of Side, so setup can't
    // change it. This case is recognised by its name; renaming it in the table means changing this
    // string as well.
    const bool wrong_peer = std::string_view(c.name) == "another peer answers";
    Outcome o = UpgradePair(client, server, wrong_peer ? stranger.id : peer::ID{});
    // Only the end named by the case is judged. The other one may have finished before its partner
    // gave up, so its result is left open and cleaned up below.
    const Upgraded& failed = c.client_fails ? o.client : o.server;
    // Leaves the whole test on failure, so the cases after this one are then not run.
    ASSERT_FALSE(failed);
    const std::string want = c.want(client, server, o);
    // The * is cut off and the rest compared as a prefix; without it the whole message must match.
    if (want.ends_with("*")) {
      EXPECT_TRUE(failed.error().Message().starts_with(want.substr(0, want.size() - 1))) << failed.error().Message();
    } else {
      EXPECT_EQ(failed.error().Message(), want);
    }
    EXPECT_TRUE(RawClosed(c.client_fails ? *o.client_raw : *o.server_raw));
    EXPECT_EQ((c.client_fails ? client : server).rcmgr->OpenConnScopes(), 0);
    for (auto* r : {&o.client, &o.server}) {
      if (*r) (void)(**r)->Close();
    }
  }
}

// The missing peer is a caller's mistake, found before the connection is used. Unlike the failures
// above, it leaves the raw connection open for the caller, yet the scope is still released.
TEST(Upgrader, OutboundWithoutPeerFailsAndLeavesTheConnection) {
  Side client;
  auto pipe = *manet::Pipe();
  auto r = client.Build()->Upgrade(nullptr, nullptr, pipe.first, network::Direction::Outbound, {},
                                   client.Scope(network::Direction::Outbound));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "nil peer");
  EXPECT_EQ(client.rcmgr->OpenConnScopes(), 0);
  EXPECT_FALSE(pipe.first->Write(AsBytes("x")).Err);  // untouched
}

TEST(Upgrader, SamePrivateNetworkAndEarlyMuxerSucceed) {
  Side client, server;
  // The same 32 bytes on both ends. The failure table varies exactly this: 31 bytes for a wrong
  // size, and two different fill values for two networks.
  client.psk = server.psk = pnet::PSK(32, 9);
  client.security = {std::make_shared<EarlyMuxSecurity>(client.node.plaintext, kTestMux)};
  server.security = {std::make_shared<EarlyMuxSecurity>(server.node.plaintext, kTestMux)};
  Outcome o = UpgradePair(client, server);
  ASSERT_TRUE(o.client) << o.client.error().Message();
  ASSERT_TRUE(o.server) << o.server.error().Message();
  // The security ID is the wrapper's and not that of the plaintext inside, and the final true
  // comes from the flag set in EarlyMuxSecurity's ConnState.
  EXPECT_EQ((*o.client)->ConnState(), (network::ConnectionState{kTestMux, "/early/1.0.0", "tcp", true}));
  (void)(*o.client)->Close();
  (void)(*o.server)->Close();
}

// A caller may hand over a scope that already knows its peer. The upgrade has to notice this and
// skip the attach step, or the second SetPeer would make the server end fail.
TEST(Upgrader, ScopeWithAPeerIsNotAttachedAgain) {
  Side client, server;
  auto pipe = *manet::Pipe();
  auto scope = server.Scope(network::Direction::Inbound);
  ASSERT_TRUE(scope->SetPeer(client.node.id).ok());  // a second SetPeer would fail
  auto su = server.Build();
  auto fut = std::async(std::launch::async, [&] {
    return su->Upgrade(nullptr, nullptr, pipe.second, network::Direction::Inbound, {}, scope);
  });
  auto c = client.Build()->Upgrade(nullptr, nullptr, pipe.first, network::Direction::Outbound, server.node.id,
                                   client.Scope(network::Direction::Outbound));
  auto s = fut.get();
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(c) << c.error().Message();
  (void)(*c)->Close();
  (void)(*s)->Close();
}

TEST(Upgrader, ContextEndingDuringSecurityNegotiationClosesTheConnection) {
  Side client;
  auto pipe = *manet::Pipe();  // the server end never answers
  auto [ctx, cancel] = vantle::util::WithCancel(nullptr);
  // The delay gives Upgrade time to start waiting for the silent server, so that the cancel
  // interrupts a negotiation under way. The thread holds its own copy of the cancel function.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel();
  });
  auto r = client.Build()->Upgrade(ctx, nullptr, pipe.first, network::Direction::Outbound, testkit::NewNode().id,
                                   client.Scope(network::Direction::Outbound));
  // Joined before the first ASSERT: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  // Checks both the identity of the error, which must survive the wrapping, and the text that
  // names the step where it struck.
  EXPECT_TRUE(Is(r.error(), vantle::util::ErrCanceled)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "failed to negotiate security protocol: context canceled");
  EXPECT_TRUE(RawClosed(*pipe.first));
  EXPECT_EQ(client.rcmgr->OpenConnScopes(), 0);
}

TEST(Upgrader, SilentMuxerNegotiationEndsAtItsOwnBound) {
  Side client, server;
  // Shortens only the muxer step. The context below allows 60 s, so an end after about 200 ms must
  // come from this setting.
  client.options = {[](Settings& s) {
    s.MuxerNegotiationTimeout = std::chrono::milliseconds(200);
    return vantle::util::OkStatus();
  }};
  auto pipe = *manet::Pipe();
  // The server secures the connection and then says nothing.
  auto fut = std::async(std::launch::async, [&] {
    // Plays the server by hand: agree on the plaintext protocol, do the handshake, then return
    // without closing. The pipe still holds the server's end, so the client meets silence and not
    // an end of stream.
    multistream::MultistreamMuxer<int> mux;
    mux.AddHandler(std::string(insecure::kID), 0);
    if (!mux.Negotiate(*pipe.second)) return false;
    return server.node.plaintext->SecureInbound(nullptr, pipe.second, {}).ok();
  });
  auto [ctx, cancel] = vantle::util::WithTimeout(nullptr, std::chrono::seconds(60));
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Build()->Upgrade(ctx, nullptr, pipe.first, network::Direction::Outbound, server.node.id,
                                   client.Scope(network::Direction::Outbound));
  // A true result shows that security was completed on the server, which places the client's
  // failure in the muxer step.
  EXPECT_TRUE(fut.get());
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, vantle::util::testutil::kSoonAfter);
  // The step's own bound shows up as an I/O timeout and not as a context error, since the context
  // still has most of its minute left.
  EXPECT_TRUE(Is(r.error(), manet::ErrIOTimeout)) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with("failed to negotiate stream multiplexer: "));
  EXPECT_TRUE(RawClosed(*pipe.first));
}

// Runs as its own test program with LIBP2P_FORCE_PNET=1 (see CMakeLists.txt).
TEST(ForcedPrivateNetwork, UpgradeWithoutKeyIsRefused) {
  // Skipped in an ordinary run. With the switch on, upgrades without a key are refused, so the
  // other tests, which mostly have none, could not share this program.
  if (!pnet::ForcePrivateNetwork()) GTEST_SKIP() << "needs LIBP2P_FORCE_PNET=1";
  Side client;
  auto pipe = *manet::Pipe();
  auto r = client.Build()->Upgrade(nullptr, nullptr, pipe.first, network::Direction::Outbound, testkit::NewNode().id,
                                   client.Scope(network::Direction::Outbound));
  ASSERT_FALSE(r);
  // The error must be recognisable both as this exact sentinel and as a member of the
  // private-network family.
  EXPECT_TRUE(Is(r.error(), pnet::ErrNotInPrivateNetwork));
  EXPECT_TRUE(pnet::IsPNetError(r.error()));
  EXPECT_TRUE(RawClosed(*pipe.first));
  EXPECT_EQ(client.rcmgr->OpenConnScopes(), 0);
}

}  // namespace
}  // namespace p2p::upgrader
