// Jump to service: TCP proxies on the control plane's stack, from the agent's tunnel
// address to the same port on 127.0.0.1, for the stored jump-to-service entries and
// for the management ports the plane exposes to the controller.
//
// EnableJumpToService remembers the running plane's context, stack and wait group,
// stops the proxies of an earlier plane, and starts one proxy per stored entry whose
// port is not a management port. The stored entries come from an entry source that
// the jump-to-service store installs (SetEntrySource); until then Enable remembers the
// plane and fails with "jump-to-service entries are not set up".
//
// Thread safety: every function may be called from any thread; one lock orders them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/controller/controlPlane/userspaceNetwork/userspace_tun.h"
#include "util/context.h"
#include "util/result.h"
#include "util/wait_group.h"

namespace vantle::jumptoservice {

// The ports (decimal text) of the stored jump-to-service entries.
using EntrySource = std::function<util::Result<std::vector<std::string>>()>;
void SetEntrySource(EntrySource source);

// `wg` is held until the last proxy started on it has ended.
util::Status EnableJumpToService(const util::ContextPtr& ctx, std::shared_ptr<controlplane::UserspaceTUN> stack,
                                 std::shared_ptr<util::WaitGroup> wg);
// Ignores "" and "none"; before EnableJumpToService only logs a warning; does nothing
// when a proxy for the port runs already.
void StartProxy(std::string_view port);
// Ports with a running proxy of the remembered plane.
std::vector<std::string> ProxyPorts();

}  // namespace vantle::jumptoservice
