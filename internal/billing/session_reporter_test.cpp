// The session reporter on a manual clock, on the loopback of a namespace the test makes:
// its node is a data-plane node, the relays are p2p-testnode relays receiving records
// (relay --sessions), and its peers are real nodes reached directly over QUIC, over TCP
// only, or only through a relay circuit.
#include "internal/billing/session_reporter.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/dataPlane/p2p/node.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/overlay/overlay.h"
#include "model/json.h"
#include "platform/testing/netns.h"
#include "internal/network/free_port.h"
#include "platform/testing/temp_root.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "util/fd.h"
#include "util/testing/test_deadline.h"

namespace vantle::billing {
namespace {

namespace ptest = platform::testing;
namespace dp = dataplane::overlay;
using namespace std::chrono_literals;
using util::testutil::Eventually;

// Returns the marshalled private key as raw bytes carried in a string, not as text. Each call
// generates a new key, so a node built from it gets an identity of its own.
std::string NewKey() {
  auto kp = p2p::crypto::GenerateEd25519Key();
  auto raw = p2p::crypto::MarshalPrivateKey(*kp.value().priv);
  return std::string(raw->begin(), raw->end());
}

// A port free in `ns` for "tcp" or "udp".
int FreePort(const ptest::NetNamespace& ns, std::string_view protocol) {
  // Ports belong to a network namespace, so the search has to run inside `ns`; a port free outside
  // could be taken there. Gives 0 when the search fails.
  return ns.Run([protocol] { return network::RandomPort(protocol).value_or(0); });
}

std::string Quic(int port) { return "/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1"; }

// A p2p-testnode relay that receives records and answers as `mode` says.
struct SessionRelay {
  // The key file is named after the mode, so relays of different modes can share one directory and
  // still keep separate identities.
  SessionRelay(const ptest::NetNamespace& ns, const std::string& dir, const std::string& mode)
      : child(ns, {P2P_TESTNODE, "relay", Quic(FreePort(ns, "udp")), "--key", dir + "/" + mode + ".key",
                   "--sessions", mode}) {
    // "peer " is five characters, so substr(5) leaves the bare identifier: "peer abc" becomes
    // "abc".
    id = child.WaitFor("peer ").substr(5);
    addr = child.WaitFor("/ip4/");
  }
  // The records received so far (the lines the relay has printed are read first).
  std::vector<sessionRequest> Records() {
    // Stops at the first read that brings nothing within 5 ms. A record the relay prints later is
    // missed by this call, which is why tests that expect a record poll through Eventually.
    while (!child.ReadLine(std::chrono::milliseconds(5)).empty()) {
    }
    std::vector<sessionRequest> out;
    const std::string text = child.Output();
    // Parses the whole output again on each call, so the result is cumulative since the relay
    // started. "session: " is nine characters: with a match at 0 and the newline at 40, substr(9,
    // 31) takes characters 9 to 39. With no newline the text is taken to its end, and the next
    // search, starting from npos, ends the loop.
    for (size_t pos = 0; (pos = text.find("session: ", pos)) != std::string::npos;) {
      const size_t end = text.find('\n', pos);
      auto r = model::ParseJson<sessionRequest>(text.substr(pos + 9, end - pos - 9));
      EXPECT_TRUE(r.ok()) << text;
      if (r.ok()) out.push_back(*r);
      pos = end;
    }
    return out;
  }
  size_t Count() { return Records().size(); }
  ptest::NsChild child;
  std::string id, addr;
};

// Which peers' verifications ended, and which retries.
class Seen {
 public:
  // Runs on whichever thread the reporter calls its hook from, while the test thread polls the
  // counters; hence the lock here and in the readers.
  void Verified(const std::string& peer) {
    std::lock_guard lk(mu_);
    ++verified_[peer];
  }
  void Retried(const std::string& id) {
    std::lock_guard lk(mu_);
    ++retried_[id];
  }
  // Uses find rather than operator[], so asking about a peer never seen gives 0 and adds no entry.
  int Verifications(const std::string& peer) const {
    std::lock_guard lk(mu_);
    auto it = verified_.find(peer);
    return it == verified_.end() ? 0 : it->second;
  }
  // Sums over all sessions and all reporters of the test. A later block must therefore compare
  // with a count taken at its own start.
  int Retries() const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& [_, k] : retried_) n += k;
    return n;
  }
  int Retries(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = retried_.find(id);
    return it == retried_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> verified_, retried_;
};

// Each test gets its own namespace, node and manual clock. Reporters wait on timers_, so a 10 s or
// 60 s wait passes only when the test advances clock_; pings and sends still take real time, so
// their outcome is awaited with Eventually.
class SessionReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs, with node_ null.
    if (!ptest::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(ns_.ok());
    // A socket stays in the namespace it was created in, so the node has to be built inside Run to
    // share a loopback with the relays and peers. A failed creation gives null, which the
    // assertion below catches.
    node_ = ns_.Run([&]() -> p2p::config::NodePtr {
      auto params = dp::NodeParamsFor(wg_, NewKey(), 0, nullptr, nullptr);
      params.listenIP = [] { return std::string("127.0.0.1"); };
      auto n = overlay::CreateNode(dp::kDataPlane, nullptr, params);
      return n.ok() ? *n : nullptr;
    });
    ASSERT_TRUE(node_);
  }
  void TearDown() override {
    // Reporters go first because they use the node as their host, which must outlive them; the
    // node is closed last.
    for (auto& r : reporters_) r->Stop();
    reporters_.clear();
    peers_.clear();
    if (node_) (void)node_->Close();
  }

