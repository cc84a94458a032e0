// The serving side against a scripted client writing raw messages on an in-memory
// stream whose connection comes from the address the test chooses; dial backs go from
// a real dialer host to the client's host over the memory transport. The rate limiter
// on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/clock.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include <prometheus/registry.h>

#include "p2pstack/p2p/host/autonat/testing/autonat_testing.h"
#include "p2pstack/p2p/protocol/autonatv2/autonatv2.h"
#include "p2pstack/p2p/protocol/autonatv2/server.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_stream.h"

namespace p2p::autonatv2 {
namespace {

namespace util = vantle::util;
using multiaddr::Multiaddr;

// The parse result is dereferenced unchecked, so pass only text that is known to parse.
Multiaddr MA(std::string_view s) { return *Multiaddr::FromString(s); }
// Gives the binary form, which is what the request's address list carries, rather than the
// readable text.
std::string Bytes(const Multiaddr& a) {
  const auto b = a.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Each call generates a new key, so the limiter tests can count on every returned peer being a
// stranger to the limiter.
peer::ID RandomPeer() {
  auto kp = crypto::GenerateEd25519Key();
  return *peer::IDFromPublicKey(*kp->pub);
}

// Makes one chosen step of stream admission fail: with `service` set SetService is refused, with
// `memory` set the reservation is. Keeping them apart lets BrokenRequestsAndScopes check that each
// failure is reported with its own error.
class RefusingScope final : public network::StreamScope {
 public:
  RefusingScope(bool service, bool memory) : service_(service), memory_(memory) {}
  util::Result<std::shared_ptr<network::ResourceScopeSpan>> BeginSpan() override {
    return util::Error::New("no spans");
  }
  void ReleaseMemory(int64_t) override {}
  util::Status ReserveMemory(int64_t, uint8_t) override {
    return memory_ ? util::Status(util::Error::New("no memory")) : util::Status{};
  }
  network::ScopeStat Stat() const override { return {}; }
  util::Status SetService(const std::string&) override {
    return service_ ? util::Status(util::Error::New("no service")) : util::Status{};
  }

 private:
  bool service_, memory_;
};

// Server host, dialer host and client host on one memory medium. The client's host
// answers dial backs (or holds them unanswered) and records the nonces.
struct Fixture {
  // All three nodes get this same medium, which is how the dialer host can reach the client's
  // host. A new one per fixture means no listener of another test can be reached.
  std::shared_ptr<p2p::testing::MemoryNetwork> medium = p2p::testing::MemoryNetwork::New();
  std::unique_ptr<basichost::testing::Node> serverNode, dialerNode, clientNode;
  std::unique_ptr<server> srv;
  // Guards nonces and released, since the dial-back handler and the test run on different threads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> nonces;
  // Atomic because the handler reads it without taking mu. Set it before the request is sent, or
  // the dial back may already have been answered.
  std::atomic<bool> answerDialBack{true};
  bool released = false;  // guarded by mu
  // Lets a handler parked in the silent branch leave now instead of at its deadline. The flag is
  // set under mu so that the change cannot fall between the handler's check of it and its going to
  // sleep, which would lose the wakeup.
  ~Fixture() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }

  // The default argument admits private addresses, because the client's own address is refused
  // otherwise, and removes the wait before a dial so that tests don't sit through it. A test
  // passing its own settings gets neither unless it sets them.
  explicit Fixture(autoNATSettings s = [] {
    auto d = defaultSettings();
    d.allowPrivateAddrs = true;
    d.amplificatonAttackPreventionDialWait = util::Duration::zero();
    return d;
  }()) {
    basichost::testing::NodeOptions o;
    o.memory = medium;
    serverNode = std::move(*basichost::testing::NewNode(o));
    dialerNode = std::move(*basichost::testing::NewNode(o));
    clientNode = std::move(*basichost::testing::NewNode(o));
    // Only the client's node listens. ClientAddr takes the front of the address list, so this has
    // to succeed before any test asks for it.
    EXPECT_TRUE(clientNode->Listen().ok());
    clientNode->host->SetStreamHandler(std::string(DialBackProtocol), [this](std::shared_ptr<network::Stream> st) {
      msgio::DelimitedReader r(*st, dialBackMaxMsgSize);
      pb::DialBack db;
      // An unreadable dial back is reset and leaves no nonce, so the recorded nonces stand for
      // complete messages only.
      if (!r.ReadMsg(db).ok()) {
        (void)st->Reset();
        return;
      }
      {
        // The lock ends with this block because the silent branch below takes mu again, and a
        // std::mutex must not be locked twice by one thread.
        std::lock_guard lk(mu);
        nonces.push_back(db.nonce());
      }
      cv.notify_all();
      if (answerDialBack) {
        pb::DialBackResponse res;
        (void)msgio::WriteDelimited(*st, res);
        (void)st->Close();
      } else {
        // Takes the dial back and stays silent until the test lets go.
        std::unique_lock lk(mu);
        // Bounded by a deadline as well as by the flag, so the handler ends even if the fixture is
        // not torn down in time.
        cv.wait_until(lk, util::testutil::Soon(), [this] { return released; });
        (void)st->Reset();
      }
    });
    std::shared_ptr<host::Host> dh = dialerNode->host;
    // The server answers on one host and dials from another, so the dial back does not come from
    // the host the client already talks to.
    srv = std::make_unique<server>(serverNode->host, dh, s);
  }

  Multiaddr ClientAddr() { return clientNode->Info().Addrs.front(); }

  // One served stream with both its ends. It lives on the heap and must stay there until Finish,
  // because the serving thread writes its result into it.
  struct Exchange {
    std::shared_ptr<p2p::testing::FakeStream> client, server;
    std::shared_ptr<network::Conn> conn;  // the stream holds it weakly
    // Has to be joined through Finish before the Exchange goes away: destroying a std::thread that
    // is still joinable terminates the program.
    std::thread serving;
    // Written by the serving thread without a lock, so read it only after the join in Finish.
    EventDialRequestCompleted ev;
  };

  // Starts serving one stream from the client peer seen at `observed`; with
  // `unwritable` every write of the server fails.
  std::unique_ptr<Exchange> Start(std::string_view observed, std::shared_ptr<network::StreamScope> scope = nullptr,
                                  bool unwritable = false) {
    auto x = std::make_unique<Exchange>();
    std::tie(x->client, x->server) = p2p::testing::FakeStream::Pair();
    p2p::testing::FakeConnParams cp;
    cp.remote_peer = clientNode->id;
    cp.local_peer = serverNode->id;
    // This is the address the server sees the client at. The data policy compares it with the
    // address to be dialed.
    cp.remote_addr = MA(observed);
    x->conn = p2p::testing::FakeConn::New(cp);
    x->server->SetConn(x->conn);
    if (scope) x->server->SetScope(scope);
    // Closing the server's writing side before serving begins makes even its first answer fail,
    // while it can still read the request.
    if (unwritable) (void)x->server->CloseWrite();
    // The thread gets the plain pointer because the unique_ptr itself is moved out to the caller.
    // The object it points to doesn't move.
    auto* raw = x.get();
    // Calls the serving method directly, so a test needs no srv->Start() and gets the event back
    // to inspect.
    x->serving = std::thread([this, raw] { raw->ev = srv->serveDialRequest(raw->server); });
    return x;
  }
  // The join is what makes reading ev sound, as it orders the thread's write before the copy. Call
  // it once per Exchange, since a second join on the same thread fails.
  static EventDialRequestCompleted Finish(Exchange& x) {
    x.serving.join();
    return x.ev;
  }
};

// Takes the addresses as raw bytes and doesn't check them, so a test can slip in garbage that no
// Multiaddr could hold.
pb::Message DialReq(const std::vector<std::string>& addrs, uint64_t nonce = 7) {
  pb::Message m;
  auto* r = m.mutable_dialrequest();
  for (const auto& a : addrs) r->add_addrs(a);
  r->set_nonce(nonce);
  return m;
}

// A reset, an end of stream and an undecodable message all give nullopt. Tests that care which one
// it was look at the event or the reset code.
std::optional<pb::Message> ReadOne(network::Stream& s) {
  msgio::DelimitedReader r(s, maxMsgSize);
  pb::Message m;
  if (!r.ReadMsg(m).ok()) return std::nullopt;
  return m;
}

// Sends `total` bytes of filler as messages carrying `chunk` bytes of data each.
void SendFiller(network::Stream& s, uint64_t total, size_t chunk) {
  // The total counts data bytes, not the bytes of the encoded messages. With a total of 9000 and a
  // chunk of 4000 the messages carry 4000, 4000 and 1000, so just the last one can be shorter than
  // the chunk.
  while (total > 0) {
    const size_t n = std::min<uint64_t>(chunk, total);
    pb::Message m;
    m.mutable_dialdataresponse()->set_data(std::string(n, 'x'));
    if (!msgio::WriteDelimited(s, m).ok()) return;  // the server gave up (a reset)
    total -= n;
  }
}

// Differs from the client's own address, so under the default policy a dial back to the client
// costs dial data first.
constexpr std::string_view kObserved = "/ip4/8.8.8.8/udp/4001/quic-v1";

// Every case ends with a proper answer and no dial. Each gets a fresh Fixture, so neither the rate
// limits nor the recorded nonces carry over to the next.
TEST(AutoNATv2Server, RefusalsWithoutADial) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(Fixture&)> addrs;
    bool allowPrivate;
  };
  const Case cases[] = {
      {"only private, loopback and localhost addresses",
       [](Fixture& f) {
         return std::vector<std::string>{Bytes(MA("/ip4/10.0.0.1/tcp/1")), Bytes(MA("/ip4/127.0.0.1/tcp/1")),
                                         Bytes(MA("/dns/localhost/tcp/1")), Bytes(f.ClientAddr())};
       },
       false},
      {"the dialable address is the 51st",
       [](Fixture& f) {
         // Fills indexes 0 to 49 with an address the dialer host cannot dial, which puts the
         // client's good address at index 50. A refusal then proves that the server looks at no
         // more than the first 50 entries.
         std::vector<std::string> v(50, Bytes(MA("/ip4/8.8.4.4/tcp/1")));
         v.push_back(Bytes(f.ClientAddr()));
         return v;
       },
       true},
      {"nothing decodes", [](Fixture&) { return std::vector<std::string>{"\xff\xff", ""}; }, true},
      {"no addresses", [](Fixture&) { return std::vector<std::string>{}; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = defaultSettings();
    s.allowPrivateAddrs = c.allowPrivate;
    Fixture f(s);
    auto x = f.Start(kObserved);
    ASSERT_TRUE(msgio::WriteDelimited(*x->client, DialReq(c.addrs(f))).ok());
    auto res = ReadOne(*x->client);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->dialresponse().status(), pb::DialResponse::E_DIAL_REFUSED);
    // Zero is the unset field here and doesn't point at the first address. UNUSED in the dial
    // status tells the two apart.
    EXPECT_EQ(res->dialresponse().addridx(), 0u);
    EXPECT_EQ(res->dialresponse().dialstatus(), pb::UNUSED);
    auto ev = Fixture::Finish(*x);
    // A refusal is an ordinary outcome of serving, so the event carries the status but no error.
    EXPECT_FALSE(ev.Error);
    EXPECT_EQ(ev.ResponseStatus, pb::DialResponse::E_DIAL_REFUSED);
    EXPECT_FALSE(ev.DialedAddr);
    std::lock_guard lk(f.mu);
    EXPECT_TRUE(f.nonces.empty());
  }
}

// These failures get no answer at all, just a reset. One Fixture serves the six cases: they stay
// under the 12 requests a minute that the default settings allow one peer, and each is finished
// before the next starts.
TEST(AutoNATv2Server, BrokenRequestsAndScopes) {
  struct Case {
    const char* name;
    std::string bytes;  // written before the client closes its side
    bool refuseService, refuseMemory;
    std::string err;
  };
  pb::Message notARequest;
  notARequest.mutable_dialdataresponse()->set_data("x");
  // Encodes to a zero length prefix with no body. It reads well but holds no member, which has to
  // count as a bad request and not as a failed read.
  pb::Message empty;
  const auto enc = [](const pb::Message& m) {
    auto v = msgio::EncodeDelimited(m);
    return std::string(v.begin(), v.end());
  };
  // The prefix of the too long case is the varint 0x81 0x40: 1 from the low seven bits plus 64 *
  // 128 from the next, so 8193. The body really is that long, so the failure comes from the size
  // and not from missing bytes.
  const Case cases[] = {
      {"service refused", "", true, false, "failed to attach stream to autonat-v2"},
      {"memory refused", "", false, true, "resource limit exceeded"},
      {"end of stream", "", false, false, "read failed"},
      {"too long", std::string("\x81\x40", 2) + std::string(8193, 'a'), false, false, "read failed"},
      {"not a request", enc(notARequest), false, false, "bad request"},
      {"no member", enc(empty), false, false, "bad request"},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null scope leaves the stream's own in place, so the later cases get past admission and
    // fail on their bytes.
    auto x = f.Start(kObserved, c.refuseService || c.refuseMemory
                                    ? std::make_shared<RefusingScope>(c.refuseService, c.refuseMemory)
                                    : nullptr);
    (void)x->client->Write(std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    (void)x->client->CloseWrite();
    EXPECT_FALSE(ReadOne(*x->client));  // nothing written, the stream reset
    auto ev = Fixture::Finish(*x);
    ASSERT_TRUE(ev.Error);
    // Just the start is compared, because the message may go on with the underlying cause.
    EXPECT_EQ(ev.Error.Message().substr(0, c.err.size()), c.err);
    // The event still carries a status although the client was sent none.
    EXPECT_EQ(ev.ResponseStatus, pb::DialResponse::E_INTERNAL_ERROR);
    EXPECT_EQ(ev.DialStatus, pb::UNUSED);
    EXPECT_FALSE(ev.DialDataRequired);
  }
}

// Index 0 doesn't decode and index 1 has no transport on the dialer host, so the client's address
// at index 2 is dialed. The index in the answer counts positions in the request, skipped entries
// included.
TEST(AutoNATv2Server, DialBackSkippingUndecodableAndUndialable) {
  auto s = defaultSettings();
  s.allowPrivateAddrs = true;
  // With the policy off the first message back is the final answer. Otherwise it would be a demand
  // for data.
  s.dataRequestPolicy = [](const Multiaddr&, const Multiaddr&) { return false; };
  Fixture f(s);
  auto x = f.Start(kObserved);
  // All eight bytes of the nonce differ, so one cut short or reordered on the way would not
  // compare equal below.
  ASSERT_TRUE(msgio::WriteDelimited(*x->client, DialReq({"\x01garbage", Bytes(MA("/ip4/8.8.4.4/tcp/1")),
                                                         Bytes(f.ClientAddr())},
                                                        0x1122334455667788ULL))
                  .ok());
  auto res = ReadOne(*x->client);  // no data demand comes first
  ASSERT_TRUE(res);
  ASSERT_TRUE(res->has_dialresponse());
  EXPECT_EQ(res->dialresponse().status(), pb::DialResponse::OK);
  EXPECT_EQ(res->dialresponse().addridx(), 2u);
  EXPECT_EQ(res->dialresponse().dialstatus(), pb::OK);
  auto ev = Fixture::Finish(*x);
  EXPECT_FALSE(ev.Error);
  EXPECT_FALSE(ev.DialDataRequired);
  EXPECT_EQ(ev.DialedAddr, f.ClientAddr());
  {
    std::lock_guard lk(f.mu);
    EXPECT_EQ(f.nonces, std::vector<uint64_t>{0x1122334455667788ULL});
  }
  // The dialer host forgot the peer again.
  EXPECT_TRUE(f.dialerNode->host->Peerstore()->Addrs(f.clientNode->id).empty());
  EXPECT_EQ(f.dialerNode->host->Network()->Connectedness(f.clientNode->id), network::Connectedness::NotConnected);
}

// The address can be dialed in principle, so it passes selection, but nothing listens there. The
// response status is OK because the request was served, and the failure shows in the dial status
// alone.
TEST(AutoNATv2Server, DialErrorWhenNothingListens) {
  auto s = defaultSettings();
  s.allowPrivateAddrs = true;
  s.dataRequestPolicy = [](const Multiaddr&, const Multiaddr&) { return false; };
  Fixture f(s);
  auto x = f.Start(kObserved);
  ASSERT_TRUE(msgio::WriteDelimited(*x->client, DialReq({Bytes(MA("/memory/999999"))})).ok());
  auto res = ReadOne(*x->client);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->dialresponse().status(), pb::DialResponse::OK);
  EXPECT_EQ(res->dialresponse().dialstatus(), pb::E_DIAL_ERROR);
  EXPECT_EQ(Fixture::Finish(*x).DialStatus, pb::E_DIAL_ERROR);
}

// Runs the demand, the filler and the dial back with the default policy. Whether the filler is
// accepted decides between a normal answer and a reset.
TEST(AutoNATv2Server, DialDataExchanges) {
  struct Case {
    const char* name;
    size_t chunk;     // filler per message; 0: send one message over 8192 bytes
    bool ok;
  };
  const Case cases[] = {
      {"4000-byte messages", 4000, true},
      {"odd sizes", 7777, true},
      {"a message under 100 bytes mid-way", 99, false},
      {"a message over 8192 bytes", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto x = f.Start(kObserved);
    ASSERT_TRUE(msgio::WriteDelimited(*x->client, DialReq({Bytes(f.ClientAddr())}, 42)).ok());
    auto demand = ReadOne(*x->client);
    ASSERT_TRUE(demand);
    ASSERT_TRUE(demand->has_dialdatarequest());
    EXPECT_EQ(demand->dialdatarequest().addridx(), 0u);
    const uint64_t n = demand->dialdatarequest().numbytes();
    // The demanded amount lies in a half-open range: the minimum can occur, the maximum cannot.
    EXPECT_GE(n, minHandshakeSizeBytes);
    EXPECT_LT(n, maxHandshakeSizeBytes);
    if (c.chunk == 0) {
      // One message whose data alone is over the 8192 bytes a message may have, so it fails on its
      // size, whatever amount was demanded.
      SendFiller(*x->client, 9000, 9000);
    } else {
      // Sends exactly the demanded number of data bytes. With 99-byte chunks the first message
      // already fails, as it is under 100 bytes while more is still owed.
      SendFiller(*x->client, n, c.chunk);
    }
    auto res = ReadOne(*x->client);
    auto ev = Fixture::Finish(*x);
    // Holds for the failing cases too: the address was chosen and the demand sent before any
    // filler was read.
    EXPECT_TRUE(ev.DialDataRequired);
    EXPECT_EQ(ev.DialedAddr, f.ClientAddr());
    if (c.ok) {
      ASSERT_TRUE(res);
      EXPECT_EQ(res->dialresponse().status(), pb::DialResponse::OK);
      EXPECT_EQ(res->dialresponse().dialstatus(), pb::OK);
      EXPECT_FALSE(ev.Error);
    } else {
      // Refused filler ends in a reset, so no response can be read.
      EXPECT_FALSE(res);
      // Compares with the error value and not its text, so the check doesn't depend on the
      // wording.
      EXPECT_TRUE(util::Is(ev.Error, errDialDataRefused));
      EXPECT_EQ(ev.ResponseStatus, pb::DialResponse::E_INTERNAL_ERROR);
    }
  }
}

// The byte accounting without a server: 4006-byte messages count 4000 each, the last
// message may be short, and a too-long one is "short buffer".
TEST(AutoNATv2Server, ReadDialDataCounts) {
  struct Case {
    uint64_t want;
    std::vector<size_t> chunks;
    std::string err;  // empty: success
  };
  // In the fourth case seven messages of 4000 make 28000, and 2001 more reach 30001. The single
  // byte in the third passes because it completes the amount, while the 99 bytes in the fifth fail
  // because 3901 would still be owed after them.
  const Case cases[] = {
      {8000, {4000, 4000}, ""},
      {8001, {4000, 4000}, "dial data read"},  // one byte short, then end of stream
      {8001, {4000, 4000, 1}, ""},
      {30001, {4000, 4000, 4000, 4000, 4000, 4000, 4000, 2001}, ""},
      {8000, {4000, 99, 4000}, "dial data msg too small: 99"},
      {8000, {9000}, "dial data read: short buffer"},
  };
  for (const auto& c : cases) {
    auto [a, b] = p2p::testing::FakeStream::Pair();
    for (auto n : c.chunks) {
      pb::Message m;
      m.mutable_dialdataresponse()->set_data(std::string(n, 'x'));
      if (n == 4000) {
        // The 4000 data bytes take a one-byte tag and a two-byte length, giving 4003, and the
        // enclosing member adds the same again: 4006.
        ASSERT_EQ(m.ByteSizeLong(), 4006u);
      }
      // The whole script is written before anything reads, so this relies on the stream pair
      // buffering all of it.
      ASSERT_TRUE(msgio::WriteDelimited(*a, m).ok());
    }
    (void)a->CloseWrite();
    // The writing side is closed by now, so a script that is too short ends in an error instead of
    // a read that waits for more.
    auto st = readDialData(c.want, *b);
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message().substr(0, c.err.size()), c.err);
    }
  }
}

