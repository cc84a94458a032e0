#include "p2pstack/p2p/host/peerstore/addr_stream.h"

#include <algorithm>

#include "util/log_sink.h"
#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/p2p/host/peerstore/addr_book.h"

namespace p2p::peerstore {

namespace {

const vantle::util::Logger& StreamLog() {
  static const vantle::util::Logger* log = new vantle::util::Logger("peerstore");
  return *log;
}

// A plain TCP address: one IP or DNS component, then tcp, and nothing more. Such
// dials cost a file descriptor each, so they go last.
bool IsFDCostlyTransport(const multiaddr::Multiaddr& a) {
  auto comps = a.Components();
  if (comps.size() != 2 || comps[1].Code() != multiaddr::P_TCP) return false;
  switch (comps[0].Code()) {
    case multiaddr::P_IP4:
    case multiaddr::P_IP6:
    case multiaddr::P_DNS:
    case multiaddr::P_DNSADDR:
    case multiaddr::P_DNS4:
    case multiaddr::P_DNS6:
      return true;
    default:
      return false;
  }
}

struct SortKey {
  int rank;  // 0 loopback non-TCP, 1 loopback TCP, 2 other non-TCP, 3 other TCP
  const multiaddr::Multiaddr* addr;
};

}  // namespace

void SortAddrList(std::vector<multiaddr::Multiaddr>& addrs) {
  // Ranks make the order a strict weak one (a comparator that calls both sides of a
  // pair "first" is undefined for std::sort); a loopback address always comes first.
  std::vector<SortKey> keys;
  keys.reserve(addrs.size());
  for (const auto& a : addrs) {
    const bool tcp = IsFDCostlyTransport(a);
    keys.push_back(SortKey{(multiaddr::IsIPLoopback(a) ? 0 : 2) + (tcp ? 1 : 0), &a});
  }
  std::sort(keys.begin(), keys.end(), [](const SortKey& x, const SortKey& y) {
    if (x.rank != y.rank) return x.rank < y.rank;
    // Non-loopback TCP addresses in descending byte order.
    if (x.rank == 3) return *y.addr < *x.addr;
    return false;
  });
  std::vector<multiaddr::Multiaddr> out;
  out.reserve(addrs.size());
  for (const auto& k : keys) out.push_back(*k.addr);
  addrs = std::move(out);
}

std::shared_ptr<AddrSubManager::Sub> AddrSubManager::Subscribe(const peer::ID& p,
                                                                std::vector<multiaddr::Multiaddr> initial,
                                                                std::size_t headroom) {
  auto sub = std::make_shared<Sub>();
  sub->ch = std::make_shared<AddrChan>(initial.size() + headroom);
  for (auto& a : initial) {
    if (!sub->sent.insert(std::string(AsString(a.bytes()))).second) continue;
    sub->ch->TrySend(std::move(a));
  }
  std::lock_guard<std::mutex> lk(mu_);
  subs_[p].push_back(sub);
  return sub;
}

void AddrSubManager::BroadcastAddr(const peer::ID& p, const multiaddr::Multiaddr& addr) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = subs_.find(p);
  if (it == subs_.end()) return;
  auto& list = it->second;
  for (size_t i = 0; i < list.size();) {
    Sub& sub = *list[i];
    if (!sub.sent.insert(std::string(AsString(addr.bytes()))).second || sub.ch->TrySend(addr)) {
      ++i;
      continue;
    }
    if (!sub.ch->Closed()) {
      StreamLog().Warnf("address stream of peer {} has {} unread addresses; closing it", p, sub.ch->Len());
      sub.ch->Close();
    }
    list[i] = std::move(list.back());
    list.pop_back();
  }
  if (list.empty()) subs_.erase(it);
}

void AddrSubManager::EndWithContext(const std::shared_ptr<AddrSubManager>& mgr, const std::shared_ptr<Sub>& sub,
                                    const vantle::util::ContextPtr& ctx, const peer::ID& p) {
  if (!ctx) return;
  std::weak_ptr<AddrSubManager> wm = mgr;
  std::weak_ptr<Sub> ws = sub;
  // Released: the registration lives as long as the context, and its callback only
  // holds weak references, so a dropped subscription costs nothing more.
  ctx->AfterDone([wm, ws, p] {
    auto s = ws.lock();
    if (!s) return;
    if (auto m = wm.lock()) {
      std::lock_guard<std::mutex> lk(m->mu_);
      m->RemoveLocked(p, s.get());
    }
    s->ch->Close();
  }).Release();
}

void AddrSubManager::RemoveLocked(const peer::ID& p, const Sub* sub) {
  auto it = subs_.find(p);
  if (it == subs_.end()) return;
  auto& list = it->second;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].get() != sub) continue;
    list[i] = std::move(list.back());
    list.pop_back();
    break;
  }
  if (list.empty()) subs_.erase(it);
}

std::size_t AddrSubManager::Count(const peer::ID& p) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = subs_.find(p);
  return it == subs_.end() ? 0 : it->second.size();
}

}  // namespace p2p::peerstore