  p2p::host::Host& host() { return *node_; }
  std::string self() { return node_->ID().String(); }

  std::shared_ptr<SessionReporter> Reporter(const std::vector<std::string>& relays, std::string name = "agent-a") {
    // Only the timers are replaced. The executor and the pool stay null, so retries and sends run
    // on the process-wide ones, and the hooks arrive from other threads.
    ReporterOptions o;
    o.timers = &timers_;
    o.afterVerify = [this](const std::string& p) { seen_.Verified(p); };
    o.afterRetry = [this](const std::string& id) { seen_.Retried(id); };
    auto r = NewSessionReporter(nullptr, host(), relays, self(), std::move(name), o);
    // Keeping a reference lets TearDown stop the reporter even when a failed assertion leaves the
    // test early. A null result is handed back but not stored.
    if (r) reporters_.push_back(r);
    return r;
  }

  // An in-process QUIC peer on the namespace's loopback, connected to the node.
  std::string DirectPeer(bool answersPing) {
    auto made = ns_.Run([&]() -> std::unique_ptr<p2p::basichost::testing::Node> {
      p2p::basichost::testing::NodeOptions o;
      o.kind = p2p::basichost::testing::Kind::QUIC;
      // With ping off the peer still connects over QUIC, so it passes the direct-connection check
      // and fails only at the ping.
      o.host.EnablePing = answersPing;
      auto n = p2p::basichost::testing::NewNode(std::move(o));
      if (!n.ok() || !(*n)->Listen().ok()) return nullptr;
      return std::move(*n);
    });
    EXPECT_TRUE(made);
    if (!made) return "";
    EXPECT_TRUE(ns_.Run([&] { return host().Connect(nullptr, made->Info()).ok(); }));
    // Read before the move below, which empties `made`. peers_ then owns the node; were it
    // destroyed on return, the connection would go with it.
    const std::string id = made->id.String();
    peers_.push_back(std::move(made));
    return id;
  }

  // A p2p-testnode peer the node reaches at `addr` (its "/p2p/<id>" address).
  std::string ChildPeer(std::vector<std::string> argv, const std::string& prefix, const std::string& suffix = "") {
    children_.push_back(std::make_unique<ptest::NsChild>(ns_, std::move(argv)));
    const std::string line = children_.back()->WaitFor(prefix);
    EXPECT_FALSE(line.empty()) << children_.back()->Output();
    auto info = p2p::peer::AddrInfoFromString(line + suffix);
    EXPECT_TRUE(info.ok()) << line;
    if (!info.ok()) return "";
    // Permits a connection through a relay circuit, which counts as limited. It makes no
    // difference to a peer reached directly.
    auto ctx = p2p::network::WithAllowLimitedConn(util::Background(), "test");
    auto st = ns_.Run([&] { return host().Connect(ctx, *info); });
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return info->ID.String();
  }

