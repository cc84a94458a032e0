// NewNode on loopback: validation, failures at each step leave nothing behind, the
// order of Close, metrics routing, the shared UDP socket, and two nodes talking.
#include <dirent.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "util/metrics/registry.h"
#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/config/config.h"
#include "p2pstack/config/service_limits.h"
#include "p2pstack/p2p/host/resource-manager/scope.h"
#include "p2pstack/core/connmgr/connmgr.h"
#include "p2pstack/core/routing/routing.h"
#include "p2pstack/p2p/host/routed/routed_host.h"
#include "p2pstack/p2p/protocol/autonatv2/autonatv2.h"
#include "p2pstack/p2p/host/autorelay/options.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/net/swarm/swarm.h"
#include "p2pstack/p2p/transport/quicreuse/connmgr.h"
#include "p2pstack/p2p/transport/quicreuse/quic_multiaddr.h"
#include "p2pstack/core/transport/transport.h"

namespace p2p::config {
namespace {

namespace util = vantle::util;
using namespace std::chrono_literals;
using util::testutil::Eventually;

// Port 0 lets the kernel pick a free port on every listen, so tests can run side by side. The real
// port has to be read back from the node's ListenAddresses.
constexpr const char* kLoopQUIC = "/ip4/127.0.0.1/udp/0/quic-v1";
constexpr const char* kLoopTCP = "/ip4/127.0.0.1/tcp/0";

// Counts the names in a directory, and gives 0 when it cannot be opened. Used on /proc/self/fd,
// the count includes the descriptor opendir itself holds; that adds one to every reading, so
// comparing two readings still works.
size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      // Dropping names with a leading dot leaves out "." and "..", which readdir reports too.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}
// The kernel keeps one directory per live thread under /proc/self/task, so the entry count is the
// thread count of the whole process, not just of the node under test.
size_t Threads() { return Entries("/proc/self/task"); }
size_t Fds() { return Entries("/proc/self/fd"); }
// Threads by name, less the process-wide blocking pool's (which grows with the work
// and retires idle threads on its own schedule).
std::vector<std::string> ThreadList() {
  std::vector<std::string> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // A thread may exit between readdir and this open. The read then leaves the name empty, and
      // the entry still counts as one thread in the result.
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(f, name);
      if (name != "blocking pool") out.push_back(name);
    }
    closedir(d);
  }
  return out;
}

// Collects the registry once and keeps only the family names. As a set, the result can serve as a
// snapshot that a later one is compared with.
std::set<std::string> Families(prometheus::Registry& reg) {
  std::set<std::string> names;
  for (const auto& f : reg.Collect()) names.insert(f.name);
  return names;
}

// A connection manager that counts its closes; otherwise it does nothing.
class countingConnMgr final : public connmgr::ConnManager {
 public:
  // A default-constructed Status means success, so this manager accepts whatever limiter the node
  // checks it against.
  util::Status CheckLimit(const connmgr::GetConnLimiter&) override { return {}; }
  // Counts every call instead of only the first, so that a test can tell a component closed twice
  // from one closed once. The counter is atomic because the closing thread need not be the test's.
  util::Status Close() override {
    ++closes;
    return {};
  }
  std::optional<connmgr::TagInfo> GetTagInfo(const peer::ID&) override { return connmgr::TagInfo{}; }
  bool IsProtected(const peer::ID&, const std::string&) override { return false; }
  // Callers get the null manager's notifiee rather than a null pointer, so there is a real object
  // to register for network events.
  std::shared_ptr<network::Notifiee> Notifee() override { return null_.Notifee(); }
  void Protect(const peer::ID&, const std::string&) override {}
  void TagPeer(const peer::ID&, const std::string&, intptr_t) override {}
  void TrimOpenConns(const util::ContextPtr&) override {}
  bool Unprotect(const peer::ID&, const std::string&) override { return false; }
  void UntagPeer(const peer::ID&, const std::string&) override {}
  void UpsertTag(const peer::ID&, const std::string&, const std::function<intptr_t(intptr_t)>&) override {}
  std::atomic<int> closes{0};

 private:
  connmgr::NullConnMgr null_;
};

// Dials `to` from `from` using only its QUIC listen addresses, under a deadline, and returns the
// dial's status. Both nodes need a QUIC listener for the callers' purposes.
util::Status ConnectOverQUIC(host::Host& from, host::Host& to) {
  peer::AddrInfo target{to.ID(), {}};
  for (const auto& m : to.Network()->ListenAddresses()) {
    // Matching the end of the string leaves out TCP and circuit addresses, and also those that
    // carry a further protocol after /quic-v1.
    if (m.String().ends_with("/quic-v1")) target.Addrs.push_back(m);
  }
  auto ctx = util::WithTimeout(nullptr, util::testutil::kSoonAfter).first;
  return from.Connect(ctx, target);
}

