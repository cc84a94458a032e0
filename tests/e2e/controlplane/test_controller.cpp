// test-controller: what stands in the controller's place for the control plane's
// whole-system tests.
//
//   test-controller --key FILE --listen ADDR --replies DIR [--record DIR] [--mdns]
//                   [--reserve RELAY-ADDR]
//
// A libp2p host with ping, with the identity of the key file (made 0600 if missing),
// listening on ADDR; a kernel TUN "ctl0" with 100.64.0.1/10 whose packets travel as
// "/controlplane/v1" frames: what an agent sends on its streams goes into ctl0 (the
// packet's source address is remembered as that agent's), and what ctl0 sends to an
// agent's address goes out on a stream the controller opens to that agent. An HTTP/1.1
// server on 100.64.0.1:8080 answers the n-th request for a path (its query left out)
// with the file DIR/<path>.<n> while there is one, else DIR/<path> (else 404); a file
// whose first line is "HTTP <code>" answers with that status and the rest as body. It
// prints "request <unix ms> METHOD TARGET LENGTH" for each request (TARGET with its
// query); with --record, each POST body is kept as a file of that folder and
// "recorded FILE" is printed.
//
// It prints "description FROM TAG=VALUE ..." for the agent description each
// "/controlplane-discover/v1" stream brings. With --mdns it announces itself on the LAN
// under "_vantlelink._udp" (where unprovisioned agents look) and "_vantlelink-vpn._udp"
// (where provisioned agents' control planes look), printing "found ID" for each node
// of the first it sees; with --reserve it holds a reservation on that relay, so that
// agents reach it through a circuit ("reserved RELAY-ID" once it holds).
//
// Standard input takes "ping off" and "ping on": whether the host answers pings
// (printed back as "ping off" / "ping on"); "leave PEER" (the leave order to that
// agent); "requests PATH": "requests PATH <n>", the requests for PATH so far.
//
// Prints "peer <id>", "listen <addr>" per address and "ready", then serves until
// SIGTERM or SIGINT, running the commands of provision_commands.h from stdin. Needs
// CAP_NET_ADMIN (run it in a namespace the test made).
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/controller/controlPlane/controlPlane/frames.h"
#include "tests/e2e/controlplane/provision_commands.h"
#include "p2pstack/config/config.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/p2p/discovery/mdns/mdns.h"
#include "p2pstack/p2p/host/basic/basic_host.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "p2pstack/p2p/protocol/circuitv2/client/holder.h"
#include "p2pstack/p2p/protocol/ping/ping.h"
#include "platform/ip.h"
#include "platform/net_config.h"
#include "platform/testing/http_server.h"
#include "platform/tun_device.h"
#include "util/context.h"
#include "util/executor.h"
#include "util/fd.h"
#include "util/file.h"

