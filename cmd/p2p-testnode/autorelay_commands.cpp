// The AutoRelay subcommand: a private node (built by New, with the relay client) that finds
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
#include "p2pstack/p2p/host/autorelay/options.h"

namespace p2ptestnode {

namespace {

using namespace std::chrono_literals;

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
  const int count = static_cast<int>(relays.size());
  // AutoRelay is no option of the daemon's nodes: this node sets the fields itself, and
  // says it is private in place of probing.
  auto autoRelay = [&](p2p::config::Config& c) -> vantle::util::Status {
    c.EnableAutoRelay = true;
    c.AutoRelayOpts = {p2p::autorelay::WithStaticRelays(relays), p2p::autorelay::WithMinCandidates(count),
                       p2p::autorelay::WithNumRelays(count), p2p::autorelay::WithMinInterval(kAskAgain)};
    c.AutoNATConfig.ForceReachability = p2p::network::Reachability::Private;
    return {};
  };
  auto n = NewTestNode({listen}, {autoRelay});
  if (!n) return 1;
  auto sub = n->bus->Subscribe({p2p::event::TypeOf<p2p::event::EvtAutoRelayAddrsUpdated>()});
  if (!sub) return 1;
  std::printf("peer %s\n", n->id.String().c_str());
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
  if (!n->handle->Close().ok()) rc = 1;
  return rc;
}

}  // namespace p2ptestnode