// Runs first in this program, before any other node registers its collectors.
TEST(NodeMetrics, DisabledMetricsRegisterOnlyTheBus) {
  // This registry is shared by the whole process, so the test compares names before and after
  // rather than expecting an exact set.
  auto& reg = util::DefaultMetricsRegistry();
  const auto before = Families(reg);
  auto off = [](Config& c) -> util::Status {
    c.DisableMetrics = true;
    return {};
  };
  // TCP, QUIC and the NAT service are all switched on so that each has the chance to register
  // collectors; with fewer parts the check below would prove less.
  auto n = New({off, ListenAddrStrings({kLoopQUIC, kLoopTCP}), EnableNATService()});
  ASSERT_TRUE(n.ok()) << n.error().Message();
  auto peer = New({off, ListenAddrStrings({kLoopQUIC})});
  ASSERT_TRUE(peer.ok()) << peer.error().Message();
  // A live connection is made before looking, since collectors may also be registered when the
  // first connection appears and not only during construction.
  ASSERT_TRUE(ConnectOverQUIC(**peer, **n).ok());
  for (const auto& f : Families(reg)) {
    if (!before.contains(f)) {
      EXPECT_TRUE(f.starts_with("libp2p_eventbus")) << f;
    }
  }
  ASSERT_TRUE((*n)->Close().ok());

  // The same nodes with metrics on register the swarm's, the QUIC connections' and
  // AutoNAT's collectors with their registerer.
  prometheus::Registry own;
  // Both nodes register with the same registry, so the second one must cope with collectors that
  // are already there. `own` is declared before the nodes and is therefore destroyed after them.
  auto m = New({PrometheusRegisterer(&own), ListenAddrStrings({kLoopQUIC}), EnableNATService()});
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto mpeer = New({PrometheusRegisterer(&own), ListenAddrStrings({kLoopQUIC})});
  ASSERT_TRUE(mpeer.ok()) << mpeer.error().Message();
  ASSERT_TRUE(ConnectOverQUIC(**mpeer, **m).ok());
  const auto names = Families(own);
  auto has = [&](std::string_view prefix) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& f) { return f.starts_with(prefix); });
  };
  EXPECT_TRUE(has("libp2p_eventbus"));
  EXPECT_TRUE(has("libp2p_swarm"));
  EXPECT_TRUE(has("corvane_"));  // the QUIC connections' tracer
  EXPECT_TRUE(has("libp2p_autonat"));
}

// The limit a scope of `rm` is measured against, through one of its views.
template <class ScopeT>
std::shared_ptr<const rcmgr::Limit> LimitOf(const std::function<util::Status(const network::ScopeFunc<ScopeT>&)>& view) {
  // Stays null when the scope is not a resourceScope; ExpectSameLimit turns that into a test
  // failure. Holding a shared_ptr keeps the limit alive after the view has returned.
  std::shared_ptr<const rcmgr::Limit> out;
  EXPECT_TRUE(view([&](ScopeT& s) -> util::Status {
                if (auto* rs = dynamic_cast<rcmgr::resourceScope*>(&s)) out = rs->Limit();
                return {};
              }).ok());
  return out;
}

// Compares two limits value by value: both directions, the totals, descriptors and memory. `got`
// is a pointer so that a missing limit can be reported; the ASSERT then leaves this helper only,
// and the calling test goes on.
void ExpectSameLimit(const rcmgr::Limit* got, const rcmgr::Limit& want) {
  ASSERT_NE(got, nullptr);
  for (auto dir : {network::Direction::Inbound, network::Direction::Outbound}) {
    EXPECT_EQ(got->GetConnLimit(dir), want.GetConnLimit(dir));
    EXPECT_EQ(got->GetStreamLimit(dir), want.GetStreamLimit(dir));
  }
  EXPECT_EQ(got->GetConnTotalLimit(), want.GetConnTotalLimit());
  EXPECT_EQ(got->GetStreamTotalLimit(), want.GetStreamTotalLimit());
  EXPECT_EQ(got->GetFDLimit(), want.GetFDLimit());
  EXPECT_EQ(got->GetMemoryLimit(), want.GetMemoryLimit());
}

// The budgets this machine gives: an eighth of MemTotal, half the soft limit on files.
std::pair<int64_t, int> MachineBudgets() {
  FILE* f = fopen("/proc/meminfo", "r");
  long long kib = 0;
  char line[256];
  while (f && fgets(line, sizeof line, f)) {
    // sscanf yields 1 only on the MemTotal line, which ends the scan. If the file cannot be
    // opened, kib stays 0 and so does the memory budget.
    if (sscanf(line, "MemTotal: %lld kB", &kib) == 1) break;
  }
  if (f) fclose(f);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // With 16 GiB, MemTotal is 16777216 kB and the budget 2147483648 bytes, or 2 GiB; a soft limit
  // of 1024 files gives 512. The clamp comes before the halving so that an unlimited setting,
  // which is far beyond an int, ends up as 1073741823 instead of overflowing the cast.
  return {kib * 1024 / 8, static_cast<int>(std::min<rlim_t>(rl.rlim_cur, INT32_MAX) / 2)};
}

