/*
 * Turns peers' reports of our address into votes and derives external addresses and the NAT type
 * from them. Record passes a report to the worker queue, where it is filtered without mu_ and then
 * counted under the exclusive lock; removeConn takes the vote back. Three maps change together
 * under mu_: what each connection voted for, the votes by local and observed thin waist, and the
 * number of voting connections per whole local address. Addrs, AddrsFor and getNATType compute
 * their answers from these maps on each call. A connection that was counted stays referenced until
 * removeConn is called for it.
 */
#include "p2pstack/p2p/protocol/identify/obsaddr.h"

#include <algorithm>
#include <future>

#include "util/log_sink.h"
#include "platform/ip.h"
#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/p2p/protocol/identify/addr_selection.h"

namespace p2p::identify {

namespace util = vantle::util;
namespace platform = vantle::platform;
using multiaddr::Multiaddr;

namespace {

const util::Logger& obsLog() {
  static const util::Logger l("net/identify");
  return l;
}

// The length is passed explicitly, so zero bytes inside an address stay part of the key.
std::string keyOf(const Multiaddr& a) {
  const auto b = a.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::optional<platform::IPAddr> ipOf(const multiaddr::Component& c) {
  if (c.Code() != multiaddr::P_IP4 && c.Code() != multiaddr::P_IP6) return std::nullopt;
  const auto raw = c.RawValue();
  auto ip = platform::IPAddr::FromBytes(raw.data(), raw.size());
  if (!ip.valid()) return std::nullopt;
  return ip;
}

// An IPv4 address embedded by a NAT64 translator: 64:ff9b::/96 and 64:ff9b:1::/48.
bool isNAT64(const Multiaddr& a) {
  auto first = a.First();
  if (!first || first->Code() != multiaddr::P_IP6) return false;
  const auto raw = first->RawValue();
  // The comparisons below read up to 12 bytes from raw, so its length has to be settled first.
  if (raw.size() != 16) return false;
  static const uint8_t wellKnown[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static const uint8_t local[6] = {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01};
  // Only the prefix is compared: 12 bytes for the /96 and 6 bytes for the /48. The remaining bytes
  // may hold anything.
  return std::equal(wellKnown, wellKnown + 12, raw.begin()) || std::equal(local, local + 6, raw.begin());
}

}  // namespace

// For /ip4/A/udp/4001/quic-v1, TW is /ip4/A/udp/4001 and Rest is /quic-v1. An address that starts
// with an IPv6 zone is refused, because only the first two components are examined.
util::Result<thinWaist> thinWaistForm(const Multiaddr& a) {
  const auto comps = a.Components();
  // The size test comes first, as it keeps comps[0] and comps[1] in range.
  if (comps.size() < 2 || (comps[0].Code() != multiaddr::P_IP4 && comps[0].Code() != multiaddr::P_IP6) ||
      (comps[1].Code() != multiaddr::P_TCP && comps[1].Code() != multiaddr::P_UDP)) {
    return util::Error::New(fmt::format("not a thinwaist address: {}", a.String()));
  }
  thinWaist tw;
  tw.Addr = a;
  const Multiaddr head[] = {Multiaddr(comps[0]), Multiaddr(comps[1])};
  tw.TW = Multiaddr::Join(head);
  std::vector<Multiaddr> rest;
  for (size_t i = 2; i < comps.size(); ++i) rest.emplace_back(comps[i]);
  tw.Rest = Multiaddr::Join(rest);
  return tw;
}

util::Result<std::string> getObserver(const Multiaddr& remote) {
  std::optional<multiaddr::Component> first;
  // Returning true moves on to the next component, so leading zones are skipped and the walk stops
  // at the first other component. An address without one leaves `first` empty and ends in the
  // error below.
  remote.ForEach([&](const multiaddr::Component& c) {
    if (c.Code() == multiaddr::P_IP6ZONE) return true;
    first = c;
    return false;
  });
  std::optional<platform::IPAddr> ip;
  if (first) ip = ipOf(*first);
  if (!ip) return util::Error::New("multiaddr does not start with an IP address");
  // FromBytes gives an IPv4-mapped address as its IPv4 address.
  if (ip->is4()) return ip->String();
  // Two IPv6 peers whose addresses differ only in the last 72 bits give the same text and
  // therefore count as one observer.
  return ip->Masked(kIPv6ObserverPrefixBits).String();
}

// The votes for one observed thin-waist address under one local thin-waist address.
struct ObservedAddrManager::observerSet {
  Multiaddr ObservedTWAddr;
  // The map's size is the number of distinct observers, and that is what the threshold and the
  // ranking use. Ten connections from one IPv4 address make one entry with the value 10.
  std::unordered_map<std::string, int> ObservedBy;  // observer → connections voting

  // Readers hold the manager's mu_ only in shared mode, so several of them may fill this cache at
  // the same time; that is why it needs a lock of its own.
  std::shared_mutex mu;  // guards cachedMultiaddrs
  std::unordered_map<Key, Multiaddr> cachedMultiaddrs;

  // Returns a copy, so a later eviction cannot affect an address already handed out.
  Multiaddr cacheMultiaddr(const Multiaddr& rest) {
    if (rest.empty()) return ObservedTWAddr;
    const Key k = keyOf(rest);
    {
      std::shared_lock lk(mu);
      if (auto it = cachedMultiaddrs.find(k); it != cachedMultiaddrs.end()) return it->second;
    }
    std::unique_lock lk(mu);
    // Another reader may have added the entry between the release of the shared lock and this
    // point, so the lookup is repeated.
    if (auto it = cachedMultiaddrs.find(k); it != cachedMultiaddrs.end()) return it->second;
    // Drops an arbitrary entry, not the oldest. This costs only a new join when that address is
    // asked for again.
    if (cachedMultiaddrs.size() >= maxCachedMultiaddrs) cachedMultiaddrs.erase(cachedMultiaddrs.begin());
    Multiaddr joined = ObservedTWAddr.Encapsulate(rest);
    cachedMultiaddrs.emplace(k, joined);
    return joined;
  }
};

util::Result<std::shared_ptr<ObservedAddrManager>> NewObservedAddrManager(AddrsFunc listenAddrs,
                                                                          AddrsFunc hostAddrs,
                                                                          AddrsResultFunc interfaceListenAddrs,
                                                                          NormalizeFunc normalize,
                                                                          util::Executor* executor) {
  // The constructor is private, which rules out make_shared. The manager has to be owned by a
  // shared_ptr, since Record relies on weak_from_this.
  std::shared_ptr<ObservedAddrManager> m(new ObservedAddrManager());
  m->listenAddrs_ = std::move(listenAddrs);
  m->hostAddrs_ = std::move(hostAddrs);
  m->interfaceListenAddrs_ = std::move(interfaceListenAddrs);
  m->normalize_ = std::move(normalize);
  m->worker_ = util::SerialQueue::Create(executor ? *executor : util::DefaultExecutor(), "observed addr manager");
  return m;
}

ObservedAddrManager::~ObservedAddrManager() { (void)Close(); }

Multiaddr ObservedAddrManager::norm(const Multiaddr& a) const { return normalize_ ? normalize_(a) : a; }

void ObservedAddrManager::Record(const std::shared_ptr<network::Conn>& conn, const Multiaddr& observed) {
  if (closed_.load()) return;
  // fetch_add returns the earlier value: the 16th outstanding observation sees 15 and is accepted,
  // a 17th sees 16 and gives its place back. The one being recorded counts too, because its place
  // is freed only after the work.
  if (queued_.fetch_add(1) >= kObservationQueueSize) {
    queued_.fetch_sub(1);
    obsLog().Debugf("dropping address observation due to full buffer from={} observed={}",
                 conn ? conn->RemoteMultiaddr().String() : std::string(), observed.String());
    return;
  }
  // Queued jobs hold the connection but not the manager, so waiting observations do not delay its
  // destruction.
  std::weak_ptr<ObservedAddrManager> weak = weak_from_this();
  const bool posted = worker_->Post([weak, conn, observed] {
    auto self = weak.lock();
    if (!self) return;
    {
      // closed_ is tested under workMu_, so no recording can start once Close has held that mutex.
      // The lock's scope ends before `self` is released: if `self` is the last reference, the
      // destructor calls Close, which takes workMu_ again.
      std::lock_guard lk(self->workMu_);
      if (!self->closed_.load()) self->maybeRecordObservation(conn, observed);
    }
    self->queued_.fetch_sub(1);
  });
  if (!posted) queued_.fetch_sub(1);
}

// Works because the queue runs its jobs in order. Calling it from a job on the same queue would
// wait forever.
void ObservedAddrManager::WaitIdle() {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  if (!worker_->Post([done] { done->set_value(); })) return;
  f.wait();
}

// Ends only the intake. The votes stay, the readers still answer from them, and removeConn still
// withdraws. The flag is set before the mutex is taken, so a job that gets the mutex later sees it
// and skips its observation.
util::Status ObservedAddrManager::Close() {
  closed_.store(true);
  std::lock_guard lk(workMu_);  // the observation being recorded finishes first
  return {};
}

// Waits for a running callback, so the old one is not called after this returns. The callback
// itself must not call this method, as notifyMu_ is not recursive.
void ObservedAddrManager::SetRecordedNotify(std::function<void()> notify) {
  std::lock_guard lk(notifyMu_);
  notify_ = std::move(notify);
}

void ObservedAddrManager::notifyRecorded() {
  std::lock_guard lk(notifyMu_);
  if (notify_) notify_();
}

void ObservedAddrManager::maybeRecordObservation(const std::shared_ptr<network::Conn>& conn,
                                                 const Multiaddr& observed) {
  thinWaist local, obs;
  if (!conn || !shouldRecordObservation(*conn, observed, local, obs)) return;
  obsLog().Debugf("added own observed listen addr conn={} observed={}", conn->RemoteMultiaddr().String(),
               observed.String());
  {
    std::unique_lock lk(mu_);
    if (recordObservationUnlocked(conn, local, obs)) generation_.fetch_add(1, std::memory_order_release);
  }
  // Runs after mu_ is released, and also when a repeated report left the votes unchanged; the
  // generation grows only for a real change.
  notifyRecorded();
}

// Writes `local` and `obs` only when it returns true. The tests that need just the observed
// address come before the callbacks.
bool ObservedAddrManager::shouldRecordObservation(const network::Conn& conn, const Multiaddr& observed,
                                                  thinWaist& local, thinWaist& obs) {
  if (observed.empty()) return false;
  if (multiaddr::IsIPLoopback(observed)) return false;
  if (isNAT64(observed)) return false;
  // An address with a circuit component leads through a relay, so its IP and port are the relay's
  // and not ours.
  if (observed.HasProtocol(multiaddr::P_CIRCUIT)) return false;

  std::vector<Multiaddr> ifaceAddrs;
  if (interfaceListenAddrs_) {
    auto r = interfaceListenAddrs_();
    if (!r) {
      // Without the interface list an accepted connection might not be recognised, so the
      // observation is dropped. appendInferredAddrs treats the same failure more mildly and goes
      // on with the listen addresses.
      obsLog().Infof("failed to get interface listen addrs err={}", r.error().Message());
      return false;
    }
    ifaceAddrs = std::move(*r);
  }
  // Both sides of the comparison below are normalised, since the match is on the whole address.
  for (auto& a : ifaceAddrs) a = norm(a);
  const Multiaddr localAddr = norm(conn.LocalMultiaddr());
  std::vector<Multiaddr> listen = listenAddrs_ ? listenAddrs_() : std::vector<Multiaddr>{};
  for (auto& a : listen) a = norm(a);
  if (std::find(ifaceAddrs.begin(), ifaceAddrs.end(), localAddr) == ifaceAddrs.end() &&
      std::find(listen.begin(), listen.end(), localAddr) == listen.end()) {
    return false;  // not accepted at a listener: an outbound dial's local port says nothing
  }
  auto lf = thinWaistForm(localAddr);
  if (!lf) return false;
  auto of = thinWaistForm(norm(observed));
  if (!of) return false;

  std::vector<Multiaddr> hostAddrs = hostAddrs_ ? hostAddrs_() : std::vector<Multiaddr>{};
  for (auto& a : hostAddrs) a = norm(a);
  if (!HasConsistentTransport(observed, hostAddrs) && !HasConsistentTransport(observed, listen)) {
    obsLog().Debugf("observed multiaddr doesn't match the transports of any announced addresses from={} observed={}",
                 conn.RemoteMultiaddr().String(), observed.String());
    return false;
  }
  local = std::move(*lf);
  obs = std::move(*of);
  return true;
}

// The caller holds mu_ exclusively. An observer with two connections goes from 2 to 1 and still
// counts; from 1 it is erased. Sets and outer entries left empty are erased as well, so a caller
// must not keep references into externalAddrs_ across this call. Unknown keys change nothing.
void ObservedAddrManager::withdrawVoteUnlocked(const Key& localTW, const Key& observedTW,
                                               const std::string& observer) {
  auto outer = externalAddrs_.find(localTW);
  if (outer == externalAddrs_.end()) return;
  auto setIt = outer->second.find(observedTW);
  if (setIt != outer->second.end()) {
    auto& by = setIt->second->ObservedBy;
    if (auto o = by.find(observer); o != by.end() && --o->second < 1) by.erase(o);
    if (by.empty()) outer->second.erase(setIt);
  }
  if (outer->second.empty()) externalAddrs_.erase(outer);
}

bool ObservedAddrManager::recordObservationUnlocked(const std::shared_ptr<network::Conn>& conn,
                                                    const thinWaist& local, const thinWaist& obs) {
  // Tested under mu_: for a connection already closed, removeConn may have run before, and a vote
  // added now would never be withdrawn. If it closes after this test, its removeConn waits for mu_
  // and finds the vote.
  if (conn->IsClosed()) return false;  // its votes go with its disconnection
  const Key L = keyOf(local.TW);
  const Key O = keyOf(obs.TW);
  auto observer = getObserver(conn->RemoteMultiaddr());
  if (!observer) return false;

  // A connection that reports a new address moves its vote: the old one is withdrawn and Count
  // stays, because the connection was counted with its first vote. Repeating the same address
  // changes nothing.
  if (auto prev = connObservedTWAddrs_.find(conn.get()); prev != connObservedTWAddrs_.end()) {
    if (prev->second.second == obs.TW) return false;
    withdrawVoteUnlocked(L, keyOf(prev->second.second), *observer);
  } else {
    auto [it, _] = localAddrs_.try_emplace(keyOf(local.Addr), thinWaistWithCount{local, 0});
    ++it->second.Count;
  }
  // The map is keyed by the raw pointer. The stored shared_ptr keeps the connection alive, so that
  // address cannot be reused by another connection while the entry exists.
  connObservedTWAddrs_[conn.get()] = {conn, obs.TW};

  // Looked up only after the withdrawal above, which may have erased the entry for L.
  auto& sets = externalAddrs_[L];
  auto& set = sets[O];
  if (!set) {
    set = std::make_shared<observerSet>();
    set->ObservedTWAddr = obs.TW;
  }
  ++set->ObservedBy[*observer];
  return true;
}

void ObservedAddrManager::removeConn(const std::shared_ptr<network::Conn>& conn) {
  if (!conn) return;
  {
    std::unique_lock lk(mu_);
    auto it = connObservedTWAddrs_.find(conn.get());
    // A connection that never cast a vote ends here, without a new generation or a notification.
    if (it == connObservedTWAddrs_.end()) return;
    // Copied, because erasing the entry destroys the original and the address is still needed for
    // the withdrawal.
    const Multiaddr prev = it->second.second;
    connObservedTWAddrs_.erase(it);
    // Readers take mu_ after reading the number, so they see every change below.
    generation_.fetch_add(1, std::memory_order_release);

    // Recomputed the same way as when recording, so that the keys match. The normaliser runs under
    // the exclusive lock here and must not call back into this manager.
    auto local = thinWaistForm(norm(conn->LocalMultiaddr()));
    if (!local) return;
    auto la = localAddrs_.find(keyOf(local->Addr));
    if (la == localAddrs_.end()) return;
    if (--la->second.Count <= 0) localAddrs_.erase(la);
    auto observer = getObserver(conn->RemoteMultiaddr());
    if (!observer) return;
    withdrawVoteUnlocked(keyOf(local->TW), keyOf(prev), *observer);
  }
  notifyRecorded();
}

// The caller holds mu_. With sets of 6, 5, 4, 4 and 3 observers, the last is below the threshold,
// and the result is the 6, the 5 and whichever 4 has the smaller text. Without that tie-break the
// choice would depend on hash order.
std::vector<std::shared_ptr<ObservedAddrManager::observerSet>> ObservedAddrManager::getTopExternalAddrs(
    const Key& localTW) const {
  std::vector<std::pair<std::string, std::shared_ptr<observerSet>>> ranked;
  auto outer = externalAddrs_.find(localTW);
  if (outer == externalAddrs_.end()) return {};
  for (const auto& [_, set] : outer->second) {
    if (static_cast<int>(set->ObservedBy.size()) >= ActivationThresh) {
      ranked.emplace_back(set->ObservedTWAddr.String(), set);
    }
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second->ObservedBy.size() != b.second->ObservedBy.size()) {
      return a.second->ObservedBy.size() > b.second->ObservedBy.size();
    }
    return a.first < b.first;
  });
  std::vector<std::shared_ptr<observerSet>> top;
  for (size_t i = 0; i < ranked.size() && i < maxExternalThinWaistAddrsPerLocalAddr; ++i) {
    top.push_back(ranked[i].second);
  }
  return top;
}

// If /ip4/X/udp/9000 is active for the thin waist of /ip4/A/udp/4001/quic-v1, the answer is
// /ip4/X/udp/9000/quic-v1. The local address needs no votes of its own, only its thin waist does.
std::vector<Multiaddr> ObservedAddrManager::AddrsFor(const Multiaddr& local) {
  if (local.empty()) return {};
  std::shared_lock lk(mu_);
  auto tw = thinWaistForm(norm(local));
  if (!tw) return {};
  std::vector<Multiaddr> out;
  for (const auto& set : getTopExternalAddrs(keyOf(tw->TW))) out.push_back(set->cacheMultiaddr(tw->Rest));
  return out;
}

std::vector<Multiaddr> ObservedAddrManager::Addrs() {
  std::shared_lock lk(mu_);
  std::unordered_map<Key, std::vector<std::shared_ptr<observerSet>>> top;
  // Ranked once per local thin waist, as several local addresses may share one.
  for (const auto& [L, _] : externalAddrs_) top[L] = getTopExternalAddrs(L);
  std::vector<Multiaddr> out;
  // Hash order decides the order of the result, so callers cannot rely on it.
  for (const auto& [_, local] : localAddrs_) {
    auto it = top.find(keyOf(local.TW.TW));
    if (it == top.end()) continue;
    for (const auto& set : it->second) out.push_back(set->cacheMultiaddr(local.TW.Rest));
  }
  appendInferredAddrs(&top, out);
  return out;
}

// The caller holds mu_, and the address callbacks run under it, so they must not call back into
// this manager. A null map makes the method rank the sets itself.
void ObservedAddrManager::appendInferredAddrs(
    std::unordered_map<Key, std::vector<std::shared_ptr<observerSet>>>* twToObserverSets, std::vector<Multiaddr>& out) {
  std::unordered_map<Key, std::vector<std::shared_ptr<observerSet>>> own;
  if (!twToObserverSets) {
    for (const auto& [L, _] : externalAddrs_) own[L] = getTopExternalAddrs(L);
    twToObserverSets = &own;
  }
  std::vector<Multiaddr> candidates;
  if (interfaceListenAddrs_) {
    auto r = interfaceListenAddrs_();
    if (!r) {
      obsLog().Warnf("failed to get interface resolved listen addrs. Using just the listen addrs error={}",
                  r.error().Message());
    } else {
      candidates = std::move(*r);
    }
  }
  if (listenAddrs_) {
    auto l = listenAddrs_();
    candidates.insert(candidates.end(), l.begin(), l.end());
  }
  std::unordered_map<Key, bool> seen;
  for (const auto& a : candidates) {
    const Key k = keyOf(a);
    // emplace reports false for a key already present, so an address found in both candidate lists
    // is used once.
    if (localAddrs_.contains(k) || !seen.emplace(k, true).second) continue;
    auto tw = thinWaistForm(norm(a));
    if (!tw) continue;
    // A listener on /ip4/A/udp/4001/quic-v1/webtransport finds here the sets earned by connections
    // to /ip4/A/udp/4001/quic-v1.
    auto it = twToObserverSets->find(keyOf(tw->TW));
    if (it == twToObserverSets->end()) continue;
    for (const auto& set : it->second) out.push_back(set->cacheMultiaddr(tw->Rest));
  }
}

std::pair<network::NATDeviceType, network::NATDeviceType> ObservedAddrManager::getNATType() {
  std::shared_lock lk(mu_);
  std::vector<int> tcpCounts, udpCounts;
  int tcpTotal = 0, udpTotal = 0;
  for (const auto& [_, sets] : externalAddrs_) {
    if (sets.empty()) continue;
    const bool isTCP = sets.begin()->second->ObservedTWAddr.HasProtocol(multiaddr::P_TCP);
    auto& counts = isTCP ? tcpCounts : udpCounts;
    int& total = isTCP ? tcpTotal : udpTotal;
    for (const auto& [__, set] : sets) {
      // Counts distinct observers, not connections, and includes sets still below
      // ActivationThresh.
      const int n = static_cast<int>(set->ObservedBy.size());
      counts.push_back(n);
      total += n;
    }
  }
  // Counts of 5, 4, 1, 1 and 1 total 12; the top three give 10, which reaches 6, so the type is
  // Cone. Nine addresses with one observer each give 3 against 9 / 2 = 4, so the type is
  // Symmetric. The halving is integer division and rounds down.
  auto classify = [](std::vector<int>& counts, int total) {
    if (total < minObservationsForNATType) return network::NATDeviceType::Unknown;
    std::sort(counts.begin(), counts.end(), std::greater<>());
    int top = 0;
    for (size_t i = 0; i < counts.size() && i < maxExternalThinWaistAddrsPerLocalAddr; ++i) top += counts[i];
    return top >= total / 2 ? network::NATDeviceType::Cone : network::NATDeviceType::Symmetric;
  };
  // TCP comes first; maybeNotify in the NAT emitter unpacks the pair in this order.
  return {classify(tcpCounts, tcpTotal), classify(udpCounts, udpTotal)};
}

}  // namespace p2p::identify
