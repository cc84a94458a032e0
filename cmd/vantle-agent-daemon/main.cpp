// vantle-agent-daemon: the background daemon. Start-up runs its steps in order, each
// logging one line: directories, the one-daemon lock, log, the signal task, wake
// detection, the profile's database (opened and checked), configuration with its
// runtime copy, clean-up of tunnel state an earlier run left, the stand-in node record,
// the hubs, the event socket, the daily update check, controller discovery, device
// authorisation, the inventory report, the boot toggle, the WAN watchers, the traffic
// series and last the management servers. The signal task then ends the process on
// SIGINT or SIGTERM: both planes off in parallel, the event socket closed, status 0.
#include <openssl/crypto.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/features/network/statistics.h"
#include "api/middleware/middleware.h"
#include "api/routes/routes.h"
#include "cmd/vantle-agent-daemon/instance_lock.h"
#include "internal/auth/seal.h"
#include "internal/config/config.h"
#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/controller/controlPlane/controlPlane/link_status.h"
#include "internal/controller/report/report.h"
#include "internal/controller/provision/discover.h"
#include "internal/controller/provision/overlay_discover.h"
#include "internal/dataPlane/agentToController/agent_to_controller.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/management.h"
#include "internal/dataPlane/dataPlane/status_hub.h"
#include "internal/dataPlane/tun/cleanup.h"
#include "internal/database/database.h"
#include "internal/eventReceiver/event_receiver.h"
#include "internal/jumpToService/store.h"
#include "internal/network/wan/wan.h"
#include "internal/service/daily_update.h"
#include "internal/service/event/service_status_hub.h"
#include "internal/service/planes.h"
#include "internal/service/service.h"
#include "internal/service/shutdown.h"
#include "internal/service/standin.h"
#include "internal/system/hub/hub.h"
#include "internal/system/update/update.h"
#include "internal/dataPlane/dataPlane/wan_watcher.h"
#include "internal/deviceAuth/device_auth.h"
#include "internal/deviceAuth/store.h"
#include "internal/logger/logger.h"
#include "internal/logger/upload/controller_upload.h"
#include "internal/network/traffic/traffic.h"
#include "internal/profile/profile.h"
#include "internal/system/wake/wake.h"
#include "internal/webServer/gui_token.h"
#include "internal/webServer/secrets.h"
#include "internal/webServer/server.h"
#include "p2pstack/core/crypto/key.h"
#include "util/random.h"
#include "util/context.h"
#include "util/go.h"
#include "util/wait_group.h"

