/*
 * Runs NAT detections one at a time, each as a cancellable task with a deadline. Detect cancels
 * and awaits the previous run, copies the settings, starts RunDetection and waits for its result
 * on a channel. RunDetection goes through methods and servers, calling RunNATAttempt, which
 * resolves the server and turns test failures into inconclusive texts. The first decisive pair is
 * classified to a text and then to a NATType. mu_ serialises runs, while settings_mu_ guards only
 * the settings.
 */
#include "internal/network/nat/nat.h"

#include <memory>

#include "internal/logger/logger.h"
#include "internal/network/dns/dns.h"
#include "internal/network/nat/stun_client.h"
#include "util/chan.h"
#include "util/go.h"

namespace vantle::network {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a detection waits for the one before it to end after its cancellation;
// cancelled runs stop within a few milliseconds.
constexpr std::chrono::seconds kPreviousRunWait{10};

// The order matters: RunDetection goes through every server with one method before it turns to the
// next, and the first decisive pair wins.
constexpr NATMethod kMethods[] = {NATMethod::RFC5780, NATMethod::RFC5389, NATMethod::RFC3489};

logger::Entry Log() { return logger::With({{"module", "dataplane"}, {"fn", "nat_detect"}}); }

util::Result<stun::Endpoint> ResolveServer(const std::string& server, util::Duration timeout,
                                           const util::ContextPtr& ctx) {
  // The suffix keeps its colon so that it can be joined to the resolved address:
  // "stun.3cx.com:3478" splits into "stun.3cx.com" and ":3478".
  auto colon = server.rfind(':');
  if (colon == std::string::npos) return util::Errorf("missing port in address {:?}", server);
  const std::string host = server.substr(0, colon);
  // A literal address needs no lookup.
  if (auto direct = stun::ParseEndpoint(server); direct.ok()) return direct;
  IPv4LookupOptions o;
  o.timeout = timeout;
  o.ctx = ctx;
  VTRY_ASSIGN(auto addrs, LookupIPv4(host, o));
  return stun::ParseEndpoint(addrs.front() + server.substr(colon));
}

// Decisive means that both tests gave an answer, not that the pair names a NAT type: address
// dependent mapping with endpoint independent filtering ends the detection, yet classifies as
// Unknown.
bool Decisive(const BehaviorResult& r) {
  return !r.mapping.empty() && !r.filtering.empty() && r.mapping != kInconclusive &&
         r.filtering != kInconclusive;
}

NATDetection RunDetection(const NATDetectionSettings& s, const util::ContextPtr& ctx) {
  NATDetection d;
  for (NATMethod m : kMethods) {
    for (const std::string& server : s.servers) {
      // Checked before each attempt, so a cancelled run starts no further one; the type stays
      // Unknown.
      if (ctx->Done()) return d;
      BehaviorResult r = RunNATAttempt(m, server, s.request_timeout, ctx);
      // Overwritten by each attempt, so without a decisive pair the result describes the last one
      // made.
      d.mapping = r.mapping;
      d.filtering = r.filtering;
      d.method = std::string(NATMethodName(m));
      d.server = server;
      if (Decisive(r)) {
        d.type = NATTypeFromText(ClassifyNATBehavior(d.mapping, d.filtering));
        return d;
      }
    }
  }
  d.type = NATTypeFromText(ClassifyNATBehavior(d.mapping, d.filtering));
  return d;
}

}  // namespace

std::string_view NATTypeText(NATType t) {
  switch (t) {
    case NATType::NoNAT: return "No NAT";
    case NATType::FullCone: return "Full Cone";
    case NATType::RestrictedCone: return "Restricted Cone";
    case NATType::PortRestrictedCone: return "Port Restricted Cone";
    case NATType::Symmetric: return "Symmetric";
    default: return "Unknown";
  }
}

// "No NAT" is not among the results: a host without NAT and with open filtering counts as "Full
// Cone", and one whose filtering is stricter as "Unknown".
std::string_view ClassifyNATBehavior(std::string_view mapping, std::string_view filtering) {
  const bool ei = mapping == kEndpointIndependent;
  if ((ei || mapping == kEndpointIndependentNoNAT) && filtering == kEndpointIndependent) {
    return "Full Cone";
  }
  if (ei && filtering == kAddressDependent) return "Restricted Cone";
  if (ei && filtering == kAddressAndPortDependent) return "Port Restricted Cone";
  if (mapping == kAddressAndPortDependent && filtering == kAddressAndPortDependent) {
    return "Symmetric";
  }
  return "Unknown";
}

// Searches by the texts of NATTypeText, so the spellings exist in one place; any other text gives
// Unknown.
NATType NATTypeFromText(std::string_view text) {
  for (NATType t : {NATType::NoNAT, NATType::FullCone, NATType::RestrictedCone,
                    NATType::PortRestrictedCone, NATType::Symmetric}) {
    if (text == NATTypeText(t)) return t;
  }
  return NATType::Unknown;
}

