// The basic host's addresses: AllAddrs and Addrs over the pure computations of
// host_addrs.h, the interface lists, the signed peer record and the address task that
// announces every change.
#include <netinet/in.h>

#include "util/chan.h"
#include "util/ticker.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/core/peer/peer_record.h"
#include "p2pstack/core/record/envelope.h"
#include "p2pstack/p2p/host/basic/basic_host.h"
#include "p2pstack/p2p/host/basic/host_addrs.h"
#include "p2pstack/p2p/host/basic/local_addrs.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/identify/addr_selection.h"
#include "p2pstack/p2p/host/basic/host_log.h"

namespace p2p::basichost {

namespace util = vantle::util;
using multiaddr::Multiaddr;

namespace {

constexpr std::string_view kAddrLoopSubscriber = "basic host address loop";

}  // namespace

// Reads the interfaces before taking addrMu_, so readers of the lists are not held up by that
// work. Unchanged lists return early and leave ifaceGen_ alone; otherwise each pass of the address
// task would discard the kept results for nothing.
void BasicHost::updateLocalIpAddr() {
  auto fresh = readLocalAddrs(updateLocalIPv4Backoff_, updateLocalIPv6Backoff_, timers_->clock());
  std::unique_lock lk(addrMu_);
  if (fresh.filtered == filteredInterfaceAddrs_ && fresh.all == allInterfaceAddrs_) return;
  filteredInterfaceAddrs_ = std::move(fresh.filtered);
  allInterfaceAddrs_ = std::move(fresh.all);
  // Raised after both lists are in place and while addrMu_ is still held: whoever loads the new
  // number and then locks addrMu_ finds the new lists.
  ifaceGen_.fetch_add(1, std::memory_order_release);
}

// An empty result means "keep nothing for this call": callers then neither look up nor store. One
// source that cannot give its number is enough for that, since a change in it would go unnoticed.
std::optional<BasicHost::AddrSourcesKey> BasicHost::addrSourcesKey() const {
  if (!keepAddrs_.load(std::memory_order_acquire)) return std::nullopt;
  AddrSourcesKey k;
  auto listen = network_->ListenGeneration();
  if (!listen) return std::nullopt;
  k.listen = *listen;
  k.ifaces = ifaceGen_.load(std::memory_order_acquire);
  if (natmgr_) {
    auto g = natmgr_->Generation();
    if (!g) return std::nullopt;
    k.nat = *g;
  }
  if (ids_) {
    auto g = ids_->ObservedAddrsGeneration();
    if (!g) return std::nullopt;
    k.observed = *g;
  }
  return k;
}

std::vector<Multiaddr> BasicHost::allAddrsWithoutCertHashes(bool& certHashes) {
  // Must stay ahead of every source read below. Say ifaceGen_ goes from 4 to 5 between this line
  // and the copy of the lists: the new lists are stored under 4, the next call asks for 5, misses
  // and recomputes. Read afterwards, the key could put old lists under 5 and they would be served
  // until another change.
  const auto key = addrSourcesKey();
  if (key) {
    std::unique_lock lk(keptMu_);
    if (keptAll_.key == key) {
      certHashes = keptAll_.certHashes;
      return keptAll_.addrs;
    }
  }
  AddrSources src;
  src.listen = network_->ListenAddresses();
  std::vector<Multiaddr> addrs;
  // With no listen address the result is empty and observed addresses are not consulted; that
  // empty list is kept like any other.
  if (!src.listen.empty()) {
    {
      // Held only for the two copies, so computeAllAddrs and its calls into identify and the NAT
      // manager run without addrMu_.
      std::shared_lock lk(addrMu_);
      src.filteredInterfaceAddrs = filteredInterfaceAddrs_;
      src.allInterfaceAddrs = allInterfaceAddrs_;
    }
    src.natmgr = natmgr_.get();
    if (auto ids = ids_) {
      src.observedAddrsFor = [ids](const Multiaddr& a) { return ids->ObservedAddrsFor(a); };
      src.ownObservedAddrs = [ids] { return ids->OwnObservedAddrs(); };
    }
    addrs = computeAllAddrs(src);
  }
  certHashes = mayTakeCertHashes(addrs);
  if (key) {
    std::unique_lock lk(keptMu_);
    keptAll_.key = key;
    keptAll_.addrs = addrs;
    keptAll_.certHashes = certHashes;
  }
  return addrs;
}

std::vector<Multiaddr> BasicHost::AllAddrs() {
  bool certHashes = false;
  auto addrs = allAddrsWithoutCertHashes(certHashes);
  return certHashes ? addCertHashes(*network_, std::move(addrs)) : addrs;
}

// Without an address factory the whole result is kept, keyed also on the relay list
// and AutoNAT's verdict; a factory may read anything, so it runs on every call.
std::vector<Multiaddr> BasicHost::Addrs() {
  std::optional<AddrSourcesKey> key;
  // Loaded before the AutoNAT pointer and the relay list, for the same reason as the sources' key:
  // a change in between leaves the result under the old number, which the next call no longer
  // matches.
  const uint64_t relayGen = relayGen_.load(std::memory_order_acquire);
  auto reach = network::Reachability::Unknown;
  // Asked once per call, so the status compared with the kept one, the one stored and the one
  // applied to the relay addresses are the same. It is compared by value: a turn from Public to
  // Private misses even when every number is unchanged.
  if (auto* an = autoNatRaw_.load(std::memory_order_acquire)) reach = an->Status();
  if (!addrsFactory_) {
    key = addrSourcesKey();
    if (key) {
      std::unique_lock lk(keptMu_);
      const auto& k = keptAdvertised_;
      if (k.key == key && k.relayGen == relayGen && k.reach == reach) {
        if (!k.certHashes) return k.addrs;
        // k refers to state guarded by keptMu_, so the list is copied before the unlock; the
        // network is then asked for hashes without the lock held.
        auto addrs = k.addrs;
        lk.unlock();
        return addCertHashes(*network_, std::move(addrs));
      }
    }
  }
  bool allCertHashes = false;
  auto addrs = allAddrsWithoutCertHashes(allCertHashes);
  if (allCertHashes) addrs = addCertHashes(*network_, std::move(addrs));
  std::shared_ptr<const std::vector<Multiaddr>> relay;
  {
    // Only the pointer is copied under the lock. The list behind it is const and replaced as a
    // whole, so it can be read after the lock is gone.
    std::lock_guard lk(relayMu_);
    relay = relayAddrs_;
  }
  addrs = applyRelayAddrs(std::move(addrs), reach == network::Reachability::Private, *relay);
  if (addrsFactory_) addrs = addrsFactory_(std::move(addrs));
  addrs = uniqueAddrs(std::move(addrs));
  // Worked out again because the relay swap and the factory may have changed which addresses are
  // in the list.
  const bool certHashes = mayTakeCertHashes(addrs);
  // Hashes added to AllAddrs' list come from the transports at each call: not kept.
  if (key && !allCertHashes) {
    std::unique_lock lk(keptMu_);
    keptAdvertised_.key = key;
    keptAdvertised_.relayGen = relayGen;
    keptAdvertised_.reach = reach;
    keptAdvertised_.addrs = addrs;
    keptAdvertised_.certHashes = certHashes;
  }
  return certHashes ? addCertHashes(*network_, std::move(addrs)) : addrs;
}

Multiaddr BasicHost::NormalizeMultiaddr(const Multiaddr& a) const { return basichost::NormalizeMultiaddr(a); }

// The channel holds one signal. A send that finds it full is dropped without loss, as the pass
// still to come reads the addresses afresh.
void BasicHost::SignalAddressChange() { (void)addrChangeChan_.TrySend({}); }

void BasicHost::SetAutoNat(std::shared_ptr<host::AutoNAT> a) {
  std::unique_lock lk(addrMu_);
  // The first service set stays; later ones and null are ignored. Addrs relies on this, using the
  // raw pointer without addrMu_.
  if (autoNat_ || !a) return;
  autoNat_ = std::move(a);
  autoNatRaw_.store(autoNat_.get(), std::memory_order_release);
  relayGen_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<host::AutoNAT> BasicHost::GetAutoNat() const {
  std::shared_lock lk(addrMu_);
  return autoNat_;
}

record::VerifiedEnvelopePtr BasicHost::SignedPeerRecord() const {
  std::shared_lock lk(addrMu_);
  return selfRecord_;
}

util::Result<record::VerifiedEnvelopePtr> BasicHost::makeSignedPeerRecord(std::vector<Multiaddr> addrs) {
  // Trimmed before sealing, because the signature covers the address list and it cannot be
  // shortened afterwards.
  addrs = identify::trimHostAddrList(std::move(addrs), signedRecordBudget(*signKey_));
  auto rec = peer::PeerRecordFromAddrInfo(peer::AddrInfo{ID(), std::move(addrs)}, seqFloor_);
  return record::Seal(rec, *signKey_);
}

// The address factory is not installed yet, so the first record is unfiltered.
util::Status BasicHost::sealInitialRecord() {
  auto env = makeSignedPeerRecord(Addrs());
  if (!env) return util::Errorf("failed to create signed record for self: {}", env.error());
  auto ok = caBook_->ConsumePeerRecord(*env, peerstore::TTLPermanent);
  if (!ok) return util::Errorf("failed to persist signed record to peerstore: {}", ok.error());
  // Reached only once the peer store has taken the record without error, so SignedPeerRecord does
  // not return one whose storing failed.
  std::unique_lock lk(addrMu_);
  selfRecord_ = *env;
  return {};
}

// Does nothing when the two lists give no event. Otherwise the order is record, peer store, event,
// so a subscriber woken by the event already finds the new record and addresses in place.
void BasicHost::announce(const std::vector<Multiaddr>& previous, const std::vector<Multiaddr>& current) {
  auto evt = makeUpdatedAddrEvent(previous, current);
  if (!evt) return;
  if (!disableSignedPeerRecord_) {
    auto env = makeSignedPeerRecord(current);
    if (!env) {
      hostLog().Errorf("error creating a signed peer record from the set of current addresses, err={}",
                   env.error().Message());
      return;
    }
    if (auto ok = caBook_->ConsumePeerRecord(*env, peerstore::TTLPermanent); !ok) {
      hostLog().Errorf("failed to persist signed peer record in peer store, err={}", ok.error().Message());
      return;
    }
    evt->SignedPeerRecord = *env;
    std::unique_lock lk(addrMu_);
    selfRecord_ = *env;
  }
  auto ps = Peerstore();
  ps->SetAddrs(ID(), current, peerstore::TTLPermanent);
  std::vector<Multiaddr> removed;
  for (const auto& u : evt->Removed) removed.push_back(u.Address);
  // A zero lifetime drops the addresses that are gone; setting the current ones above does not
  // remove others.
  ps->SetAddrs(ID(), removed, util::Duration::zero());
  if (auto st = emitters_.evtLocalAddrsUpdated->Emit(std::move(*evt)); !st.ok()) {
    hostLog().Warnf("error emitting event for updated addrs: {}", st.error().Message());
  }
}

// The only writer of the node's own addresses in the peer store and the only emitter
// of its address events; emits from this thread, never from an executor job.
void BasicHost::addressTask(const util::ContextPtr& ctx) {
  // Subscribed before the first pass, so a relay update emitted during that pass waits in the
  // subscription.
  auto sub = eventbus_->Subscribe({event::TypeOf<event::EvtAutoRelayAddrsUpdated>()},
                                  {eventbus::Name(std::string(kAddrLoopSubscriber))});
  if (!sub) {
    hostLog().Errorf("failed to subscribe to the EvtAutoRelayAddrs: {}", sub.error().Message());
    return;
  }
  util::Ticker ticker(addrUpdatePeriod_, *timers_);
  std::vector<Multiaddr> previous;
  std::string_view woke = "start";
  for (;;) {
    if (!network_->ListenAddresses().empty()) updateLocalIpAddr();
    auto current = Addrs();
    // On the first pass previous is empty, so all current addresses are announced as new.
    announce(previous, current);
    previous = std::move(current);
    if (addrPassHook_) addrPassHook_(woke);

    util::RecvCase tick(ticker.C());
    util::RecvCase signal(addrChangeChan_);
    util::RecvCase relay((*sub)->Out());
    // The index follows the argument order: 0 tick, 1 signal, 2 relay. It is empty once ctx is
    // cancelled, which ends the task.
    auto which = util::Select(ctx, tick, signal, relay);
    if (!which) break;
    if (*which == 0) {
      woke = "tick";
    } else if (*which == 1) {
      woke = "signal";
    } else {
      if (relay.closed()) break;  // the bus let go of the subscription
      woke = "relay";
      if (const auto* e = std::any_cast<event::EvtAutoRelayAddrsUpdated>(&*relay.value)) {
        auto copy = std::make_shared<const std::vector<Multiaddr>>(e->RelayAddrs);
        std::lock_guard lk(relayMu_);
        // The list is replaced before relayGen_ rises, both under relayMu_, so a call of Addrs
        // that loads the new number also gets the new list.
        relayAddrs_ = std::move(copy);
        relayGen_.fetch_add(1, std::memory_order_release);
      } else {
        hostLog().Errorf("received unexpected event: {}", relay.value->type().name());
      }
    }
  }
  ticker.Stop();
  (void)(*sub)->Close();
}

}  // namespace p2p::basichost