namespace {

namespace util = vantle::util;
namespace cp = vantle::controlplane;
using Bytes = std::vector<uint8_t>;
constexpr const char* kProtocol = "/controlplane/v1";

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

util::Result<p2p::crypto::PrivKeyPtr> LoadOrMakeKey(const std::string& path) {
  bool missing = false;
  auto text = util::ReadFile(path, util::kWholeFile, &missing);
  if (text) {
    return p2p::crypto::UnmarshalPrivateKey(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  }
  if (!missing) return text.error();
  auto kp = p2p::crypto::GenerateEd25519Key();
  if (!kp) return kp.error();
  auto raw = p2p::crypto::MarshalPrivateKey(*kp->priv);
  if (!raw) return raw.error();
  if (auto st = util::WriteFileAtomic(path, std::string(raw->begin(), raw->end()), 0600); !st) return st.error();
  return kp->priv;
}

uint32_t AddrAt(const uint8_t* p) {
  uint32_t a;
  std::memcpy(&a, p, 4);
  return a;
}

// Packets between ctl0 and the agents' streams.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(std::shared_ptr<p2p::host::Host> host, std::shared_ptr<vantle::platform::TunDevice> tun)
      : host_(std::move(host)), tun_(std::move(tun)) {}

  // An agent's stream: its frames go into ctl0. Read on readiness where the stream
  // offers it, so that a frame goes on from the worker its connection's pass ran on
  // instead of waking a reading thread; else by this thread.
  void Inbound(std::shared_ptr<p2p::network::Stream> s) {
    auto reader = std::make_shared<InboundReader>(shared_from_this(), std::move(s));
    if (reader->s->ReadsOnReadiness()) return reader->Start();
    for (;;) {
      auto r = reader->s->Read(reader->parser.Next());
      if (r.N > 0) reader->Advance(r.N);
      if (r.Err) break;
    }
    (void)reader->s->Close();
  }

  // ctl0's packets for an agent's address go out on the controller's own stream.
  void PumpTun() {
    std::array<uint8_t, 1500> buf{};
    for (;;) {
      auto n = tun_->Read(buf);
      if (!n) return;
      if (*n < 20 || (buf[0] >> 4) != 4 || *n > cp::kMaxFramePacket) continue;
      p2p::peer::ID to;
      {
        std::lock_guard lk(mu_);
        auto it = agents_.find(AddrAt(buf.data() + 16));
        if (it == agents_.end()) continue;
        to = it->second;
      }
      Send(to, std::span<const uint8_t>(buf.data(), *n));
    }
  }

 private:
  struct InboundReader : std::enable_shared_from_this<InboundReader> {
    InboundReader(std::shared_ptr<Bridge> b, std::shared_ptr<p2p::network::Stream> st)
        : bridge(std::move(b)), s(std::move(st)), from(s->Conn()->RemotePeer()) {}

    void Advance(std::size_t n) {
      auto pkt = parser.Advance(n);
      if (!pkt || pkt->size() < 20) return;
      {
        std::lock_guard lk(bridge->mu_);
        bridge->agents_[AddrAt(pkt->data() + 12)] = from;
      }
      (void)bridge->tun_->Write(*pkt);
    }
    void Start() {
      queue = util::SerialQueue::Create(util::DefaultExecutor(), "controller inbound");
      queue->Post([self = shared_from_this()] { self->OnReadable(); });
    }
    void OnReadable() {
      for (int i = 0; i < 64; ++i) {
        auto r = s->TryRead(parser.Next());
        if (r.N > 0) Advance(r.N);
        if (r.Err) {
          (void)s->Close();
          s.reset();  // drops the readiness registration, which holds this reader
          return;
        }
        if (r.N == 0) {
          s->NotifyReadable(queue->Following(), [self = shared_from_this()] { self->OnReadable(); });
          return;
        }
      }
      queue->Post([self = shared_from_this()] { self->OnReadable(); });
    }

    const std::shared_ptr<Bridge> bridge;
    std::shared_ptr<p2p::network::Stream> s;
    const p2p::peer::ID from;
    cp::FrameParser parser;
    std::shared_ptr<util::SerialQueue> queue;
  };

  void Send(const p2p::peer::ID& to, std::span<const uint8_t> pkt) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto s = out_[to];
      if (!s) {
        auto ctx = util::WithTimeout(util::Background(), std::chrono::seconds(10)).first;
        const p2p::network::ProtocolID proto = kProtocol;
        auto made = host_->NewStream(ctx, to, std::span<const p2p::network::ProtocolID>(&proto, 1));
        if (!made) return;
        s = out_[to] = *made;
      }
      const auto len = cp::EncodeFrameLength(pkt.size());
      Bytes frame(len.begin(), len.end());
      frame.insert(frame.end(), pkt.begin(), pkt.end());
      (void)s->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      if (!s->Write(frame).Err) return;
      (void)s->Reset();
      out_.erase(to);
    }
  }

  std::shared_ptr<p2p::host::Host> host_;
  std::shared_ptr<vantle::platform::TunDevice> tun_;
  std::mutex mu_;
  std::map<uint32_t, p2p::peer::ID> agents_;
  std::map<p2p::peer::ID, std::shared_ptr<p2p::network::Stream>> out_;  // PumpTun's only
};

// The replies of the HTTP server: numbered files per path, and the POST bodies kept.
class Replies {
 public:
  Replies(std::string dir, std::string record) : dir_(std::move(dir)), record_(std::move(record)) {}
  std::string Answer(const std::string& request);
  int Requests(const std::string& path) {
    std::lock_guard lk(mu_);
    auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
  }

