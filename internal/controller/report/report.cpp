// One inventory report (SaveToController), its reply steps, and the two ways reports
// are started: the endless schedule and the trigger. See report.h.
#include "internal/controller/report/report.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/config/config.h"
#include "internal/controller/report/sections.h"
#include "internal/database/control_plane.h"
#include "internal/deviceAuth/device_auth.h"
#include "internal/logger/logger.h"
#include "internal/network/web/http_client.h"
#include "internal/system/hub/service_status.h"
#include "model/controller_flags.h"
#include "model/json.h"
#include "util/duration.h"

namespace vantle::report {
namespace {

namespace ctl = model::controller;
namespace md = model::dataplane;

// Sent to the service status hub by the report loop after an accepted report; a triggered report
// does not send it.
constexpr std::string_view kAccepted = "online";

// The process-wide state of reporting. reportMu is taken first and held across the HTTP exchange;
// the other two are taken inside it for shorter stretches. The relay hook runs under reportMu,
// which is not recursive, so a hook that called SaveToController would never return.
struct State {
  std::mutex reportMu;  // held for each whole report
  std::mutex reportCacheMu;
  // A section is built only while both its flags are false. Included is set when a report is built
  // with it and cleared by a failure, so until a report is accepted the section travels again
  // after each failed one. Accepted is cleared only by ResetCachedState.
  bool hardwareIncluded = false;   // guarded by reportCacheMu
  bool dataPlaneIncluded = false;  // guarded by reportCacheMu
  bool hardwareAccepted = false;   // guarded by reportCacheMu
  bool dataPlaneAccepted = false;  // guarded by reportCacheMu
  std::atomic<std::int32_t> reportTriggerBusy{0};