// The client takes the dial back and its nonce but never replies. The connection itself worked, so
// the server gives up waiting after five seconds and still reports OK.
TEST(AutoNATv2Server, UnansweredDialBackIsOKAfterFiveSeconds) {
  auto s = defaultSettings();
  s.allowPrivateAddrs = true;
  s.dataRequestPolicy = [](const Multiaddr&, const Multiaddr&) { return false; };
  Fixture f(s);
  f.answerDialBack = false;
  // Taken before serving starts, so the measured time includes the dial. The lower bound allows
  // half a second for timer slack.
  const auto t0 = std::chrono::steady_clock::now();
  auto x = f.Start(kObserved);
  ASSERT_TRUE(msgio::WriteDelimited(*x->client, DialReq({Bytes(f.ClientAddr())})).ok());
  auto res = ReadOne(*x->client);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->dialresponse().dialstatus(), pb::OK);
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(5) + util::testutil::kSoonAfter);
  Fixture::Finish(*x);
}

// The client end stays open in the Exchange and sends nothing. Closing it would give an end of
// stream at once, and the read would fail without the deadline playing a part.
TEST(AutoNATv2Server, ReadsFailFifteenSecondsAfterServingBegan) {
  Fixture f;
  const auto t0 = std::chrono::steady_clock::now();
  auto x = f.Start(kObserved);  // the client never writes
  auto ev = Fixture::Finish(*x);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(ev.Error);
  EXPECT_EQ(ev.Error.Message().substr(0, 11), "read failed");
  EXPECT_GE(took, std::chrono::milliseconds(14500));
  EXPECT_LT(took, std::chrono::seconds(15) + util::testutil::kSoonAfter);
}

