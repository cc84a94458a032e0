// overlay --holepunch: the data plane's relay-assisted hole punching on the stand-in
// node, and the test relay's side of the address exchange (relay --exchange).
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/p2p-testnode/commands.h"
#include "internal/dataPlane/p2p/holepunch.h"
#include "internal/dataPlane/tun/endpoint_routes.h"
#include "internal/overlay/exchange_msg.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/multiaddr/net/conn.h"
#include "p2pstack/p2p/protocol/ping/ping.h"

namespace p2ptestnode {

namespace {

namespace util = vantle::util;
namespace ov = vantle::overlay;
namespace dp = vantle::dataplane::overlay;
using Clock = std::chrono::steady_clock;

// Prints one line and flushes it, so a process that reads the output through a pipe sees each
// event as it happens.
void Line(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

// Reads to the end of the stream or past the cap. As the size is tested before a read, the text
// can exceed kExchangeCap by up to one 2048-byte buffer.
std::string ReadCapped(p2p::network::Stream& s) {
  std::string text;
  uint8_t buf[2048];
  while (text.size() <= ov::kExchangeCap) {
    auto r = s.Read(buf);
    text.append(reinterpret_cast<const char*>(buf), r.N);
    if (r.Err) break;
  }
  return text;
}

// N pings to the peer over the connection NewStream picks (a relayed one allowed),
// then "pings <label> <n> median-us <us> failures <f> via <remote addr>".
void PingLine(const util::ContextPtr& ctx, p2p::host::Host& host, const p2p::peer::ID& peer, int n,
              const std::string& label) {
  // Holds the successful round trips only, so the count printed is of successes: five pings with
  // one failure print 4 and "failures 1".
  std::vector<int64_t> rtts;
  int failures = 0;
  std::string via;
  auto pctx = p2p::network::WithAllowLimitedConn(ctx, "test ping");
  auto results = p2p::ping::Ping(pctx, host, peer);
  for (int i = 0; i < n && !ctx->Done(); ++i) {
    auto r = results->Recv(ctx);
    // A receive that fails, as when the context ends, stops the run early and counts as neither
    // success nor failure.
    if (!r.ok()) break;
    if (r->Error) {
      ++failures;
      continue;
    }
    rtts.push_back(std::chrono::duration_cast<std::chrono::microseconds>(r->RTT).count());
  }
  for (const auto& c : host.Network()->ConnsToPeer(peer)) {
    // The last open connection in the list wins; with none open, the address is left empty.
    if (!c->IsClosed()) via = c->RemoteMultiaddr().String();
  }
  // Printed as -1 when no ping succeeded, which can't be mistaken for a time.
  int64_t median = -1;
  if (!rtts.empty()) {
    std::sort(rtts.begin(), rtts.end());
    // The upper middle for an even count: for 100 and 300 the index is 1, which gives 300.
    median = rtts[rtts.size() / 2];
  }
  Line("pings " + label + " " + std::to_string(rtts.size()) + " median-us " + std::to_string(median) + " failures " +
       std::to_string(failures) + " via " + via);
}

}  // namespace

// Keeps what the punch needs for as long as it runs. The destructor joins the ping threads, which
// use the host by reference, so Overlay drops this object before it closes the host.
class OverlayHolePunch {
 public:
  ~OverlayHolePunch() {
    for (auto& t : pingers_) t.join();
  }
  ov::HolePunchStages stages;
  vantle::dataplane::tun::EndpointRoutes routes;
  std::shared_ptr<ov::HolePunchRuntime> runtime;
  std::mutex mu;
  std::vector<std::thread> pingers_;  // guarded by mu
};

// Prepares the inputs and callbacks, runs the relayed pings if asked, then starts the punch. The
// relayed pings run on the caller's thread, so this returns only after they are done.
std::shared_ptr<OverlayHolePunch> StartOverlayHolePunch(const util::ContextPtr& ctx, p2p::host::Host& host,
                                                        util::WaitGroup& wg, const HolePunchFlags& f) {
  auto hp = std::make_shared<OverlayHolePunch>();
  std::map<std::string, std::string> neighbours;
  for (const auto& n : f.neighbours) {
    const std::string id = n.substr(0, n.find('='));
    auto device = f.deviceNames.find(id);
    neighbours[id] = device == f.deviceNames.end() ? "" : device->second;
    // Each neighbour gets its stage before the runtime is started with them.
    hp->stages.Create(id);
  }
  // The responder's side of the pings.
  static p2p::ping::PingService* pings = new p2p::ping::PingService(host);
  (void)pings;
  dp::HolePunchInputs in;
  in.neighbours = [neighbours] { return neighbours; };
  in.tunnelAddress = [t = f.tunnelAddr] { return t; };
  in.peerTableKeys = [] { return std::vector<std::string>{}; };
  // Without --exit-direct both inputs stay unset. The bypass refers to hp->routes, which lives as
  // long as hp.
  if (!f.exitDirect.empty()) {
    in.routeToExit = [exit = f.exitDirect] { return dp::RouteToExitView{exit, "direct", {}}; };
    in.bypass = dp::BypassVia(hp->routes);
  }
  // Weak because hp owns the runtime that is given this callback; a shared pointer could form a
  // cycle that keeps the destructor, and its joins, from running.
  std::weak_ptr<OverlayHolePunch> weak = hp;
  const int pingDirect = f.pingDirect;
  in.onSuccess = [weak, ctx, &host, pingDirect, onDirect = f.onDirect](const std::string& peer,
                                                                       const std::string& device,
                                                                       const std::string& relay) {
    Line("direct " + peer + " via " + relay);
    // Called before the test below, so the reporter hears of the success even when no direct pings
    // were asked for.
    if (onDirect) onDirect(peer, device, relay);
    auto self = weak.lock();
    auto id = p2p::peer::Decode(peer);
    if (!self || !id || pingDirect <= 0) return;
    std::lock_guard lk(self->mu);
    // A separate thread, so the callback returns without waiting for the pings.
    self->pingers_.emplace_back([ctx, &host, id = *id, pingDirect] { PingLine(ctx, host, id, pingDirect, "direct"); });
  };
  in.afterTask = [](const std::string& peer) { Line("punch-ended " + peer); };
  // Before the punch: pings through the relay circuit, for the comparison.
  if (f.pingRelayed > 0) {
    // For each neighbour the relays are tried in order, each connection attempt bounded to 20
    // seconds, and the first that connects is used. A neighbour that no relay reaches prints no
    // line.
    for (const auto& [id, _] : neighbours) {
      auto peer = p2p::peer::Decode(id);
      if (!peer) continue;
      for (const auto& r : f.relays) {
        // A relay "ADDR/p2p/R" becomes "ADDR/p2p/R/p2p-circuit/p2p/ID": reach ID through R.
        auto circuit = p2p::peer::AddrInfoFromString(r + "/p2p-circuit/p2p/" + id);
        if (!circuit) continue;
        auto cctx = p2p::network::WithAllowLimitedConn(util::WithTimeout(ctx, std::chrono::seconds(20)).first, "test");
        if (host.Connect(cctx, *circuit).ok()) {
          PingLine(ctx, host, *peer, f.pingRelayed, "relayed");
          break;
        }
      }
    }
  }
  // Zero means the flag was not given and leaves the default of the inputs in place.
  if (f.punchPauseSec > 0) in.punchPause = std::chrono::seconds(f.punchPauseSec);
  if (f.punchDialLimitSec > 0) in.punchDialLimit = std::chrono::seconds(f.punchDialLimitSec);
  // Counted before the start, so Overlay's wait covers the punch.
  wg.Add(1);
  hp->runtime = dp::UDPHolePunchViaRelay(ctx, host, hp->stages, f.relays, f.idents, wg, std::move(in));
  return hp;
}

// ---- the relay's side ----

namespace {

// The latest announcement of one peer: its addresses and the neighbours it wants to reach.
struct Exchange {
  std::vector<std::string> addrs;
  std::set<std::string> neighbours;
};

class ExchangeServer {
 public:
  explicit ExchangeServer(p2p::host::Host& host) : host_(host) {}

