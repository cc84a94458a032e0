/*
 * Builds the closures that the router runs for the data-plane routes. A request passes through
 * decoding and value checks to an operation, whose status and output go to Answer, which picks
 * between the reply and an error body. The handlers keep no state of their own: what they share
 * lives in the default Management, the current plane, the hubs and storage. The agent-to-agent
 * operations take a snapshot of the current plane that lasts for that one call.
 */
#include "api/features/dataplane/dataplane.h"

#include "api/features/dataplane/inputs.h"
#include "internal/dataPlane/agentToAgent/agent.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/management.h"
#include "internal/dataPlane/dataPlane/status_hub.h"
#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/dataPlane/p2p/holepunch_hub.h"
#include "internal/dataPlane/service/services.h"
#include "internal/webServer/handlers.h"

namespace vantle::api::features::dataplane {
namespace {

namespace a2a = vantle::dataplane::agenttoagent;
namespace dp = vantle::dataplane::dataplane;
using webserver::Answer;
using webserver::Context;
using webserver::HandlerFunc;

dp::Management& M() { return dp::DefaultManagement(); }

// Reply for writes that return just a status; Answer sends it on success and the error text
// otherwise.
const md::Output kDone{true};

// The agent-to-agent view of the current plane, kept alive while an operation uses it;
// an empty view before the first enable.
struct CurrentPlane {
  // Taken once at construction, so an operation keeps the plane it started with even if another
  // becomes current meanwhile.
  dp::DataPlanePtr plane = dp::Current();
  a2a::Plane none;
  // The reference points into this object or the plane it holds. Callers write
  // CurrentPlane().view() inside the call's argument list, where the temporary lives until the
  // whole statement ends; keeping the reference in a variable could leave it dangling.
  a2a::Plane& view() { return plane ? plane->A2A : none; }
};

std::string Id(const Context& c) { return std::string(c.Param("id")); }

// A handler with a body: decoded into a fresh In, else 503 and nothing runs.
template <class In, class Op>
HandlerFunc WithBody(Op op) {
  return [op](Context& c) {
    In in{};
    // BindJSON has already written the reply when it returns false, so returning is enough.
    if (!webserver::BindJSON(c, in)) return;
    op(c, in);
  };
}

// The neighbour routes refuse an empty id before anything else.
bool HasId(Context& c) {
  if (!c.Param("id").empty()) return true;
  webserver::ReplyError(c, 503, "Missing id parameter");
  return false;
}

}  // namespace

// ---- WebSockets ----

HandlerFunc GetHolePunchEvent() {
  return webserver::HubWebSocket(vantle::dataplane::overlay::HolePunchWebSocket().broadcast());
}

HandlerFunc GetStatusWebSocket() {
  // Clients join and leave through the status hub's own AddClient and RemoveClient, looked up at
  // each connect and disconnect, because joining also leads to the status record being sent.
  return webserver::HubWebSocket(webserver::HubClients{
      [](system::WebSocketConnPtr c) { return dp::DataPlaneStatusHub().AddClient(std::move(c)); },
      [](system::WebSocketConnPtr c) { return dp::DataPlaneStatusHub().RemoveClient(std::move(c)); },
      "GetStatusWebSocket"});
}

// ---- node and neighbours ----

HandlerFunc GetNode() {
  return [](Context& c) { Answer(c, M().GetNode()); };
}

HandlerFunc SetNode() {
  return WithBody<md::SetNodeInput>([](Context& c, const md::SetNodeInput& in) {
    // A failed check is passed on as the answer and the operation is skipped; the other checked
    // writes use the same conditional.
    auto st = CheckNode(in.Node);
    Answer(c, st ? M().SetNode(in) : st, kDone);
  });
}

HandlerFunc AddNeighbor() {
  return WithBody<md::AddNeighborInput>([](Context& c, const md::AddNeighborInput& in) {
    const auto& nodes = model::Items(in.Neighbor);
    auto st = CheckNodes(nodes);
    Answer(c, st ? M().AddNeighbor(nodes) : st, kDone);
  });
}

HandlerFunc EditNeighbor() {
  auto edit = WithBody<md::EditNeighborInput>([](Context& c, const md::EditNeighborInput& in) {
    auto st = CheckNode(in.Neighbor);
    Answer(c, st ? M().EditNeighbor(Id(c), in.Neighbor) : st, kDone);
  });
  // WithBody would decode first, so the id check wraps it from outside: an empty id with the body
  // "{" answers the missing id and not a decoding error.
  return [edit](Context& c) {
    if (HasId(c)) edit(c);
  };
}

HandlerFunc DeleteNeighbor() {
  return [](Context& c) {
    if (HasId(c)) Answer(c, M().DeleteNeighbor(Id(c)), kDone);
  };
}

HandlerFunc Start() {
  return WithBody<md::Link>([](Context& c, const md::Link& in) { Answer(c, M().Start(in), kDone); });
}

HandlerFunc Stop() {
  return WithBody<md::Link>([](Context& c, const md::Link& in) { Answer(c, M().Stop(in), kDone); });
}

HandlerFunc Restart() {
  return WithBody<md::Link>([](Context& c, const md::Link& in) { Answer(c, M().Restart(in), kDone); });
}

// ---- the plane ----

HandlerFunc GetStatus() {
  return [](Context& c) { Answer(c, {}, M().GetStatus()); };
}

HandlerFunc SetStatus() {
  return [](Context& c) {
    const std::string status(c.Param("status"));
    auto st = CheckStatusValue(status);
    Answer(c, st ? dp::SetStatus(status, false) : st, kDone);
  };
}

HandlerFunc GetSelfOwnRelayAddrs() {
  return [](Context& c) { Answer(c, M().GetSelfOwnRelayAddrs()); };
}

HandlerFunc SetSelfOwnRelayAddrs() {
  return [](Context& c) {
    // Decoded here and not through WithBody, because the handler must know which keys the body
    // held; an undecodable body therefore needs its own 503.
    auto r = DecodeRelayAddrs(c.req.body);
    if (!r) return webserver::ReplyError(c, 503, r.error().Message());
    std::int64_t rate = r->in.RateLimitMbps;
    // A missing rate is filled from storage, since the write below takes one in any case: with 50
    // stored, {"multi_addrs":[]} writes 50 again, while an explicit 0 is written as 0.
    if (!r->hasRateLimit) {
      auto stored = M().GetSelfOwnRelayAddrs();
      if (!stored) return Answer(c, util::Status(stored.error()), kDone);
      rate = stored->RateLimitMbps;
    }
    // No value means keep the stored list; an empty list means clear it.
    std::optional<std::vector<std::string>> identification;
    if (r->hasIdentification) identification = model::Items(r->in.IdentificationMultiAddrs);
    Answer(c, M().SetSelfOwnRelayAddrs(model::Items(r->in.MultiAddrs), identification, rate), kDone);
  };
}

HandlerFunc SetRouteSubnetToExit() {
  return WithBody<md::RouteSubnetToExitInput>([](Context& c, const md::RouteSubnetToExitInput& in) {
    const auto& subnets = model::Items(in.Subnet);
    auto st = CheckSubnets(subnets);
    Answer(c, st ? M().SetRouteSubnetToExit(subnets) : st, kDone);
  });
}

HandlerFunc GetRouteSubnetToExit() {
  return [](Context& c) { Answer(c, M().GetRouteSubnetToExit()); };
}

HandlerFunc GetMTU() {
  return [](Context& c) { Answer(c, {}, md::MTUOutput{vantle::dataplane::cfg::GetMTU(), true}); };
}

HandlerFunc SetMTU() {
  return WithBody<md::MTUInput>([](Context& c, const md::MTUInput& in) {
    // MTUValue clamps to the int range instead of wrapping: 4294968576 is 2^32 + 1280 and becomes
    // 2147483647, which UpdateMTU refuses, where plain truncation would have given a valid 1280.
    Answer(c, vantle::dataplane::cfg::UpdateMTU(MTUValue(in.MTU)), kDone);
  });
}

// ---- services ----

HandlerFunc ServiceList() {
  // RefreshFlag accepts "1" and "true"; with "TRUE", "yes" or no value the cached list is
  // answered.
  return [](Context& c) { Answer(c, vantle::dataplane::service::List(RefreshFlag(c.req.QueryValue("refresh")))); };
}

HandlerFunc ServiceListByID() {
  return [](Context& c) { Answer(c, M().GetServices(Id(c), RefreshFlag(c.req.QueryValue("refresh")))); };
}

HandlerFunc ServiceEdit() {
  return WithBody<md::Service>(
      [](Context& c, const md::Service& in) { Answer(c, vantle::dataplane::service::Edit(in), kDone); });
}

HandlerFunc ServiceEditByID() {
  return WithBody<md::Service>([](Context& c, const md::Service& in) { Answer(c, M().EditService(Id(c), in), kDone); });
}

HandlerFunc GetServiceWhitelist() {
  return [](Context& c) {
    // Reads the agent's service list without a new probe and keeps just its whitelist flag, so it
    // fails where the list does, as for a peer while no plane runs.
    auto r = M().GetServices(Id(c), false);
    if (!r) return Answer(c, util::Status(r.error()), kDone);
    Answer(c, {}, md::ServiceWhitelistOutput{r->WhitelistEnabled, true});
  };
}

HandlerFunc SetServiceWhitelist() {
  return WithBody<md::ServiceWhitelistInput>([](Context& c, const md::ServiceWhitelistInput& in) {
    Answer(c, M().SetServiceWhitelist(Id(c), in.Enable), kDone);
  });
}

// ---- every agent's settings ----

HandlerFunc GetExitNodeConfig() {
  return [](Context& c) { Answer(c, a2a::GetExitNodeConfig(Id(c), CurrentPlane().view())); };
}

HandlerFunc SetExitNodeConfig() {
  return WithBody<md::ExitNodeModeInput>([](Context& c, const md::ExitNodeModeInput& in) {
    // No kDone here: the operation returns its own output, which tells a finished write from one
    // still pending for the peer.
    Answer(c, a2a::SetExitNodeConfig(Id(c), CurrentPlane().view(), in.Enable));
  });
}

HandlerFunc GetLANSubnetSharingConfig() {
  return [](Context& c) { Answer(c, a2a::GetLANSubnetSharingConfig(Id(c), CurrentPlane().view())); };
}

HandlerFunc SetLANSubnetSharingConfig() {
  return WithBody<md::LANSubnetSharingInput>([](Context& c, const md::LANSubnetSharingInput& in) {
    Answer(c, a2a::SetLANSubnetSharingConfig(Id(c), CurrentPlane().view(), in.Enable, model::Items(in.List)));
  });
}

HandlerFunc GetRouteToExitConfig() {
  return [](Context& c) { Answer(c, a2a::GetRouteToExitConfig(Id(c), CurrentPlane().view())); };
}

HandlerFunc SetRouteToExitConfig() {
  return WithBody<md::RouteToExitInput>([](Context& c, const md::RouteToExitInput& bound) {
    md::RouteToExitInput in = bound;
    if (auto st = PrepareRouteToExit(in); !st) return Answer(c, st, kDone);
    // The operation takes the plane's route-to-exit lock for the local change.
    Answer(c, a2a::SetRouteToExitConfig(Id(c), CurrentPlane().view(), in));
  });
}

HandlerFunc GetTunnelMode() {
  return [](Context& c) { Answer(c, a2a::GetTunnelMode(Id(c), CurrentPlane().view())); };
}

HandlerFunc SetTunnelMode() {
  return WithBody<md::TunnelModeInput>([](Context& c, const md::TunnelModeInput& in) {
    Answer(c, a2a::SetTunnelMode(in.Mode, Id(c), CurrentPlane().view()));
  });
}

HandlerFunc GetDHTConfig() {
  return [](Context& c) { Answer(c, a2a::GetDHTConfig(Id(c), CurrentPlane().view())); };
}

HandlerFunc SetDHTConfig() {
  return WithBody<md::DHTConfigInput>([](Context& c, const md::DHTConfigInput& in) {
    Answer(c, a2a::SetDHTConfig(in.Enable, Id(c), CurrentPlane().view()));
  });
}

HandlerFunc RenameConfig() {
  return WithBody<md::RenameInput>([](Context& c, const md::RenameInput& in) {
    // An empty reason means valid. An empty name counts as bad input, so it gets 503 and not the
    // 200 of a failed operation.
    if (auto why = md::Validate(in); !why.empty()) return webserver::ReplyError(c, 503, why);
    Answer(c, a2a::RenameConfig(in.DeviceName, Id(c), CurrentPlane().view()));
  });
}

HandlerFunc GetNATType() {
  // Answers success even for an unknown or malformed id, with the type given as "Unknown".
  return [](Context& c) { Answer(c, {}, a2a::GetNATType(Id(c), CurrentPlane().view())); };
}

HandlerFunc GetExitNodeList() {
  return [](Context& c) { Answer(c, a2a::GetExitNodeList()); };
}

}  // namespace vantle::api::features::dataplane