  ptest::TempRoot root_{"vantle-billing"};
  // Members are destroyed in reverse order, so the child processes' objects, the peers and the
  // node go before the namespace and the temporary directory they use.
  ptest::NetNamespace ns_{"obl"};
  util::ManualClock clock_;
  // Holds on to clock_, so it has to be declared after it.
  util::TimerService timers_{clock_};
  util::WaitGroup wg_;
  p2p::config::NodePtr node_;
  Seen seen_;
  std::vector<std::shared_ptr<SessionReporter>> reporters_;
  std::vector<std::unique_ptr<p2p::basichost::testing::Node>> peers_;
  std::vector<std::unique_ptr<ptest::NsChild>> children_;
};

// One accepting relay and four peers that differ in how they are reached serve a table of cases.
// Each case gets a new reporter, while the clock, the relay's records and the verification counts
// run on from case to case.
TEST_F(SessionReporterTest, StabilityVerificationAndDedup) {
  logger::LogLines lines;
  SessionRelay relay(ns_, root_.path(), "accept");
  ASSERT_FALSE(relay.addr.empty()) << relay.child.Output();
  // The reporter takes only identifiers from the relay texts, so the node must already be
  // connected to the relay, or know its address, for a send to succeed.
  ASSERT_TRUE(ns_.Run([&] { return host().Connect(nullptr, p2p::peer::AddrInfoFromString(relay.addr).value()).ok(); }));

  const std::string direct = DirectPeer(true), mute = DirectPeer(false);
  const std::string tcp = ChildPeer({P2P_TESTNODE, "listen", "/ip4/127.0.0.1/tcp/" +
                                                                 std::to_string(FreePort(ns_, "tcp"))},
                                    "/ip4/127.0.0.1/tcp/");
  // Reserved on the relay and reached only through it.
  const std::string relayed = [&] {
    // The circuit address contains the relay's own address, so connecting to it goes through the
    // relay and leaves the node without a direct connection to this peer.
    children_.push_back(std::make_unique<ptest::NsChild>(
        ns_, std::vector<std::string>{P2P_TESTNODE, "listen", Quic(FreePort(ns_, "udp")), "--reserve",
                                      relay.addr}));
    const std::string circuit = children_.back()->WaitFor(relay.addr + "/p2p-circuit/p2p/");
    EXPECT_FALSE(circuit.empty()) << children_.back()->Output();
    auto info = p2p::peer::AddrInfoFromString(circuit).value();
    auto ctx = p2p::network::WithAllowLimitedConn(util::Background(), "test");
    auto st = ns_.Run([&] { return host().Connect(ctx, info); });
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return info.ID.String();
  }();
  ASSERT_FALSE(direct.empty() || mute.empty() || tcp.empty() || relayed.empty());

  const std::string relayID = relay.id;
  // Starts the peer's timer, moves the clock 10 s and waits for the verification.
  auto verify = [&](SessionReporter& r, const std::string& peer) {
    // Taken before the timer starts; a verification that ended before a later reading would be
    // counted in it and the wait would never see a rise. The call itself uses up 10 s of the
    // manual clock, which the cases subtract from their own advances.
    const int before = seen_.Verifications(peer);
    r.OnDirectEstablished(peer, "host-" + peer.substr(peer.size() - 4), relayID);
    clock_.Advance(kStabilityWait);
    return Eventually([&] { return seen_.Verifications(peer) > before; });
  };
  auto records = [&] { return relay.Count(); };
  struct Case {
    const char* name;
    std::function<void(SessionReporter&)> run;
    size_t reports;  // new records at the relay
    // Empty when the case has no line to check.
    std::string line;  // a log line the case must write
  };
  const std::vector<Case> cases = {
      {"a second success within 10 s starts no second timer",
       [&](SessionReporter& r) {
         r.OnDirectEstablished(direct, "b", relayID);
         clock_.Advance(5s);
         // At 5 s the first timer still has 5 s to run, and this call must leave it alone. Had it
         // restarted the timer, the verification would come at 15 s and the wait at 10 s below
         // would fail.
         r.OnDirectEstablished(direct, "b", relayID);
         EXPECT_EQ(r.PendingTimers(), 1u);
         clock_.Advance(5s);
         // The exact count holds only while this is the first case to verify `direct`, since the
         // counts are never reset.
         ASSERT_TRUE(Eventually([&] { return seen_.Verifications(direct) == 1; }));
         clock_.Advance(10s);
         EXPECT_EQ(timers_.ArmedCount(), 0u);
       },
       1, "timer already pending for peer " + direct + ", skipping"},
      {"a cancel within 10 s means no verification",
       [&](SessionReporter& r) {
         r.OnDirectEstablished(direct, "b", relayID);
         clock_.Advance(9s);
         r.CancelPendingTimer(direct);
         EXPECT_EQ(timers_.ArmedCount(), 0u);  // nothing left to run one
         clock_.Advance(10s);
         EXPECT_EQ(r.PendingTimers(), 0u);
       },
       0, "cancelled pending billing timer for peer " + direct},
      {"reached only through a relay: skipped", [&](SessionReporter& r) { ASSERT_TRUE(verify(r, relayed)); }, 0,
       "peer " + relayed + " no longer has direct UDP connection after 10s, skipping billing report"},
      {"reached only over TCP: skipped", [&](SessionReporter& r) { ASSERT_TRUE(verify(r, tcp)); }, 0,
       "peer " + tcp + " no longer has direct UDP connection after 10s, skipping billing report"},
      {"a peer that does not answer the ping: skipped", [&](SessionReporter& r) { ASSERT_TRUE(verify(r, mute)); }, 0,
       "ping verification failed for peer " + mute},
      {"reported 29 min ago: skipped; 31 min ago: reported again",
       [&](SessionReporter& r) {
         // The first case reported this same pair 69 s earlier on the manual clock, yet this
         // report goes out: the window is kept by each reporter, not shared between them.
         ASSERT_TRUE(verify(r, direct));
         ASSERT_TRUE(Eventually([&] { return records() > 0; }));
         const size_t first = records();
         // verify adds the missing 10 s, so the check falls exactly 29 min after the report.
         clock_.Advance(29min - kStabilityWait);
         ASSERT_TRUE(verify(r, direct));  // 29 min after the report
         EXPECT_EQ(records(), first);
         // Brings the check to 31 min after the first report but only 2 min after the skipped one.
         // That it reports again shows that a skipped duplicate does not restart the window.
         clock_.Advance(2min - kStabilityWait);
         ASSERT_TRUE(verify(r, direct));  // 31 min after
       },
       2,
       "duplicate holepunch session detected for peers " + self() + " <-> " + direct + " within 30min window, skipping"},
      {"Stop with a timer pending: no verification afterwards",
       [&](SessionReporter& r) {
         r.OnDirectEstablished(direct, "b", relayID);
         r.OnDirectEstablished(tcp, "c", relayID);
         clock_.Advance(5s);
         r.Stop();
         EXPECT_EQ(timers_.ArmedCount(), 0u);
         EXPECT_EQ(r.PendingTimers(), 0u);
         clock_.Advance(10s);
         r.OnDirectEstablished(direct, "b", relayID);  // a stopped reporter starts nothing
         EXPECT_EQ(timers_.ArmedCount(), 0u);
       },
       0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay's records accumulate over the cases, so each case is judged by the increase.
    const size_t before = records();
    const int verifiedBefore = seen_.Verifications(direct) + seen_.Verifications(tcp);
    auto r = Reporter({relay.addr});
    ASSERT_TRUE(r);
    c.run(*r);
    r->Stop();
    // Waits for at least the expected number, and the equality below then catches a surplus
    // record.
    if (c.reports > 0) {
      ASSERT_TRUE(Eventually([&] { return records() >= before + c.reports; })) << lines.Text();
    }
    EXPECT_EQ(records(), before + c.reports) << relay.child.Output();
    if (!c.line.empty()) {
      EXPECT_TRUE(lines.Find(c.line)) << c.line << "\n" << lines.Text();
    }
    // The case's name selects this check. Those containing "skipped" do run a verification that
    // reports nothing; the cancel and Stop cases must run none. Renaming a case can therefore turn
    // the check on or off.
    if (c.reports == 0 && std::string_view(c.name).find("skipped") == std::string_view::npos) {
      EXPECT_EQ(seen_.Verifications(direct) + seen_.Verifications(tcp), verifiedBefore);
    }
  }
  // The records as sent: this agent first, the peer's host name as given, whole seconds.
  for (const auto& rec : relay.Records()) {
    EXPECT_EQ(rec.PeerIDA, self());
    EXPECT_EQ(rec.PeerIDB, direct);
    EXPECT_EQ(rec.HostnameA, "agent-a");
    // A time such as 1970-01-01T00:00:10Z has 20 characters; fractions of a second would make it
    // longer.
    EXPECT_EQ(rec.Timestamp.size(), 20u) << rec.Timestamp;
  }
}

TEST_F(SessionReporterTest, RelayTextsWithoutAnIdentityGiveNoReporter) {
  logger::LogLines lines;
  // No "/p2p/" part, no address at all, and an empty text: each is skipped, which leaves no relay
  // to report to.
  EXPECT_EQ(Reporter({"/ip4/127.0.0.1/udp/4001/quic-v1", "not an address", ""}), nullptr);
  EXPECT_TRUE(lines.Find("failed to resolve any relay peer IDs from multiAddrs, billing session reporter disabled"));
  // One usable text among them is enough, in order.
  const std::string id = node_->ID().String();
  // The node's own identifier serves as the relay's, since the text is only parsed here and
  // nothing is sent.
  auto r = Reporter({"/ip4/127.0.0.1/udp/4001/quic-v1", "/ip4/127.0.0.1/udp/4002/quic-v1/p2p/" + id});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->relayPeerIDs().size(), 1u);
  EXPECT_EQ(r->relayPeerIDs()[0].String(), id);
}