  // Reads one announcement, stores it and passes addresses on between peers that name each other.
  // The sender gets no reply on this stream; its neighbours' addresses arrive on streams that Send
  // opens.
  void Handle(const std::shared_ptr<p2p::network::Stream>& s) {
    const std::string from = s->Conn()->RemotePeer().String();
    (void)s->SetDeadline(util::SystemClock().Now() + ov::kExchangeLimit);
    const std::string text = ReadCapped(*s);
    (void)s->Close();
    // Parsed with exceptions off: bad JSON gives a discarded value, and the test below turns it
    // away together with objects that lack either map.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("Addrs") || !j["Addrs"].is_object() ||
        !j.contains("NeighborPeerId") || !j["NeighborPeerId"].is_object()) {
      Line("exchange-error from " + from + ": " + text);
      return;
    }
    Line("exchange from " + from + ": " + text);
    Exchange e;
    // Both maps are used as sets: the keys matter and the values are ignored.
    for (const auto& [k, _] : j["Addrs"].items()) e.addrs.push_back(k);
    for (const auto& [k, _] : j["NeighborPeerId"].items()) e.neighbours.insert(k);
    // Filled under the lock and sent after it, so a slow peer doesn't hold up the other handlers.
    std::vector<std::pair<std::string, std::string>> sends;  // (to, message)
    {
      std::lock_guard lk(mu_);
      last_[from] = e;
      for (const auto& n : e.neighbours) {
        auto it = last_.find(n);
        // Both sides must name each other. If A names B first, nothing is sent; when B then names
        // A, B gets A's addresses and A gets B's. A one-sided request reveals no address.
        if (it == last_.end() || !it->second.neighbours.count(from)) continue;
        sends.emplace_back(from, Message(it->second.addrs, n));
        sends.emplace_back(n, Message(e.addrs, from));
      }
    }
    for (const auto& [to, msg] : sends) Send(to, msg);
  }

