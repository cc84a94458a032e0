// The relay subcommands: a relay running the relay service, reservations on relays
// (held and renewed for `listen --reserve`), and what a relayed
// connection reports. Every node here is built by New, with the relay client (the
// relay itself without), so ping also takes circuit addresses.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/duration.h"
#include "util/time_text.h"
#include "cmd/p2p-testnode/commands.h"
#include "cmd/p2p-testnode/node.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "p2pstack/p2p/protocol/circuitv2/client/holder.h"
#include "p2pstack/p2p/protocol/circuitv2/relay/relay.h"

namespace p2ptestnode {

namespace {

namespace util = vantle::util;
namespace circuit = p2p::circuitv2;
using namespace std::chrono_literals;

// Each reservation and each connect builds its own context from this, so `reserve` with three
// relays allows 20 s for each of them, not 20 s for the whole run.
constexpr util::Duration kCircuitStepTimeout = 20s;

// Builds on NewTestNode, whose nodes carry the relay client unless WithoutRelayClient is passed. A
// null `key` adds no Identity option and leaves the choice of identity to NewTestNode.
std::unique_ptr<TestNode> NewRelayNode(const std::vector<std::string>& listen, bool withClient,
                                       p2p::crypto::PrivKeyPtr key = nullptr) {
  std::vector<p2p::config::Option> opts;
  if (!withClient) opts.push_back(WithoutRelayClient());
  if (key) opts.push_back(p2p::config::Identity(std::move(key)));
  return NewTestNode(listen, std::move(opts));
}

// Succeeds only when the whole text is one decimal number that fits: "60" gives 60, while "60s"
// fails because parsing stops before the "s". Empty text, a minus sign and a value past 64 bits
// fail through `ec`.
bool ParseUint(std::string_view s, uint64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Has to run before the node is created: threads inherit the signal mask of the thread that starts
// them, and an unblocked SIGTERM would end the process before the cleanup after sigwait. A signal
// that arrives during setup stays pending until sigwait takes it.
sigset_t BlockStop() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

}  // namespace

// Makes one reservation and reports it on standard output; a failure goes to standard error and
// returns false, leaving the caller to choose the exit code.
bool ReserveOn(TestNode& n, const p2p::peer::AddrInfo& relay, bool printCircuits) {
  auto ctx = util::WithTimeout(nullptr, kCircuitStepTimeout).first;
  auto res = circuit::client::Reserve(ctx, *n.host, relay);
  if (!res) {
    std::fprintf(stderr, "reserve: %s\n", res.error().Message().c_str());
    return false;
  }
  std::printf("%s expiration %s\n", relay.ID.String().c_str(),
              util::FormatLocalTime(res->Expiration, ' ', false).c_str());
  if (printCircuits) {
    // One line for each relay address, which another node can dial to reach this one: relay
    // address, relay ID, the circuit marker, then this node's ID.
    for (const auto& a : relay.Addrs) {
      std::printf("%s/p2p/%s/p2p-circuit/p2p/%s\n", a.String().c_str(), relay.ID.String().c_str(),
                  n.id.String().c_str());
    }
  }
  // Standard output is block buffered when it is a pipe, so a parent process waiting for these
  // lines would not see them without the flush.
  std::fflush(stdout);
  return true;
}

bool IsCircuitAddr(const p2p::multiaddr::Multiaddr& m) { return m.HasProtocol(circuit::client::P_CIRCUIT); }

// Exits with 2 for bad arguments, 1 when a part fails to start and 0 after SIGTERM or SIGINT. The
// values of --ident and --sessions are checked by the functions that install their handlers, so a
// bad one is reported only once the node exists.
int Relay(int argc, char** argv) {
  std::vector<std::string> addrs;
  // Circuits are unlimited unless --limit says otherwise.
  std::optional<circuit::relay::RelayLimit> limit;
  std::string keyFile, ident, sessions;
  bool exchange = false;
  util::Duration ttl = std::chrono::hours(1);
  // The DHT server (--kad) and the other servers it joins.
  bool kad = false;
  std::vector<std::string> kadPeers;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--kad") {
      kad = true;
      continue;
    }
    if (a == "--kad-peer" && i + 1 < argc) {
      kadPeers.emplace_back(argv[++i]);
      continue;
    }
    if (a == "--key" && i + 1 < argc) {
      keyFile = argv[++i];
    } else if (a == "--reservation-ttl" && i + 1 < argc) {
      auto d = util::ParseDuration(argv[++i]);
      if (!d || *d < std::chrono::seconds(1)) {
        std::fprintf(stderr, "relay: invalid --reservation-ttl %s\n", argv[i]);
        return 2;
      }
      ttl = *d;
    } else if (a == "--ident" && i + 1 < argc) {
      ident = argv[++i];
    } else if (a == "--exchange") {
      exchange = true;
    } else if (a == "--sessions" && i + 1 < argc) {
      sessions = argv[++i];
    } else if (a == "--limit" && i + 2 < argc) {
      uint64_t secs = 0, data = 0;
      // The byte count is stored as a signed 64-bit number, so anything above INT64_MAX is refused
      // here instead of turning negative in the cast below.
      if (!ParseUint(argv[i + 1], secs) || !ParseUint(argv[i + 2], data) || secs > UINT32_MAX ||
          data > static_cast<uint64_t>(INT64_MAX)) {
        std::fprintf(stderr, "relay: invalid limit\n");
        return 2;
      }
      limit = circuit::relay::RelayLimit{std::chrono::seconds(secs), static_cast<int64_t>(data)};
      // Steps over both values: for `--limit 120 4096` at index 3, i becomes 5 and the loop goes
      // on at 6.
      i += 2;
    } else {
      addrs.emplace_back(a);
    }
  }
  if (addrs.empty()) {
    std::fprintf(stderr, "usage: p2p-testnode relay ADDR... [--limit SECONDS BYTES] [--key FILE] [--ident ok|error|garbage]\n"
                         "       [--reservation-ttl DURATION] [--kad [--kad-peer ADDR]...] [--exchange]\n"
                         "       [--sessions accept|reject|silent]\n");
    return 2;
  }
  p2p::crypto::PrivKeyPtr key;
  if (!keyFile.empty()) {
    auto bytes = LoadOrMakeKey(keyFile);
    // Carries a load error over into `decoded`, so the single check below covers both reading and
    // decoding.
    auto decoded = bytes ? DecodeKey(*bytes) : util::Result<p2p::crypto::PrivKeyPtr>(bytes.error());
    if (!decoded) {
      std::fprintf(stderr, "relay: key %s: %s\n", keyFile.c_str(), decoded.error().Message().c_str());
      return 1;
    }
    key = *decoded;
  }
  sigset_t stop = BlockStop();
  auto node = NewRelayNode(addrs, false, key);
  if (!node) return 1;
  if (!keyFile.empty()) std::printf("peer %s\n", node->id.String().c_str());
  if (!ident.empty() && !ServeIdentification(*node->host, ident)) {
    std::fprintf(stderr, "relay: --ident takes ok, error or garbage\n");
    return 2;
  }
  if (exchange) ServeExchange(*node->host);
  if (!sessions.empty() && !ServeSessions(*node->host, sessions)) {
    std::fprintf(stderr, "relay: --sessions takes accept, reject or silent\n");
    return 2;
  }
  // The service runs from the start, as on a node whose reachability is public.
  circuit::relay::Resources rc;
  rc.ReservationTTL = ttl;
  // An empty `limit` is passed on as it is. The observer prints with an explicit length because a
  // string_view need not end in a null byte.
  auto relay = circuit::relay::Relay::New(
      *node->host, {circuit::relay::WithResources(rc), circuit::relay::WithLimit(limit),
                    circuit::relay::WithReservationObserver([](const p2p::peer::ID& p, std::string_view event) {
                      std::printf("reservation %.*s %s\n", int(event.size()), event.data(), p.String().c_str());
                      std::fflush(stdout);
                    })});
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().Message().c_str());
    return 1;
  }
  // Adds the node's ID to each listen address, giving lines that `reserve` and `--autorelay` take
  // unchanged. They are printed after the handlers and the relay service are in place, so a reader
  // may reserve as soon as it has one; the DHT server starts only afterwards.
  auto full = p2p::peer::AddrInfoToP2pAddrs(p2p::peer::AddrInfo{node->id, node->ListenAddresses()});
  if (!full) return 1;
  for (const auto& m : *full) std::printf("%s\n", m.String().c_str());
  std::fflush(stdout);
  std::shared_ptr<KadServer> kadServer;
  if (kad && !(kadServer = StartKadServer(*node->host, kadPeers))) return 1;
  int sig = 0;
  sigwait(&stop, &sig);
  // Teardown runs against the order of start: the DHT server is released, the relay service
  // closed, and the node goes last, when it leaves scope.
  kadServer.reset();
  (void)(*relay)->Close();
  return 0;
}