// Builds the expected limits a second time from the table and the machine's facts, then reads the
// node's actual limits through the manager's views and compares the two scope by scope.
TEST(DefaultResourceManager, NodeLimitsAreTheScaledTableWithTheServiceEntries) {
  auto n = New({ListenAddrStrings({kLoopTCP})});
  ASSERT_TRUE(n.ok()) << n.error().Message();
  // The node hands out the manager's interface; the views used with LimitOf are reached through
  // the concrete type, and a different kind of manager would give null here.
  auto rm = std::dynamic_pointer_cast<rcmgr::resourceManager>((*n)->Network()->ResourceManager());
  ASSERT_TRUE(rm);

  const auto [memory, fds] = MachineBudgets();
  rcmgr::ScalingLimitConfig table = rcmgr::defaultLimitTable();
  // The service entries must be in the table before Scale runs, because Scale turns the table into
  // fixed numbers for the given budgets.
  SetDefaultServiceLimits(table);
  const auto want = rcmgr::NewFixedLimiter(table.Scale(memory, fds));

  using network::ResourceScope;
  ExpectSameLimit(LimitOf<ResourceScope>([&](auto& f) { return rm->ViewSystem(f); }).get(), *want->GetSystemLimits());
  ExpectSameLimit(LimitOf<ResourceScope>([&](auto& f) { return rm->ViewTransient(f); }).get(),
                  *want->GetTransientLimits());
  const peer::ID somePeer = (*n)->ID();
  ExpectSameLimit(LimitOf<network::PeerScope>([&](auto& f) { return rm->ViewPeer(somePeer, f); }).get(),
                  *want->GetPeerLimits(somePeer));
  // The last name has no entry of its own, so it checks the limits a service gets by default. The
  // protocol list below ends the same way.
  for (const char* svc : {"libp2p.identify", "libp2p.ping", "libp2p.autonat", "libp2p.relay/v2", "no.such.service"}) {
    SCOPED_TRACE(svc);
    ExpectSameLimit(LimitOf<network::ServiceScope>([&](auto& f) { return rm->ViewService(svc, f); }).get(),
                    *want->GetServiceLimits(svc));
  }
  for (const char* proto : {"/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0", "/libp2p/dcutr",
                            "/libp2p/circuit/relay/0.2.0/stop", "/no/such/1.0.0"}) {
    SCOPED_TRACE(proto);
    ExpectSameLimit(LimitOf<network::ProtocolScope>([&](auto& f) { return rm->ViewProtocol(proto, f); }).get(),
                    *want->GetProtocolLimits(proto));
  }

  // The service entries are really there: ping's inbound streams grow by 64 per GiB of
  // the memory budget (counted in whole MiB, none up to 128 MiB).
  const int64_t mib = memory > (int64_t{128} << 20) ? memory >> 20 : 0;
  // A 2 GiB budget is 2048 MiB, so the expected limit is 64 + 64 * 2048 / 1024 = 192. At exactly
  // 128 MiB the comparison is false, mib is 0 and the base of 64 remains.
  EXPECT_EQ(want->GetServiceLimits("libp2p.ping")->GetStreamLimit(network::Direction::Inbound), 64 + 64 * mib / 1024);
  // This limit and the next are compared with plain constants: they are expected to be the same on
  // every machine, whatever its budgets.
  EXPECT_EQ(want->GetProtocolPeerLimits("/ipfs/ping/1.0.0")->GetStreamLimit(network::Direction::Outbound), 3);
  EXPECT_EQ(want->GetServicePeerLimits("libp2p.identify")->GetMemoryLimit(), 1 << 20);
}

TEST(DefaultResourceManager, TwoNodesShareOneSetOfCollectors) {
  // The number of observations of the per-peer connection histogram of a direction.
  auto observed = [&](const char* dir) {
    // Remains 0 while no sample carries the wanted label, so the helper can be called before the
    // first connection in a direction.
    uint64_t n = 0;
    int families = 0;
    for (const auto& f : util::CollectDefaultMetrics()) {
      if (f.name != "libp2p_rcmgr_peer_connections") continue;
      ++families;
      for (const auto& m : f.metric) {
        for (const auto& l : m.label) {
          if (l.name == "dir" && l.value == dir) n = m.histogram.sample_count;
        }
      }
    }
    // Checked on each call, also while polling: the family must be present exactly once, however
    // many managers exist in the process.
    EXPECT_EQ(families, 1);
    return n;
  };
  auto a = New({ListenAddrStrings({kLoopTCP})});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto b = New({ListenAddrStrings({kLoopTCP})});
  ASSERT_TRUE(b.ok()) << b.error().Message();
  // Earlier tests in this process may already have added observations, so the test looks for
  // growth of one from these readings rather than for absolute counts.
  const uint64_t in0 = observed("inbound"), out0 = observed("outbound");
  auto ctx = util::WithTimeout(nullptr, util::testutil::kSoonAfter).first;
  ASSERT_TRUE((*a)->Connect(ctx, {(*b)->ID(), (*b)->Network()->ListenAddresses()}).ok());
  // a's manager counts the outbound connection under b's peer scope, b's the inbound one
  // under a's: both in the same collectors.
  EXPECT_TRUE(Eventually([&] { return observed("inbound") == in0 + 1 && observed("outbound") == out0 + 1; }));
  ASSERT_TRUE((*a)->Close().ok());
  ASSERT_TRUE((*b)->Close().ok());
}

