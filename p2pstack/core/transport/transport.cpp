/*
 * Holds the shared defaults for transports and listeners: a pool-backed AcceptAsync, names for
 * dial updates, a send that never waits, and the listen order lookup.
 */
#include "p2pstack/core/transport/transport.h"

#include <fmt/format.h>

#include "util/completion.h"

namespace p2p::transport {

using vantle::util::Error;
using vantle::util::JobTarget;

const Error& ErrListenerClosed = Error::Sentinel("listener closed");

void Listener::AcceptAsync(const vantle::util::ContextPtr& ctx, JobTarget& target, AcceptDone done) {
  vantle::util::CompleteFromPool<std::shared_ptr<CapableConn>>(
      vantle::util::DefaultBlockingPool(), ctx, target, [this] { return Accept(); }, std::move(done),
      [](std::shared_ptr<CapableConn>& c) { (void)c->Close(); });
}

std::string String(DialUpdateKind k) {
  switch (k) {
    case DialUpdateKind::DialFailed: return "DialFailed";
    case DialUpdateKind::DialSuccessful: return "DialSuccessful";
    case DialUpdateKind::UpdateKindHandshakeProgressed: return "UpdateKindHandshakeProgressed";
  }
  // Reached only by a value outside the enumerators: 7 gives "DialUpdateKind<Unknown-7>".
  return fmt::format("DialUpdateKind<Unknown-{}>", static_cast<intptr_t>(k));
}

void OfferDialUpdate(DialUpdateQueue* q, DialUpdate u) {
  if (q) (void)q->TrySend(std::move(u));
}

int ListenOrder(const Transport& t) {
  // ListenOrderer is not a base of Transport, so only a runtime cast can tell whether the concrete
  // object implements both.
  auto* o = dynamic_cast<const ListenOrderer*>(&t);
  return o ? o->ListenOrder() : 0;
}

}  // namespace p2p::transport
