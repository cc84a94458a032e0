// The DHT pieces of p2p-testnode: `relay --kad` (a server-mode DHT on the relay, with
// the other servers it connects to), and `overlay --dht`, `--mdns` and `--find-peer`
// (the plane's discovery loops on the stand-in node, and one look-up).
#include <cstdio>
#include <thread>

#include "cmd/p2p-testnode/commands.h"
#include "internal/controller/controlPlane/p2p/discovery.h"
#include "internal/dataPlane/p2p/discovery.h"

namespace p2ptestnode {

namespace {
namespace util = vantle::util;
// Bounds the retries in FindPeerOnce. The clock is read between attempts, so an attempt that is
// already running can finish after the limit.
constexpr std::chrono::seconds kFindPeerBootstrapWait{30};
}  // namespace

// Ties the DHT's life to the pointer StartKadServer returns: the caller keeps it for as long as
// the server should answer, and dropping the last copy closes the DHT.
class KadServer {
 public:
  std::shared_ptr<p2p::kad::DHT> dht;
  ~KadServer() {
    if (dht) (void)dht->Close();
  }
};

std::shared_ptr<KadServer> StartKadServer(p2p::host::Host& host, const std::vector<std::string>& peers) {
  p2p::kad::Options o;
  o.mode = p2p::kad::Mode::Server;
  auto d = p2p::kad::DHT::New(host, o);
  if (!d) {
    std::fprintf(stderr, "relay: kad: %s\n", d.error().Message().c_str());
    return nullptr;
  }
  auto s = std::make_shared<KadServer>();
  s->dht = *d;
  // A peer that does not parse or connect is reported on stderr and passed over. The "kad server"
  // line therefore means that the DHT exists and each peer was tried, not that one connected.
  for (const auto& p : peers) {
    auto info = p2p::peer::AddrInfoFromString(p);
    auto st = info ? host.Connect(util::Background(), *info) : util::Status(info.error());
    if (!st.ok()) std::fprintf(stderr, "relay: kad peer %s: %s\n", p.c_str(), st.error().Message().c_str());
  }
  std::printf("kad server\n");
  // Into a pipe stdout is block-buffered, so without the flush a reader waiting for this line
  // would not get it yet.
  std::fflush(stdout);
  return s;
}

void FindPeerOnce(const util::ContextPtr& ctx, p2p::host::Host& host, const std::string& target) {
  auto id = p2p::peer::Decode(target);
  if (!id) {
    std::printf("find-error %s\n", id.error().Message().c_str());
    std::fflush(stdout);
    return;
  }
  auto d = p2p::kad::DHT::New(host, {});
  if (!d) {
    std::printf("find-error %s\n", d.error().Message().c_str());
    std::fflush(stdout);
    return;
  }
  // The servers are connected by then, but identify may still be on its way.
  const auto until = std::chrono::steady_clock::now() + kFindPeerBootstrapWait;
  // One attempt is made whatever the clock says. After that a failure is retried about every 200
  // ms, at most some 150 times in 30 s, and a true result from the wait on the context ends the
  // loop early.
  util::Status boot = (*d)->Bootstrap(ctx);
  while (!boot.ok() && std::chrono::steady_clock::now() < until && !ctx->Wait(std::chrono::steady_clock::now() +
                                                                                std::chrono::milliseconds(200))) {
    boot = (*d)->Bootstrap(ctx);
  }
  // If no bootstrap succeeded, its last error takes the place of the look-up's result, so both
  // failures print through the same branch below.
  auto found = boot.ok() ? (*d)->FindPeer(ctx, *id) : util::Result<p2p::peer::AddrInfo>(boot.error());
  if (found) {
    std::printf("found %s", found->ID.String().c_str());
    for (const auto& a : found->Addrs) std::printf(" %s", a.String().c_str());
    std::printf("\n");
  } else {
    std::printf("find-error %s\n", found.error().Message().c_str());
  }
  std::fflush(stdout);
  (void)(*d)->Close();
}

// The discovery threads use this object through a raw pointer, so the destructor joins them before
// the table and the controller ID go away. It blocks until the loops return: end their context
// before dropping the last reference.
class DiscoveryRun {
 public:
  ~DiscoveryRun() {
    for (auto& t : threads) t.join();
  }
  vantle::dataplane::overlay::PeerTableMap table;
  p2p::peer::ID controller;
  std::vector<std::thread> threads;
};

std::shared_ptr<DiscoveryRun> StartDiscovery(bool dataPlane, const util::ContextPtr& ctx, p2p::host::Host& host,
                                             util::WaitGroup& wg, bool dht, bool mdns,
                                             const std::vector<std::string>& neighbours,
                                             const std::vector<std::string>& shares, const std::string& controller) {
  auto r = std::make_shared<DiscoveryRun>();
  for (const auto& n : neighbours) {
    const auto eq = n.find('=');
    auto id = p2p::peer::Decode(n.substr(0, eq));
    if (!id) continue;
    r->table.Store(eq == std::string::npos ? id->String() : n.substr(eq + 1), *id);
  }
  // Shares are written the other way round, "KEY=ID", into the same table, and here an entry
  // without "=" is dropped.
  for (const auto& s : shares) {
    const auto eq = s.find('=');
    if (eq == std::string::npos) continue;
    if (auto id = p2p::peer::Decode(s.substr(eq + 1))) r->table.Store(s.substr(0, eq), *id);
  }
  if (!controller.empty()) {
    if (auto id = p2p::peer::Decode(controller)) r->controller = *id;
  }
  // The threads get a raw pointer because a shared one would keep the count above zero, and the
  // joining destructor would not run when the caller lets go.
  auto* run = r.get();
  if (dht) {
    // Counted before the thread starts, so a wait on the group cannot slip through ahead of it.
    wg.Add(1);
    // The context is copied, but the host and the wait group are references and must outlive the
    // thread.
    r->threads.emplace_back([=, &host, &wg] {
      if (dataPlane) {
        vantle::dataplane::overlay::KadDHTDiscover(ctx, host, run->table, wg);
      } else {
        vantle::controlplane::overlay::KadDHTDiscover(ctx, host, run->controller, wg);
      }
    });
  }
  if (mdns) {
    wg.Add(1);
    r->threads.emplace_back([=, &host, &wg] {
      if (dataPlane) {
        vantle::dataplane::overlay::MDNSDiscover(ctx, host, run->table, wg);
      } else {
        vantle::controlplane::overlay::MDNSDiscover(ctx, host, run->controller, wg);
      }
    });
  }
  return r;
}

}  // namespace p2ptestnode