 private:
  // The file for the n-th request of `path`: DIR/<path>.<n> while it exists.
  std::optional<std::string> fileFor(const std::string& path) {
    int n = 0;
    {
      std::lock_guard lk(mu_);
      n = ++served_[path];
    }
    if (auto numbered = readIfThere(dir_ + path + "." + std::to_string(n))) return numbered;
    return readIfThere(dir_ + path);
  }
  // Most requests have no numbered file: a missing one costs one failed open, not an
  // error value with its text, since the answer waits for it.
  static std::optional<std::string> readIfThere(const std::string& file) {
    util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  void keep(const std::string& path, std::string_view body) {
    std::string name = path;
    std::replace(name.begin(), name.end(), '/', '_');
    int n = 0;
    {
      std::lock_guard lk(mu_);
      n = ++recorded_;
    }
    char seq[16];
    std::snprintf(seq, sizeof seq, "%04d", n);
    const std::string file = record_ + "/" + seq + name;
    if (util::WriteFileAtomic(file, std::string(body), 0644)) Say("recorded " + file);
  }

  const std::string dir_;
  const std::string record_;
  std::mutex mu_;
  std::map<std::string, int> served_;
  std::map<std::string, int> requests_;  // every request, answered or not, by path
  int recorded_ = 0;
};

// "HTTP <code>" as the file's first line sets the status; the rest is the body.
std::string ReplyOf(const std::string& file) {
  if (file.rfind("HTTP ", 0) == 0) {
    const auto eol = file.find('\n');
    const int code = std::atoi(file.substr(5, eol).c_str());
    if (code >= 100 && code <= 599) {
      return vantle::platform::testing::HTTPReply(code, eol == std::string::npos ? "" : file.substr(eol + 1));
    }
  }
  return vantle::platform::testing::HTTPReply(200, file);
}

std::string Replies::Answer(const std::string& request) {
  const auto lineEnd = request.find("\r\n");
  const std::string first = request.substr(0, lineEnd);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  const std::string method = first.substr(0, sp1);
  const std::string target = sp1 == std::string::npos ? "" : first.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string path = target.substr(0, target.find('?'));
  const auto head = request.find("\r\n\r\n");
  const std::size_t length = head == std::string::npos ? 0 : request.size() - head - 4;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  Say("request " + std::to_string(ms) + " " + method + " " + target + " " + std::to_string(length));
  {
    std::lock_guard lk(mu_);
    ++requests_[path];
  }
  if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) {
    return vantle::platform::testing::HTTPReply(404, "not found\n");
  }
  if (method == "POST" && !record_.empty()) keep(path, std::string_view(request).substr(request.size() - length));
  auto file = fileFor(path);
  if (!file) return vantle::platform::testing::HTTPReply(404, "not found\n");
  return ReplyOf(*file);
}

// "leave PEER": the leave order on a stream of its own, ended at once. Says
// "leave sent" or "leave failed: ...".
void SendLeave(const std::shared_ptr<p2p::host::Host>& host, std::string_view peerText) {
  auto peer = p2p::peer::Decode(peerText);
  if (!peer) return Say("leave failed: " + peer.error().Message());
  auto ctx = util::WithTimeout(util::Background(), std::chrono::seconds(10)).first;
  const p2p::network::ProtocolID proto = "/controlplane/v1/leave";
  auto s = host->NewStream(ctx, *peer, std::span<const p2p::network::ProtocolID>(&proto, 1));
  if (!s) return Say("leave failed: " + s.error().Message());
  static constexpr std::string_view kLeave = "leave";
  (void)(*s)->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  auto w = (*s)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kLeave.data()), kLeave.size()));
  (void)(*s)->Close();
  if (w.Err) return Say("leave failed: " + w.Err.Message());
  Say("leave sent");
}

// Commands on standard input, one a line, until it ends: "ping off" / "ping on",
// "leave PEER", "requests PATH", and those of provision_commands.h.
void ReadCommands(std::shared_ptr<p2p::host::Host> host, p2p::ping::PingService* pings,
                  std::shared_ptr<Replies> answers) {
  const std::string id(p2p::ping::ID);
  for (std::string line; std::getline(std::cin, line);) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "ping off") {
      host->RemoveStreamHandler(id);
    } else if (line == "ping on" && pings) {
      host->SetStreamHandler(id, [pings](std::shared_ptr<p2p::network::Stream> s) { pings->PingHandler(std::move(s)); });
    } else if (line.rfind("leave ", 0) == 0) {
      SendLeave(host, std::string_view(line).substr(6));
      continue;
    } else if (line.rfind("requests ", 0) == 0) {
      const std::string path = line.substr(9);
      Say("requests " + path + " " + std::to_string(answers->Requests(path)));
      continue;
    } else {
      if (!vantle::e2e::RunProvisionCommand(line, host)) Say("unknown command " + line);
      continue;
    }
    Say(line);
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: test-controller --key FILE --listen ADDR --replies DIR [--record DIR] [--mdns] "
               "[--reserve RELAY-ADDR]\n");
  return 2;
}

class PrintFound final : public p2p::mdns::Notifee {
 public:
  void HandlePeerFound(p2p::peer::AddrInfo info) override { Say("found " + info.ID.String()); }
};
class IgnoreFound final : public p2p::mdns::Notifee {
 public:
  void HandlePeerFound(p2p::peer::AddrInfo) override {}
};

