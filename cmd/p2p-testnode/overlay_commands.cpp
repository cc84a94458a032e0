// The overlay subcommands: a stand-in plane node built as the daemon builds its
// planes' nodes, and the identification server of the test relay.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <exception>
#include <thread>

#include "util/chan.h"
#include "util/context.h"
#include "util/sharded_map.h"
#include "util/file.h"
#include "util/go.h"
#include "util/wait_group.h"
#include "cmd/p2p-testnode/commands.h"
#include "internal/billing/session_reporter.h"
#include "internal/config/config.h"
#include "internal/controller/controlPlane/p2p/node.h"
#include "internal/dataPlane/address/address.h"
#include "internal/dataPlane/p2p/holepunch_hub.h"
#include "internal/dataPlane/p2p/node.h"
#include "internal/system/hub/testing/websocket_peers.h"
#include "internal/overlay/overlay.h"
#include "internal/p2pguard/p2pguard.h"
#include "platform/net_config.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/p2p/protocol/circuitv2/client/holder.h"

namespace p2ptestnode {

namespace {

namespace util = vantle::util;
namespace ov = vantle::overlay;

constexpr size_t kRequestCap = 4096;

// Blocks the stop signals in the calling thread and returns the set for sigwait. Threads inherit
// their creator's mask, so Overlay calls this before it creates the node; a thread started earlier
// could take SIGTERM by its default action and end the process without the teardown.
sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);  // overlay --report: close the neighbours' connections
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

// Reads until the stream ends or fails, or the text passes the cap. The size is tested before each
// read, so a 512-byte read that begins at exactly 4096 can bring the result to 4608 bytes.
std::string ReadAll(p2p::network::Stream& s) {
  std::string text;
  uint8_t buf[512];
  while (text.size() <= kRequestCap) {
    auto r = s.Read(buf);
    // Appended before the error is tested, so bytes that come together with the end of the stream
    // are kept.
    text.append(reinterpret_cast<const char*>(buf), r.N);
    if (r.Err) break;
  }
  return text;
}

// A neighbour's link record and hole-punch stage, as a plane keeps them per peer.
struct LinkRecord {
  // Matches the "offline" line printed at the start, so a first look that finds no connection
  // prints nothing.
  std::string status = "offline";
  bool limited = false;  // "relay" over limited connections only
  std::string tunnelIP;
};
struct StageRecord {
  bool running = false;
};

// The neighbours' link status, following their connections: "direct" with an open
// connection that is not relayed, "relay" with relayed ones only, else "offline".
// Network events only queue the peer; one thread of its own looks and prints
// "link <id> <status>" on every change, "link <id> relay limited" when each relayed
// connection is a limited one.
class NeighbourLinks {
 public:
  using LinkMap = util::ShardedMap<std::string, LinkRecord>;
  using StageMap = util::ShardedMap<std::string, StageRecord>;

  // `onOffline` (may be null) is told each neighbour whose link goes offline.
  NeighbourLinks(p2p::host::Host& host, const std::vector<std::string>& neighbours,
                 std::function<void(const std::string&)> onOffline = nullptr)
      : host_(host), onOffline_(std::move(onOffline)) {
    // Splits "ID=IP" at the first '='; without one, find returns npos and substr takes the whole
    // text as the ID. The records are stored before Notify below, so the watcher has a starting
    // state to compare with.
    for (const auto& n : neighbours) {
      const auto eq = n.find('=');
      LinkRecord r;
      if (eq != std::string::npos) r.tunnelIP = n.substr(eq + 1);
      const std::string id = n.substr(0, eq);
      links_.Store(id, r);
      stages_.Store(id, StageRecord{});
      std::printf("link %s %s\n", id.c_str(), r.status.c_str());
    }
    std::fflush(stdout);
    bundle_ = std::make_shared<p2p::network::NotifyBundle>();
    auto queue = [this](p2p::network::Network&, const std::shared_ptr<p2p::network::Conn>& c) {
      (void)changed_.TrySend(c->RemotePeer().String());
    };
    bundle_->ConnectedF = queue;
    bundle_->DisconnectedF = queue;
    host_.Network()->Notify(bundle_);
    // Started last, once the records and the queue are in place. The loop ends when the destructor
    // closes the queue.
    watcher_ = std::thread([this] {
      while (auto id = changed_.Recv()) Look(*id);
    });
  }
  ~NeighbourLinks() {
    // The order matters: with the notifier removed first, no later event is sent to a closed
    // queue; closing the queue then lets the watcher leave its loop, without which the join would
    // wait forever.
    host_.Network()->StopNotify(bundle_);
    changed_.Close();
    watcher_.join();
  }
  LinkMap& links() { return links_; }
  StageMap& stages() { return stages_; }