 private:
  // Builds an object whose keys are full peer addresses: "ADDR" and "ID" give
  // {"ADDR/p2p/ID":true}. Repeated addresses fall together, and an empty list gives {}.
  static std::string Message(const std::vector<std::string>& addrs, const std::string& id) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& a : addrs) j[a + "/p2p/" + id] = true;
    return j.dump();
  }

  // Uses an existing connection only: with no-dial set, a peer that has disconnected gives an
  // error line instead of a new dial. After writing, it waits up to two seconds for the peer to
  // finish before closing.
  void Send(const std::string& to, const std::string& msg) {
    auto peer = p2p::peer::Decode(to);
    if (!peer) return;
    const p2p::network::ProtocolID proto(ov::kAddressExchangeProtocol);
    auto [ctx, cancel] = util::WithTimeout(util::Background(), ov::kExchangeLimit);
    auto s = host_.NewStream(p2p::network::WithNoDial(ctx, "exchange"), *peer,
                             std::span<const p2p::network::ProtocolID>(&proto, 1));
    // The context bounds only the opening of the stream; the read below has its own deadline.
    cancel();
    if (!s) {
      Line("exchange-send-error to " + to + ": " + s.error().Message());
      return;
    }
    (void)(*s)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    (void)(*s)->CloseWrite();
    (void)(*s)->SetReadDeadline(util::SystemClock().Now() + std::chrono::seconds(2));
    (void)ReadCapped(**s);
    (void)(*s)->Close();
    Line("exchange to " + to + ": " + msg);
  }

  p2p::host::Host& host_;
  std::mutex mu_;
  std::map<std::string, Exchange> last_;  // guarded by mu_
};

}  // namespace

void ServeExchange(p2p::host::Host& host) {
  // One server is shared by all streams, because matching two peers needs the announcements of
  // both. The handler owns it, while the server only refers to the host.
  auto server = std::make_shared<ExchangeServer>(host);
  host.SetStreamHandler(p2p::network::ProtocolID(ov::kAddressExchangeProtocol),
                        [server](std::shared_ptr<p2p::network::Stream> s) { server->Handle(s); });
}

}  // namespace p2ptestnode
