// The control plane's relay settings at run time: the stored record, its change on
// the running plane, the report after a relayed connect to the controller, and the
// report's relay hook.
#include <mutex>

#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/controller/report/report.h"
#include "internal/database/control_plane.h"
#include "internal/logger/logger.h"
#include "model/controller_flags.h"

namespace vantle::controlplane {

namespace {

// The last failed attempt returns without a wait, so a burst waits at most twice: 2 s after the
// first failure and 2 s after the second, on top of the time the reports take.
constexpr int kSaveAttempts = 3;
constexpr std::chrono::seconds kSaveRetryWait{2};

logger::Entry RelayLog(std::string_view fn) {
  return logger::With({{"module", std::string(kLogModule)}, {"fn", std::string(fn)}});
}

// One report burst at a time, whichever relayed connect asked for it.
std::mutex& controllerSaveMu() {
  // Allocated once and not destroyed, so a worker thread that is still reporting while static
  // objects are torn down at exit can lock it.
  static auto* mu = new std::mutex;
  return *mu;
}

std::mutex& linkMu() {
  static std::mutex mu;
  return mu;
}
// Read and replaced with linkMu held, since a relay worker may fetch the report while another
// thread installs a new link.
ReportLink& linkSlot() {
  static auto* link = new ReportLink;
  return *link;
}

// Returns a copy, so the report itself runs without linkMu and a slow report does not block
// InitReportLink. The result is empty while no report is installed.
std::function<util::Status()> SaveToController() {
  std::lock_guard lk(linkMu());
  return linkSlot().saveToController;
}

}  // namespace

void InitReportLink(ReportLink link) {
  // Copied out before the move below empties `link`, and called after the lock is released, so a
  // setter that comes back to the link cannot deadlock on the non-recursive mutex.
  auto setHook = link.setRelayHook;
  {
    std::lock_guard lk(linkMu());
    linkSlot() = std::move(link);
  }
  if (setHook) setHook(SetSelfOwnRelayAddrs);
}

void LinkInventoryReport() {
  InitReportLink({[]() -> util::Status {
                    // The report's result carries a value that nobody needs here, so only its
                    // error is passed on.
                    auto r = report::SaveToController();
                    if (!r) return r.error();
                    return {};
                  },
                  [](RelayHook hook) {
                    report::SetControlPlaneRelayHook(
                        [hook](const std::vector<std::string>& relays,
                               const std::optional<std::vector<std::string>>& identification, std::int64_t mbps) {
                          if (auto ok = hook(relays, identification, mbps); !ok)
                            RelayLog("relay_hook").WithError(ok.error()).Warn("Failed to apply the controller's relay settings");
                        });
                  }});
}

void ControlPlane::disconnectRelayPeers(const std::vector<std::string>& oldRelays,
                                        const std::vector<std::string>& newRelays) {
  vantle::overlay::disconnectRelayPeers(*this, oldRelays, newRelays, kLogModule);
}

// An empty list also takes the default, whatever rate came with it: 50 without relays gives 125000
// bytes per second, while 10 with relays gives 1250000. The requested number is passed on next to
// the converted one, and the log line shows the requested one.
void ControlPlane::SetRelayConfig(const std::vector<std::string>& relays,
                                  const std::optional<std::vector<std::string>>& identificationRelays,
                                  int64_t rateLimitMbps) {
  // A rate of 0 or less would drop every relayed packet: it means the default.
  const int64_t rate =
      relays.empty() || rateLimitMbps <= 0 ? kDefaultRelayRateLimit : rateLimitMbps * kBytesPerSecPerMbps;
  vantle::overlay::SetRelayConfig(*this, relays, identificationRelays, rateLimitMbps, rate, Status,
                                  DisableRelayTransport, DisableUDPHolePunch, kLogModule);
}

bool ControlPlane::saveToControllerWhenReachable() {
  if (!Ctx || Ctx->Done()) return false;
  // Held through the waits as well, so a second caller blocks until the running burst is over. The
  // connected flag is read after the lock for that reason: it has to be the state at this caller's
  // turn, not when it queued.
  std::lock_guard burst(controllerSaveMu());
  if (model::controller::IsConnectedController.load()) return true;
  auto log = [] { return RelayLog("save_to_controller_when_reachable"); };
  log().Info("Controller is now reachable, saving state to controller");
  // Fetched once for the burst: a link installed during a wait takes effect with the next burst.
  const auto save = SaveToController();
  util::TimerService& timers = *CurrentEnvironment().timers;
  for (int attempt = 1;; ++attempt) {
    // A missing report counts as a failed attempt and runs through the same retries, so one
    // installed late is still not picked up by this burst.
    util::Status st = save ? save() : util::Status(util::Error::New("no inventory report is installed"));
    if (st) {
      log().WithFields({{"attempt", attempt}}).Info("State saved to controller successfully after relay connection");
      return true;
    }
    auto failed = log().WithFields({{"attempt", attempt}, {"max_attempts", kSaveAttempts}}).WithError(st.error());
    if (attempt == kSaveAttempts) {
      std::move(failed).Info("Failed to save controller state after relay connection");
      return false;
    }
    std::move(failed).Info("Failed to save controller state after relay connection, retrying");
    // A child of the plane's context, so the wait ends after 2 s or as soon as the plane is
    // cancelled. `wait` is done in both cases, which is why Ctx is what gets tested afterwards.
    auto [wait, cancel] = util::WithTimeout(Ctx, kSaveRetryWait, timers);
    wait->Wait();
    cancel();
    if (Ctx->Done()) return false;
  }
}

// Answers from the stored record and not from the running plane, so it works the same while the
// plane is off.
util::Result<model::controller::SelfOwnRelayAddrsOutput> GetSelfOwnRelayAddrs() {
  const auto stored = database::controlplane::GetRelayAddrs();
  model::controller::SelfOwnRelayAddrsOutput out;
  out.MultiAddrs = stored.MultiAddrs;
  out.IdentificationMultiAddrs = stored.IdentificationMultiAddrs;
  out.RateLimitMbps = stored.RateLimitMbps;
  out.Status = true;
  return out;
}

util::Result<bool> SetSelfOwnRelayAddrs(const std::vector<std::string>& relays,
                                        const std::optional<std::vector<std::string>>& identificationRelays,
                                        int64_t rateLimitMbps) {
  // Stored before it is applied: when the write fails, the caller gets the error and the running
  // plane keeps its old settings.
  if (auto st = database::controlplane::UpdateRelayAddrs(relays, identificationRelays, rateLimitMbps); !st) {
    return st.error();
  }
  // A disabled record is a plane that is off: the next enable reads the stored value.
  if (auto cp = CurrentControlPlane(); cp && cp->Status) cp->SetRelayConfig(relays, identificationRelays, rateLimitMbps);
  return true;
}

}  // namespace vantle::controlplane