 private:
  // Runs on the watcher thread. It reads the connections as they are now and takes only the ID
  // from the event, so several queued events for one peer cost extra looks but print nothing
  // unless the status has changed.
  void Look(const std::string& id) {
    auto peer = p2p::peer::Decode(id);
    if (!peer) return;
    std::string status = "offline";
    bool limited = false;
    if (vantle::dataplane::address::IsDirectConn(*peer, host_)) {
      status = "direct";
    } else {
      bool open = false;
      // Starts true and is ANDed over the open connections: two limited ones leave it true, one
      // limited and one unlimited make it false. With no open connection it would stay true, so it
      // is ANDed with open after the loop.
      limited = true;
      for (const auto& c : host_.Network()->ConnsToPeer(*peer)) {
        if (c->IsClosed()) continue;
        open = true;
        limited = limited && c->Stat().Stats.Limited;
      }
      if (open) status = "relay";
      limited = limited && open;
    }
    bool changed = false;
    links_.Update(id, [&](LinkRecord& r) {
      // Compared before the fields are overwritten. The printing and the callback come after the
      // update, so neither runs inside it.
      changed = r.status != status || r.limited != limited;
      r.status = status;
      r.limited = limited;
    });
    if (!changed) return;
    std::printf("link %s %s%s\n", id.c_str(), status.c_str(), limited ? " limited" : "");
    std::fflush(stdout);
    // Reached only after a change, so a neighbour that has been offline from the start is not
    // reported.
    if (status == "offline" && onOffline_) onOffline_(id);
  }

  p2p::host::Host& host_;
  std::function<void(const std::string&)> onOffline_;
  LinkMap links_;
  StageMap stages_;
  std::shared_ptr<p2p::network::NotifyBundle> bundle_;
  util::Chan<std::string> changed_{256};  // a full queue drops: a later event looks again
  std::thread watcher_;
};

// The process-wide hole-punch hub, served to WebSocket clients at ws://HOST:PORT/.
class HubServer {
 public:
  static std::unique_ptr<HubServer> Start(const std::string& hostPort) {
    // The last colon separates the port, so colons inside the host part stay with the host:
    // "HOST:9000" gives "HOST" and 9000. Text without a colon is refused before anything is
    // started.
    const auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) return nullptr;
    auto h = std::unique_ptr<HubServer>(new HubServer);
    try {
      h->server_ = std::make_unique<vantle::system::testing::TestWebSocketServer>(
          hostPort.substr(0, colon), static_cast<uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "overlay: hub on %s: %s\n", hostPort.c_str(), e.what());
      return nullptr;
    }
    // The hub has a context of its own: cancelling the command's context leaves it serving until
    // the HubServer is destroyed.
    std::tie(h->ctx_, h->cancel_) = util::WithCancel(util::Background());
    // Counted before the thread starts, because Run is handed the group.
    h->wg_.Add(1);
    h->run_ = std::thread([hp = h.get()] { vantle::dataplane::overlay::HolePunchWebSocket().Run(hp->ctx_, hp->wg_); });
    h->accept_ = std::thread([hp = h.get()] {
      auto& hub = vantle::dataplane::overlay::HolePunchWebSocket();
      // Receives with the context, so the destructor's cancel can end a wait for a client that
      // never comes.
      while (auto conn = hp->server_->accepted().Recv(hp->ctx_)) {
        // The hub's register queue is bounded: a client waits its turn.
        while (!hp->ctx_->Done() && !hub.broadcast().OfferRegister(*conn)) std::this_thread::yield();
        hp->clients_.push_back(*conn);
      }
    });
    std::printf("hub ws://%s/\n", hostPort.c_str());
    std::fflush(stdout);
    return h;
  }
  // Cancelling lets both threads end. accept_ is joined before clients_ is cleared, because it
  // appends to that vector without a lock, and the server goes last because accept_ receives from
  // it.
  ~HubServer() {
    cancel_();
    accept_.join();
    run_.join();
    clients_.clear();
    server_.reset();
  }

