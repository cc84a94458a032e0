/*
 * Asks the controller over HTTP which devices it lists for this agent and deletes the stored
 * neighbours missing from the answer. A single background task repeats this on a ticker, and each
 * tick makes one request and then one pass over the neighbours. Whatever leaves the answer in
 * doubt, from a lost link to an unreadable or empty list, is turned into an error, and on an error
 * nothing is deleted. Access to the rest of the daemon goes through a replaceable set of
 * functions, which is copied under a mutex for each use.
 */
#include "internal/dataPlane/agentToController/agent_to_controller.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/management.h"
#include "internal/logger/logger.h"
#include "internal/network/web/http_client.h"
#include "model/controller.h"
#include "model/controller_flags.h"
#include "util/go.h"
#include "util/ticker.h"
#include "util/wait_group.h"

namespace vantle::dataplane::agenttocontroller {
namespace {

logger::Entry checkLog() {
  return logger::With({{"module", "dataplane"}, {"fn", "check_if_neighbor_leave_controller"}});
}

std::mutex envMu;
Environment& envSlot() {
  static auto* e = new Environment;
  return *e;
}

// Returns a copy with the gaps filled in, leaving the stored one as it was set. The lock is
// released before any of the functions run, so a slow deletion does not block SetEnvironment.
Environment env() {
  Environment e;
  {
    std::lock_guard lk(envMu);
    e = envSlot();
  }
  if (!e.timers) e.timers = &util::DefaultTimerService();
  if (!e.agentIP) {
    e.agentIP = []() -> std::optional<std::string> {
      auto cp = controlplane::CurrentControlPlane();
      if (!cp) return std::nullopt;
      return cp->AgentIP;
    };
  }
  if (!e.neighbors) {
    e.neighbors = [] {
      std::vector<std::string> ids;
      if (auto list = cfg::GetPeerCfgList()) {
        for (const auto& p : model::Items(*list)) ids.push_back(p.Id);
      }
      return ids;
    };
  }
  if (!e.running) e.running = [] { return dataplane::CurrentRunning() != nullptr; };
  if (!e.deleteNeighbor) {
    // The result is dropped: a neighbour that is still stored is simply looked at again on the
    // next tick.
    e.deleteNeighbor = [](const std::string& peer) { (void)dataplane::Management().DeleteNeighbor(peer); };
  }
  return e;
}

// Query-component escaping: unreserved characters stay, everything else is %XX.
std::string queryEscape(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned keeps the argument of isalnum in its valid range and both table
  // indexes below between 0 and 15.
  for (const unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // The one exception to %XX: a space is written as in form encoding.
      out += '+';
    } else {
      out += '%';
      // High half first: ':' is 0x3A and becomes %3A.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Replaces the whole set, so members left empty go back to the real ones. Most changes apply from
// the next use, but `timers` is read once, when the task starts, and must be set before that.
void SetEnvironment(Environment e) {
  std::lock_guard lk(envMu);
  envSlot() = std::move(e);
}

std::string ListQuery(std::string_view agentIP) {
  std::vector<std::pair<std::string, std::string>> keys{
      {"vpnIP", std::string(agentIP.substr(0, agentIP.find('/')))}, {"model", "VantleAgent"}};
  std::sort(keys.begin(), keys.end());
  std::string q;
  for (const auto& [k, v] : keys) {
    if (!q.empty()) q += '&';
    q += queryEscape(k) + "=" + queryEscape(v);
  }
  return q;
}

// The link and the agent's address are checked first, so no request goes out unless both are
// there.
util::Result<std::map<std::string, std::string>> getDeviceListByCPIP() {
  if (model::controller::IsConnectedController.load() == 0) {
    return util::Error::New("agent is not connected to any controller");
  }
  const auto e = env();
  const auto ip = e.agentIP();
  if (!ip) return util::Error::New("agent control plane is not initialized");
  if (ip->empty()) return util::Error::New("agent control plane IP is not set");
  util::HTTPRequest req{"GET", "http://100.64.0.1:8080" + std::string(kListPath) + "?" + ListQuery(*ip),
                        {{"Accept", "application/json"}}, ""};
  std::string body;
  bool tooLong = false;
  util::HTTPBodySink sink;
  // Accepts every HTTP status, so that the body of an error reply is read too and its err_message
  // can be reported.
  sink.on_head = [](const util::HTTPResponse&) { return util::Status{}; };
  sink.on_data = [&](std::span<const std::uint8_t> piece) {
    // Once the limit is passed, later pieces are discarded even if they would fit, so the body
    // never holds text with a gap in it. Returning no error lets the transfer finish, and the
    // length is reported afterwards.
    if (tooLong || body.size() + piece.size() > kMaxListBody) {
      tooLong = true;
      return util::Status{};
    }
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return util::Status{};
  };
  auto resp = util::NewHTTPClient(kListTimeout)->DoStreaming(req, sink);
  if (!resp) return util::Errorf("failed to send request: {}", resp.error());
  if (tooLong) return util::Errorf("failed to read response: reply longer than {} bytes", kMaxListBody);
  auto list = model::controller::ParseInventoryListResponse(body);
  if (!list) {
    // This plain text is not JSON, so it is recognised only after parsing has failed.
    if (body == "404 page not found") return util::Error::New("controller API endpoint not found");
    return util::Errorf("failed to parse inventory list response: {}", list.error());
  }
  if (!list->Status) {
    if (!list->ErrMessage.empty()) return util::Error::New(list->ErrMessage);
    return util::Error::New("inventory list request failed");
  }
  std::map<std::string, std::string> out;
  for (const auto& d : model::Items(list->Devices)) out[d.PeerID] = d.Status;
  // Without this, an empty answer would make each stored neighbour look as if it had left.
  if (out.empty()) return util::Error::New("no device found in controller");
  return out;
}

void CheckNeighborsOnce() {
  const auto log = checkLog();
  log.Debug("Checking if any neighbor has left the controller");
  auto list = getDeviceListByCPIP();
  if (!list) {
    log.Debugf("Error retrieving device list: {}", list.error().Message());
    return;
  }
  const auto e = env();
  for (const auto& id : e.neighbors()) {
    if (list->count(id)) continue;
    log.Debugf("Neighbor {} has left the controller", id);
    // Asked again for each neighbour, so deletions stop if the data plane goes down during the
    // pass. The departure is logged either way.
    if (!e.running()) continue;
    log.Debugf("Removing neighbor {} from dataplane", id);
    e.deleteNeighbor(id);
  }
}

void CheckIfNeighborLeaveController(std::function<void()> afterTick) {
  static std::once_flag once;
  std::call_once(once, [&afterTick] {
    static auto* wg = new util::WaitGroup;  // the task never ends
    // The first caller's `afterTick` is moved into the task, which outlives this call; those of
    // later callers are ignored.
    util::Go(util::Background(), *wg, util::TaskExit(""),
             [afterTick = std::move(afterTick), timers = env().timers](const util::ContextPtr& ctx) {
               util::Ticker ticker(kNeighborCheckInterval, *timers);
               // The first check comes one full interval after the start. Checks run one after
               // another on this task, so they never overlap.
               while (ticker.C().Recv(ctx).ok()) {
                 CheckNeighborsOnce();
                 if (afterTick) afterTick();
               }
             });
  });
}

}  // namespace vantle::dataplane::agenttocontroller
