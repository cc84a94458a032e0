// cp-store and cp-agent: a provisioned agent's control-plane records, and an agent that
// runs the control plane on them, reports to the controller on its schedule, prints
// what the service-status hub is told ("service status TEXT") and takes commands on
// standard input.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/p2p-testnode/commands.h"
#include "internal/config/config.h"
#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/controller/controlPlane/p2p/node.h"
#include "internal/controller/report/report.h"
#include "internal/database/control_plane.h"
#include "internal/network/wan/wan.h"
#include "internal/network/web/http_client.h"
#include "internal/system/wake/wake.h"
#include "model/json.h"
#include "model/toggle_counters.h"
#include "internal/system/hub/service_status.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/ping/ping.h"

namespace p2ptestnode {
namespace util = vantle::util;
namespace cp = vantle::controlplane;

namespace {

// Replaces a value inherited from the environment. The commands call it before they touch the
// configuration or the database, so that those work under the given root.
void PointRootAt(const std::string& root) { ::setenv("VANTLE_AGENT_ROOT", root.c_str(), 1); }

// One line of output, flushed (the tests read it at once).
template <class... A>
void Say(const char* fmt, A... a) {
  std::printf(fmt, a...);
  std::printf("\n");
  std::fflush(stdout);
}

// Keeps a reply on one line for readers that go line by line. Each CR and LF becomes its own
// space, so "a\r\nb" comes out with two spaces.
std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

// The median of the samples, in microseconds.
long long MedianMicros(std::vector<std::chrono::nanoseconds> v) {
  // -1 marks "no samples", which a real time of 0 us could not.
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle samples: of 4 sorted samples it takes
  // index 2, the third. The cast drops the fraction of a microsecond.
  return std::chrono::duration_cast<std::chrono::microseconds>(v[v.size() / 2]).count();
}

// The gap a SIGUSR2 wake reports.
constexpr auto kSignalledWakeGap = std::chrono::seconds(60);
// Also the resolution of "cp up": a plane that comes and goes between two polls is not printed.
constexpr auto kPlanePoll = std::chrono::milliseconds(100);

// Takes SIGUSR2 (blocked in every thread) and records a wake for each.
void RecordWakesOnSignal(sigset_t set) {
  // The set is captured by value because the detached thread outlives this call. sigwait needs the
  // signal blocked, which CpAgent sees to before it starts a thread.
  std::thread([set] {
    for (int sig = 0;;) {
      if (sigwait(&set, &sig) != 0) continue;
      Say("wake %s", util::NotifyWakeEvent(util::kWakeSourceWallClockGap, kSignalledWakeGap) ? "recorded" : "ignored");
    }
  }).detach();
}

// Prints "cp up N" each time a new enabled plane is current, so restarts show.
void PrintPlaneChanges() {
  std::thread([] {
    cp::ControlPlanePtr last;
    // The sleep sits in the loop's step, so the continue below waits as well instead of spinning.
    for (int n = 0;; std::this_thread::sleep_for(kPlanePoll)) {
      auto c = cp::CurrentControlPlane();
      // A missing or disabled plane leaves `last` alone, so the count goes up for a different
      // plane object, not for the same one seen enabled again.
      if (!c || !c->Status || c == last) continue;
      last = c;
      Say("cp up %d", ++n);
    }
  }).detach();
}

// Stands in for the service toggle: counters, the wake restart dropped, then the plane.
void Toggle(bool on) {
  // Switching off counts as a user toggle just as switching on does. The pending restart is
  // cancelled before SetStatus, so that it does not act on top of the user's choice.
  ++vantle::model::UserToggleCount;
  cp::CancelScheduledWakeRestart();
  ++vantle::model::ToggleGeneration;
  cp::SetStatus(on ? "enable" : "disable");
}

// Reads from the stream's current position, so after the verb has been taken it returns the
// arguments alone, or an empty list when there are none.
std::vector<std::string> Words(std::istringstream& in) {
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The service-status hub of the daemon, as lines on standard output.
class PrintingHub final : public vantle::system::ServiceStatusHub {
 public:
  std::string LastStatus() const override {
    std::lock_guard lk(mu_);
    return last_;
  }
  void Send(const std::string& status) override {
    {
      // The lock covers the stored status and ends before the print, so a slow reader of standard
      // output does not hold up LastStatus.
      std::lock_guard lk(mu_);
      last_ = status;
    }
    Say("service status %s", status.c_str());
  }

 private:
  mutable std::mutex mu_;
  std::string last_;
};

}  // namespace

// On failure the record is a default-constructed result and the error carries the text; on success
// the error is "". Both values go through ToJson, so the pieces joined here are already JSON.
std::string ResendAnswer() {
  auto r = vantle::report::RequestMagicLinkResend();
  const std::string record = vantle::model::ToJson(r ? *r : vantle::model::controller::MagicLinkResendResult{});
  return "{\"record\":" + record + ",\"error\":" + vantle::model::ToJson(r ? std::string() : r.error().Message()) +
         "}";
}

// The order matters: the environment and the status hub are set before SetStatus enables the
// plane, so its node is made by the function below and its status lines reach the printing hub.
// The reporting thread starts last and is detached.
PlaneNodeSlot StartControllerLink(const p2p::peer::AddrInfo& controller) {
  // The real node, with the controller's address in its peer store (no discovery here).
  auto nodeSlot = std::make_shared<std::atomic<std::shared_ptr<p2p::host::Host>>>();
  cp::Environment env = cp::DefaultEnvironment();
  // The controller and the slot are captured by value, since makeNode is kept after this function
  // returns and runs again for later planes.
  env.makeNode = [info = controller, nodeSlot](const util::ContextPtr& ctx, const std::string& key, int port,
                                               p2p::network::StreamHandler packet, p2p::network::StreamHandler leave)
      -> util::Result<std::shared_ptr<cp::PlaneNode>> {
    auto node = cp::overlay::CreateNode(ctx, key, port, std::move(packet), std::move(leave));
    if (!node) return node.error();
    (*node)->Peerstore()->AddAddrs(info.ID, info.Addrs, p2p::peerstore::TTLPermanent);
    // Reached after a successful creation; a failed one returns above and leaves the previous node
    // in the slot.
    nodeSlot->store(*node);
    return cp::HostPlaneNode(*node);
  };
  cp::SetEnvironment(env);
  vantle::system::SetServiceStatusHub(std::make_shared<PrintingHub>());
  cp::LinkInventoryReport();
  cp::SetStatus("enable");
  std::thread([] { vantle::report::ReportToController(); }).detach();
  return nodeSlot;
}

int CpStore(int argc, char** argv) {
  std::string root, controller, ip = "100.64.0.7/10";
  bool dht = false;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dht") {
      dht = true;
    } else if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--controller" && i + 1 < argc) {
      controller = argv[++i];
    } else if (a == "--ip" && i + 1 < argc) {
      ip = argv[++i];
    } else {
      // An unknown option, or a known one at the end without its value, lands here; clearing the
      // root sends it to the usage message and exit status 2.
      root.clear();
      break;
    }
  }
  if (root.empty() || controller.empty()) {
    std::fprintf(stderr, "usage: p2p-testnode cp-store --root DIR --controller ID [--ip A] [--dht]\n");
    return 2;
  }
  PointRootAt(root);
  if (auto st = vantle::config::EnsureDirectories(); !st) {
    std::fprintf(stderr, "cp-store: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto kp = p2p::crypto::GenerateEd25519Key();
  if (!kp) {
    std::fprintf(stderr, "cp-store: key: %s\n", kp.error().Message().c_str());
    return 1;
  }
  auto raw = p2p::crypto::MarshalPrivateKey(*kp->priv);
  auto id = p2p::peer::IDFromPrivateKey(*kp->priv);
  if (!raw || !id) {
    // Reports the first part that failed: the key's encoding if that has no value, otherwise the
    // ID.
    std::fprintf(stderr, "cp-store: key: %s\n", (raw ? id.error() : raw.error()).Message().c_str());
    return 1;
  }
  namespace db = vantle::database::controlplane;
  // Each save runs if the one before it succeeded, so `st` ends up with the first failure. Earlier
  // records stay stored in that case.
  auto st = db::SaveNodeCfg(std::string(cp::kTunName), ip, id->String(), *raw, "onprem");
  if (st) st = db::SavePeerCfg(controller, "100.64.0.1");
  // The DHT's bootstrap step is how a whole daemon finds a controller named in its
  // bootstrap list.
  if (st && dht) st = db::SaveSecureOption(false, false, false, false);
  if (!st) {
    std::fprintf(stderr, "cp-store: %s\n", st.error().Message().c_str());
    return 1;
  }
  // Printed after every save has succeeded, so a reader that sees the ID can start cp-agent on
  // this root.
  Say("agent %s", id->String().c_str());
  return 0;
}

int CpAgent(int argc, char** argv) {
  // Threads inherit the mask of the thread that starts them, so SIGUSR2 stays pending until the
  // sigwait thread takes it. Unblocked, its default action would end the process.
  sigset_t wakeSignal;
  sigemptyset(&wakeSignal);
  sigaddset(&wakeSignal, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &wakeSignal, nullptr);  // before any thread starts
  std::string root, controllerAddr;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--controller-addr" && i + 1 < argc) {
      controllerAddr = argv[++i];
    } else {
      root.clear();
      break;
    }
  }
  auto controller = p2p::peer::AddrInfoFromString(controllerAddr);
  if (root.empty() || !controller) {
    std::fprintf(stderr, "usage: p2p-testnode cp-agent --root DIR --controller-addr ADDR/p2p/ID\n");
    return 2;
  }
  PointRootAt(root);
  auto loaded = vantle::config::LoadConfig();
  vantle::config::UpdateVantleAgentCfg(loaded.config);
  Say("mgmt-port %s", vantle::config::VANTLEAGENTCFG().MgmtPortHttp.c_str());

  // No plane at all and a plane that is off both print "cp disabled".
  auto state = [] {
    auto c = cp::CurrentControlPlane();
    Say("cp %s", c && c->Status ? "enabled" : "disabled");
  };
  // The WAN cache is dropped before the plane's hook runs.
  util::RegisterOnWake(vantle::network::WANAfterWake, "wan");
  cp::RegisterWakeRestart();
  // Comes after both wake registrations, so a signal taken by this thread finds the hooks in
  // place.
  RecordWakesOnSignal(wakeSignal);
  const PlaneNodeSlot nodeSlot = StartControllerLink(*controller);
  state();
  cp::CheckHighestPriorityWANChange([] { Say("wan tick"); });
  PrintPlaneChanges();

  // Commands run one at a time on this thread, so answers come in the order asked and a long bench
  // delays the next command. End of input ends the loop.
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "cp") {
      std::string what;
      in >> what;
      cp::SetStatus(what);
      state();
    } else if (verb == "toggle") {
      std::string what;
      in >> what;
      // Any word but "on", even a missing one, switches the plane off.
      Toggle(what == "on");
      state();
    } else if (verb == "cp-relays") {
      auto r = cp::SetSelfOwnRelayAddrs(Words(in), std::nullopt, 0);
      if (r) {
        Say("cp-relays ok");
      } else {
        Say("cp-relays error %s", OneLine(r.error().Message()).c_str());
      }
    } else if (verb == "conns") {
      std::string id;
      in >> id;
      auto peer = p2p::peer::Decode(id);
      auto host = nodeSlot->load();
      // An ID that does not decode and a node that does not exist yet both give "conns 0".
      const std::size_t n = peer && host ? host->Network()->ConnsToPeer(*peer).size() : 0;
      Say("conns %zu", n);
    } else if (verb == "report") {
      // One report now: "report ok MODE <ms>" or "report-error <ms> TEXT".
      const auto start = std::chrono::steady_clock::now();
      auto r = vantle::report::SaveToController();
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (r) {
        Say("report ok %s %lld", r->ReportMode.c_str(), static_cast<long long>(ms));
      } else {
        Say("report-error %lld %s", static_cast<long long>(ms), OneLine(r.error().Message()).c_str());
      }
    } else if (verb == "resend") {
      Say("%s", ResendAnswer().c_str());
    } else if (verb == "http") {
      util::HTTPRequest req;
      in >> req.method >> req.url;
      // Skips the blanks after the URL and takes the rest of the line, so a body may contain
      // spaces; without one it stays empty.
      std::getline(in >> std::ws, req.body);
      auto r = util::NewHTTPClient(std::chrono::seconds(10))->Do(req);
      if (r) {
        Say("http %d %s", r->status_code, OneLine(r->body).c_str());
      } else {
        Say("http-error %s", OneLine(r.error().Message()).c_str());
      }
    } else if (verb == "bench-http") {
      // N sequential GETs of URL: "bench-http N <median us> <failures>".
      int n = 0;
      util::HTTPRequest req{"GET", "", {}, ""};
      in >> n >> req.url;
      std::vector<std::chrono::nanoseconds> took;
      int failures = 0;
      // One client: the figure is the request's way, not the making of a client.
      const auto client = util::NewHTTPClient(std::chrono::seconds(10));
      for (int i = 0; i < n; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto r = client->Do(req);
        // A reply other than 200 counts as a failure, and its time is left out of the median.
        if (!r || r->status_code != 200) {
          ++failures;
          continue;
        }
        took.push_back(std::chrono::steady_clock::now() - start);
      }
      Say("bench-http %d %lld %d", n, MedianMicros(took), failures);
    } else if (verb == "bench-dial") {
      // N TCP connects to 100.64.0.1:8080 through the stack: "bench-dial N <median us> <failures>".
      int n = 0;
      in >> n;
      std::vector<std::chrono::nanoseconds> took;
      auto c = cp::CurrentControlPlane();
      // Without an enabled plane the loop does not run: "bench-dial 5" then prints "bench-dial 5
      // -1 5", no median and five failures.
      for (int i = 0; i < n && c && c->Status; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // The deadline is an absolute time, 5 s from this attempt's start.
        auto conn = c->UserspaceTunDev->Dial("100.64.0.1", 8080, start + std::chrono::seconds(5));
        if (!conn) continue;
        took.push_back(std::chrono::steady_clock::now() - start);
        (*conn)->Close();
      }
      Say("bench-dial %d %lld %d", n, MedianMicros(took), n - static_cast<int>(took.size()));
    } else if (verb == "bench-ping") {
      // N pings of the controller on the plane's node: "bench-ping N <median us> <failures>".
      int n = 0;
      in >> n;
      std::vector<std::chrono::nanoseconds> took;
      int failures = 0;
      if (auto host = nodeSlot->load()) {
        // One 120 s limit covers the whole run, not each ping.
        auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::seconds(120));
        auto results = p2p::ping::Ping(ctx, *host, controller->ID);
        for (int i = 0; i < n; ++i) {
          auto r = results->Recv(ctx);
          if (!r) {
            // Nothing more will arrive, so this ping and the remaining ones all fail: with n = 10
            // and i = 7 that adds 3.
            failures += n - i;
            break;
          }
          if (r->Error) {
            ++failures;
          } else {
            took.push_back(r->RTT);
          }
        }
        // Ends the context so that the pinging behind `results` stops once the wanted samples are
        // in.
        cancel();
      } else {
        failures = n;
      }
      Say("bench-ping %d %lld %d", n, MedianMicros(took), failures);
    } else if (!verb.empty()) {
      Say("unknown %s", verb.c_str());
    }
  }
  // Standard input has closed: the plane is taken down before the process exits.
  cp::Disable();
  return 0;
}

}  // namespace p2ptestnode