// Shows two rejections at different stages with the same status: the first after an address was
// picked, the second before the request is read.
TEST(AutoNATv2Server, RejectionsAreAnswered) {
  auto s = defaultSettings();
  s.allowPrivateAddrs = true;
  // The request itself is admitted, and the refusal comes only when the server wants to ask for
  // data. That is why DialDataRequired is true below while no address counts as dialed.
  s.serverDialDataRPM = 0;  // every data demand refused
  s.serverPerPeerRPM = 1;
  Fixture f(s);
  {
    auto x = f.Start(kObserved);
    ASSERT_TRUE(msgio::WriteDelimited(*x->client, DialReq({Bytes(f.ClientAddr())})).ok());
    auto res = ReadOne(*x->client);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->dialresponse().status(), pb::DialResponse::E_REQUEST_REJECTED);
    auto ev = Fixture::Finish(*x);
    EXPECT_TRUE(ev.DialDataRequired);
    EXPECT_FALSE(ev.DialedAddr);
    EXPECT_FALSE(ev.Error);
  }
  {
    auto x = f.Start(kObserved);  // the peer's one request this minute is spent
    // No request was written on this stream. An answer arriving anyway shows that the limiter is
    // asked before anything is read.
    auto res = ReadOne(*x->client);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->dialresponse().status(), pb::DialResponse::E_REQUEST_REJECTED);
    auto ev = Fixture::Finish(*x);
    EXPECT_FALSE(ev.DialDataRequired);
    EXPECT_EQ(ev.ResponseStatus, pb::DialResponse::E_REQUEST_REJECTED);
  }
}

