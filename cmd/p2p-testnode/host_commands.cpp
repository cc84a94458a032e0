// The host subcommands: a node that serves ping (and may hold a connection to a peer)
// until SIGTERM, and a pinger. Both run a node as New builds it (QUIC and TCP).
#include <signal.h>

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/context.h"
#include "cmd/p2p-testnode/commands.h"
#include "cmd/p2p-testnode/holepunch_lines.h"
#include "cmd/p2p-testnode/idle_signal.h"
#include "cmd/p2p-testnode/node.h"
#include "cmd/p2p-testnode/rcmgr_commands.h"
#include "util/blocking_pool.h"
#include "util/duration.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/p2p/host/basic/nat_manager.h"
#include "p2pstack/p2p/discovery/mdns/mdns.h"
#include "p2pstack/p2p/net/swarm/black_hole_detector.h"
#include "p2pstack/p2p/protocol/circuitv2/client/holder.h"
#include "p2pstack/p2p/protocol/ping/ping.h"

namespace p2ptestnode {

namespace {

namespace util = vantle::util;
using namespace std::chrono_literals;

// How long one connect or one ping exchange may take.
constexpr util::Duration kStepTimeout = 20s;
// How often the listener checks that its --connect peer is still connected.
constexpr util::Duration kKeepInterval = 1s;

// What `listen` asks of its host beyond ping.
struct HostExtras {
  std::shared_ptr<p2p::rcmgr::resourceManager> rcmgr;  // none: the defaults
  bool natmap = false;
  bool holepunch = false;
  std::vector<p2p::multiaddr::Multiaddr> announce;  // empty: the host's own addresses
  bool autonatv2 = false;
  std::shared_ptr<p2p::swarm::BlackHoleSuccessCounter> udpBlackHole;  // null: the default
  p2p::crypto::PrivKeyPtr key;                       // null: a new identity
};

std::unique_ptr<TestNode> HostNode(const std::vector<std::string>& listen, const HostExtras& x = {}) {
  std::vector<p2p::config::Option> opts;
  if (x.rcmgr) opts.push_back(p2p::config::ResourceManager(x.rcmgr));
  if (x.natmap) opts.push_back(p2p::config::NATPortMap());
  if (x.key) opts.push_back(p2p::config::Identity(x.key));
  if (x.holepunch) opts.push_back(p2p::config::EnableHolePunching({p2p::holepunch::WithTracer(HolePunchPrinter())}));
  if (!x.announce.empty()) {
    opts.push_back(p2p::config::AddrsFactory(
        [announce = x.announce](std::vector<p2p::multiaddr::Multiaddr>) { return announce; }));
  }
  if (x.autonatv2) opts.push_back(WithAutoNATv2());
  if (x.udpBlackHole) opts.push_back(p2p::config::UDPBlackHoleSuccessCounter(x.udpBlackHole));
  return NewTestNode(listen, std::move(opts));
}

// A duration flag's value, which must be positive; nullopt after saying why.
std::optional<util::Duration> PositiveDuration(const char* flag, const char* text) {
  auto d = util::ParseDuration(text);
  if (!d || *d <= util::Duration::zero()) {
    std::fprintf(stderr, "p2p-testnode: invalid %s %s\n", flag, text);
    return std::nullopt;
  }
  return *d;
}

std::optional<p2p::peer::AddrInfo> ParsePeer(std::string_view text) {
  auto info = p2p::peer::AddrInfoFromString(text);
  if (!info) {
    std::fprintf(stderr, "p2p-testnode: %s: %s\n", std::string(text).c_str(), info.error().Message().c_str());
    return std::nullopt;
  }
  return *info;
}

// Prints "addrs: ADDR..." for every address event of the node until destroyed.
class AddrPrinter {
 public:
  explicit AddrPrinter(TestNode& n) {
    auto sub = n.bus->Subscribe({p2p::event::TypeOf<p2p::event::EvtLocalAddressesUpdated>()});
    if (!sub) return;
    sub_ = std::move(*sub);
    thread_ = std::thread([this] {
      for (;;) {
        auto v = sub_->Out().Recv();
        if (!v.has_value()) return;
        const auto& e = std::any_cast<const p2p::event::EvtLocalAddressesUpdated&>(*v);
        std::string line = "addrs:";
        for (const auto& u : e.Current) line += " " + u.Address.String();
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      }
    });
  }
  ~AddrPrinter() {
    if (!sub_) return;
    (void)sub_->Close();
    thread_.join();
  }

 private:
  std::unique_ptr<p2p::event::Subscription> sub_;
  std::thread thread_;
};

// Prints each peer mDNS reports as "found <id> <addr>...", one line per report.
class PrintFound final : public p2p::mdns::Notifee {
 public:
  void HandlePeerFound(p2p::peer::AddrInfo pi) override {
    std::string line = "found " + pi.ID.String();
    for (const auto& m : pi.Addrs) line += " " + m.String();
    std::lock_guard lk(mu_);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

// The sockets this process still has open.
int OpenSockets() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      struct stat st {};
      if (e->d_name[0] != '.' && fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISSOCK(st.st_mode)) ++n;
    }
    closedir(d);
  }
  return n;
}

sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  sigaddset(&stop, SIGUSR1);
  sigaddset(&stop, ReleaseIdleSignal());
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

}  // namespace

