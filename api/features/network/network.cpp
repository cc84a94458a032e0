/*
 * Bridges WebSocket messages to traffic statistics replies, and one plain request to the NAT
 * detection. On the socket, the reading callback parses and queues requests under a mutex, and a
 * job on the blocking pool drains the queue and writes the replies. At most one such job runs per
 * socket, which keeps the replies in order. A failed write, a refused job or the end of reading
 * ends the socket for good.
 */
#include "api/features/network/network.h"

#include <deque>
#include <mutex>

#include "internal/dataPlane/agentToAgent/agent.h"
#include "internal/logger/logger.h"
#include "internal/network/nat/nat.h"
#include "internal/system/hub/hub.h"
#include "internal/webServer/handlers.h"
#include "util/blocking_pool.h"

namespace vantle::api::features::network {
namespace {

using webserver::Context;
using webserver::HandlerFunc;
using webserver::WebSocketPtr;

logger::Entry Log() { return logger::With({{"module", "api"}, {"fn", "GetNetworkStatistics"}}); }

// One statistics socket: its requests in order, answered by one pool job at a time.
class StatisticsSocket : public std::enable_shared_from_this<StatisticsSocket> {
 public:
  explicit StatisticsSocket(WebSocketPtr ws) : ws_(std::move(ws)) {}

  // On the server's thread: must not block.
  void OnMessage(std::string_view message) {
    auto request = ParseStatisticsRequest(message);
    if (!request) return;
    std::lock_guard lk(mu_);
    if (ended_) return;
    if (pending_.size() >= kPendingStatisticsRequests) pending_.pop_front();
    pending_.push_back(*request);
    if (draining_) return;
    draining_ = true;
    // The job holds its own reference, so the object outlives the callbacks while a reply is being
    // written.
    if (!util::DefaultBlockingPool().Submit([self = shared_from_this()] { self->Drain(); })) {
      draining_ = false;
      EndLocked();
    }
  }

  // May run while Drain is writing; Drain then sees ended_ on its next turn and stops.
  void OnEnd() {
    std::lock_guard lk(mu_);
    EndLocked();
  }

 private:
  void Drain() {
    for (;;) {
      StatisticsRequest request;
      {
        std::lock_guard lk(mu_);
        if (ended_ || pending_.empty()) {
          // Cleared under the same lock that saw the queue empty, so a message queued right after
          // this finds no job running and submits a new one.
          draining_ = false;
          return;
        }
        request = pending_.front();
        pending_.pop_front();
      }
      std::string reply = model::ToJson(StatisticsReply(request));
      reply += '\n';
      // Written without holding mu_, so a slow client holds up this job and not OnMessage on the
      // server's thread.
      if (auto st = ws_->Conn()->WriteText(reply, std::chrono::steady_clock::now() + system::kHubWriteTimeout);
          !st) {
        std::lock_guard lk(mu_);
        draining_ = false;
        EndLocked();
        return;
      }
    }
  }

  // Requires mu_ held. Can run more than once for a socket, as after a failed write and then from
  // OnEnd.
  void EndLocked() {
    ended_ = true;
    pending_.clear();
    ws_->Close();
  }

  WebSocketPtr ws_;
  std::mutex mu_;
  std::deque<StatisticsRequest> pending_;  // guarded by mu_
  bool draining_ = false;                  // a Drain job runs; guarded by mu_
  bool ended_ = false;                     // guarded by mu_
};

}  // namespace

HandlerFunc GetNetworkStatistics() {
  return [](Context& c) {
    c.Upgrade([](WebSocketPtr ws) {
      auto socket = std::make_shared<StatisticsSocket>(ws);
      Log().Info("GUI WebSocket client connected: " + ws->Path());
      // The callbacks keep the socket object alive between requests, when no job refers to it.
      ws->ReadAsync([socket](std::string_view m) { socket->OnMessage(m); },
                    [socket, ws](const util::Error&) {
                      socket->OnEnd();
                      Log().Info("GUI WebSocket client disconnected: " + ws->Path());
                    });
    });
  };
}

HandlerFunc GetNATType() {
  return [](Context& c) {
    const int type = static_cast<int>(vantle::network::DetectNATType());
    webserver::Answer(c, {}, vantle::dataplane::agenttoagent::RateNATType(type));
  };
}

}  // namespace vantle::api::features::network