// The three cases cover the three places an answer is written. In each the event keeps the status
// that was decided, with the failed write as its error.
TEST(AutoNATv2Server, AnswersThatCannotBeWrittenResetTheStream) {
  struct Case {
    const char* name;
    int perPeerRPM;
    std::function<std::vector<std::string>(Fixture&)> addrs;
    pb::DialResponse::ResponseStatus status;
    pb::DialStatus dial;
  } cases[] = {
      {"rejected", 0, [](Fixture& f) { return std::vector<std::string>{Bytes(f.ClientAddr())}; },
       pb::DialResponse::E_REQUEST_REJECTED, pb::UNUSED},
      {"dial refused", 12, [](Fixture&) { return std::vector<std::string>{"\x01garbage"}; },
       pb::DialResponse::E_DIAL_REFUSED, pb::UNUSED},
      {"dialed", 12, [](Fixture& f) { return std::vector<std::string>{Bytes(f.ClientAddr())}; },
       pb::DialResponse::OK, pb::OK},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = defaultSettings();
    s.allowPrivateAddrs = true;
    // Zero rejects the peer's very first request. The other cases use 12, which lets their single
    // request through.
    s.serverPerPeerRPM = tc.perPeerRPM;
    s.dataRequestPolicy = [](const Multiaddr&, const Multiaddr&) { return false; };
    Fixture f(s);
    auto x = f.Start(kObserved, nullptr, true);
    // A rejection comes before the request is read: its reset may beat this write.
    (void)msgio::WriteDelimited(*x->client, DialReq(tc.addrs(f)));
    auto ev = Fixture::Finish(*x);
    EXPECT_EQ(ev.ResponseStatus, tc.status);
    // The dial back runs on a separate connection from the dialer host, so it succeeds even though
    // the result cannot be written to the requesting stream.
    EXPECT_EQ(ev.DialStatus, tc.dial);
    ASSERT_TRUE(ev.Error);
    EXPECT_TRUE(ev.Error.Message().starts_with("write failed: ")) << ev.Error.Message();
    EXPECT_TRUE(x->server->ResetCode().has_value());
    EXPECT_FALSE(ReadOne(*x->client));  // nothing but the reset reaches the client
  }
}