 private:
  HubServer() = default;
  std::unique_ptr<vantle::system::testing::TestWebSocketServer> server_;
  util::ContextPtr ctx_;
  util::CancelFunc cancel_;
  util::WaitGroup wg_;
  std::thread run_, accept_;
  std::vector<vantle::system::WebSocketConnPtr> clients_;  // written by accept_ only
};

}  // namespace

// Returns the marshalled private key, in the same form whether it was read or has just been made,
// so a second run with the same path gets the same peer ID. A new key is written before it is
// returned; if the write fails the caller gets the error, not a key that would be lost at exit.
vantle::util::Result<std::string> LoadOrMakeKey(const std::string& path) {
  bool missing = false;
  auto text = util::ReadFile(path, util::kWholeFile, &missing);
  if (text.ok()) return *text;
  // Only a missing file leads to a new key. Any other read error is returned, so an existing key
  // that can't be read is not replaced by a new identity.
  if (!missing) return text.error();
  VTRY_ASSIGN(auto kp, p2p::crypto::GenerateEd25519Key());
  VTRY_ASSIGN(auto raw, p2p::crypto::MarshalPrivateKey(*kp.priv));
  std::string bytes(raw.begin(), raw.end());
  // Mode 0600 because the file holds a private key: its owner alone may read it.
  VTRY(util::WriteFileAtomic(path, bytes, 0600));
  return bytes;
}

