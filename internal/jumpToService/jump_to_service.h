// Jump to service: TCP proxies on the control plane's stack, for the stored
// jump-to-service entries and for the management ports the plane exposes to the
// controller. An entry's proxy joins the tunnel address and its port to 127.0.0.1 at
// the same port, where the management API still asks for a token; a management port's
// proxy joins it to that server's controller socket, so the controller's requests
// never pass for a local caller's.
//
// EnableJumpToService remembers the running plane's context, stack and wait group,
// stops the proxies of an earlier plane, and starts one proxy per stored entry whose
// port is not a management port. The entries come from a loader that the entry store
// installs (store.h); until then Enable remembers the plane and fails with
// "LoadJumpToServiceConfigProvider not initialized". A proxy whose listener fails or
// ends (its plane stopped) leaves the table, so a later StartProxy starts it again.
//
// Thread safety: every function may be called from any thread; one lock guards the
// manager, and the loader runs outside it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/controller/controlPlane/userspaceNetwork/userspace_tun.h"
#include "model/management.h"
#include "util/context.h"
#include "util/result.h"
#include "util/wait_group.h"

namespace vantle::jumptoservice {

// Where a proxy delivers the connections it accepts.
struct ProxyTarget {
  std::string unixSocket;  // empty: 127.0.0.1 at the proxy's port
  friend bool operator==(const ProxyTarget&, const ProxyTarget&) = default;
};

// The forwarding a proxy task runs: until `ctx` ends or the listener fails, and it
// takes one from `wg` when it returns.
class ProxyStack {
 public:
  virtual ~ProxyStack() = default;
  virtual void StartTCPProxy(const util::ContextPtr& ctx, util::WaitGroup& wg, std::string_view port,
                             const ProxyTarget& target) = 0;
};

using Entries = std::vector<model::jump_to_service::JumpToServiceInput>;
using Loader = std::function<util::Result<Entries>()>;
// Null removes the loader.
void SetLoader(Loader loader);

// `wg` is held until the last proxy started on it has ended.
util::Status EnableJumpToService(const util::ContextPtr& ctx, std::shared_ptr<controlplane::UserspaceTUN> stack,
                                 std::shared_ptr<util::WaitGroup> wg);
util::Status EnableJumpToService(const util::ContextPtr& ctx, std::shared_ptr<ProxyStack> stack,
                                 std::shared_ptr<util::WaitGroup> wg);

// Ignores "" and "none"; before the first EnableJumpToService only logs a warning;
// does nothing when a proxy for the port runs already.
void StartProxy(std::string_view port);
// Stops the port's proxy if one runs; connections it carries run on to their end.
void StopProxy(std::string_view port);
// Ports with a running proxy, in order.
std::vector<std::string> ProxyPorts();

// The target of a port's proxy by the configuration in force: the HTTP or HTTPS
// server's controller socket for a management port, else 127.0.0.1.
ProxyTarget TargetFor(std::string_view port);

}  // namespace vantle::jumptoservice