TEST(AutoNATv2Server, DataPolicy) {
  struct Case {
    const char* observed;
    const char* dial;
    bool demand;
  };
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/1", "/ip4/1.2.3.4/udp/9/quic-v1", false},
      {"/ip4/1.2.3.4/tcp/1", "/ip4/1.2.3.5/tcp/1", true},
      {"/ip4/1.2.3.4/tcp/1", "/ip6/::ffff:1.2.3.4/tcp/1", false},
      {"/ip6/2001:db8::1/tcp/1", "/ip6zone/eth0/ip6/2001:db8::1/tcp/2", false},
      {"/ip6/2001:db8::1/tcp/1", "/ip6/2001:db8::2/tcp/1", true},
      {"/ip4/1.2.3.4/tcp/1", "/dns/example.com/tcp/1", true},
      {"/memory/1", "/ip4/1.2.3.4/tcp/1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(amplificationAttackPrevention(MA(c.observed), MA(c.dial)), c.demand) << c.observed << " " << c.dial;
  }
}

// Known error values map to their own label and everything else to "other", so texts that vary
// from request to request cannot create new label values.
TEST(AutoNATv2Server, MetricLabels) {
  EXPECT_EQ(getErrString(util::Error()), "nil");
  EXPECT_EQ(getErrString(errBadRequest), "bad request");
  EXPECT_EQ(getErrString(errDialDataRefused), "dial data refused");
  EXPECT_EQ(getErrString(errResourceLimitExceeded), "resource limit exceeded");
  EXPECT_EQ(getErrString(util::Error::New("bad request")), "other");  // a look-alike is not the value
  EXPECT_EQ(getErrString(util::Error::New("read failed: eof")), "other");
  struct Case {
    // No address and an empty address are different cases: the first gives an empty label, the
    // second "unknown". The dnsaddr form shares the label of dns, while dns4 and dns6 keep their
    // own.
    std::optional<Multiaddr> a;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {Multiaddr(), "unknown"},
      {MA("/ip4/1.2.3.4/tcp/1"), "ip4"},
      {MA("/ip6/::1/tcp/1"), "ip6"},
      {MA("/dns/a.b/tcp/1"), "dns"},
      {MA("/dnsaddr/a.b"), "dns"},
      {MA("/dns4/a.b/tcp/1"), "dns4"},
      {MA("/dns6/a.b/tcp/1"), "dns6"},
      {MA("/memory/3"), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(getIPOrDNSVersion(c.a), c.want);
}

// Every block builds a new limiter on the same clock, which runs on from where the last block left
// it. Only differences in time matter.
TEST(AutoNATv2RateLimiter, Windows) {
  util::ManualClock clock;
  auto s = defaultSettings();
  s.clock = &clock;
  const peer::ID a = RandomPeer();

  {  // 12 per peer; an entry exactly 60 s old no longer counts
    rateLimiter l(s);
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(l.Accept(a)) << i;
      // Completing at once keeps the limit of two requests in progress out of the way, so only the
      // count per minute can refuse.
      l.CompleteRequest(a);
      clock.Advance(std::chrono::seconds(1));
    }
    EXPECT_FALSE(l.Accept(a));
    EXPECT_TRUE(l.Accept(RandomPeer()));  // others still pass
    // The requests came at seconds 0 to 11 and the clock now stands at 12. Adding 48 s less 1 ns
    // leaves the first one just inside the window.
    clock.Advance(std::chrono::seconds(48) - std::chrono::nanoseconds(1));  // oldest is 60 s - 1 ns old
    EXPECT_FALSE(l.Accept(a));
    clock.Advance(std::chrono::nanoseconds(1));
    // The first entry has expired, which leaves 11. The two refused attempts cannot have been
    // recorded, or there would be 13 and this would be refused.
    EXPECT_TRUE(l.Accept(a));
  }
  {  // 60 in all
    rateLimiter l(s);
    for (int i = 0; i < 60; ++i) {
      // A new peer each time keeps the limit per peer from being reached, so the refusal of `a`,
      // which has not asked this limiter before, comes from the total.
      const auto p = RandomPeer();
      ASSERT_TRUE(l.Accept(p)) << i;
      l.CompleteRequest(p);
    }
    EXPECT_FALSE(l.Accept(a));
    clock.Advance(std::chrono::seconds(60));
    EXPECT_TRUE(l.Accept(a));
  }
  {  // 2 at once per peer
    rateLimiter l(s);
    EXPECT_TRUE(l.Accept(a));
    EXPECT_TRUE(l.Accept(a));
    EXPECT_FALSE(l.Accept(a));
    l.CompleteRequest(a);
    EXPECT_TRUE(l.Accept(a));
    l.CompleteRequest(a);
    l.CompleteRequest(a);
    l.CompleteRequest(a);  // one too many: logged, no harm
    EXPECT_TRUE(l.Accept(a));
    EXPECT_TRUE(l.Accept(a));
    // If the surplus completion had pushed the count below zero, a third request would be admitted
    // here.
    EXPECT_FALSE(l.Accept(a));
  }
  {  // 12 data demands in all, whoever asks
    rateLimiter l(s);
    // Different peers use up the allowance, so it is shared by all of them and not kept per peer.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(l.AcceptDialDataRequest(RandomPeer())) << i;
    EXPECT_FALSE(l.AcceptDialDataRequest(a));
    clock.Advance(std::chrono::seconds(60));
    EXPECT_TRUE(l.AcceptDialDataRequest(a));
  }
  {  // after Close every admission is refused and late completions change nothing
    rateLimiter l(s);
    EXPECT_TRUE(l.Accept(a));
    l.Close();
    // The first completion matches the request admitted before Close and the second matches
    // nothing. Both must be harmless, as requests may still be finishing when the server closes.
    l.CompleteRequest(a);
    l.CompleteRequest(a);
    EXPECT_FALSE(l.Accept(a));
    EXPECT_FALSE(l.Accept(RandomPeer()));
    EXPECT_FALSE(l.AcceptDialDataRequest(a));
  }
}

// Start adds the dial protocol to the server host and Close takes it away again. Serving a stream
// directly after that shows that the limiter was closed too.
TEST(AutoNATv2Server, StartServesAndCloseClosesTheDialer) {
  Fixture f;
  f.srv->Start();
  auto protos = f.serverNode->host->Mux()->Protocols();
  EXPECT_NE(std::find(protos.begin(), protos.end(), network::ProtocolID(DialProtocol)), protos.end());
  f.srv->Close();
  protos = f.serverNode->host->Mux()->Protocols();
  EXPECT_EQ(std::find(protos.begin(), protos.end(), network::ProtocolID(DialProtocol)), protos.end());
  // A closed limiter refuses the next request.
  auto x = f.Start(kObserved);
  auto res = ReadOne(*x->client);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->dialresponse().status(), pb::DialResponse::E_REQUEST_REJECTED);
  Fixture::Finish(*x);
}