TEST(DefaultResourceManager, ASmallMachineLogsTheConnManagerConflict) {
  // 1 GiB of memory scales nothing: the system scope admits 128 connections, fewer than
  // the connection manager's high water mark of 192.
  rcmgr::MachineFacts small;
  // An eighth of 1 GiB is 134217728 bytes, exactly 128 MiB, and scaling starts only above that.
  // The facts are passed as functions, so the test can stand in for the machine without touching
  // it.
  small.TotalMemory = [] { return util::Result<uint64_t>(uint64_t{1} << 30); };
  small.OpenFilesLimit = [] { return util::Result<uint64_t>(1024); };
  // The second pass uses the real machine and expects no warning, so it needs a host whose scaled
  // system limit does not fall below the connection manager's mark.
  for (bool isSmall : {true, false}) {
    SCOPED_TRACE(isSmall);
    // The capture has to be in place before the node is built, since the warning is logged during
    // construction. Each pass gets its own, so the first one's entry cannot be found by the
    // second.
    util::ScopedLogCapture logs;
    auto rm = isSmall ? NewDefaultResourceManager(small) : NewDefaultResourceManager();
    ASSERT_TRUE(rm.ok());
    auto n = New({ResourceManager(*rm), ListenAddrStrings({kLoopTCP})});
    ASSERT_TRUE(n.ok()) << n.error().Message();
    util::ScopedLogCapture::Entry e;
    EXPECT_EQ(logs.Find("rcmgr limit conflicts with connmgr limit: ", &e), isSmall);
    if (isSmall) {
      EXPECT_EQ(e.level, util::LogLevel::Warn);
    }
  }
}

// Each case makes one setting invalid and expects NewNode to refuse before its first step, while
// still closing the connection manager it was given with the config.
TEST(NewNode, ValidationRefusalsCloseTheRecordsComponents) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    std::string want;
  } cases[] = {
      {"autorelay without relay", [](Config& c) {
         c.EnableAutoRelay = true;
         c.Relay = false;
         c.RelayCustom = true;
       },
       "cannot enable autorelay; relay is not enabled"},
      {"psk with shared tcp listener", [](Config& c) {
         c.PSK = pnet::PSK(32, 7);
         c.ShareTCPListener = true;
       },
       "cannot use shared TCP listener with PSK"},
      {"insecure", [](Config& c) { c.Insecure = true; }, "cannot build a node with an insecure libp2p configuration"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    util::ScopedLogCapture logs;
    // The test keeps its own reference, so the counter can still be read after the config has been
    // moved away and its components released.
    auto cm = std::make_shared<countingConnMgr>();
    Config c;
    ASSERT_TRUE(c.Apply({ConnectionManager(cm), ListenAddrStrings({kLoopQUIC})}).ok());
    tc.set(c);
    // Defaults are filled in after the case's change, so the config is complete except for the one
    // combination under test.
    ASSERT_TRUE(c.Apply({FillDefaults()}).ok());
    std::vector<std::string> steps;
    c.StepHook = [&](std::string_view s) {
      steps.emplace_back(s);
      return util::Status{};
    };
    auto n = NewNode(std::move(c));
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().Message(), tc.want);
    // Exactly one: zero would mean that a refused config leaks its components, two that more than
    // one path closes them.
    EXPECT_EQ(cm->closes.load(), 1);
    EXPECT_TRUE(steps.empty());  // nothing was built
  }
}

TEST(NewNode, InsecureIsRefusedWithAnErrorLog) {
  util::ScopedLogCapture logs;
  Config c;
  c.Insecure = true;
  ASSERT_TRUE(c.Apply({FillDefaults()}).ok());
  // FillDefaults must not supply security transports to an insecure config; the refusal then comes
  // from NewNode itself.
  EXPECT_TRUE(c.SecurityTransports.empty());
  auto n = NewNode(std::move(c));
  ASSERT_FALSE(n.ok());
  util::ScopedLogCapture::Entry e;
  // An ASSERT, because the entry's level means something only if the message was found.
  ASSERT_TRUE(logs.Find("insecure configuration", &e));
  EXPECT_EQ(e.level, util::LogLevel::Error);
}

// Steps of a node with TCP, QUIC, the relay client and AutoNAT's dial-back service.
const char* const kSteps[] = {"event bus",           "keys",
                              "quic reuse",          "swarm",
                              "upgrader",            "transport tcp",
                              "transport quic",      "transport websocket",
                              "transport webtransport", "transport webrtc-direct",
                              "host",                "relay client",
                              "listen",              "host start",
                              "autonat dialer",      "autonat"};

