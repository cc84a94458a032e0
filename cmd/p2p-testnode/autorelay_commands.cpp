// The AutoRelay subcommand: a private node over QUIC with the relay client that finds
// its relays among static ones and prints each relayed address list it publishes.
#include <signal.h>

#include <any>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/p2p-testnode/commands.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/p2p/host/autorelay/autorelay.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/protocol/circuitv2/testing/node.h"

namespace p2ptestnode {

namespace {

using namespace std::chrono_literals;
using p2p::circuitv2::testing::CircuitNode;

// How soon the static relays are offered again while some are not candidates (a relay
// that just started may not announce the hop protocol yet).
constexpr vantle::util::Duration kAskAgain = 1s;

sigset_t BlockAutoRelayStop() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

std::unique_ptr<CircuitNode> MakeCircuitNode(const std::string& listen, bool client) {
  p2p::circuitv2::testing::CircuitNodeOptions o;
  o.listen = listen;
  o.client = client;
  auto n = p2p::circuitv2::testing::NewCircuitNode(std::move(o));
  if (!n) {
    std::fprintf(stderr, "p2p-testnode: %s\n", n.error().Message().c_str());
    return nullptr;
  }
  return std::move(*n);
}

std::string ListenArg(int& argc, char**& argv, const std::string& fallback) {
  std::string listen = fallback;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  for (size_t i = 0; i < rest.size(); ++i) argv[i] = rest[i];
  argc = static_cast<int>(rest.size());
  return listen;
}

}  // namespace

int AutoRelay(int argc, char** argv) {
  const std::string listen = ListenArg(argc, argv, "/ip4/0.0.0.0/udp/0/quic-v1");
  std::vector<p2p::peer::AddrInfo> relays;
  for (int i = 0; i < argc; ++i) {
    auto info = p2p::peer::AddrInfoFromString(argv[i]);
    if (!info) {
      std::fprintf(stderr, "p2p-testnode: %s: %s\n", argv[i], info.error().Message().c_str());
      return 2;
    }
    relays.push_back(*info);
  }
  if (relays.empty()) {
    std::fprintf(stderr, "usage: p2p-testnode --autorelay RELAY-ADDR... [--listen ADDR]\n");
    return 2;
  }
  sigset_t stop = BlockAutoRelayStop();
  auto n = MakeCircuitNode(listen, true);
  if (!n) return 1;
  auto sub = n->node->bus->Subscribe({p2p::event::TypeOf<p2p::event::EvtAutoRelayAddrsUpdated>()});
  if (!sub) return 1;
  const int count = static_cast<int>(relays.size());
  auto ar = p2p::autorelay::NewAutoRelay(
      n->node->host, {p2p::autorelay::WithStaticRelays(relays), p2p::autorelay::WithMinCandidates(count),
                      p2p::autorelay::WithNumRelays(count), p2p::autorelay::WithMinInterval(kAskAgain)});
  if (!ar) {
    std::fprintf(stderr, "p2p-testnode: %s\n", ar.error().Message().c_str());
    return 1;
  }
  (*ar)->Start();
  // No reachability tracker runs here: the node tells itself it is private.
  auto reach = n->node->bus->Emitter(p2p::event::TypeOf<p2p::event::EvtLocalReachabilityChanged>(),
                                     {p2p::eventbus::Stateful});
  if (!reach || !(*reach)->Emit(p2p::event::EvtLocalReachabilityChanged{p2p::network::Reachability::Private}).ok()) {
    return 1;
  }
  std::printf("peer %s\n", n->node->id.String().c_str());
  std::fflush(stdout);

  int rc = 0;
  for (;;) {
    auto ev = (*sub)->Out().Recv(std::chrono::steady_clock::now() + 200ms);
    if (ev.ok()) {
      const auto& list = std::any_cast<const p2p::event::EvtAutoRelayAddrsUpdated&>(*ev).RelayAddrs;
      std::string line = "relay-addrs:";
      for (const auto& a : list) line += " " + a.String();
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
    const timespec noWait{0, 0};
    if (sigtimedwait(&stop, nullptr, &noWait) > 0) break;
  }
  (void)(*sub)->Close();
  if (!(*ar)->Close().ok()) rc = 1;
  return rc;
}

}  // namespace p2ptestnode
