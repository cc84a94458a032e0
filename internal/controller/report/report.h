// The inventory report: the agent's heartbeat to its controller and the controller's
// regular way back. One report is one POST of the InventoryReport document to
// http://100.64.0.1:8080/api/v2/inventory/report through the control plane; the reply
// chooses the next interval, carries the relay lists of both planes and the
// device-authorisation decision.
//
// - SaveToController builds, sends and applies one report; reports never overlap (one
//   process-wide lock is held for each whole report). An accepted report sets
//   IsConnectedController and clears IsProvisioned and IsRegistered; every failure
//   clears IsConnectedController and applies nothing of any reply.
// - While no control plane runs, the controller's HTTP client fails at once
//   (util::ErrControlPlaneDown): a report then sends nothing anywhere.
// - `hardware` and `dataPlane` are carried until one report is accepted, again after a
//   failed one, and again after ResetCachedState; otherwise they are null.
// - ReportToController is the endless reporting task; TriggerReportAsync starts one
//   extra report at once, at most one at a time.
//
// What the report reads of the rest of the daemon (host figures, WAN, local services,
// the data plane, the control plane's relay store) comes through Environment, so that
// tests choose each piece; the defaults are the real services.
//
// Thread safety: every function may be called from any thread. SaveToController
// blocks its caller for the whole report (up to 10 s of HTTP time-out plus the 1 s
// processor sample); callers that must not wait use TriggerReportAsync.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/controller.h"
#include "model/dataplane.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "util/timer_service.h"

namespace vantle::report {

inline constexpr std::string_view kReportURL = "http://100.64.0.1:8080/api/v2/inventory/report";
inline constexpr std::chrono::seconds kReportTimeout{10};
// A longer reply body is cut here (and then most likely fails to parse).
inline constexpr std::size_t kMaxReplyBody = 10485760;

// What an accepted report tells its caller; all zero when the report failed.
struct reportOutcome {
  std::string ReportMode;
  // From just before the request was sent until its reply's headers arrived.
  std::chrono::nanoseconds RoundTrip{};
  bool IsFirst = false;
  std::vector<std::string> LogPrograms;
};

// One report (see the file comment). Blocks while another report runs.
util::Result<reportOutcome> SaveToController();

// The reporting task: reports at once, then after each report the interval its reply
// chose. Never returns; run once, on a thread of its own, by the daemon's start.
[[noreturn]] void ReportToController();
// The same loop, ending when `ctx` ends (its sleeps follow the environment's clock).
void RunReportLoop(const util::ContextPtr& ctx);

// The wait after a report: the reply's mode and round trip, shortened to the
// device-authorisation fast poll after an accepted report while one applies. A failed
// report waits 30 s.
std::chrono::nanoseconds nextReportInterval(const util::Result<reportOutcome>& r,
                                            std::optional<std::chrono::seconds> fastPoll);

// Starts one report on a thread of its own and returns at once; dropped while a
// triggered report still runs. A triggered report leaves the schedule as it is.
void TriggerReportAsync();
// True from a trigger that started a report until that report has ended.
bool TriggeredReportRunning();

// Makes the next report carry `hardware` and `dataPlane` again. Returns at once.
void ResetCachedState();

// ---- the device-verification mail sent again ----

inline constexpr std::string_view kResendURL = "http://100.64.0.1:8080/api/v2/device-auth/resend";
inline constexpr std::chrono::seconds kResendTimeout{10};
inline constexpr std::size_t kMaxResendReplyBody = 1048576;

// Asks the controller to mail a new verification link, and feeds its answer into the
// device-authorisation state: a sent link or a cool-down, then one triggered report.
// A controller that does not know this session yet gets one report first and then
// the request once more. A reply that parses is never an error, whatever its HTTP
// status. Blocks for up to two requests and a report.
util::Result<model::controller::MagicLinkResendResult> RequestMagicLinkResend();
// One request of it.
util::Result<model::controller::MagicLinkResendResult> requestMagicLinkResend();

// The control plane's relay settings from a reply, for the control plane to apply
// (and store). `identification` absent: keep the stored list; present (even empty):
// replace it.
using ControlPlaneRelayHookFunc =
    std::function<void(const std::vector<std::string>& relays,
                       const std::optional<std::vector<std::string>>& identification, std::int64_t rateLimitMbps)>;
// Fills (or, with an empty function, empties) the hook. While it is empty a changed
// list is only stored (UpdateRelayAddrs of the control-plane records).
void SetControlPlaneRelayHook(ControlPlaneRelayHookFunc fn);

// The data plane as the report sees it. An empty member reads as a failure (the
// section then goes out with its empty values; a relay change is not applied).
struct DataPlaneAccess {
  std::function<util::Result<model::dataplane::StatusOutput>()> GetStatus;
  std::function<util::Result<model::dataplane::GetNodeOutput>()> GetNode;
  std::function<util::Result<model::dataplane::SelfOwnRelayAddrsOutput>()> GetSelfOwnRelayAddrs;
  std::function<util::Status(const model::dataplane::SelfOwnRelayAddrsInput&)> SetSelfOwnRelayAddrs;
};
// Installed by whoever starts the report (the daemon's start, the test agent).
void SetDataPlaneAccess(DataPlaneAccess access);

// Host figures, each as the text it is sent as ("0" when unknown).
struct HostFigures {
  std::function<model::controller::Usage()> usage;  // cpu over 1 s, memory, disk of "/"
  std::function<std::string()> bootTime;            // ms since 1970
  std::function<std::string()> architecture;
  std::function<std::string()> os;
};

struct Environment {
  util::Clock* clock = nullptr;
  util::TimerService* timers = nullptr;  // on `clock`: the reporting task's sleeps
  HostFigures host;
  // The highest-priority WAN's IPv4 address; nullopt when either look-up fails.
  std::function<std::optional<std::string>()> wanIPv4;
  std::function<model::List<model::dataplane::Service>()> services;
  // The device-authorisation fast poll (defaults to the process-wide manager's).
  std::function<std::optional<std::chrono::seconds>()> fastPoll;
};
// The real services on the system clock.
Environment DefaultEnvironment();
// Tests swap it before reporting; the data-plane access stays as installed.
void SetEnvironment(Environment env);

}  // namespace vantle::report
