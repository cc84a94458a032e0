// Reading and replacing limits, and what the manager holds.
#include <algorithm>

#include "p2pstack/p2p/host/resource-manager/rcmgr.h"
#include "p2pstack/p2p/host/resource-manager/scope_kinds.h"

namespace p2p::rcmgr {

// A limit set on a protocol or peer scope must outlive the scope's idle times, so the
// scope is never collected from then on.
void protocolScope::SetLimit(std::shared_ptr<const rcmgr::Limit> limit) {
  if (auto m = rcmgr.lock()) m->setStickyProtocol(proto);
  resourceScope::SetLimit(std::move(limit));
}

void peerScope::SetLimit(std::shared_ptr<const rcmgr::Limit> limit) {
  if (auto m = rcmgr.lock()) m->setStickyPeer(id);
  resourceScope::SetLimit(std::move(limit));
}

namespace {

template <class Map>
auto sortedKeys(const Map& m) {
  std::vector<typename Map::key_type> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::string> resourceManager::ListServices() const {
  std::lock_guard lk(mx);
  return sortedKeys(svcScopes);
}

std::vector<ProtocolID> resourceManager::ListProtocols() const {
  std::lock_guard lk(mx);
  return sortedKeys(protoScopes);
}

std::vector<peer::ID> resourceManager::ListPeers() const {
  std::lock_guard lk(mx);
  return sortedKeys(peerScopes);
}

ResourceManagerStat resourceManager::Stat() const {
  std::vector<std::pair<std::string, std::shared_ptr<serviceScope>>> svcs;
  std::vector<std::pair<ProtocolID, std::shared_ptr<protocolScope>>> protos;
  std::vector<std::pair<peer::ID, std::shared_ptr<peerScope>>> peers;
  {
    std::lock_guard lk(mx);
    svcs.assign(svcScopes.begin(), svcScopes.end());
    protos.assign(protoScopes.begin(), protoScopes.end());
    peers.assign(peerScopes.begin(), peerScopes.end());
  }
  // Each scope is read under its own lock only, so the figures come from different
  // moments.
  ResourceManagerStat out;
  for (const auto& [k, s] : svcs) out.Services.emplace(k, s->Stat());
  for (const auto& [k, s] : protos) out.Protocols.emplace(k, s->Stat());
  for (const auto& [k, s] : peers) out.Peers.emplace(k, s->Stat());
  out.Transient = transient->Stat();
  out.System = system->Stat();
  return out;
}

intptr_t resourceManager::GetConnLimit() const {
  return static_cast<intptr_t>(limits->GetSystemLimits()->GetConnTotalLimit());
}

}  // namespace p2p::rcmgr
