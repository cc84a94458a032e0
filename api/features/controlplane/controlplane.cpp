/*
 * Answers the control-plane routes with handlers that hold no state of their own: each reads or
 * changes the control plane or its database and passes the outcome to Answer. A write decodes its
 * body first and returns before changing anything when that fails. Relay bodies go through the
 * data-plane feature's decoder, whose flags tell a key left out from one sent empty.
 */
#include "api/features/controlplane/controlplane.h"

#include "api/features/dataplane/inputs.h"
#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/controller/controlPlane/controlPlane/link_status.h"
#include "internal/controller/report/report.h"
#include "internal/database/control_plane.h"
#include "internal/webServer/handlers.h"

namespace vantle::api::features::controlplane {
namespace {

namespace cp = vantle::controlplane;
namespace ctl = model::controller;
using webserver::Answer;
using webserver::Context;
using webserver::HandlerFunc;

constexpr std::int64_t kBitsPerByte = 8;
constexpr std::string_view kTriggered = R"({"status":true})";

const ctl::Output kDone{true};

}  // namespace

ctl::StatusOutput StatusInBytes(ctl::StatusOutput status) {
  if (status.NeighborStatus) {
    for (auto& n : *status.NeighborStatus) {
      // Integer division drops the fraction: 8000 becomes 1000, and 7 becomes 0.
      n.TX /= kBitsPerByte;
      n.RX /= kBitsPerByte;
    }
  }
  return status;
}

HandlerFunc GetStatus() {
  return [](Context& c) { Answer(c, {}, StatusInBytes(cp::GetStatus())); };
}

HandlerFunc GetDHTConfig() {
  return [](Context& c) {
    const auto opt = database::controlplane::GetSecureOption();
    // The database stores the switch inverted, so DisableDHT true reads as enable false.
    Answer(c, {}, ctl::DHTConfigOutput{!opt.DisableDHT, true});
  };
}

HandlerFunc SetDHTConfig() {
  return [](Context& c) {
    ctl::DHTConfigInput in;
    if (!webserver::BindJSON(c, in)) return;
    (void)cp::SetDHTConfig(in.Enable);
    Answer(c, {}, kDone);
  };
}

HandlerFunc GetSelfOwnRelayAddrs() {
  return [](Context& c) { Answer(c, cp::GetSelfOwnRelayAddrs()); };
}

HandlerFunc SetSelfOwnRelayAddrs() {
  return [](Context& c) {
    auto r = dataplane::DecodeRelayAddrs(c.req.body);
    if (!r) return webserver::ReplyError(c, 503, r.error().Message());
    std::int64_t rate = r->in.RateLimitMbps;
    // The setter takes a plain number, so a rate left out is read back first. A rate sent as 0 is
    // passed on as 0.
    if (!r->hasRateLimit) rate = database::controlplane::GetRelayAddrs().RateLimitMbps;
    std::optional<std::vector<std::string>> identification;
    if (r->hasIdentification) identification = model::Items(r->in.IdentificationMultiAddrs);
    // There is no such flag for multi_addrs: a body without it stores an empty list.
    auto st = cp::SetSelfOwnRelayAddrs(model::Items(r->in.MultiAddrs), identification, rate);
    Answer(c, st ? util::Status{} : util::Status(st.error()), kDone);
  };
}

HandlerFunc TriggerReport() {
  return [](Context& c) {
    report::TriggerReportAsync();
    c.Reply(200, std::string(util::kJSONContentType), std::string(kTriggered));
  };
}

}  // namespace vantle::api::features::controlplane