namespace {

using vantle::logger::With;

constexpr std::string_view kProgram = "vantle-agent-daemon";
constexpr std::string_view kUsage = "usage: vantle-agent-daemon [--help] [--version]\n";
constexpr std::string_view kHelp =
    "vantle-agent-daemon: the vantle-agent root daemon. Takes no arguments; runs in the\n"
    "foreground until SIGINT or SIGTERM. VANTLE_AGENT_ROOT (empty by default) is put\n"
    "in front of every path it uses.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";
constexpr const char* kCannotStart = "VantleAgent daemon cannot start: %s\n";

vantle::logger::Entry DaemonLog() { return With({{"module", "daemon"}, {"fn", "runDaemon"}}); }

// SIGINT and SIGTERM are blocked in every thread (threads inherit the mask) and taken
// synchronously by the signal wait, so no handler runs at an arbitrary point.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The mask is set before any initialiser of this program or of a library runs, so no
// thread that one of them might start can take a termination signal with its default
// action. A signal that arrives before this (while the loader maps the libraries) ends
// the process before it has written anything.
void BlockTerminationSignalsEarly(int, char**, char**) {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
__attribute__((section(".preinit_array"), used)) void (*const kBlockTerminationSignals)(
    int, char**, char**) = &BlockTerminationSignalsEarly;

// ---- Command line ---------------------------------------------------------------------

enum class Action { kRun, kHelp, kVersion, kUsageError };

bool KnownFlag(std::string_view a) { return a == "--help" || a == "-h" || a == "--version"; }

// Exactly one of the known flags, or none. `bad` names the first argument that is not
// a known flag (or the one too many).
Action ParseArguments(int argc, char** argv, std::string& bad) {
  if (argc <= 1) return Action::kRun;
  std::string_view first = argv[1];
  if (argc == 2 && KnownFlag(first)) return first == "--version" ? Action::kVersion : Action::kHelp;
  bad = argv[argc == 2 || !KnownFlag(first) ? 1 : 2];
  return Action::kUsageError;
}

// ---- Start-up steps -------------------------------------------------------------------

void StartWakeDetection() {
  vantle::util::RegisterOnWake(
      [] {
        DaemonLog()
            .WithFields({{"wake_source", vantle::util::LastWakeSource()},
                         {"detected_gap", vantle::util::LastWakeGap()},
                         {"suppress_window", vantle::util::wakeSuppressWindow}})
            .Info("Sleep/wake event detected; post-wake recovery guard window started");
      },
      "daemon");
  vantle::util::StartWakeDetector();
  DaemonLog().Info("Wake detector started");
}

// Selects the profile's database and opens it now, so that a file that is not a sound
// SQLite database is reported at start (and left untouched) rather than on first use.
void OpenProfileDatabase() {
  std::string name = vantle::profile::GetUsedProfileDB();
  if (auto st = vantle::database::Reset(); !st) {
    DaemonLog().WithError(st.error()).Error("Failed to reset database connection");
  }
  if (auto st = vantle::database::SetFileName(name); !st) {
    DaemonLog().WithError(st.error()).Error("Failed to select the profile database");
  }
  auto db = vantle::database::Database();
  if (auto st = db->status(); !st) {
    DaemonLog()
        .WithFields({{"path", db->path()}})
        .WithError(st.error())
        .Error("Profile database cannot be used; leaving the file as it is");
    std::fprintf(stderr, "VantleAgent daemon: profile database %s cannot be used and is left as it is: %s\n",
                 db->path().c_str(), st.error().Message().c_str());
    return;
  }
  DaemonLog().WithFields({{"path", db->path()}}).Info("Profile database opened and checked");
}

void LoadConfiguration() {
  vantle::config::LoadedConfig loaded = vantle::config::LoadConfig();
  if (loaded.error) {
    DaemonLog().WithError(loaded.error).Warn("Configuration loading failed, using defaults");
    // A person at a terminal sees it too.
    std::fprintf(stderr, "VantleAgent daemon: Configuration loading failed, using defaults: %s\n",
                 loaded.error.Message().c_str());
  } else {
    DaemonLog().Info("Configuration loaded successfully");
  }
  vantle::config::UpdateVantleAgentCfg(loaded.config);
}

// The stored tunnel DNS; a node without a record has none.
vantle::util::Result<std::string> StoredTunnelDNS() {
  auto cfg = vantle::dataplane::cfg::GetCfg();
  if (!cfg) {
    if (vantle::util::Is(cfg.error(), vantle::database::ErrRecordNotFound)) return std::string();
    return cfg.error();
  }
  return cfg->DNS;
}

void RestoreDeviceAuthorisation() {
  vantle::deviceauth::SetPersist([](bool required) {
    return vantle::deviceauth::store::SaveRequired(required);
  });
  bool required = vantle::deviceauth::store::LoadRequired();
  vantle::deviceauth::RestoreRequired(required);
  DaemonLog().WithFields({{"required", required}}).Info("Device authorisation state restored");
  // Each decision reaches the data plane's forwarding block.
  vantle::dataplane::dataplane::InstallDeviceAuthHook();
}

// The three series of the management interface's graphs, owned by the daemon entry.
struct TrafficTasks {
  vantle::network::TrafficSeries wan, dataplane, controlplane;
  vantle::util::WaitGroup wg;
  vantle::util::ContextPtr ctx;
  vantle::util::CancelFunc cancel;
};

TrafficTasks& Traffic() {
  static auto* t = new TrafficTasks;  // read by other threads until the process ends
  return *t;
}

void StartTrafficSeries() {
  namespace net = vantle::network;
  TrafficTasks& t = Traffic();
  std::tie(t.ctx, t.cancel) = vantle::util::WithCancel(vantle::util::Background());
  auto start = [&](net::TrafficSeries& series, std::string iface, const char* exit) {
    vantle::util::Go(t.ctx, t.wg, exit, [&series, iface](const vantle::util::ContextPtr& ctx) {
      net::RecordTrafficData(series, iface, ctx);
    });
  };
  start(t.wan, "", "Exiting WAN traffic series");
  start(t.dataplane, net::DataPlaneInterfaceName(), "Exiting data-plane traffic series");
  // The control plane reports its link's rates here once it runs; until then it is down.
  net::TrafficProviders().Set(std::string(net::kControlPlaneSeriesIface),
                              [] { return std::pair<double, double>(0, 0); });
  start(t.controlplane, std::string(net::kControlPlaneSeriesIface), "Exiting control-plane traffic series");
  // The statistics WebSocket answers from these three.
  vantle::api::features::network::UseTrafficSeries({&t.wan, &t.dataplane, &t.controlplane});
  DaemonLog().Info("Traffic series started");
}


// Controller discovery, from start-up until shutdown.
struct DiscoveryTask {
  vantle::util::WaitGroup wg;
  vantle::util::ContextPtr ctx;
  vantle::util::CancelFunc cancel;
};

DiscoveryTask& Discovery() {
  static auto* t = new DiscoveryTask;
  return *t;
}

void StartDiscovery() {
  DiscoveryTask& t = Discovery();
  std::tie(t.ctx, t.cancel) = vantle::util::WithCancel(vantle::util::Background());
  vantle::util::Go(t.ctx, t.wg, "Exiting discovery",
                   [](const vantle::util::ContextPtr& ctx) {
                     vantle::provision::RunDiscover(ctx, vantle::provision::OverlayDiscoveryRoutines());
                   });
}


// The token key; when the stored one cannot be used, a key of this run only (tokens
// then last until the daemon restarts).
std::vector<std::uint8_t> ManagementTokenKey() {
  auto key = vantle::webserver::LoadOrCreateTokenKey(vantle::config::VANTLEAGENTCFGPATH());
  if (key) return *key;
  DaemonLog().WithError(key.error()).Error("Management token key cannot be used; using a key of this run");
  std::vector<std::uint8_t> temp(vantle::webserver::kTokenKeySize);
  (void)vantle::util::RandomBytes(temp);
  return temp;
}

// The HTTP and HTTPS servers, their controller sockets and the tray's token socket.
// The servers bind on threads of their own (each may retry for 30 s).
void StartManagementServers() {
  namespace ws = vantle::webserver;
  const auto cfg = vantle::config::VANTLEAGENTCFG();
  std::vector<std::uint8_t> key = ManagementTokenKey();
  // The account's sealing key exists before the first login can ask for it.
  if (auto seal = vantle::auth::LoadOrCreateSealKey(); !seal) {
    DaemonLog().WithError(seal.error()).Error("Failed to make the account's sealing key");
  }

  std::shared_ptr<vantle::logger::Writer> access;
  auto writer = vantle::logger::NewRotatingWriter(
      vantle::config::VANTLEAGENTLOGPATH() + std::string(vantle::api::middleware::kAPILogFile),
      vantle::logger::RotateConfig{});
  if (writer) {
    access = *writer;
  } else {
    DaemonLog().WithError(writer.error()).Error("Failed to open the API access log");
    access = vantle::logger::StdoutWriter();
  }
  std::shared_ptr<const ws::Engine> engine = vantle::api::routes::BuildEngine(access, key);

  std::string group = cfg.MgmtGUIGroup.empty() ? std::string(ws::kDefaultGuiGroup) : cfg.MgmtGUIGroup;
  auto gui = ws::GuiTokenServer::Start(vantle::config::VANTLEAGENTRUNPATH() + std::string(ws::kGuiTokenSocket),
                                       key, group);
  if (!gui) {
    DaemonLog().WithError(gui.error()).Error("Failed to start the GUI token socket");
  } else {
    static vantle::webserver::GuiTokenServer* kept = gui->release();  // for the life of the process
    (void)kept;
  }

  auto runtime = ws::NewRuntime();
  std::thread([engine, runtime] { ws::RunHttp(engine, runtime); }).detach();
  auto tls = ws::LoadOrCreateTLS(vantle::config::VANTLEAGENTCFGPATH(), cfg.MgmtTLSCertFile, cfg.MgmtTLSKeyFile);
  std::string cert = tls ? tls->cert_pem : std::string(), pem_key = tls ? tls->key_pem : std::string();
  if (!tls) {
    // The server reports the pair it cannot use, and leaves HTTPS off.
    DaemonLog().WithError(tls.error()).Error("Failed to read the HTTPS certificate or key");
  }
  std::thread([engine, runtime, cert, pem_key] { ws::RunHttps(engine, runtime, cert, pem_key); }).detach();
}

// The controller link: the report reads the data plane through its management
// operations, and the control plane saves and takes relay settings through the report.
void LinkController() {
  namespace dpm = vantle::dataplane::dataplane;
  namespace md = vantle::model::dataplane;
  vantle::report::SetDataPlaneAccess({
      [] { return vantle::util::Result<md::StatusOutput>(dpm::DefaultManagement().GetStatus()); },
      [] { return dpm::DefaultManagement().GetNode(); },
      [] { return dpm::DefaultManagement().GetSelfOwnRelayAddrs(); },
      [](const md::SelfOwnRelayAddrsInput& in) {
        return dpm::DefaultManagement().SetSelfOwnRelayAddrs(vantle::model::Items(in.MultiAddrs),
                                                             in.IdentificationMultiAddrs, in.RateLimitMbps);
      }});
  vantle::controlplane::LinkInventoryReport();
}

// ---- Shutdown --------------------------------------------------------------------

const char* SignalName(int sig) { return sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminated" : "signal"; }

// The signal task: takes the first SIGINT or SIGTERM (both stay blocked, so a later one
// changes nothing), switches both planes off, closes the event socket and ends the
// process with status 0. It is the one place that ends a running daemon.
void StartSignalTask(sigset_t set) {
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0 || (sig != SIGINT && sig != SIGTERM)) {
    }
    // The start sees the flag from here on: it queues no boot toggle and binds no server.
    vantle::service::BeginShutdown();
    auto log = [] { return With({{"module", "daemon"}, {"fn", "signalHandler"}}); };
    log().WithFields({{"signal", SignalName(sig)}}).Info("Termination signal received, shutting down...");
    vantle::service::Shutdown();
    log().Info("VantleAgent daemon shutdown completed");
    // The servers, hubs and other tasks end with the process: exit handlers and static
    // destructors would run under their threads.
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

// ---- Core services ----------------------------------------------------------------

void StartHubs() {
  std::thread([] { vantle::system::SystemWebSocket().Run(); }).detach();
  DaemonLog().Info("System hub started");
  vantle::dataplane::agenttocontroller::CheckIfNeighborLeaveController();
  DaemonLog().Info("Neighbour-leave watcher started");
  auto hub = vantle::service::event::DaemonServiceStatusHub();
  vantle::system::SetServiceStatusHub(hub);
  std::thread([hub] { hub->Run(); }).detach();
  DaemonLog().Info("Service-status hub started");
  std::thread([] { vantle::dataplane::dataplane::DataPlaneStatusHub().Run(); }).detach();
  DaemonLog().Info("Data-plane status hub started");
}

// The local event socket and its 17 events; the shutdown stops it. The stop step is
// in place before the flag is read, so a shutdown either finds it or is seen here.
void StartEventSocket() {
  vantle::service::SetEventSocketStop(vantle::eventreceiver::StopEventHandler);
  if (vantle::service::ShuttingDown()) return;
  if (vantle::eventreceiver::ServeDaemonEvents()) {
    DaemonLog().WithFields({{"path", vantle::eventsender::EventSocketPath()}}).Info("Event socket started");
  }
}

void StartDailyUpdateCheck() {
  static auto* daily = new vantle::service::DailyUpdateCheck(vantle::util::DefaultTimerService(), [] {
    // The fetch may take its time; the timer thread only hands it on.
    std::thread([] { (void)vantle::system::checkUpdate(true); }).detach();
  });
  daily->Start();
  DaemonLog().Info("Daily update check scheduled");
}

void StartWanWatchers() {
  vantle::controlplane::CheckHighestPriorityWANChange();
  vantle::dataplane::dataplane::CheckHighestPriorityWANChange();
  DaemonLog().Info("WAN watchers started");
}

// The stand-in node record, applied before the planes are switched on.
void ApplyStandinNode() {
  const auto standin = vantle::config::VANTLEAGENTCFG().StandinNode;
  if (standin.Empty()) return;
  auto applied = vantle::service::ApplyStandinNode(standin);
  if (!applied) {
    DaemonLog().WithError(applied.error()).Error("Failed to store the stand-in node record");
    return;
  }
  // A stored record of the controller's wins: its neighbours are found as it says.
  if (*applied) vantle::service::KeepStandinNeighbors(standin);
}

// Neither provisioned nor given a data-plane address: nothing will come up until a
// controller is found, so say what the daemon waits for.
void ReportWhatTheDaemonWaitsFor() {
  auto address = vantle::service::StoredDataPlaneAddress();
  if (!address || !address->empty() || vantle::controlplane::GetStatus().IsProvision) return;
  std::string line;
  if (vantle::config::VANTLEAGENTCFG().ProvisionKey.empty()) {
    line = "Waiting for a controller: not provisioned; set agent.provision_key in " +
           vantle::config::ConfigFilePath() + " or provision this agent from the controller";
  } else {
    line = "Waiting for a controller: not provisioned yet; looking for the controller of agent.provision_key";
  }
  DaemonLog().Warn(line);
  std::fprintf(stderr, "VantleAgent daemon: %s\n", line.c_str());
}

int runDaemon() {
  sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (auto st = vantle::config::EnsureRequiredDirectories(); !st) {
    std::fprintf(stderr, kCannotStart, st.error().Message().c_str());
    return 1;
  }
  // Before anything is written: a second daemon on this root leaves every file alone.
  if (auto st = vantle::daemon::AcquireInstanceLock(vantle::config::VANTLEAGENTRUNPATH() +
                                                    vantle::daemon::kInstanceLockFile);
      !st) {
    std::fprintf(stderr, kCannotStart, st.error().Message().c_str());
    return 1;
  }
  // The first lines carry the machine's name; the configuration may rename it later.
  vantle::logger::SetHostName(vantle::config::DefaultConfig().HostName);
  vantle::logger::InitLogger(
      vantle::config::VANTLEAGENTLOGPATH() + std::string(vantle::config::VANTLEAGENTLOGFILE),
      vantle::logger::Level::Info);
  vantle::logger::upload::InstallControllerHook();
  DaemonLog().WithFields({{"version", VANTLE_VERSION}}).Info("VantleAgent daemon starting");

  StartSignalTask(signals);
  DaemonLog().Info("Signal task started");
  StartWakeDetection();
  vantle::util::RegisterOnWake(vantle::network::WANAfterWake, "wan");
  vantle::controlplane::RegisterWakeRestart();
  vantle::dataplane::dataplane::RegisterWakeRecovery();
  OpenProfileDatabase();
  LoadConfiguration();
  // Before anything else touches routes or DNS.
  vantle::dataplane::tun::CleanupStaleState(StoredTunnelDNS);
  ApplyStandinNode();
  vantle::service::SetEnvironment(vantle::service::RealEnvironment());
  // Stored jump-to-service entries get their proxies whenever the control plane starts.
  vantle::jumptoservice::RegisterEntryStore();

  DaemonLog().Info("Starting core services...");
  StartHubs();
  LinkController();
  vantle::dataplane::dataplane::InstallAgentToAgentHooks();
  StartEventSocket();
  StartDailyUpdateCheck();
  StartDiscovery();
  DaemonLog().Info("Controller discovery started");
  RestoreDeviceAuthorisation();
  // The controller hears from the agent from now on, on its own schedule.
  std::thread([] { vantle::report::ReportToController(); }).detach();
  DaemonLog().Info("Inventory report started");
  vantle::service::QueueBootToggle();
  StartWanWatchers();
  StartTrafficSeries();
  ReportWhatTheDaemonWaitsFor();
  if (vantle::service::ShuttingDown()) {
    // The signal task ends the process; nothing more is bound or started.
    for (;;) pause();
  }
  DaemonLog().Info("VantleAgent daemon initialized successfully");
  StartManagementServers();
  DaemonLog().Info("VantleAgent daemon started");
  // The signal task ends the process.
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  // The daemon's nodes never accept weak RSA identities, whatever the environment says.
  p2p::crypto::IgnoreWeakRsaSwitch();
  std::string bad;
  switch (ParseArguments(argc, argv, bad)) {
    case Action::kHelp:
      std::fputs(std::string(kHelp).c_str(), stdout);
      return 0;
    case Action::kVersion:
      std::printf("%s %s\n", std::string(kProgram).c_str(), VANTLE_VERSION);
      return 0;
    case Action::kUsageError:
      std::fprintf(stderr, "%s: unknown argument %s\n%s", std::string(kProgram).c_str(),
                   bad.c_str(), std::string(kUsage).c_str());
      return 2;
    case Action::kRun:
      break;
  }
  // Worker threads outlive main; OpenSSL's exit handler would free its state under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  int rc = runDaemon();
  // The servers and hubs end with the process: exit handlers and static destructors
  // (TLS state among them) would run under their threads.
  std::fflush(nullptr);
  std::_Exit(rc);
}
