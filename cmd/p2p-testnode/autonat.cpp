// The autonat subcommand: a QUIC node that runs the AutoNAT tracker against the peers it
// is told to connect to, optionally with the dial-back service, and reports what it
// learns on standard output:
//
//   addr <full address>                 once per listen address
//   inbound <peer> <remote address>     each accepted connection
//   reachability <status> service <on|off>
//   log <text>                          each "autonat" log line (debug included)
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/context.h"
#include "util/log_sink.h"
#include "cmd/p2p-testnode/commands.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/p2p/host/autonat/autonat.h"
#include "p2pstack/p2p/host/autonat/dialer.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace p2ptestnode {

namespace {

namespace util = vantle::util;
using namespace std::chrono_literals;

// Held by Line so that output from the connection callback, the log sink and the reporter thread
// cannot mix within a line.
std::mutex outMu;

// Flushes each line because stdout is block-buffered when it is a pipe; a reader waiting for a
// line would otherwise see it late.
void Line(const std::string& s) {
  std::lock_guard lk(outMu);
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

// Prints the "autonat" subsystem's lines, debug included; the rest go to stderr.
class LineSink final : public util::LogSink {
 public:
  // The structured fields are dropped; just the message text is printed. A string_view need not
  // end in a NUL, hence the explicit lengths on the stderr branch.
  void Write(util::LogLevel level, std::string_view subsystem, std::string_view message,
             std::span<const util::LogField>) override {
    if (subsystem == "autonat") {
      Line("log " + std::string(message));
    } else if (level >= util::LogLevel::Warn) {
      std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(subsystem.size()), subsystem.data(),
                   static_cast<int>(message.size()), message.data());
    }
  }
  // Has to accept the same lines Write prints: "autonat" at any level, other subsystems from Warn
  // up. Change both conditions together.
  bool Enabled(util::LogLevel level, std::string_view subsystem) const override {
    return subsystem == "autonat" || level >= util::LogLevel::Warn;
  }
};

// Derived from the protocols registered on the host's mux at the moment of the call, so it tells
// whether the dial-back service is answering now, not whether --service was given.
bool ServiceOn(p2p::host::Host& h) {
  auto protos = h.Mux()->Protocols();
  return std::find(protos.begin(), protos.end(), std::string(p2p::autonat::AutoNATProto)) != protos.end();
}

}  // namespace