// The two announcements of --mdns; empty when one cannot start.
std::vector<std::shared_ptr<p2p::mdns::Service>> Announce(const std::shared_ptr<p2p::host::Host>& host) {
  std::vector<std::shared_ptr<p2p::mdns::Service>> out;
  const std::pair<const char*, std::shared_ptr<p2p::mdns::Notifee>> services[] = {
      {"_vantlelink._udp", std::make_shared<PrintFound>()},
      {"_vantlelink-vpn._udp", std::make_shared<IgnoreFound>()}};
  for (const auto& [name, notifee] : services) {
    auto svc = p2p::mdns::NewMdnsService(host, name, notifee);
    if (auto st = svc->Start(); !st) {
      std::fprintf(stderr, "test-controller: mdns %s: %s\n", name, st.error().Message().c_str());
      return {};
    }
    out.push_back(std::move(svc));
  }
  return out;
}

// --reserve: the first reservation, then a holder that renews it.
std::shared_ptr<p2p::circuitv2::client::ReservationHolder> Reserve(p2p::host::Host& host,
                                                                    const p2p::peer::AddrInfo& relay) {
  namespace circuit = p2p::circuitv2::client;
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto ctx = util::WithTimeout(util::Background(), std::chrono::seconds(10)).first;
    if (host.Connect(ctx, relay) && circuit::Reserve(ctx, host, relay)) {
      Say("reserved " + relay.ID.String());
      return circuit::ReservationHolder::Start(host, relay);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::fprintf(stderr, "test-controller: no reservation on %s\n", relay.ID.String().c_str());
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyFile, listen, replies, record, reserve;
  bool mdns = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mdns") {
      mdns = true;
    } else if (a == "--reserve" && i + 1 < argc) {
      reserve = argv[++i];
    } else if (a == "--key" && i + 1 < argc) {
      keyFile = argv[++i];
    } else if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a == "--replies" && i + 1 < argc) {
      replies = argv[++i];
    } else if (a == "--record" && i + 1 < argc) {
      record = argv[++i];
    } else {
      return Usage();
    }
  }
  if (keyFile.empty() || listen.empty() || replies.empty()) return Usage();
  std::optional<p2p::peer::AddrInfo> relay;
  if (!reserve.empty()) {
    auto info = p2p::peer::AddrInfoFromString(reserve);
    if (!info) return Usage();
    relay = *info;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto key = LoadOrMakeKey(keyFile);
  if (!key) {
    std::fprintf(stderr, "test-controller: key %s: %s\n", keyFile.c_str(), key.error().Message().c_str());
    return 1;
  }
  auto node = p2p::config::New({p2p::config::ListenAddrStrings({listen}), p2p::config::Identity(*key)});
  if (!node) {
    std::fprintf(stderr, "test-controller: node: %s\n", node.error().Message().c_str());
    return 1;
  }
  auto basic = (*node)->BasicHost();
  std::shared_ptr<p2p::host::Host> host = *node;
  Say("peer " + host->ID().String());
  for (const auto& m : host->Network()->ListenAddresses()) Say("listen " + m.String());

  auto opened = vantle::platform::TunDevice::Open("ctl0");
  if (!opened) {
    std::fprintf(stderr, "test-controller: tun: %s\n", opened.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<vantle::platform::TunDevice> tun = std::move(*opened);
  auto index = vantle::platform::LinkIndex(tun->Name());
  util::Status st = index ? util::Status{} : util::Status(index.error());
  if (st) st = vantle::platform::AddAddress(*index, {*vantle::platform::ParseIP("100.64.0.1"), 10, {}});
  if (st) st = vantle::platform::SetLinkMTU(*index, static_cast<int>(cp::kMaxFramePacket));
  if (st) st = vantle::platform::SetLinkUp(*index, true);
  if (!st) {
    std::fprintf(stderr, "test-controller: ctl0: %s\n", st.error().Message().c_str());
    return 1;
  }

  auto bridge = std::make_shared<Bridge>(host, tun);
  host->SetStreamHandler(kProtocol, [bridge](std::shared_ptr<p2p::network::Stream> s) { bridge->Inbound(std::move(s)); });
  std::thread pump([bridge] { bridge->PumpTun(); });
  vantle::e2e::ServeDescriptions(host);
  std::vector<std::shared_ptr<p2p::mdns::Service>> announced;
  if (mdns && (announced = Announce(host)).empty()) return 1;
  std::shared_ptr<p2p::circuitv2::client::ReservationHolder> held;
  if (relay && !(held = Reserve(*host, *relay))) return 1;
  auto answers = std::make_shared<Replies>(replies, record);
  vantle::platform::testing::HTTPTestServer server("100.64.0.1", 8080,
                                                   [answers](const std::string& req) { return answers->Answer(req); });
  std::thread(ReadCommands, host, basic ? basic->PingService() : nullptr, answers).detach();
  Say("ready");

  int sig = 0;
  sigwait(&stop, &sig);
  if (held) held->Close();
  for (auto& svc : announced) (void)svc->Close();
  (void)tun->Close();
  pump.join();
  (void)host->Close();
  return 0;
}