// Options for a node with every step in kSteps. The hook is copied into the config and may be
// null, which means that nothing is observed; a hook that returns an error makes construction fail
// at that step.
std::vector<Option> LoopbackNode(std::function<util::Status(std::string_view)> hook, bool v2 = false) {
  return {ListenAddrStrings({kLoopQUIC, kLoopTCP}), EnableNATService(), [hook, v2](Config& c) -> util::Status {
            c.StepHook = hook;
            c.EnableAutoNATv2 = v2;
            return {};
          }};
}

// Makes construction fail at one step after another and checks that the error comes out and that
// thread and descriptor counts return to what they were before the attempt.
TEST(NewNode, FailureAtEachStepLeavesNoThreadOrDescriptor) {
  {
    // Warm the process-wide pools, timers and caches up first.
    auto warm = New(LoopbackNode(nullptr));
    ASSERT_TRUE(warm.ok()) << warm.error().Message();
    std::vector<std::string> seen;
    auto n = New(LoopbackNode([&](std::string_view s) {
      // Teardown steps go through the same hook and are filtered out here, leaving the
      // construction order alone. `seen` is declared before the node, so it is still alive if the
      // node's teardown calls the hook.
      if (!s.starts_with("stop") && !s.starts_with("close")) seen.emplace_back(s);
      return util::Status{};
    }));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    // The exact comparison keeps kSteps honest: a step added, renamed or moved in NewNode fails
    // here, instead of silently going untested in the loop below.
    EXPECT_EQ(seen, std::vector<std::string>(std::begin(kSteps), std::end(kSteps)));
  }
  // With AutoNAT v2 its dialer node is built right after the "host" step, and every
  // later failure closes it with the host.
  std::vector<std::pair<std::string, bool>> failures;
  // The 16 steps run once without AutoNAT v2 and once with it, and the v2 round has its dialer
  // step in addition: 16 + 17 = 33 failures in all.
  for (const char* s : kSteps) failures.emplace_back(s, false);
  for (const char* s : kSteps) {
    failures.emplace_back(s, true);
    if (std::string_view(s) == "host") failures.emplace_back("autonat v2 dialer", true);
  }
  for (const auto& [failAt, v2] : failures) {
    SCOPED_TRACE(failAt + (v2 ? " (autonat v2)" : ""));
    // Taken anew for every failure, so something left behind by one step is reported under that
    // step's trace and does not fail the ones after it.
    const size_t threads = Threads(), fds = Fds();
    auto n = New(LoopbackNode([failAt](std::string_view s) -> util::Status {
      if (s == failAt) return util::Error::New("injected");
      return {};
    }, v2));
    ASSERT_FALSE(n.ok());
    // A substring is enough, because a step may put its own context in front of the error, as the
    // "autonat" step does.
    EXPECT_NE(n.error().Message().find("injected"), std::string::npos) << n.error().Message();
    if (failAt == "autonat") {
      EXPECT_TRUE(n.error().Message().starts_with("autonat init failed"));
    }
    // Polled, since threads and descriptors may go a little after New has returned. The comparison
    // is <= because resources from earlier rounds may also disappear meanwhile.
    EXPECT_TRUE(Eventually([&] { return Fds() <= fds; }, 10ms)) << Fds() << " > " << fds;
    EXPECT_TRUE(Eventually([&] { return Threads() <= threads; }, 10ms)) << Threads() << " > " << threads;
  }
}