// Undoes the marshalling done in LoadOrMakeKey. Malformed bytes come back as an error, which
// Overlay reports before it creates a node.
vantle::util::Result<p2p::crypto::PrivKeyPtr> DecodeKey(const std::string& bytes) {
  return p2p::crypto::UnmarshalPrivateKey(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Installs the handler that answers an identification request according to the mode: "ok" returns
// the caller's observed address, "error" a well-formed refusal, "garbage" a broken reply. Another
// mode returns false and installs nothing. The request is printed but not parsed, so its content
// doesn't affect the answer. The handler owns a copy of the mode, since it outlives this call and
// the view passed in.
bool ServeIdentification(p2p::host::Host& host, std::string_view mode) {
  if (mode != "ok" && mode != "error" && mode != "garbage") return false;
  host.SetStreamHandler(std::string(ov::kIdentificationProtocol),
                        [mode = std::string(mode)](std::shared_ptr<p2p::network::Stream> s) {
                          const std::string req = ReadAll(*s);
                          // The connection's remote address is the caller's address as this host
                          // sees it, which is what "ok" hands back.
                          const std::string seen = s->Conn()->RemoteMultiaddr().String();
                          std::printf("ident-request %s conn %s\n", req.c_str(), s->Conn()->ID().c_str());
                          std::fflush(stdout);
                          std::string reply;
                          if (mode == "ok") {
                            reply = ov::MarshalIdentMsg({"GetPublicMultiAddress", seen, ""});
                          } else if (mode == "error") {
                            reply = ov::MarshalIdentMsg({"GetPublicMultiAddress", "", "no public address"});
                          } else {
                            // An object is opened and then holds bare words, so a JSON parser must
                            // reject it.
                            reply = "{\"type\": this is not JSON";
                          }
                          (void)s->Write(std::span<const uint8_t>(
                              reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
                          (void)s->Close();
                        });
  return true;
}

// Parses the flags, obtains the identity, creates the node, starts the optional parts around it,
// then waits for signals and takes everything down in a fixed order. Returns 2 for bad arguments,
// 1 when the key, node, hub or a2a part fails to start, and 0 after --print-id or a stop signal.
// The optional parts share one context and one wait group, both declared before the node.
int Overlay(int argc, char** argv) {
  std::string plane, keyFile, tunnelAddr;
  // Stays -1 when no port is given, which is accepted only together with --print-id.
  int port = -1;
  std::vector<std::string> relays, idents, neighbours;
  std::string hubListen;
  bool bootstrap = false, publicAddr = false, printID = false, a2a = false;
  int natType = 0, natWaitMs = 0, announceMs = 0;
  bool relayLoop = false;
  std::string controller;
  // Discovery: the DHT and mDNS loops, one look-up, the subnets of the peer table.
  bool dht = false, mdns = false;
  std::string findPeer;
  std::vector<std::string> shares;
  // --holepunch and its flags.
  bool holepunch = false;
  HolePunchFlags hpFlags;
  // --report and its flag.
  bool report = false;
  std::string device;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    // True when a value can follow. A flag that needs one but comes last matches no branch and
    // ends in the "unknown argument" error: "--port" at the end is reported that way instead of
    // reading past argv.
    const bool more = i + 1 < argc;
    if (a == "--dht" || a == "--mdns") {
      (a == "--dht" ? dht : mdns) = true;
      continue;
    }
    if ((a == "--find-peer" || a == "--share") && more) {
      if (a == "--find-peer") {
        findPeer = argv[++i];
      } else {
        shares.emplace_back(argv[++i]);
      }
      continue;
    }
    if (a == "--plane" && more) {
      plane = argv[++i];
    } else if (a == "--key" && more) {
      keyFile = argv[++i];
    } else if (a == "--port" && more) {
      port = std::atoi(argv[++i]);
    } else if (a == "--tunnel-addr" && more) {
      tunnelAddr = argv[++i];
    } else if (a == "--relay" && more) {
      relays.emplace_back(argv[++i]);
    } else if (a == "--ident" && more) {
      idents.emplace_back(argv[++i]);
    } else if (a == "--neighbor" && more) {
      // ID[=TUNNEL-IP][,DEVICE]: the device name is kept apart, as the plane keeps it in
      // the neighbour's record.
      std::string n = argv[++i];
      if (const auto comma = n.find(','); comma != std::string::npos) {
        // The key is the bare ID in both forms. In "ID=IP,DEV" the '=' comes before the comma and
        // ends the key; in "ID,DEV" find returns npos, so min picks the comma. The resize below
        // then leaves "ID=IP" or "ID" for the neighbour list.
        hpFlags.deviceNames[n.substr(0, std::min(comma, n.find('=')))] = n.substr(comma + 1);
        n.resize(comma);
      }
      neighbours.push_back(std::move(n));
    } else if (a == "--hub-listen" && more) {
      hubListen = argv[++i];
    } else if (a == "--bootstrap") {
      bootstrap = true;
    } else if (a == "--public-addr") {
      publicAddr = true;
    } else if (a == "--print-id") {
      printID = true;
    } else if (a == "--a2a") {
      a2a = true;
    } else if (a == "--nat-type" && more) {
      natType = std::atoi(argv[++i]);
    } else if (a == "--nat-wait-ms" && more) {
      natWaitMs = std::atoi(argv[++i]);
    } else if (a == "--a2a-announce-ms" && more) {
      announceMs = std::atoi(argv[++i]);
    } else if (a == "--relay-loop") {
      relayLoop = true;
    } else if (a == "--controller" && more) {
      controller = argv[++i];
      // ---- --holepunch ----
    } else if (a == "--holepunch") {
      holepunch = true;
    } else if (a == "--exit-direct" && more) {
      hpFlags.exitDirect = argv[++i];
    } else if (a == "--ping-relayed" && more) {
      hpFlags.pingRelayed = std::atoi(argv[++i]);
    } else if (a == "--ping-direct" && more) {
      hpFlags.pingDirect = std::atoi(argv[++i]);
    } else if ((a == "--punch-pause" || a == "--punch-dial-limit") && more) {
      const int s = std::atoi(argv[++i]);
      // atoi gives 0 for text that isn't a number, so this refuses that too. Zero has a meaning of
      // its own further on: StartOverlayHolePunch then keeps its default. After the increment,
      // argv[i - 1] is the flag and argv[i] its value.
      if (s <= 0) {
        std::fprintf(stderr, "overlay: invalid %s %s (seconds)\n", argv[i - 1], argv[i]);
        return 2;
      }
      (a == "--punch-pause" ? hpFlags.punchPauseSec : hpFlags.punchDialLimitSec) = s;
      // ---- end of --holepunch ----
    } else if (a == "--report") {
      report = true;
    } else if (a == "--device" && more) {
      device = argv[++i];
    } else {
      std::fprintf(stderr, "overlay: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // The dependencies between flags: a key file is needed unless --a2a supplies the key, --a2a and
  // --holepunch work on the dp plane only, and --report needs --holepunch because the punch's
  // success callback feeds the reporter.
  if ((plane != "dp" && plane != "cp") || (keyFile.empty() && !a2a) || (a2a && plane != "dp") ||
      (holepunch && plane != "dp") || (report && !holepunch) || (port < 0 && !printID)) {
    std::fprintf(stderr,
                 "usage: p2p-testnode overlay --plane dp|cp --key FILE --port N [--tunnel-addr CIDR] "
                 "[--relay ADDR]... [--ident ADDR]... [--neighbor ID[=TUNNEL-IP][,DEVICE]]... [--bootstrap] [--public-addr] "
                 "[--hub-listen HOST:PORT] [--print-id] [--relay-loop [--controller ID]] "
                 "[--a2a [--nat-type N] [--nat-wait-ms MS] [--a2a-announce-ms MS]] [--dht] [--mdns] [--find-peer ID] "
                 "[--share SUBNET=ID]... "
                 "[--holepunch [--exit-direct PEER] [--ping-relayed N] [--ping-direct N] [--punch-pause S] "
                 "[--punch-dial-limit S] "
                 "[--report [--device NAME]]]\n");
    return 2;
  }
  // With --a2a the key comes from the profile and any --key value is ignored.
  auto key = a2a ? A2AProfileKey() : LoadOrMakeKey(keyFile);
  if (!key) {
    std::fprintf(stderr, "overlay: key %s: %s\n", keyFile.c_str(), key.error().Message().c_str());
    return 1;
  }
  auto priv = DecodeKey(*key);
  // An undecodable key is carried over as this result's error, so the single test below covers
  // both steps.
  auto id = priv.ok() ? p2p::peer::IDFromPrivateKey(**priv) : util::Result<p2p::peer::ID>(priv.error());
  if (!id) {
    std::fprintf(stderr, "overlay: key %s: %s\n", keyFile.c_str(), id.error().Message().c_str());
    return 1;
  }
  std::printf("peer %s\n", id->String().c_str());
  std::fflush(stdout);
  // Returns before signals are blocked or a node is created. The key step has already run, so
  // --print-id with a new key path also creates the file, and a later run shows the same ID.
  if (printID) return 0;

  sigset_t stop = BlockStopSignals();
  // The server lists of the configuration under VANTLE_AGENT_ROOT.
  auto loaded = vantle::config::LoadConfig();
  vantle::config::UpdateVantleAgentCfg(loaded.config);

  auto [ctx, cancel] = util::WithCancel(util::Background());
  util::WaitGroup wg;
  // Makes a handler that reports an incoming stream and closes it without reading the payload.
  // Each handler owns its copy of the protocol name, because it runs long after the argument is
  // gone.
  auto print = [](std::string_view proto) {
    return [proto = std::string(proto)](std::shared_ptr<p2p::network::Stream> s) {
      std::printf("stream %s from %s\n", proto.c_str(), s->Conn()->RemotePeer().String().c_str());
      std::fflush(stdout);
      (void)s->Close();
    };
  };
  // Holds an error until one of the two branches assigns a node; the argument check has already
  // limited plane to "dp" or "cp".
  util::Result<p2p::config::NodePtr> node = util::Error::New("no plane");
  if (plane == "dp") {
    auto tunnel = std::make_shared<vantle::dataplane::overlay::TunnelAddress>();
    tunnel->Set(tunnelAddr);
    node = vantle::dataplane::overlay::CreateNode(ctx, wg, *key, port,
                                                  print(vantle::dataplane::overlay::kPacketProtocol), tunnel,
                                                  "high_throughput");
    // Registers the address only when one was given and the interface exists. A failed
    // registration is printed and the node runs on.
    if (!tunnelAddr.empty() && vantle::platform::LinkIndex("dp-tun0").ok()) {
      if (auto st = vantle::p2pguard::RegisterOverlay("dp-tun0", {tunnelAddr}); !st) {
        std::fprintf(stderr, "overlay: register dp-tun0: %s\n", st.error().Message().c_str());
      }
    }
  } else {
    node = vantle::controlplane::overlay::CreateNode(ctx, *key, port,
                                                     print(vantle::controlplane::overlay::kPacketProtocol),
                                                     print(vantle::controlplane::overlay::kLeaveProtocol));
  }
  if (!node) {
    std::fprintf(stderr, "overlay: %s\n", node.error().Message().c_str());
    return 1;
  }
  // A reference into the node, which the threads and helpers started below also hold. The node
  // must therefore outlive them, and the teardown at the end is ordered for that.
  auto& host = **node;
  for (const auto& m : host.Network()->ListenAddresses()) std::printf("listen %s\n", m.String().c_str());
  for (const auto& m : host.Addrs()) std::printf("addr %s\n", m.String().c_str());
  std::fflush(stdout);

  std::unique_ptr<HubServer> hub;
  if (!hubListen.empty() && !(hub = HubServer::Start(hubListen))) {
    (void)host.Close();
    return 1;
  }
  // The plane's session reporter, made from its relays and fed by the punch's success
  // callback; a neighbour whose link goes offline has its pending timer cancelled.
  std::shared_ptr<vantle::billing::SessionReporter> reporter;
  if (report) {
    if (device.empty()) {
      char name[256] = {};
      // One byte less than the zeroed buffer, so the name stays terminated even if it is cut off.
      if (::gethostname(name, sizeof name - 1) == 0) device = name;
    }
    reporter = vantle::billing::NewSessionReporter(ctx, host, relays, id->String(), device);
    // Without a reporter onDirect stays empty, which the punch's success callback tests before it
    // calls.
    if (reporter) {
      hpFlags.onDirect = [r = reporter](const std::string& peer, const std::string& dev, const std::string& relay) {
        r->OnDirectEstablished(peer, dev, relay);
      };
    }
  }
  std::unique_ptr<NeighbourLinks> links;
  std::shared_ptr<A2ARunner> agent;
  if (a2a) {
    agent = StartA2A(ctx, wg, host, neighbours, tunnelAddr, natType, natWaitMs, announceMs);
    if (!agent) {
      (void)host.Close();
      return 1;
    }
  } else if (!neighbours.empty()) {
    std::function<void(const std::string&)> offline;
    // Shares ownership of the reporter, so the link watcher can call it for as long as it runs.
    if (reporter) offline = [r = reporter](const std::string& peer) { r->CancelPendingTimer(peer); };
    links = std::make_unique<NeighbourLinks>(host, neighbours, std::move(offline));
  }

  std::vector<std::shared_ptr<p2p::circuitv2::client::ReservationHolder>> holders;
  // A TestNode view of this node, made for HoldReservation. Its destructor would close the handle,
  // so the handle is reset during the teardown and the close is left to this function.
  TestNode view;
  view.handle = *node;
  view.host = host.BasicHost();
  view.id = host.ID();
  std::shared_ptr<OverlayRelayLoop> loop;
  if (relayLoop) {
    // Captures a plain pointer to links, so the relay loop has to go before links does, as it does
    // below. The pointer is null when there are no neighbours or with --a2a; that and an unknown
    // ID both give nullopt, which is distinct from "offline".
    OverlayLinkStatus status = [l = links.get()](const std::string& id) -> std::optional<std::string> {
      auto r = l ? l->links().Load(id) : std::nullopt;
      if (!r) return std::nullopt;
      return r->status;
    };
    loop = StartOverlayRelayLoop(plane == "dp", ctx, host, wg, relays, neighbours, controller, std::move(status));
  }
  // With --relay-loop this list is empty, because the loop was given the relays and no reservation
  // is held here as well. A relay address that doesn't parse is skipped and the rest are still
  // tried.
  for (const auto& r : relayLoop ? std::vector<std::string>{} : relays) {
    auto info = p2p::peer::AddrInfoFromString(r);
    if (!info) {
      std::fprintf(stderr, "overlay: relay %s: %s\n", r.c_str(), info.error().Message().c_str());
      continue;
    }
    if (auto h = HoldReservation(view, *info)) holders.push_back(std::move(h));
  }
  if (publicAddr) {
    // Runs on this thread, so the steps below wait for the answer. A failure is printed as
    // "public-error" and doesn't stop the node.
    auto got = plane == "dp" ? vantle::dataplane::overlay::GetPublicMultiAddress(ctx, host, idents)
                             : vantle::controlplane::overlay::GetPublicMultiAddress(ctx, host, idents);
    if (got) {
      std::printf("public %s\n", got->c_str());
    } else {
      std::printf("public-error %s\n", got.error().Message().c_str());
    }
    std::fflush(stdout);
  }
  if (bootstrap) {
    // Counted on this thread before the detached one starts. If the new thread did the counting,
    // the wait in the teardown could pass before it, and host and wg would be gone while still in
    // use.
    wg.Add(1);
    std::thread([ctx = ctx, &host, &wg, dp = plane == "dp"] {
      if (dp) {
        vantle::dataplane::overlay::ConnectToBootstrapNodes(ctx, host, wg);
      } else {
        vantle::controlplane::overlay::ConnectToBootstrapNodes(ctx, host, wg);
      }
    }).detach();
  }

  std::shared_ptr<DiscoveryRun> discovery;
  if (dht || mdns) {
    discovery = StartDiscovery(plane == "dp", ctx, host, wg, dht, mdns, neighbours, shares, controller);
  }
  std::thread finder;
  // On a thread of its own, so a slow look-up doesn't delay the signal loop. It captures host by
  // reference and is joined before the host closes.
  if (!findPeer.empty()) finder = std::thread([ctx = ctx, &host, findPeer] { FindPeerOnce(ctx, host, findPeer); });
  // ---- --holepunch ----
  std::shared_ptr<OverlayHolePunch> punch;
  if (holepunch) {
    hpFlags.relays = relays;
    hpFlags.idents = idents;
    hpFlags.neighbours = neighbours;
    hpFlags.tunnelAddr = tunnelAddr;
    punch = StartOverlayHolePunch(ctx, host, wg, hpFlags);
  }
  // ---- end of --holepunch ----

  int sig = 0;
  // SIGUSR1 closes the neighbours' connections and goes back to waiting, so one run can show links
  // dropping and returning several times. SIGTERM or SIGINT leaves the loop for the teardown.
  for (;;) {
    sigwait(&stop, &sig);
    if (sig != SIGUSR1) break;
    for (const auto& n : neighbours) {
      // Device names were cut off while parsing, so an entry is "ID" or "ID=IP" and the part
      // before '=' is the ID.
      auto peer = p2p::peer::Decode(n.substr(0, n.find('=')));
      if (!peer) continue;
      for (const auto& c : host.Network()->ConnsToPeer(*peer)) (void)c->Close();
    }
    std::printf("closed neighbour connections\n");
    std::fflush(stdout);
  }
  if (reporter) reporter->Stop();
  // Cancelled before the wait: work that runs until the context ends would otherwise keep the
  // group from emptying. The parts below are released only after the counted work is done.
  cancel();
  wg.Wait();
  if (finder.joinable()) finder.join();
  discovery.reset();
  punch.reset();
  // Released before links, whose records its status callback reads through a plain pointer.
  loop.reset();
  for (auto& h : holders) h->Close();
  // Gone before the host closes, since its destructor still uses the host's network. The closing
  // itself therefore prints no "offline" lines.
  links.reset();
  // With --a2a the host closes before the agent stops; without it the host closes last. The flag
  // keeps the two paths from closing it twice.
  const bool closed = agent != nullptr;
  if (closed) {
    (void)host.Close();  // no handler runs on past the protocol's state
    StopA2A(agent);
  }
  hub.reset();
  view.handle.reset();  // the node closes below, once
  if (!closed) (void)host.Close();
  return 0;
}

}  // namespace p2ptestnode