TEST_F(SessionReporterTest, SendsRetriesAndTheQueue) {
  logger::LogLines lines;
  SessionRelay silent(ns_, root_.path(), "silent"), reject(ns_, root_.path(), "reject"),
      accept(ns_, root_.path(), "accept");
  // The accepting relay is left out on purpose: the last block needs the first send to it to fail.
  for (auto* relay : {&silent, &reject}) {
    ASSERT_FALSE(relay->addr.empty()) << relay->child.Output();
    ASSERT_TRUE(
        ns_.Run([&] { return host().Connect(nullptr, p2p::peer::AddrInfoFromString(relay->addr).value()).ok(); }));
  }
  ASSERT_FALSE(accept.addr.empty()) << accept.child.Output();
  // An identity with no node behind it is enough, because Report sends without verifying the peer.
  const std::string peerB = p2p::peer::IDFromPrivateKey(*p2p::crypto::GenerateEd25519Key()->priv)->String();

  {
    SCOPED_TRACE("silent: 1, 2, 4 ... s apart, at most 60 s, ten retries, one record");
    auto r = Reporter({silent.addr});
    ASSERT_TRUE(r);
    r->Report(peerB, "b", silent.id);
    // Needs no Eventually: Report blocks until the send has failed and the record is queued.
    ASSERT_EQ(r->QueuedRetries(), 1u);
    // Doubling from 1 s would give 64 s after 32 s, so the limit of 60 s applies from the seventh
    // wait on.
    const std::vector<util::Duration> delays = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s};
    for (size_t i = 0; i < delays.size(); ++i) {
      clock_.Advance(delays[i] - 1ms);
      EXPECT_EQ(seen_.Retries(), int(i)) << "early retry " << i;
      clock_.Advance(1ms);
      // The next wait counts from the clock's time when the failed retry arms it, so the clock
      // must not move before that retry's outcome is known.
      ASSERT_TRUE(Eventually([&] { return seen_.Retries() == int(i) + 1; })) << "retry " << i << lines.Text();
    }
    EXPECT_EQ(r->QueuedRetries(), 0u);
    EXPECT_EQ(timers_.ArmedCount(), 0u);  // no eleventh
    // The first send and ten retries make 11; this relay prints each record even though the send
    // to it fails.
    ASSERT_TRUE(Eventually([&] { return silent.Count() == 11u; })) << silent.child.Output();
    const auto recs = silent.Records();
    // A retry sends the record built for the first attempt, with the identifier and time
    // unchanged.
    for (const auto& rec : recs) {
      EXPECT_EQ(rec.SessionID, recs[0].SessionID);
      EXPECT_EQ(rec.Timestamp, recs[0].Timestamp);
    }
    const std::string id = recs[0].SessionID;
    // Ten retries fail, but the last one logs the drop instead of a next backoff. The first wait
    // of 1 s is armed by the original send, so it does not appear among the backoffs below.
    EXPECT_EQ(lines.Matching("retry attempt for session " + id + " failed: ").size(), 9u);
    for (const char* next : {"2s", "4s", "8s", "16s", "32s", "1m0s"}) {
      EXPECT_TRUE(lines.Find(std::string("(next backoff: ") + next + ")")) << next;
    }
    EXPECT_TRUE(lines.Find("billing session " + id + " queued for retry"));
    EXPECT_TRUE(lines.Find("billing session " + id + " dropped after 10 retries"));
    r->Stop();
  }
  {
    SCOPED_TRACE("reject: an answer, dropped, no retry");
    auto r = Reporter({reject.addr});
    ASSERT_TRUE(r);
    r->Report(peerB, "b", reject.id);
    EXPECT_EQ(r->QueuedRetries(), 0u);
    EXPECT_EQ(timers_.ArmedCount(), 0u);
    ASSERT_EQ(reject.Count(), 1u);
    EXPECT_TRUE(lines.Find("relay rejected session (session_id=" + reject.Records()[0].SessionID + ")"));
    r->Stop();
  }
  {
    SCOPED_TRACE("a hundred queued: the next failure is dropped");
    auto r = Reporter({silent.addr});
    ASSERT_TRUE(r);
    // The clock stands still here, so no retry comes due and the queue fills to exactly its limit
    // of 100.
    for (int i = 0; i < 100; ++i) r->Report(peerB, "b", silent.id);
    EXPECT_EQ(r->QueuedRetries(), 100u);
    EXPECT_TRUE(lines.Matching("retry queue full").empty());
    r->Report(peerB, "b", silent.id);
    EXPECT_EQ(r->QueuedRetries(), 100u);
    const auto full = lines.Matching("retry queue full, dropping billing session ");
    ASSERT_EQ(full.size(), 1u);
    // The count includes the 11 records of the first block. The record that found the queue full
    // was still sent once, so this block adds 101. Waiting for all of them also ensures that the
    // last record read below is that one, which shows that the newest is dropped rather than the
    // oldest.
    ASSERT_TRUE(Eventually([&] { return silent.Count() == 11u + 101u; }));
    EXPECT_NE(full[0].find(silent.Records().back().SessionID), std::string::npos) << full[0];
    r->Stop();
  }
  {
    SCOPED_TRACE("a record that keeps failing does not hold back a later one");
    auto r = Reporter({silent.addr, accept.addr});
    ASSERT_TRUE(r);
    // Earlier blocks have already added retries to the count.
    const int base = seen_.Retries();
    r->Report(peerB, "b", silent.id);
    // Its waits grow: 1, 2, 4, 8, 16 s; the next is 32 s.
    for (util::Duration d : {1s, 2s, 4s, 8s, 16s}) {
      const int n = seen_.Retries();
      clock_.Advance(d);
      ASSERT_TRUE(Eventually([&] { return seen_.Retries() == n + 1; }));
    }
    // The accepting relay's address is not known yet: its first send fails.
    r->Report(peerB, "c", accept.id);
    EXPECT_EQ(r->QueuedRetries(), 2u);
    const auto acceptID = p2p::peer::Decode(accept.id).value();
    const auto addr = p2p::peer::AddrInfoFromString(accept.addr).value();
    // From here the node can reach the relay, so the queued record's first retry, due 1 s after
    // its failure, can succeed.
    host().Peerstore()->AddAddrs(acceptID, addr.Addrs, p2p::peerstore::AddressTTL);
    // The accepting relay's record is due now, while the failing one still has 31 of its 32 s to
    // wait.
    clock_.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return accept.Count() == 1u; })) << accept.child.Output();
    // Five retries of the failing record and one of the accepted record.
    ASSERT_TRUE(Eventually([&] { return seen_.Retries() == base + 6; }));
    EXPECT_TRUE(lines.Find("billing session reported successfully after retry: session_id=" +
                           accept.Records()[0].SessionID));
    EXPECT_EQ(r->QueuedRetries(), 1u);  // the failing one waits its 32 s
    r->Stop();
  }
}

}  // namespace
}  // namespace vantle::billing