TEST(NewNode, AutoNATv2RunsWithItsOwnDialerAndLeavesNothingBehind) {
  {
    // The warm node is built with AutoNAT v2 as well, so whatever that first use creates for the
    // whole process is already in the baseline taken after this block.
    auto warm = New(LoopbackNode(nullptr, true));
    ASSERT_TRUE(warm.ok()) << warm.error().Message();
  }
  const size_t threads = ThreadList().size(), fds = Fds();
  {
    auto off = New({ListenAddrStrings({kLoopQUIC})});
    ASSERT_TRUE(off.ok()) << off.error().Message();
    EXPECT_EQ((*off)->BasicHost()->AutoNATv2(), nullptr);

    // Declared before the node that registers its collectors here, so it is destroyed after that
    // node.
    prometheus::Registry reg;
    auto a = New({ListenAddrStrings({kLoopQUIC}), PrometheusRegisterer(&reg), [](Config& c) -> util::Status {
                    c.EnableAutoNATv2 = true;
                    return {};
                  }});
    ASSERT_TRUE(a.ok()) << a.error().Message();
    // A borrowed pointer owned by the host. It stays usable after Close further down because the
    // handle `a` is still in scope there.
    auto* v2 = (*a)->BasicHost()->AutoNATv2();
    ASSERT_NE(v2, nullptr);
    // The peer learns both protocols through identify and becomes a's candidate server
    // once a learns that the peer serves too.
    auto b = New(LoopbackNode(nullptr, true));
    ASSERT_TRUE(b.ok()) << b.error().Message();
    ASSERT_TRUE(ConnectOverQUIC(**a, **b).ok());
    ASSERT_TRUE(Eventually([&] { return v2->Candidates() == std::vector<peer::ID>{(*b)->ID()}; }));
    const network::ProtocolID want[] = {network::ProtocolID(autonatv2::DialProtocol),
                                        network::ProtocolID(autonatv2::DialBackProtocol)};
    // Each side's identify of the other runs on its own.
    EXPECT_TRUE(Eventually([&] {
      // Both protocols must be known; SupportsProtocols returns the subset of `want` the peer
      // supports, so a size of 1 means that identify has not brought everything yet.
      auto known = (*b)->Peerstore()->SupportsProtocols((*a)->ID(), want);
      return known.ok() && known->size() == 2;
    }));
    // Loopback is never checked: the request is refused before anyone is asked.
    auto ctx = util::WithTimeout(nullptr, util::testutil::kSoonAfter).first;
    auto r = v2->GetReachability(ctx, {{(*a)->Addrs().front(), false}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("private address cannot be verified"), std::string::npos);
    ASSERT_TRUE((*a)->Close().ok());
    // Closing the host must also empty the candidate list, although b is still running and would
    // qualify as a server.
    EXPECT_EQ(v2->Candidates(), std::vector<peer::ID>{});
  }
  EXPECT_TRUE(Eventually([&] { return Fds() <= fds; }, 10ms)) << Fds() << " > " << fds;
  EXPECT_TRUE(Eventually([&] { return ThreadList().size() <= threads; }, 10ms))
      << ThreadList().size() << " > " << threads << ": " << fmt::format("{}", fmt::join(ThreadList(), ", "));
}

// Answers lookups from a table, counting them.
class tableRouting final : public routing::PeerRouting {
 public:
  // Counts a lookup whether or not it succeeds, and reports an unknown peer as an error rather
  // than as an empty address list. The lock covers both the counter and the table, as lookups may
  // come from other threads.
  util::Result<peer::AddrInfo> FindPeer(const util::ContextPtr&, const peer::ID& id) override {
    std::lock_guard lk(mu);
    ++lookups;
    if (auto it = table.find(id); it != table.end()) return peer::AddrInfo{id, it->second};
    return util::Error::New("routing: not found");
  }
  std::mutex mu;
  std::map<peer::ID, std::vector<multiaddr::Multiaddr>> table;
  int lookups = 0;
};

TEST(NewNode, RoutingMakesARoutedNode) {
  auto b = New({ListenAddrStrings({kLoopQUIC})});
  ASSERT_TRUE(b.ok()) << b.error().Message();
  auto route = std::make_shared<tableRouting>();
  // Filled before node a exists, so no lookup can run while the table is being written.
  route->table[(*b)->ID()] = (*b)->Network()->ListenAddresses();
  host::Host* madeFrom = nullptr;
  std::vector<std::string> stops;
  auto a = New({ListenAddrStrings({kLoopQUIC}), [&](Config& c) -> util::Status {
                  c.Routing = [&](host::Host& h) -> util::Result<std::shared_ptr<routing::PeerRouting>> {
                    madeFrom = &h;
                    return std::shared_ptr<routing::PeerRouting>(route);
                  };
                  c.StepHook = [&](std::string_view st) {
                    if (st.starts_with("stop") || st.starts_with("close")) stops.emplace_back(st);
                    return util::Status{};
                  };
                  return {};
                }});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto routed = std::dynamic_pointer_cast<closableRoutedHost>(*a);
  ASSERT_TRUE(routed);
  // The routing constructor is given the inner basic host, not the routed handle returned to the
  // caller, and that same host is what the routed host wraps.
  EXPECT_EQ(madeFrom, (*a)->BasicHost().get());
  EXPECT_EQ(routed->RoutedHost()->Unwrap(), (*a)->BasicHost());

  // No address known: the handle asks the routing, then dials what it found.
  auto ctx = util::WithTimeout(nullptr, util::testutil::kSoonAfter).first;
  ASSERT_TRUE((*a)->Connect(ctx, {(*b)->ID(), {}}).ok());
  // One lookup for one Connect without addresses: the result was used directly, without asking
  // again.
  EXPECT_EQ(route->lookups, 1);
  EXPECT_FALSE((*a)->Network()->ConnsToPeer((*b)->ID()).empty());
  // Unknown to the routing: its error comes back.
  auto nobody = New();
  ASSERT_TRUE(nobody.ok());
  // The target's ID is genuine but absent from the table, so the lookup is what fails, not a dial.
  // The context is the one from the first Connect, so both share a single deadline.
  auto err = (*a)->Connect(ctx, {(*nobody)->ID(), {}});
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().Message().find("routing: not found"), std::string::npos) << err.error().Message();

  ASSERT_TRUE((*a)->Close().ok());
  // No "stop autorelay" here, as this node has none. The order matters: the swarm stops before the
  // QUIC sockets it uses, and the host is closed last.
  EXPECT_EQ(stops, (std::vector<std::string>{"stop swarm", "stop quic reuse", "close host"}));
  EXPECT_TRUE(Eventually([&] { return (*b)->Network()->ConnsToPeer((*a)->ID()).empty(); }));

  // A routing constructor's error fails construction, releasing what was built.
  auto none = std::dynamic_pointer_cast<closableBasicHost>(*b);
  EXPECT_TRUE(none);  // without Routing, the plain handle
  auto failed = New({ListenAddrStrings({kLoopQUIC}), [](Config& c) -> util::Status {
                       c.Routing = [](host::Host&) -> util::Result<std::shared_ptr<routing::PeerRouting>> {
                         return util::Error::New("no routers");
                       };
                       return {};
                     }});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "no routers");
}

