/*
 * Validates the ports and host name of a full save and parses port texts, without storing
 * anything. Canonical rewrites the four ports first, because CheckFullSave compares ports as text.
 * CheckFullSave then runs its groups in a fixed order: required fields, conflicts, at least one
 * management port, format, range and availability. Failures are collected and do not end the run,
 * so one bad value can appear under several checks.
 */
#include "api/features/config/checks.h"

#include <fmt/format.h>

#include <limits>

namespace vantle::api::features::config {
namespace {

constexpr std::string_view kNone = "none";
// Exempt from the conflict and availability checks, so several ports may be "0" at once.
constexpr std::string_view kFree = "0";
constexpr std::string_view kSamePort =
    "ports cannot be the same for different usages. Please use unique ports for each service";

// The number of a port text; a text that is no decimal integer counts as 0.
std::int64_t Number(std::string_view text) { return ParseDecimal(text).value_or(0); }

// A plain cast could turn 4294967376 into 80 and probe an unrelated port.
int ProbePort(std::int64_t n) {
  // Outside int the probe must still fail: -1 is no port.
  return n < 0 || n > std::numeric_limits<int>::max() ? -1 : static_cast<int>(n);
}

std::string FormatError(std::string_view text) { return fmt::format("invalid decimal integer \"{}\"", text); }

// One of the four ports with what its checks name.
struct Port {
  // The views point into the records given to CheckFullSave and are valid during that call; what
  // goes into a CheckFailure is copied into strings.
  std::string_view value;
  std::string_view stored;
  std::string_view inForce;
  std::string_view key;    // the log field, "MgmtPortHttp"
  std::string_view label;  // "HTTP management port"
  bool management;         // may be "none"; its number is 1-65535 unless 0
};

class Checks {
 public:
  void Fail(std::string log, std::vector<std::pair<std::string, std::string>> fields, std::string reply) {
    out.push_back({std::move(log), std::move(fields), std::move(reply)});
  }
  std::vector<CheckFailure> out;
};

}  // namespace

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // Catches the empty text as well as a lone sign: there are no digits to read.
  if (i == text.size()) return std::nullopt;
  // Accumulated as a negative number, whose range holds the smallest value too.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests for overflow before multiplying; the division rounds towards zero. At v =
    // -922337203685477580 the digit 8 gives a limit equal to v and lands exactly on kMin, while 9
    // gives the limit -922337203685477579 and is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (negative) return v;
  // The smallest value has no positive counterpart, so 9223372036854775808 is refused without a
  // minus sign and accepted with one; negating it would overflow.
  if (v == kMin) return std::nullopt;
  return -v;
}

std::string CanonicalPort(std::string_view text) {
  auto n = ParseDecimal(text);
  // Text that does not parse is kept, so that the format check can quote what was sent.
  return n ? std::to_string(*n) : std::string(text);
}

model::config::ConfigInput Canonical(model::config::ConfigInput in) {
  // Without this step "08080" and "8080" would pass as different ports in the conflict check and
  // look like a change from the stored port.
  for (std::string* p : {&in.MgmtPortHttp, &in.MgmtPortHttps, &in.ControlPlaneTunPort, &in.DataPlaneTunPort}) {
    *p = CanonicalPort(*p);
  }
  return in;
}