// The first reservation is made synchronously, so a relay that refuses yields null at once and no
// holder is started.
std::shared_ptr<circuit::client::ReservationHolder> HoldReservation(TestNode& n, const p2p::peer::AddrInfo& relay) {
  if (!ReserveOn(n, relay, true)) return nullptr;
  circuit::client::HolderOptions ho;
  // Shared because a lambda that is not mutable cannot assign to a value it captured; copies of
  // the callback also see the same time.
  auto last = std::make_shared<util::WallTime>();
  ho.OnReservation = [id = relay.ID, last](const circuit::client::Reservation& r) {
    if (r.Expiration == *last) return;  // the holder's first reservation repeats ReserveOn's
    *last = r.Expiration;
    std::printf("%s expiration %s\n", id.String().c_str(), util::FormatLocalTime(r.Expiration, ' ', false).c_str());
    std::fflush(stdout);
  };
  ho.OnExpired = [id = relay.ID](const util::Error& e) {
    // Goes to standard error, which keeps standard output to the expiration and address lines.
    std::fprintf(stderr, "reserve: reservation on %s lapsed: %s\n", id.String().c_str(), e.Message().c_str());
  };
  return circuit::client::ReservationHolder::Start(*n.host, relay, std::move(ho));
}

// Stops at the first relay that fails, though lines for earlier ones are already printed. With
// --hold the node merely stays up until a signal; this function requests no renewal, unlike
// HoldReservation.
int Reserve(int argc, char** argv) {
  std::vector<p2p::peer::AddrInfo> relays;
  std::string listen = "/ip4/0.0.0.0/udp/0/quic-v1";
  bool hold = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--hold") {
      hold = true;
    } else if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else {
      auto info = p2p::peer::AddrInfoFromString(a);
      if (!info) {
        std::fprintf(stderr, "reserve: %s: %s\n", argv[i], info.error().Message().c_str());
        return 2;
      }
      relays.push_back(*info);
    }
  }
  if (relays.empty()) {
    std::fprintf(stderr, "usage: p2p-testnode reserve RELAY-ADDR... [--listen ADDR] [--hold]\n");
    return 2;
  }
  sigset_t stop = BlockStop();
  auto node = NewRelayNode({listen}, true);
  if (!node) return 1;
  for (const auto& r : relays) {
    // `hold` doubles as printCircuits: circuit addresses are of use only while this node keeps
    // running.
    if (!ReserveOn(*node, r, hold)) return 1;
  }
  std::fflush(stdout);
  if (!hold) return 0;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