TEST(NewNode, ACallersAddressThatFailsToListenFailsConstruction) {
  // Holds a TCP port without SO_REUSEPORT, so the node's TCP listener cannot bind it.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  // sin_port is left at 0 by the zero initialisation, so the kernel chooses the port; getsockname
  // below reads back which one it was.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string held = "/ip4/127.0.0.1/tcp/" + std::to_string(ntohs(a.sin_port));

  std::vector<std::string> stops;
  // The QUIC address can be listened on and only the held TCP one cannot, which shows that a
  // single failing address is enough to fail construction.
  auto n = New({ListenAddrStrings({kLoopQUIC, held}), [&](Config& c) -> util::Status {
                  c.StepHook = [&](std::string_view st) {
                    if (st.starts_with("stop") || st.starts_with("close")) stops.emplace_back(st);
                    return util::Status{};
                  };
                  return {};
                }});
  // Released only after New has returned, so the port was taken during the whole attempt.
  close(s);
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().Message().find(held), std::string::npos) << n.error().Message();
  // A failed listen tears down through the same steps, in the same order, as a regular Close.
  EXPECT_EQ(stops, (std::vector<std::string>{"stop swarm", "stop quic reuse", "close host"}));

  // An address no built transport takes is left alone, as long as another one listens.
  auto ok = New({ListenAddrStrings({kLoopQUIC, "/ip4/127.0.0.1/udp/0/webrtc-direct"})});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  auto none = New({ListenAddrStrings({"/ip4/127.0.0.1/udp/0/webrtc-direct"})});
  // With no other address left to listen on, the unsupported one is no longer ignored and
  // construction fails.
  EXPECT_FALSE(none.ok());
}

TEST(NewNode, CloseStopsAutoRelaySwarmQUICThenHost) {
  std::vector<std::string> stops;
  // The source returns a channel that is already closed and empty, so AutoRelay is running but
  // gets no relay candidates and makes no connections during the test.
  auto noPeers = autorelay::WithPeerSource([](const util::ContextPtr&, int) {
    auto ch = std::make_shared<util::Chan<peer::AddrInfo>>(1);
    ch->Close();
    return ch;
  });
  auto n = New({ListenAddrStrings({kLoopQUIC}), [&](Config& c) -> util::Status {
                  c.EnableAutoRelay = true;
                  c.AutoRelayOpts = {noPeers};
                  c.StepHook = [&](std::string_view st) {
                    if (st.starts_with("stop") || st.starts_with("close")) stops.emplace_back(st);
                    return util::Status{};
                  };
                  return {};
                }});
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_TRUE(stops.empty());
  ASSERT_TRUE((*n)->Close().ok());
  EXPECT_EQ(stops, (std::vector<std::string>{"stop autorelay", "stop swarm", "stop quic reuse", "close host"}));
  // A second Close reports success too, and the unchanged count of four shows that no step ran
  // again.
  ASSERT_TRUE((*n)->Close().ok());  // once only
  EXPECT_EQ(stops.size(), 4u);
}