  mutable std::mutex mu;  // guards the three below
  Environment env = DefaultEnvironment();
  DataPlaneAccess dataPlane;
  ControlPlaneRelayHookFunc relayHook;
};

State& S() {
  static auto* s = new State;  // used by report threads until the process ends
  return *s;
}

// Hands out a copy, so a report keeps one set of functions to its end even if SetEnvironment swaps
// them meanwhile, and no lock is held while they run. The clock and timers are plain pointers and
// must outlive every report or loop that took a copy.
Environment Env() {
  std::lock_guard lk(S().mu);
  return S().env;
}
// Copied out for the same reason; whatever the functions refer to must live until the report using
// the copy has ended.
DataPlaneAccess DataPlane() {
  std::lock_guard lk(S().mu);
  return S().dataPlane;
}
// The hook is called from a copy after mu is released, so it may itself replace or clear the hook.
ControlPlaneRelayHookFunc RelayHook() {
  std::lock_guard lk(S().mu);
  return S().relayHook;
}

logger::Entry Log(std::string_view fn) { return logger::With({{"module", "report"}, {"fn", std::string(fn)}}); }

// What one report carried, for the flags and the reply steps.
struct Carried {
  ctl::InventoryReport doc;
  // Noted when the document is built, because the session may end or change while the request is
  // under way, and the reply answers the document that was sent.
  bool session = false;
};

// Builds the document from copies of the environment and the data plane. The sections sent every
// time come without conditions; hardware and dataPlane depend on the flags in State.
Carried buildReport(const Environment& env, const DataPlaneAccess& dp) {
  Carried c;
  ctl::InventoryReport& r = c.doc;
  auto sn = database::LoadSN();
  // A failed look-up sends an empty serial number instead of stopping the report.
  r.SN = sn ? *sn : std::string();
  r.Capabilities = {{"deviceMagicLinkAuth", 1}};
  if (auto session = deviceauth::CurrentSession()) {
    // The false goes out as magicLinkAutoSend.
    r.ControlSession = ctl::ControlSessionInfo{session->ID, session->StartedAt, false};
    c.session = true;
  }
  r.Dashboard = generateDashboard(env);
  r.APIService = generateAPIService();
  r.DataPlaneTraffic = generateDataPlaneTraffic(dp);
  r.DataPlaneService = ctl::DataPlaneService{env.services ? env.services() : model::List<md::Service>()};

  State& s = S();
  // Held to the end of the function, so that no reset can fall between testing a flag and setting
  // it.
  std::lock_guard lk(s.reportCacheMu);
  if (!s.hardwareIncluded && !s.hardwareAccepted) {
    r.Hardware = generateHardware(env);
    s.hardwareIncluded = true;
  }
  Log("save_to_controller").Debug("Checking for WAN network configuration changes");
  r.Network = generateWANInfo(env);
  if (!s.dataPlaneIncluded && !s.dataPlaneAccepted) {
    r.DataPlane = generateDataPlaneNodeInfo(dp);
    s.dataPlaneIncluded = true;
  }
  return c;
}

// True if either list or the rate differs. The order of addresses counts: the same two relays
// swapped are a change. The stored side has its own type parameters because it comes from the data
// plane's answer in one caller and from the database record in the other.
template <class A, class B>
bool relaysDiffer(const model::List<std::string>& relays, const model::List<std::string>& ident, std::int64_t rate,
                  const A& storedRelays, const B& storedIdent, std::int64_t storedRate) {
  return model::Items(relays) != storedRelays || model::Items(ident) != storedIdent || rate != storedRate;
}

void updateDataPlaneRelay(const ctl::InventoryReportResponse& reply, const DataPlaneAccess& dp) {
  // A reply without the key (or with null) says nothing about the data plane's relays.
  if (!reply.DataPlaneRelay || !dp.GetSelfOwnRelayAddrs || !dp.SetSelfOwnRelayAddrs) return;
  const ctl::DataPlaneRelay& want = *reply.DataPlaneRelay;
  // The current relays are read first so that an unchanged list causes no write. If they cannot be
  // read there is nothing to compare with, and the data plane is left as it is.
  auto have = dp.GetSelfOwnRelayAddrs();
  if (!have) return;
  if (!relaysDiffer(want.MultiAddrs, want.IdentificationMultiAddrs, want.RateLimitMbps, model::Items(have->MultiAddrs),
                    model::Items(have->IdentificationMultiAddrs), have->RateLimitMbps)) {
    return;
  }
  Log("save_to_controller").Debug("self own relay config changed, updating");
  md::SelfOwnRelayAddrsInput in;
  in.MultiAddrs = model::Items(want.MultiAddrs);
  in.IdentificationMultiAddrs = want.IdentificationMultiAddrs;  // absent: keep the stored list
  in.RateLimitMbps = want.RateLimitMbps;
  (void)dp.SetSelfOwnRelayAddrs(in);
}

void updateControlPlaneRelay(const ctl::InventoryReportResponse& reply) {
  if (!reply.ControlPlaneRelay) return;
  const ctl::ControlPlaneRelay& want = *reply.ControlPlaneRelay;
  const auto stored = database::controlplane::GetRelayAddrs();
  if (!relaysDiffer(want.MultiAddrs, want.IdentificationMultiAddrs, want.RateLimitMbps, stored.MultiAddrs,
                    stored.IdentificationMultiAddrs, stored.RateLimitMbps)) {
    return;
  }
  Log("save_to_controller").Debug("control plane self own relay config changed, updating");
  const std::vector<std::string> relays = model::Items(want.MultiAddrs);
  // An installed hook takes over completely: the record is not written here, and storing the new
  // settings is left to the hook.
  if (auto hook = RelayHook()) {
    hook(relays, want.IdentificationMultiAddrs, want.RateLimitMbps);
    return;
  }
  (void)database::controlplane::UpdateRelayAddrs(relays, want.IdentificationMultiAddrs, want.RateLimitMbps);
}

void applyDeviceAuthDecision(const ctl::InventoryReportResponse& reply) { deviceauth::ApplyDecision(reply.DeviceAuth); }

// The common exit for each error SaveToController returns. It marks the controller as not
// connected and takes back the Included flags, then passes the error on unchanged so that a caller
// can still test it for ErrControlPlaneDown.
util::Result<reportOutcome> failed(util::Error err) {
  model::controller::IsConnectedController.store(0);
  State& s = S();
  std::lock_guard lk(s.reportCacheMu);
  s.dataPlaneIncluded = false;
  s.hardwareIncluded = false;
  return err;
}

}  // namespace

util::Result<reportOutcome> SaveToController() {
  State& s = S();
  std::lock_guard whole(s.reportMu);
  const auto log = Log("save_to_controller");
  log.Debug("Generating inventory report for control plane");
  // Without a running control plane nothing can reach the controller: fail before the
  // report's one-second processor sample, with the error any request would give.
  if (!util::HTTPClientFactory.Filled()) {
    auto down = util::NewHTTPClient(kReportTimeout)->Do({"POST", std::string(kReportURL), {}, ""});
    // If a control plane came up just after the check, the request may succeed. The report still
    // ends as "down", because no document was built for it.
    const util::Error err = down ? util::Error(util::ErrControlPlaneDown) : down.error();
    log.Debugf("HTTP request failed: {}", err.Message());
    return failed(err);
  }
  const Environment env = Env();
  const DataPlaneAccess dp = DataPlane();
  const Carried carried = buildReport(env, dp);
  util::HTTPRequest req{"POST", std::string(kReportURL), {{"Content-Type", "application/json"}},
                        model::ToJson(carried.doc)};
  log.Debug("Sending inventory report to control plane");
  log.Debug("HTTP request built successfully");

  const auto client = util::NewHTTPClient(kReportTimeout);
  std::string body;
  int status = 0;
  util::MonoTime headAt{};
  util::HTTPBodySink sink;
  sink.on_head = [&](const util::HTTPResponse& head) {
    // Taken at the headers, not after the body, so a long reply does not lengthen the round trip
    // that helps to choose the next interval.
    headAt = env.clock->Now();
    status = head.status_code;
    return util::Status{};
  };
  sink.on_data = [&](std::span<const std::uint8_t> piece) {
    // Only an accepted reply is read, and no more of it than the cap.
    if (status != 200 || body.size() >= kMaxReplyBody) return util::Status{};
    // With 10 bytes of room left, a piece of 4096 adds 10. Later pieces are then dropped with an
    // ok status, so an overlong reply does not break off the transfer.
    const std::size_t n = std::min(piece.size(), kMaxReplyBody - body.size());
    body.append(reinterpret_cast<const char*>(piece.data()), n);
    return util::Status{};
  };
  const util::MonoTime sentAt = env.clock->Now();
  auto resp = client->DoStreaming(req, sink);
  // Tested before the status: a connection that breaks within the body may already have set 200
  // and left half a reply behind.
  if (!resp) {
    log.Debugf("HTTP request failed: {}", resp.error().Message());
    return failed(resp.error());
  }
  log.Debug("HTTP request sent successfully");
  if (status != 200) {
    log.Debugf("control plane responded with non-OK status: {}", status);
    return failed(util::Error::New("connect to controller fails"));
  }
  log.Debug("Response body read successfully");
  // The whole reply is parsed before any step uses it, so one value of a wrong type keeps the
  // relay lists from being touched.
  auto reply = ctl::ParseInventoryReportResponse(body);
  if (!reply) {
    log.Debugf("Failed to parse response JSON: {}", reply.error().Message());
    return failed(reply.error());
  }
  log.Debug("Control plane inventory report response processed successfully");

  // The results of writing the relays are dropped, so a relay change that cannot be applied does
  // not turn an accepted report into a failed one.
  updateDataPlaneRelay(*reply, dp);
  updateControlPlaneRelay(*reply);
  if (carried.session) applyDeviceAuthDecision(*reply);

  model::controller::IsConnectedController.store(1);
  model::controller::IsProvisioned.store(0);
  model::controller::IsRegistered.store(0);
  {
    std::lock_guard lk(s.reportCacheMu);
    s.hardwareAccepted = true;
    s.dataPlaneAccepted = true;
  }
  return reportOutcome{reply->ReportMode, headAt - sentAt, reply->IsFirst, model::Items(reply->LogPrograms)};
}

// With a mode that waits 60 s, a fast poll of 20 s gives 20 s; with one that waits 5 s, the same
// poll changes nothing.
std::chrono::nanoseconds nextReportInterval(const util::Result<reportOutcome>& r,
                                            std::optional<std::chrono::seconds> fastPoll) {
  if (!r) return ctl::GetDuration(nullptr, {});
  const auto d = ctl::GetDuration(r->ReportMode, r->RoundTrip);
  if (fastPoll && *fastPoll < d) return *fastPoll;
  return d;
}

// The context is tested between reports and also ends the sleep. A report already under way is
// finished first, so ending the loop can take as long as one report.
void RunReportLoop(const util::ContextPtr& ctx) {
  const auto log = Log("report_to_controller");
  log.Debug("Control plane inventory reporting service initialized");
  while (!ctx->Done()) {
    log.Debug("Preparing to send inventory report to control plane");
    const auto r = SaveToController();
    if (!r) {
      log.Debug("Control plane communication failed - will retry");
    } else {
      if (auto hub = system::CurrentServiceStatusHub()) hub->Send(std::string(kAccepted));
      log.Debug("Control plane communication successful");
    }
    if (!r || r->IsFirst) {
      State& s = S();
      std::lock_guard lk(s.reportCacheMu);
      s.hardwareIncluded = false;
      s.dataPlaneIncluded = false;
      log.Debug("Initializing first-time reporting state - resetting cached values");
    }
    // Read again in each round, so a swapped environment takes effect from the next sleep.
    const Environment env = Env();
    // After a failed report, or without a fast-poll function, nothing is asked and the interval
    // stands alone.
    const auto wait = nextReportInterval(r, r && env.fastPoll ? env.fastPoll() : std::nullopt);
    log.Debugf("Next inventory report in {}", util::FormatDuration(wait));
    auto [sleep, cancel] = util::WithTimeout(ctx, wait, *env.timers);
    sleep->Wait();
    cancel();
  }
}

void ReportToController() {
  RunReportLoop(util::Background());
  std::abort();  // a background context never ends
}

void TriggerReportAsync() {
  std::int32_t idle = 0;
  // Tests and claims the flag in one step, so of two simultaneous callers one starts a thread and
  // the other returns. Its trigger is not queued.
  if (!S().reportTriggerBusy.compare_exchange_strong(idle, 1)) return;
  std::thread([] {
    // Frees the trigger however the thread's work ends. It is declared outside the try block, so
    // it still holds the claim while a failure is being logged.
    struct Release {
      ~Release() { S().reportTriggerBusy.store(0); }
    } release;
    // An exception leaving a thread's function would end the whole process.
    try {
      if (auto r = SaveToController(); !r) {
        Log("trigger_report").Debugf("Triggered inventory report failed: {}", r.error().Message());
      }
    } catch (...) {
      Log("trigger_report").Warn("Triggered inventory report ended by an exception");
    }
  }).detach();
}

bool TriggeredReportRunning() { return S().reportTriggerBusy.load() != 0; }

// Unlike a failure, this clears the Accepted flags too, which is what brings the two sections back
// after an accepted report.
void ResetCachedState() {
  State& s = S();
  {
    std::lock_guard lk(s.reportCacheMu);
    s.hardwareIncluded = s.dataPlaneIncluded = s.hardwareAccepted = s.dataPlaneAccepted = false;
  }
  Log("ResetCachedState").Info("Report cached state reset - next report will re-read all data from database");
}

void SetControlPlaneRelayHook(ControlPlaneRelayHookFunc fn) {
  std::lock_guard lk(S().mu);
  S().relayHook = std::move(fn);
}

void SetDataPlaneAccess(DataPlaneAccess access) {
  std::lock_guard lk(S().mu);
  S().dataPlane = std::move(access);
}

void SetEnvironment(Environment env) {
  std::lock_guard lk(S().mu);
  S().env = std::move(env);
}

}  // namespace vantle::report