int Listen(int argc, char** argv) {
  std::vector<std::string> addrs;
  std::optional<p2p::peer::AddrInfo> keep;
  HostExtras extras;
  std::optional<p2p::peer::AddrInfo> reserveOn;
  std::optional<util::Duration> pingEvery;
  util::Duration collectEvery{};
  std::optional<std::string> mdnsService;
  std::string limitsFile, tracePath;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--limits" && i + 1 < argc) {
      limitsFile = argv[++i];
    } else if (a == "--rcmgr-trace" && i + 1 < argc) {
      tracePath = argv[++i];
    } else if (a == "--rcmgr-collect-every" && i + 1 < argc) {
      auto d = PositiveDuration("--rcmgr-collect-every", argv[++i]);
      if (!d) return 2;
      collectEvery = *d;
    } else if (a == "--natmap") {
      extras.natmap = true;
    } else if (a == "--holepunch") {
      extras.holepunch = true;
    } else if (a == "--announce") {
      while (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--")) {
        auto m = p2p::multiaddr::Multiaddr::FromString(argv[++i]);
        if (!m) {
          std::fprintf(stderr, "p2p-testnode: --announce %s: %s\n", argv[i], m.error().Message().c_str());
          return 2;
        }
        extras.announce.push_back(*m);
      }
    } else if (a == "--reserve" && i + 1 < argc) {
      reserveOn = ParsePeer(argv[++i]);
      if (!reserveOn) return 2;
    } else if (a == "--ping-every" && i + 1 < argc) {
      auto d = PositiveDuration("--ping-every", argv[++i]);
      if (!d) return 2;
      pingEvery = *d;
    } else if (a == "--connect" && i + 1 < argc) {
      keep = ParsePeer(argv[++i]);
      if (!keep) return 2;
    } else if (a == "--mdns" && i + 1 < argc) {
      mdnsService = argv[++i];
    } else if (a == "--autonatv2") {
      extras.autonatv2 = true;
    } else if (a == "--udp-blackhole" && i + 2 < argc) {
      const int n = std::atoi(argv[i + 1]), min = std::atoi(argv[i + 2]);
      i += 2;
      auto c = p2p::swarm::BlackHoleSuccessCounter::New(n, min, "UDP");
      if (!c) {
        std::fprintf(stderr, "p2p-testnode: --udp-blackhole: %s\n", c.error().Message().c_str());
        return 2;
      }
      extras.udpBlackHole = *c;
    } else if (a == "--key" && i + 1 < argc) {
      auto bytes = LoadOrMakeKey(argv[++i]);
      auto key = bytes ? DecodeKey(*bytes) : util::Result<p2p::crypto::PrivKeyPtr>(bytes.error());
      if (!key) {
        std::fprintf(stderr, "p2p-testnode: --key %s: %s\n", argv[i], key.error().Message().c_str());
        return 2;
      }
      extras.key = *key;
    } else {
      addrs.emplace_back(a);
    }
  }
  if (addrs.empty() || (pingEvery && !keep)) {
    std::fprintf(stderr, "usage: p2p-testnode listen ADDR... [--connect ADDR [--ping-every D]] [--natmap] "
                         "[--mdns SERVICE] [--holepunch [--announce ADDR...]] [--reserve RELAY-ADDR] "
                         "[--autonatv2] [--udp-blackhole N MIN] [--key FILE] [--limits FILE] [--rcmgr-trace FILE] "
                         "[--rcmgr-collect-every D]\n");
    return 2;
  }
  // Blocked before any thread starts, so sigwait below is where the signal arrives.
  sigset_t stop = BlockStopSignals();
  // The defaults of every node, with the file's limits over them when one is given.
  auto manager = ListenManager::Make(limitsFile, tracePath, collectEvery);
  if (!manager) return 2;
  extras.rcmgr = manager->Manager();
  auto node = HostNode(addrs, extras);
  if (!node) return 1;
  ShowManagerRefusals();  // over any sink the node's options set
  ServeSink(*node->host);
  auto full = p2p::peer::AddrInfoToP2pAddrs(p2p::peer::AddrInfo{node->id, node->ListenAddresses()});
  if (!full) return 1;
  for (const auto& m : *full) {
    // The relay client's "/p2p-circuit" names no relay: nobody can dial it as printed.
    if (!IsCircuitAddr(m)) std::printf("%s\n", m.String().c_str());
  }
  std::fflush(stdout);
  AddrPrinter printer(*node);
  std::shared_ptr<p2p::circuitv2::client::ReservationHolder> holder;
  // Closed before the node goes, even while a renewal runs.
  struct CloseHolder {
    std::shared_ptr<p2p::circuitv2::client::ReservationHolder>& h;
    ~CloseHolder() {
      if (h) h->Close();
    }
  } closeHolder{holder};
  if (reserveOn && !(holder = HoldReservation(*node, *reserveOn))) return 1;

  std::shared_ptr<p2p::mdns::Service> mdns;
  if (mdnsService) {
    mdns = p2p::mdns::NewMdnsService(node->host, *mdnsService, std::make_shared<PrintFound>());
    if (auto st = mdns->Start(); !st.ok()) {
      std::fprintf(stderr, "p2p-testnode: mdns: %s\n", st.error().Message().c_str());
      return 1;
    }
  }
  // Withdraws the announcement however the loop below ends.
  struct CloseMdns {
    std::shared_ptr<p2p::mdns::Service>& s;
    ~CloseMdns() {
      if (s) (void)s->Close();
    }
  } closeMdns{mdns};

  // On the way out: the UDP black-hole counter as dial backs left it, then the node
  // closed and the sockets left behind.
  auto finish = [&] {
    if (extras.udpBlackHole) {
      const auto info = extras.udpBlackHole->info();
      std::printf("blackhole %s %s %.2f\n", info.name.c_str(), p2p::swarm::String(info.state).c_str(),
                  info.successFraction);
    }
    if (extras.autonatv2) {
      if (holder) holder->Close();
      if (mdns) (void)mdns->Close();
      node.reset();
      std::printf("closed sockets %d\n", OpenSockets());
    }
    std::fflush(stdout);
    return 0;
  };
  // SIGHUP reads the limits file again, SIGUSR1 reports what the manager holds; the
  // stop signals end the loop. True when it was a stop signal.
  auto handle = [&](int sig) {
    if (sig == SIGHUP) {
      manager->Reload();
      return false;
    }
    if (sig == SIGUSR1) {
      PrintManagerState(*manager->Manager());
      return false;
    }
    if (sig == ReleaseIdleSignal()) {
      util::DefaultBlockingPool().ReleaseIdle();
      return false;
    }
    return true;
  };
  int sig = 0;
  if (!keep) {
    for (;;) {
      if (sigwait(&stop, &sig) == 0 && handle(sig)) return finish();
    }
  }
  // A circuit address is kept as a relayed connection (until something better comes).
  const bool relayed = std::any_of(keep->Addrs.begin(), keep->Addrs.end(), IsCircuitAddr);
  const util::Duration every = pingEvery ? *pingEvery : kKeepInterval;
  for (;;) {
    const auto c = node->host->Network()->Connectedness(keep->ID);
    const bool up = c == p2p::network::Connectedness::Connected ||
                    (relayed && c == p2p::network::Connectedness::Limited);
    if (!up) {
      auto ctx = util::WithTimeout(nullptr, kStepTimeout).first;
      if (relayed) ctx = p2p::network::WithAllowLimitedConn(ctx, "listen");
      if (auto st = node->host->Connect(ctx, *keep); !st.ok()) {
        std::fprintf(stderr, "p2p-testnode: connect: %s\n", st.error().Message().c_str());
      }
    } else if (pingEvery) {
      (void)PingOnNewStream(*node->host, keep->ID, kStepTimeout);
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(every).count();
    const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    for (timespec left = wait;;) {
      // Reports and reloads do not shorten the interval much: it starts again.
      const int got = sigtimedwait(&stop, nullptr, &left);
      if (got <= 0) break;
      if (handle(got)) return finish();
    }
  }
}

