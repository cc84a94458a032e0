// overlay --relay-loop: the plane's relay loop on the stand-in node, and a stand-in for
// the WAN watcher that takes the restart request back every 10 s.
#include <cstdio>
#include <thread>

#include "cmd/p2p-testnode/commands.h"
#include "internal/controller/controlPlane/p2p/relay.h"
#include "internal/dataPlane/p2p/relay.h"
#include "util/ticker.h"

namespace p2ptestnode {

namespace {
namespace util = vantle::util;
}

class OverlayRelayLoop {
 public:
  ~OverlayRelayLoop() { watcher_.join(); }
  std::thread watcher_;
};

std::shared_ptr<OverlayRelayLoop> StartOverlayRelayLoop(bool dataPlane, const util::ContextPtr& ctx,
                                                        p2p::host::Host& host, util::WaitGroup& wg,
                                                        const std::vector<std::string>& relays,
                                                        const std::vector<std::string>& neighbours,
                                                        const std::string& controller, OverlayLinkStatus status) {
  auto r = std::make_shared<OverlayRelayLoop>();
  wg.Add(1);
  if (dataPlane) {
    namespace dp = vantle::dataplane::overlay;
    std::vector<vantle::model::dataplane::PeerCfg> list;
    for (const auto& n : neighbours) {
      vantle::model::dataplane::PeerCfg c;
      c.Id = n.substr(0, n.find('='));
      list.push_back(c);
    }
    dp::RelayPlane().SetNeighbours(std::move(list));
    (void)dp::ConnectToRelayNodes(ctx, host, wg, dp::RelayPlane(), std::move(status), relays);
  } else {
    namespace cp = vantle::controlplane::overlay;
    (void)cp::RelayKeepAlive(
        ctx, host, std::move(status), controller,
        [] {
          std::printf("controller reached\n");
          std::fflush(stdout);
        },
        wg, cp::RelayPlane(), relays);
  }
  r->watcher_ = std::thread([ctx, dataPlane] {
    util::Ticker ticker(std::chrono::seconds(10), util::DefaultTimerService());
    while (ticker.C().Recv(ctx).ok()) {
      const bool taken = dataPlane ? vantle::dataplane::overlay::RelayPlane().TakeRestartRequest()
                                   : vantle::controlplane::overlay::RelayPlane().TakeRestartRequest();
      if (taken) {
        std::printf("restart requested\n");
        std::fflush(stdout);
      }
    }
  });
  return r;
}

}  // namespace p2ptestnode