std::vector<CheckFailure> CheckFullSave(const model::config::ConfigInput& req, const vantle::config::ConfigOutput& stored,
                                        const vantle::config::ConfigOutput& inForce, const PortProbe& probe) {
  const Port http{req.MgmtPortHttp, stored.MgmtPortHttp, inForce.MgmtPortHttp, "MgmtPortHttp", "HTTP management port", true};
  const Port https{req.MgmtPortHttps, stored.MgmtPortHttps, inForce.MgmtPortHttps,
                   "MgmtPortHttps", "HTTPS management port", true};
  const Port cp{req.ControlPlaneTunPort, stored.ControlPlaneTunPort, inForce.ControlPlaneTunPort,
                "ControlPlaneTunPort", "control plane tunnel port", false};
  const Port dp{req.DataPlaneTunPort, stored.DataPlaneTunPort, inForce.DataPlaneTunPort,
                "DataPlaneTunPort", "data plane tunnel port", false};
  Checks c;
  // Logs the text as it stands in the request; the lambda below logs the parsed number, for the
  // checks that work on numbers.
  auto field = [](const Port& p) { return std::pair<std::string, std::string>(p.key, p.value); };
  auto number = [](const Port& p) { return std::pair<std::string, std::string>(p.key, std::to_string(Number(p.value))); };

  // An empty port is reported again by the format check, since ParseDecimal gives nothing for it.
  if (req.HostName.empty() || http.value.empty() || https.value.empty() || cp.value.empty() || dp.value.empty()) {
    c.Fail("Configuration save failed: required fields missing", {}, "all fields are required");
  }
  struct Pair {
    const Port& a;
    const Port& b;
    std::string_view log;
  };
  // Six pairs cover all combinations of the four ports. TCP and UDP ports are compared with each
  // other too, although they could be bound side by side.
  for (const Pair& p : {Pair{http, cp, "Configuration error: HTTP management port conflicts with control plane tunnel port"},
                        Pair{http, dp, "Configuration error: HTTP management port conflicts with data plane tunnel port"},
                        Pair{https, cp, "Configuration error: HTTPS management port conflicts with control plane tunnel port"},
                        Pair{https, dp, "Configuration error: HTTPS management port conflicts with data plane tunnel port"},
                        Pair{http, https, "Configuration error: HTTP and HTTPS management ports are identical"},
                        Pair{cp, dp, "Configuration error: control plane and data plane tunnel ports are identical"}}) {
    // Two "none" values also count as equal, so switching off both management ports fails here and
    // again in the next check.
    if (p.a.value == p.b.value && p.a.value != kFree) c.Fail(std::string(p.log), {field(p.a), field(p.b)}, std::string(kSamePort));
  }
  if (http.value == kNone && https.value == kNone) {
    c.Fail("Configuration error: at least one management port must be set (HTTP or HTTPS)", {},
           "at least one management port must be set (HTTP or HTTPS)");
  }
  for (const Port* p : {&http, &https, &cp, &dp}) {
    // A tunnel port gets no such exemption: "none" there is a format error.
    if (p->management && p->value == kNone) continue;
    if (ParseDecimal(p->value)) continue;
    c.Fail(fmt::format("Configuration error: invalid {} format", p->label), {field(*p), {"error", FormatError(p->value)}},
           fmt::format("invalid {}: {}", p->label, p->value));
  }
  for (const Port* p : {&http, &https, &cp, &dp}) {
    // Text that is no number becomes 0 and passes, so it is not reported a second time. Both
    // conditions accept 0 to 65535; they differ in the range named in the log.
    const std::int64_t n = Number(p->value);
    const bool bad = p->management ? n != 0 && (n < 1 || n > 65535) : n < 0 || n > 65535;
    if (!bad) continue;
    c.Fail(fmt::format("Configuration error: {} out of valid range ({})", p->label, p->management ? "1-65535" : "0-65535"),
           {number(*p)}, fmt::format("invalid or unavailable {}: {}", p->label, n));
  }
  // Probes: UDP for the tunnels, TCP for the management servers.
  struct Probe {
    const Port& p;
    std::string_view protocol;
    std::string_view log;
    std::string_view reply;  // prefix of ": <number>"
  };
  for (const Probe& q : {Probe{cp, "udp", "Control Plane tunnel port is not available", "control plane tunnel port is not available"},
                         Probe{dp, "udp", "Data Plane tunnel port is not available", "data plane tunnel port is not available"},
                         Probe{http, "tcp", "HTTP management port is not available", "HTTP management port is not available"},
                         Probe{https, "tcp", "HTTPS management port is not available", "HTTPS management port is not available"}}) {
    const Port& p = q.p;
    // The comparisons are per use: if the two management ports are swapped, each is new for its
    // use and gets probed.
    if (p.value == p.stored || p.value == kFree || p.value == kNone || p.value == p.inForce) continue;
    // An out-of-range number still goes to the probe, so 70000 can fail both checks. An empty
    // probe function skips this step.
    const std::int64_t n = Number(p.value);
    // Port 0 (a text that is no number) always binds: nothing to probe.
    if (n == 0 || !probe || probe(ProbePort(n), q.protocol).ok()) continue;
    c.Fail(std::string(q.log), {number(p)}, fmt::format("{}: {}", q.reply, n));
  }
  // A member is not moved implicitly on return; without std::move the vector would be copied.
  return std::move(c.out);
}

}  // namespace vantle::api::features::config
