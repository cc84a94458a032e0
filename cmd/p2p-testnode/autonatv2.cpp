// The autonatv2 subcommand: a node with AutoNAT v2 asks one server about each of the
// given addresses in turn and prints what it learns on standard output:
//
//   inbound <peer> <remote address>          each accepted connection (the dial backs)
//   result <address> <reachability> <dial status>
//   error <address> <text>
//   log <text>                               each "autonatv2" log line (debug included)
//
// It exits 0 once every address has its line, 1 when the node or the connection to
// the server fails.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/context.h"
#include "util/log_sink.h"
#include "cmd/p2p-testnode/commands.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/p2p/protocol/autonatv2/autonatv2.h"

namespace p2ptestnode {

namespace {

namespace util = vantle::util;
using namespace std::chrono_literals;

constexpr util::Duration kConnectTimeout = 20s;
// Identify tells the node that the server serves AutoNAT v2.
constexpr util::Duration kCandidateWait = 20s;
// One exchange: the server's dial wait, the dial back and the dial data included.
constexpr util::Duration kRequestTimeout = 60s;

std::mutex v2OutMu;

void V2Line(const std::string& s) {
  std::lock_guard lk(v2OutMu);
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

class V2LineSink final : public util::LogSink {
 public:
  void Write(util::LogLevel level, std::string_view subsystem, std::string_view message,
             std::span<const util::LogField>) override {
    if (subsystem == "autonatv2") {
      V2Line("log " + std::string(message));
    } else if (level >= util::LogLevel::Warn) {
      std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(subsystem.size()), subsystem.data(),
                   static_cast<int>(message.size()), message.data());
    }
  }
  bool Enabled(util::LogLevel level, std::string_view subsystem) const override {
    return subsystem == "autonatv2" || level >= util::LogLevel::Warn;
  }
};

}  // namespace

p2p::config::Option WithAutoNATv2() {
  return [](p2p::config::Config& c) -> vantle::util::Status {
    c.EnableAutoNATv2 = true;
    return {};
  };
}

int AutoNATv2(int argc, char** argv) {
  std::optional<p2p::peer::AddrInfo> server;
  std::vector<p2p::multiaddr::Multiaddr> ask;
  std::vector<std::string> listen;
  bool bad = false;
  for (int i = 0; i < argc && !bad; ++i) {
    const std::string_view a = argv[i];
    if (a == "--listen") {
      while (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--")) listen.emplace_back(argv[++i]);
    } else if (!server) {
      auto info = p2p::peer::AddrInfoFromString(a);
      if (!info) {
        std::fprintf(stderr, "p2p-testnode: %s: %s\n", argv[i], info.error().Message().c_str());
        return 2;
      }
      server = *info;
    } else {
      auto m = p2p::multiaddr::Multiaddr::FromString(a);
      if (!m) {
        std::fprintf(stderr, "p2p-testnode: %s: %s\n", argv[i], m.error().Message().c_str());
        return 2;
      }
      ask.push_back(*m);
    }
  }
  if (!server || ask.empty()) {
    std::fprintf(stderr, "usage: p2p-testnode autonatv2 SERVER-ADDR ADDR... [--listen ADDR...]\n");
    return 2;
  }
  util::SetLogSink(std::make_shared<V2LineSink>());
  auto node = NewTestNode(listen, {WithAutoNATv2()});
  if (!node) return 1;
  auto bundle = std::make_shared<p2p::network::NotifyBundle>();
  bundle->ConnectedF = [](p2p::network::Network&, const std::shared_ptr<p2p::network::Conn>& c) {
    if (c->Stat().Stats.Direction == p2p::network::Direction::Inbound) {
      V2Line("inbound " + c->RemotePeer().String() + " " + c->RemoteMultiaddr().String());
    }
  };
  node->host->Network()->Notify(bundle);

  auto* v2 = node->host->AutoNATv2();
  auto ctx = util::WithTimeout(nullptr, kConnectTimeout).first;
  if (auto st = node->host->Connect(ctx, *server); !st.ok()) {
    std::fprintf(stderr, "p2p-testnode: connect: %s\n", st.error().Message().c_str());
    return 1;
  }
  const auto until = std::chrono::steady_clock::now() + kCandidateWait;
  for (;;) {
    auto c = v2->Candidates();
    if (std::find(c.begin(), c.end(), server->ID) != c.end()) break;
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "p2p-testnode: %s never became an autonat v2 server\n", server->ID.String().c_str());
      return 1;
    }
    std::this_thread::sleep_for(20ms);  // a command line tool's poll, not a test's wait
  }
  for (const auto& a : ask) {
    auto rctx = util::WithTimeout(nullptr, kRequestTimeout).first;
    auto r = v2->GetReachability(rctx, {{a, true}});
    if (!r) {
      V2Line("error " + a.String() + " " + r.error().Message());
      continue;
    }
    V2Line("result " + r->Addr.String() + " " + p2p::network::String(r->Reachability) + " " +
           p2p::autonatv2::pb::DialStatus_Name(r->Status));
  }
  return 0;
}

}  // namespace p2ptestnode