// Connects once, then reports every connection to the target, since there may be more than one.
int CircuitInfo(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: p2p-testnode circuit-info ADDR\n");
    return 2;
  }
  auto target = p2p::peer::AddrInfoFromString(argv[0]);
  if (!target) {
    std::fprintf(stderr, "circuit-info: %s\n", target.error().Message().c_str());
    return 2;
  }
  auto node = NewRelayNode({"/ip4/0.0.0.0/udp/0/quic-v1"}, true);
  if (!node) return 1;
  auto ctx = util::WithTimeout(nullptr, kCircuitStepTimeout).first;
  // A connection through a relay that sets limits counts as limited, and the context must state
  // that this is acceptable; the string is the reason given.
  if (auto st = node->host->Connect(p2p::network::WithAllowLimitedConn(ctx, "circuit-info"), *target); !st.ok()) {
    std::fprintf(stderr, "circuit-info: %s\n", st.error().Message().c_str());
    return 1;
  }
  for (const auto& c : node->host->Network()->ConnsToPeer(target->ID)) {
    // A copy, so the iterators into Extra below stay valid whatever Stat() returns.
    const auto stat = c->Stat().Stats;
    std::printf("remote %s\nlimited %s\n", c->RemoteMultiaddr().String().c_str(), stat.Limited ? "true" : "false");
    if (auto it = stat.Extra.find(std::string(circuit::client::kStatLimitDuration)); it != stat.Extra.end()) {
      // The pointer form of any_cast gives null on another type instead of throwing; -1 is then
      // printed here and 0 for the data limit. Fractions of a second are dropped, and a missing
      // key prints no line.
      const auto* d = std::any_cast<util::Duration>(&it->second);
      std::printf("limit-duration %lld\n",
                  d ? static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(*d).count()) : -1LL);
    }
    if (auto it = stat.Extra.find(std::string(circuit::client::kStatLimitData)); it != stat.Extra.end()) {
      const auto* d = std::any_cast<uint64_t>(&it->second);
      std::printf("limit-data %llu\n", d ? static_cast<unsigned long long>(*d) : 0ULL);
    }
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace p2ptestnode
