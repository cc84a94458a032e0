/*
 * Supplies the null resource manager and the null scope, along with the sentinel errors for attach
 * refusals. Two process-wide objects do the work: the manager answers each open with the shared
 * NullScope and runs each view function on it, and the scope hands itself out again as span, peer,
 * protocol and service. Callers therefore share one stateless object, and no call order matters.
 */
#include "p2pstack/core/network/rcmgr.h"

namespace p2p::network {

using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

const Error& ErrConnScopeAttached = Error::Sentinel("connection scope already attached to a peer");
const Error& ErrStreamScopeAttached = Error::Sentinel("stream scope already attached to a protocol");
const Error& ErrStreamScopeServiceAttached = Error::Sentinel("stream scope already attached to a service");
const Error& ErrStreamScopeNoProtocol = Error::Sentinel("stream scope not attached to a protocol");

std::shared_ptr<NullScope> NullScope::Get() {
  // Never destroyed: connections torn down by threads that outlive main still use it.
  static auto* scope = new std::shared_ptr<NullScope>(std::make_shared<NullScope>());
  return *scope;
}

// The span is the parent scope itself, which works because Done is empty: ending a span leaves the
// parent usable.
Result<std::shared_ptr<ResourceScopeSpan>> NullScope::BeginSpan() {
  return std::shared_ptr<ResourceScopeSpan>(Get());
}
// Non-null even before SetPeer, unlike a scope that tracks its attachment, so a caller can reserve
// in it at once.
std::shared_ptr<network::PeerScope> NullScope::PeerScope() const { return Get(); }
std::shared_ptr<network::ProtocolScope> NullScope::ProtocolScope() const { return Get(); }
std::shared_ptr<network::ServiceScope> NullScope::ServiceScope() const { return Get(); }

// Held through a leaked pointer for the same reason as the null scope; the function-local static
// makes the first concurrent calls construct it once.
std::shared_ptr<NullResourceManager> NullResourceManager::Get() {
  static auto* mgr = new std::shared_ptr<NullResourceManager>(std::make_shared<NullResourceManager>());
  return *mgr;
}

Result<std::shared_ptr<ConnManagementScope>> NullResourceManager::OpenConnection(
    Direction, bool, const multiaddr::Multiaddr&) {
  return std::shared_ptr<ConnManagementScope>(NullScope::Get());
}
Result<std::shared_ptr<StreamManagementScope>> NullResourceManager::OpenStream(const peer::ID&,
                                                                               Direction) {
  return std::shared_ptr<StreamManagementScope>(NullScope::Get());
}
Status NullResourceManager::ViewPeer(const peer::ID&, const ScopeFunc<network::PeerScope>& f) {
  return f(*NullScope::Get());
}
Status NullResourceManager::ViewProtocol(const ProtocolID&, const ScopeFunc<network::ProtocolScope>& f) {
  return f(*NullScope::Get());
}
Status NullResourceManager::ViewService(const std::string&, const ScopeFunc<network::ServiceScope>& f) {
  return f(*NullScope::Get());
}
Status NullResourceManager::ViewSystem(const ScopeFunc<ResourceScope>& f) {
  // ResourceScope is a virtual base of each scope interface, so NullScope contains one such
  // subobject and the route through PeerScope reaches the same one as any other.
  return f(static_cast<ResourceScope&>(static_cast<network::PeerScope&>(*NullScope::Get())));
}
Status NullResourceManager::ViewTransient(const ScopeFunc<ResourceScope>& f) {
  return ViewSystem(f);
}

}  // namespace p2p::network