TEST(AutoNATv2Server, CompletedRequestsCounted) {
  // Declared before the fixture so that it is destroyed after it, since the server's tracer was
  // made with a pointer to this registry.
  prometheus::Registry reg;
  auto s = defaultSettings();
  s.metricsTracer = NewMetricsTracer(&reg);
  Fixture f(s);
  const std::string name = "libp2p_autonatv2_requests_completed_total";
  // Goes through handleDialRequest, the path that reports metrics, on the test's own thread. That
  // works because the request is written and the client's side closed beforehand, so the server
  // never waits for input.
  auto serve = [&](const std::string& bytes) {
    auto [client, server] = p2p::testing::FakeStream::Pair();
    p2p::testing::FakeConnParams cp;
    cp.remote_peer = f.clientNode->id;
    cp.remote_addr = MA(kObserved);
    // Has to stay in a local until serving is over, as the stream alone doesn't keep its
    // connection alive.
    auto conn = p2p::testing::FakeConn::New(cp);
    server->SetConn(conn);
    (void)client->Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    (void)client->CloseWrite();
    f.srv->handleDialRequest(server);
  };
  auto enc = [](const pb::Message& m) {
    auto v = msgio::EncodeDelimited(m);
    return std::string(v.begin(), v.end());
  };
  serve(enc(DialReq({Bytes(MA("/ip4/10.1.1.1/tcp/1"))})));
  EXPECT_EQ(autonat::testing::MetricValue(reg, name, "response_status", "E_DIAL_REFUSED"), 1);
  // A refusal is counted with the error label "nil", since it was answered normally.
  EXPECT_EQ(autonat::testing::MetricValue(reg, name, "server_error", "nil"), 1);
  pb::Message notARequest;
  // Touching the member is enough to select it, so this is a valid message of the wrong kind even
  // with all its fields unset.
  notARequest.mutable_dialresponse();
  serve(enc(notARequest));
  EXPECT_EQ(autonat::testing::MetricValue(reg, name, "server_error", "bad request"), 1);
}

}  // namespace
}  // namespace p2p::autonatv2