int AutoNAT(int argc, char** argv) {
  std::string listen;
  std::vector<std::string> peers;
  bool service = false;
  int dialTimeoutSec = 15;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--connect" && i + 1 < argc) {
      peers.emplace_back(argv[++i]);
    } else if (a == "--service") {
      service = true;
    } else if (a == "--dial-timeout" && i + 1 < argc) {
      dialTimeoutSec = std::atoi(argv[++i]);
    } else if (listen.empty()) {
      listen = a;
    } else {
      // A surplus argument clears the address, so the single check below covers both a missing and
      // an extra one: "ADDR1 ADDR2" ends in the usage text and status 2.
      listen.clear();
      break;
    }
  }
  if (listen.empty()) {
    std::fprintf(stderr, "usage: p2p-testnode autonat ADDR [--connect ADDR]... [--service] [--dial-timeout S]\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Done before the node is made, since threads inherit the mask. A stop signal then stays pending
  // for sigwait instead of killing the process through its default action.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  util::SetLogSink(std::make_shared<LineSink>());

  p2p::basichost::testing::NodeOptions o;
  o.kind = p2p::basichost::testing::Kind::QUIC;
  auto made = p2p::basichost::testing::NewNode(std::move(o));
  if (!made) {
    std::fprintf(stderr, "p2p-testnode: %s\n", made.error().Message().c_str());
    return 1;
  }
  auto node = std::move(*made);
  auto bundle = std::make_shared<p2p::network::NotifyBundle>();
  bundle->ConnectedF = [](p2p::network::Network&, const std::shared_ptr<p2p::network::Conn>& c) {
    if (c->Stat().Stats.Direction == p2p::network::Direction::Inbound) {
      Line("inbound " + c->RemotePeer().String() + " " + c->RemoteMultiaddr().String());
    }
  };
  // Registered before Listen, so that the first accepted connection is reported too.
  node->swarm->Notify(bundle);
  if (auto st = node->Listen(listen); !st.ok()) {
    std::fprintf(stderr, "p2p-testnode: listen %s: %s\n", listen.c_str(), st.error().Message().c_str());
    return 1;
  }
  // Taken from the swarm after Listen and joined with the node's ID, which gives the form another
  // node's --connect parses.
  auto full = p2p::peer::AddrInfoToP2pAddrs(p2p::peer::AddrInfo{node->id, node->swarm->ListenAddresses()});
  if (!full) return 1;
  for (const auto& m : *full) Line("addr " + m.String());

  // Subscribed before the tracker exists, so its first reachability change is not missed.
  auto sub = node->bus->Subscribe({p2p::event::TypeOf<p2p::event::EvtLocalReachabilityChanged>()});
  if (!sub) return 1;
  std::vector<p2p::autonat::Option> opts = {
      // As the node assembly does: our addresses, the public ones only.
      p2p::autonat::UsingAddresses([h = node->host.get()] {
        // The host is captured as a plain pointer, so the node must outlive the tracker. With no
        // public address the list is empty.
        std::vector<p2p::multiaddr::Multiaddr> out;
        for (const auto& a : h->AllAddrs()) {
          if (p2p::multiaddr::IsPublicAddr(a)) out.push_back(a);
        }
        return out;
      }),
      p2p::autonat::WithSchedule(1s, 2s, 15min),
      p2p::autonat::WithTimeouts(20s, std::chrono::seconds(dialTimeoutSec)),
  };
  if (service) {
    auto dialer = p2p::autonat::NewDialBackDialer({});
    if (!dialer) {
      std::fprintf(stderr, "p2p-testnode: dialer: %s\n", dialer.error().Message().c_str());
      return 1;
    }
    opts.push_back(p2p::autonat::EnableService(*dialer));
  }
  auto an = p2p::autonat::New(*node->host, opts);
  if (!an) {
    std::fprintf(stderr, "p2p-testnode: autonat init failed: %s\n", an.error().Message().c_str());
    return 1;
  }
  // Recv blocks until an event comes and yields nothing once the subscription is closed, which
  // ends the thread. It uses sub and node by reference, so it must be joined before they are
  // destroyed.
  std::thread reporter([&] {
    for (;;) {
      auto ev = (*sub)->Out().Recv();
      if (!ev) return;
      // The cast would throw on another type; the subscription names this one alone.
      const auto& r = std::any_cast<const p2p::event::EvtLocalReachabilityChanged&>(*ev);
      Line("reachability " + p2p::network::String(r.Reachability) + " service " +
           (ServiceOn(*node->host) ? "on" : "off"));
    }
  });

  for (const auto& text : peers) {
    auto info = p2p::peer::AddrInfoFromString(text);
    if (!info) return 2;
    // A fresh 20 s deadline for each peer, so a slow connect does not eat into the next one's
    // time.
    auto ctx = util::WithTimeout(nullptr, 20s).first;
    if (auto st = node->host->Connect(ctx, *info); !st.ok()) {
      std::fprintf(stderr, "p2p-testnode: connect: %s\n", st.error().Message().c_str());
      return 1;
    }
  }

  int sig = 0;
  // A signal that arrived during the connects is still pending and is taken here at once.
  sigwait(&stop, &sig);
  (void)(*an)->Close();
  (void)(*sub)->Close();
  // Joined after the subscription is closed; in the other order Recv would keep the reporter
  // blocked and this would hang.
  reporter.join();
  // Takes LineSink out before the node is destroyed on return, so teardown logging no longer
  // reaches it.
  util::SetLogSink(nullptr);
  return 0;
}

}  // namespace p2ptestnode