TEST(NewNode, NodeWithoutOptions) {
  auto a = New();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto b = New();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_NE((*a)->ID(), (*b)->ID());  // a random key each
  auto key = (*a)->Peerstore()->PrivKey((*a)->ID());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Type(), crypto::KeyType::Ed25519);
  // Each flag is OR-ed over all listen addresses, so their order and any extra ones do not matter.
  // The IPv6 flags need a host on which IPv6 can be bound.
  bool tcp4 = false, quic4 = false, tcp6 = false, quic6 = false, circuit = false;
  for (const auto& m : (*a)->Network()->ListenAddresses()) {
    const std::string s = m.String();
    tcp4 |= s.starts_with("/ip4/0.0.0.0/tcp/");
    tcp6 |= s.starts_with("/ip6/::/tcp/");
    quic4 |= s.starts_with("/ip4/0.0.0.0/udp/") && s.ends_with("/quic-v1");
    quic6 |= s.starts_with("/ip6/::/udp/") && s.ends_with("/quic-v1");
    circuit |= s == "/p2p-circuit";
  }
  EXPECT_TRUE(tcp4 && quic4 && tcp6 && quic6 && circuit);

  // The two meet on loopback over both transports and speak TLS first.
  for (const char* proto : {"/tcp/", "/quic-v1"}) {
    SCOPED_TRACE(proto);
    peer::AddrInfo target{(*b)->ID(), {}};
    for (const auto& m : (*b)->Network()->ListenAddresses()) {
      const std::string s = m.String();
      if (s.starts_with("/ip4/0.0.0.0/") && s.find(proto) != std::string::npos) {
        auto loop = multiaddr::Multiaddr::FromString("/ip4/127.0.0.1" + s.substr(std::string("/ip4/0.0.0.0").size()));
        target.Addrs.push_back(*loop);
      }
    }
    // Exactly one address per transport, so the dial can only use the one being tested. The
    // connection from the previous pass is closed next, since Connect could otherwise be satisfied
    // by it without dialing.
    ASSERT_EQ(target.Addrs.size(), 1u);
    (void)(*a)->Network()->ClosePeer(target.ID);
    auto ctx = util::WithTimeout(nullptr, util::testutil::kSoonAfter).first;
    ASSERT_TRUE((*a)->Connect(ctx, target).ok());
    auto conns = (*a)->Network()->ConnsToPeer(target.ID);
    ASSERT_FALSE(conns.empty());
    // Only TCP negotiates a security protocol and a multiplexer on top; QUIC has TLS and streams
    // built in, so there is no such choice to check.
    if (std::string_view(proto) == "/tcp/") {
      EXPECT_EQ(conns[0]->ConnState().Security, "/tls/1.0.0");
      EXPECT_EQ(conns[0]->ConnState().StreamMultiplexer, "/yamux/1.0.0");
    }
  }
}

TEST(NewNode, QUICDatagramsOnlyWhenAsked) {
  for (bool datagrams : {true, false}) {
    SCOPED_TRACE(datagrams);
    std::vector<Option> opts = {ListenAddrStrings({kLoopQUIC})};
    if (datagrams) opts.insert(opts.begin(), EnableQUICDatagrams());
    // The same options build both nodes, so datagrams are either on at both ends or off at both.
    auto a = New(opts);
    auto b = New(opts);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(ConnectOverQUIC(**a, **b).ok());
    auto out = (*a)->Network()->ConnsToPeer((*b)->ID());
    ASSERT_FALSE(out.empty());
    // The cast must succeed in both passes: the connection type has the datagram methods either
    // way, and the setting shows only in whether sending works.
    auto dc = std::dynamic_pointer_cast<transport::DatagramCapableConn>(out[0]);
    ASSERT_TRUE(dc);
    const uint8_t msg[] = {1, 2, 3};
    EXPECT_EQ(dc->SendDatagram(msg).ok(), datagrams);
    if (!datagrams) continue;
    // a's Connect can return before b has listed the connection, and the index [0] below needs a
    // non-empty list.
    ASSERT_TRUE(Eventually([&] { return !(*b)->Network()->ConnsToPeer((*a)->ID()).empty(); }));
    auto in = std::dynamic_pointer_cast<transport::DatagramCapableConn>((*b)->Network()->ConnsToPeer((*a)->ID())[0]);
    ASSERT_TRUE(in);
    auto got = in->ReceiveDatagram(util::WithTimeout(nullptr, util::testutil::kSoonAfter).first);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, std::vector<uint8_t>(std::begin(msg), std::end(msg)));
  }
}

TEST(NewNode, UDPListenSharesExactlyTheQUICListenersSocket) {
  auto n = New({ListenAddrStrings({kLoopQUIC})});
  ASSERT_TRUE(n.ok()) << n.error().Message();
  std::optional<sockaddr_storage> quicAddr;
  for (const auto& m : (*n)->Network()->ListenAddresses()) {
    // Addresses that are not QUIC, such as the circuit listener's, fail the conversion and are
    // skipped. What remains is the socket address with the port the kernel really assigned.
    if (auto sa = quicreuse::FromQuicMultiaddr(m); sa.ok()) quicAddr = sa->first;
  }
  ASSERT_TRUE(quicAddr);
  // Asking for precisely the listener's address and port yields the existing socket: it is marked
  // as shared, and no descriptor is handed over for the caller to own.
  auto shared = (*n)->ListenUDP()("udp4", *quicAddr);
  ASSERT_TRUE(shared.ok()) << shared.error().Message();
  EXPECT_TRUE(shared->shared);
  EXPECT_FALSE(shared->own.valid());

  sockaddr_storage other = *quicAddr;
  // Same IP but port 0, which no longer equals the listener's address. The caller gets a separate
  // socket of its own, so sharing depends on the port as well as the IP.
  reinterpret_cast<sockaddr_in&>(other).sin_port = 0;
  auto own = (*n)->ListenUDP()("udp4", other);
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_FALSE(own->shared);
  EXPECT_TRUE(own->own.valid());
}

}  // namespace
}  // namespace p2p::config