int Ping(int argc, char** argv) {
  std::optional<p2p::peer::AddrInfo> target;
  int count = 1;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-c" && i + 1 < argc) {
      const std::string_view n = argv[++i];
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), count);
      if (ec != std::errc() || end != n.data() + n.size() || count < 1) {
        std::fprintf(stderr, "ping: invalid count %s\n", argv[i]);
        return 2;
      }
    } else if (!target) {
      target = ParsePeer(a);
      if (!target) return 2;
    } else {
      target.reset();
      break;
    }
  }
  if (!target) {
    std::fprintf(stderr, "usage: p2p-testnode ping ADDR [-c N]\n");
    return 2;
  }
  auto node = HostNode({});
  if (!node) return 1;
  auto ctx = util::WithTimeout(nullptr, kStepTimeout).first;
  if (auto st = node->host->Connect(p2p::network::WithAllowLimitedConn(ctx, "ping"), *target); !st.ok()) {
    std::fprintf(stderr, "ping: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto [pingCtx, cancel] = util::WithCancel(nullptr);
  auto results = node->host->PingService()->Ping(pingCtx, target->ID);
  for (int i = 0; i < count; ++i) {
    auto r = results->Recv(std::chrono::steady_clock::now() + kStepTimeout);
    if (!r.ok() || r->Error) {
      std::fprintf(stderr, "ping: %s\n", !r.ok() ? "no answer" : r->Error.Message().c_str());
      cancel();
      return 1;
    }
    std::printf("%.3f ms\n", std::chrono::duration<double, std::milli>(r->RTT).count());
    std::fflush(stdout);
  }
  cancel();
  return 0;
}

}  // namespace p2ptestnode