std::string_view NATMethodName(NATMethod m) {
  switch (m) {
    case NATMethod::RFC5780: return "RFC5780";
    case NATMethod::RFC5389: return "RFC5389";
    default: return "RFC3489";
  }
}

std::vector<std::string> DefaultSTUNServers() {
  return {
      "stun.l.google.com:3478",     "stun1.l.google.com:3478",  "stun.cloudflare.com:3478",
      "stun.stunprotocol.org:3478", "stun.nextcloud.com:3478",  "stun.sipgate.net:3478",
      "stun.antisip.com:3478",      "stun.voipgate.com:3478",   "stun.3cx.com:3478",
  };
}

BehaviorResult RunNATAttempt(NATMethod method, const std::string& server,
                             util::Duration request_timeout, const util::ContextPtr& ctx) {
  const std::string inc(kInconclusive);
  BehaviorResult r;
  auto ep = ResolveServer(server, request_timeout, ctx);
  if (!ep) return BehaviorResult{inc, inc};
  switch (method) {
    case NATMethod::RFC5780: {
      // The two tests fail independently: an inconclusive mapping does not stop the filtering
      // test.
      auto m = MappingTest(*ep, request_timeout, ctx);
      r.mapping = m ? *m : inc;
      auto f = FilteringTest(*ep, request_timeout, ctx);
      r.filtering = f ? *f : inc;
      break;
    }
    case NATMethod::RFC5389:
    case NATMethod::RFC3489: {
      auto c = ClassicTest(*ep, method == NATMethod::RFC5389, request_timeout, ctx);
      r = c ? BehaviorResult{c->mapping, c->filtering} : BehaviorResult{inc, inc};
      break;
    }
  }
  return r;
}

// ---- NATDetector -----------------------------------------------------------------

NATDetector::NATDetector(NATDetectionSettings settings)
    : settings_(std::move(settings)), runs_(std::make_shared<util::WaitGroup>()) {}

NATDetector::~NATDetector() {
  std::lock_guard<std::mutex> lk(mu_);
  if (cancel_last_) cancel_last_();
  if (!runs_->Wait(SteadyClock::now() + kPreviousRunWait)) {
    // The run's task still holds the group: keep it alive past this object.
    new std::shared_ptr<util::WaitGroup>(runs_);
  }
}

// Takes settings_mu_ rather than mu_, which Detect holds for its whole run, so this does not wait
// for a detection; a running one keeps its copy.
void NATDetector::SetSettings(NATDetectionSettings settings) {
  std::lock_guard<std::mutex> lk(settings_mu_);
  settings_ = std::move(settings);
}

NATDetection NATDetector::Detect() {
  std::lock_guard<std::mutex> lk(mu_);
  // A run abandoned at its time-out was cancelled then; it must be gone before this
  // one starts.
  if (cancel_last_) cancel_last_();
  // Going on is possible because the old run has its own settings copy, context and result
  // channel.
  if (!runs_->Wait(SteadyClock::now() + kPreviousRunWait)) {
    Log().Warn("previous NAT type detection has not ended; starting a new one beside it");
  }
  NATDetectionSettings settings;
  {
    std::lock_guard<std::mutex> slk(settings_mu_);
    settings = settings_;
  }

  auto [ctx, cancel] = util::WithCancel(util::Background());
  cancel_last_ = cancel;
  // Shared and with room for one result, so a task that finishes after Detect has timed out can
  // still deliver without a reader.
  auto result = std::make_shared<util::Chan<NATDetection>>(1);
  util::Go(ctx, *runs_, util::TaskExit(""), [result, settings](const util::ContextPtr& c) {
    result->TrySend(RunDetection(settings, c));
  });

  // The time-out starts here and does not include the wait for the previous run.
  auto got = result->Recv(SteadyClock::now() + settings.overall_timeout);
  // Needed on both paths: after a time-out it stops the task, after a result it ends the context.
  cancel();
  // Findings of earlier attempts are dropped here; the caller gets a default NATDetection.
  if (!got.ok()) {
    Log().Warn("NAT type detection timed out after 1 minute");
    return NATDetection{};
  }
  NATDetection d = std::move(*got);
  logger::With({{"module", "dataplane"},
                {"fn", "nat_detect"},
                {"mapping", d.mapping},
                {"filtering", d.filtering}})
      .Infof("NAT type detected: {}", NATTypeText(d.type));
  return d;
}

NATDetector& DefaultNATDetector() {
  static NATDetector* d = new NATDetector();  // lives until exit
  return *d;
}

NATType DetectNATType() { return DefaultNATDetector().Detect().type; }

}  // namespace vantle::network
