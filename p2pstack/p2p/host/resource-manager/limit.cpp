/*
 * Settles limit configurations and serves the resulting limits. A partial value is a marker or a
 * plain number: Build settles it against a default, ToResourceLimits goes from concrete back to
 * partial, and the partial Apply only fills gaps, leaving a partial result. Both Build and Apply
 * on a whole configuration finish the class defaults before the named maps, because map entries
 * can fall back on them. The fixed limiter holds one built configuration and hands out pointers
 * into it, or copies of its map entries.
 */
#include "p2pstack/p2p/host/resource-manager/limit.h"

#include "util/log_sink.h"
#include "p2pstack/p2p/host/resource-manager/log.h"

namespace p2p::rcmgr {
namespace {

// Concrete to partial. A concrete 0 admits nothing, but a partial 0 means the default, so passing
// it through would turn a block into whatever default is applied later. Thus 0 gives -2, the
// largest int64 gives -1, and 64 stays 64.
int64_t valueOrBlockAll(int64_t n) {
  if (n == 0) return kBlockAllLimit;
  if (n == kUnlimitedLimit) return kUnlimited;
  return n;
}

// Partial to concrete, undoing valueOrBlockAll. With d = 100, 0 gives 100, -1 gives the largest
// int64, -2 gives 0 and 7 gives 7.
int64_t buildValue(int64_t v, int64_t d) {
  switch (v) {
    case kDefaultLimit: return d;
    case kUnlimited: return kUnlimitedLimit;
    case kBlockAllLimit: return 0;
    default: return v;
  }
}

// Only 0 is a gap. Unlimited and block-all are settled choices, so -2 filled from 50 stays -2.
// When other is 0 too, the value remains a default.
void applyValue(LimitVal& v, LimitVal other) {
  if (v.value == kDefaultLimit) v = other;
}
void applyValue(LimitVal64& v, LimitVal64 other) {
  if (v.value == kDefaultLimit) v = other;
}

template <class M>
std::optional<std::map<typename M::value_type::key_type, ResourceLimits>> resourceLimitsMapFromBaseLimitMap(
    const M& m) {
  // An absent map stays absent instead of becoming an empty one, as the two compare unequal in a
  // configuration.
  if (!m) return std::nullopt;
  std::map<typename M::value_type::key_type, ResourceLimits> out;
  for (const auto& [k, v] : *m) out.emplace(k, v.ToResourceLimits());
  return out;
}

// The built map: the defaults' map with every partial entry built against the
// defaults' entry of its key, else against the class default already built.
template <class K>
std::optional<std::map<K, BaseLimit>> buildMapWithDefault(const std::optional<std::map<K, ResourceLimits>>& partial,
                                                         const std::optional<std::map<K, BaseLimit>>& defaults,
                                                         const BaseLimit& classDefault) {
  if (!partial && !defaults) return std::nullopt;
  // Starting from the defaults' map keeps the entries whose keys the partial map does not name.
  std::map<K, BaseLimit> out = defaults.value_or(std::map<K, BaseLimit>{});
  if (partial) {
    for (const auto& [k, rl] : *partial) {
      const BaseLimit* d = &classDefault;
      if (defaults) {
        if (auto it = defaults->find(k); it != defaults->end()) d = &it->second;
      }
      // The key may already be there from the defaults, and a plain emplace would then keep the
      // old entry. For example, a default entry with Conns 8 and FD 4 and a partial one with Conns
      // 0 and FD -2 give Conns 8 and FD 0.
      out.insert_or_assign(k, rl.Build(*d));
    }
  }
  return out;
}

// Entries already in mine have their gaps filled; entries only other has are copied as they are,
// with any default values still open. classDefault therefore serves only keys that mine has and
// other lacks.
template <class K>
void applyResourceLimitsMap(std::optional<std::map<K, ResourceLimits>>& mine,
                            const std::optional<std::map<K, ResourceLimits>>& other,
                            const ResourceLimits& classDefault) {
  if (mine) {
    for (auto& [k, rl] : *mine) {
      const ResourceLimits* from = &classDefault;
      if (other) {
        if (auto it = other->find(k); it != other->end()) from = &it->second;
      }
      rl.Apply(*from);
    }
  }
  if (!other) return;
  // The loop below dereferences mine, so it must hold a map first. It becomes present even when
  // other's map is empty.
  if (!mine) mine.emplace();
  // try_emplace leaves an existing key alone, so the entries merged above are not overwritten.
  for (const auto& [k, rl] : *other) mine->try_emplace(k, rl);
}

// A found entry is copied into its own allocation on each call, so two limits for the same key
// must be compared by value, not by pointer.
template <class K>
std::shared_ptr<const Limit> entryOr(const std::optional<std::map<K, BaseLimit>>& m, const K& key,
                                     const std::shared_ptr<const Limit>& fallback) {
  if (m) {
    if (auto it = m->find(key); it != m->end()) return std::make_shared<const BaseLimit>(it->second);
  }
  return fallback;
}

}  // namespace

// Here 0 counts as a gap although the record is concrete, so a 0 meaning "admit nothing" does not
// survive a non-zero value in o: Conns 0 against 16 becomes 16.
void BaseLimit::Apply(const BaseLimit& o) {
  // Each pair holds a pointer to this record's field and a copy of the other's value, so writing
  // through the copied pair still changes the record.
  for (auto [mine, theirs] : {std::pair{&Streams, o.Streams}, std::pair{&StreamsInbound, o.StreamsInbound},
                              std::pair{&StreamsOutbound, o.StreamsOutbound}, std::pair{&Conns, o.Conns},
                              std::pair{&ConnsInbound, o.ConnsInbound}, std::pair{&ConnsOutbound, o.ConnsOutbound},
                              std::pair{&FD, o.FD}, std::pair{&Memory, o.Memory}}) {
    if (*mine == 0) *mine = theirs;
  }
}

// No field comes out as a default, because valueOrBlockAll never returns 0. Building the record
// again therefore takes nothing from the defaults.
ResourceLimits BaseLimit::ToResourceLimits() const {
  ResourceLimits r;
  r.Streams = valueOrBlockAll(Streams);
  r.StreamsInbound = valueOrBlockAll(StreamsInbound);
  r.StreamsOutbound = valueOrBlockAll(StreamsOutbound);
  r.Conns = valueOrBlockAll(Conns);
  r.ConnsInbound = valueOrBlockAll(ConnsInbound);
  r.ConnsOutbound = valueOrBlockAll(ConnsOutbound);
  r.FD = valueOrBlockAll(FD);
  r.Memory = valueOrBlockAll(Memory);
  return r;
}

// The arguments are positional and all int64_t, so a swapped pair would still compile: total,
// inbound, outbound for streams, then the same for connections.
BaseLimit ToBaseLimit(const Limit& l) {
  return BaseLimit(l.GetStreamTotalLimit(), l.GetStreamLimit(Direction::Inbound),
                   l.GetStreamLimit(Direction::Outbound), l.GetConnTotalLimit(),
                   l.GetConnLimit(Direction::Inbound), l.GetConnLimit(Direction::Outbound), l.GetFDLimit(),
                   l.GetMemoryLimit());
}

int64_t LimitVal::Build(int64_t d) const { return buildValue(value, d); }
int64_t LimitVal64::Build(int64_t d) const { return buildValue(value, d); }

bool ResourceLimits::IsDefault() const { return *this == ResourceLimits{}; }

void ResourceLimits::Apply(const ResourceLimits& o) {
  applyValue(Streams, o.Streams);
  applyValue(StreamsInbound, o.StreamsInbound);
  applyValue(StreamsOutbound, o.StreamsOutbound);
  applyValue(Conns, o.Conns);
  applyValue(ConnsInbound, o.ConnsInbound);
  applyValue(ConnsOutbound, o.ConnsOutbound);
  applyValue(FD, o.FD);
  applyValue(Memory, o.Memory);
}

// Fields are settled one by one and totals are not reconciled with directions: Conns 0 and
// ConnsInbound -1 against 128 and 64 give 128 and the largest int64.
BaseLimit ResourceLimits::Build(const Limit& d) const {
  return BaseLimit(Streams.Build(d.GetStreamTotalLimit()), StreamsInbound.Build(d.GetStreamLimit(Direction::Inbound)),
                   StreamsOutbound.Build(d.GetStreamLimit(Direction::Outbound)), Conns.Build(d.GetConnTotalLimit()),
                   ConnsInbound.Build(d.GetConnLimit(Direction::Inbound)),
                   ConnsOutbound.Build(d.GetConnLimit(Direction::Outbound)), FD.Build(d.GetFDLimit()),
                   Memory.Build(d.GetMemoryLimit()));
}

PartialLimitConfig ConcreteLimitConfig::ToPartialLimitConfig() const {
  PartialLimitConfig p;
  p.System = system.ToResourceLimits();
  p.Transient = transient.ToResourceLimits();
  p.AllowlistedSystem = allowlistedSystem.ToResourceLimits();
  p.AllowlistedTransient = allowlistedTransient.ToResourceLimits();
  p.ServiceDefault = serviceDefault.ToResourceLimits();
  p.Service = resourceLimitsMapFromBaseLimitMap(service);
  p.ServicePeerDefault = servicePeerDefault.ToResourceLimits();
  p.ServicePeer = resourceLimitsMapFromBaseLimitMap(servicePeer);
  p.ProtocolDefault = protocolDefault.ToResourceLimits();
  p.Protocol = resourceLimitsMapFromBaseLimitMap(protocol);
  p.ProtocolPeerDefault = protocolPeerDefault.ToResourceLimits();
  p.ProtocolPeer = resourceLimitsMapFromBaseLimitMap(protocolPeer);
  p.PeerDefault = peerDefault.ToResourceLimits();
  p.Peer = resourceLimitsMapFromBaseLimitMap(peer);
  p.Conn = conn.ToResourceLimits();
  p.Stream = stream.ToResourceLimits();
  return p;
}

ConcreteLimitConfig PartialLimitConfig::Build(const ConcreteLimitConfig& d) const {
  ConcreteLimitConfig out = d;
  out.system = System.Build(d.system);
  out.transient = Transient.Build(d.transient);
  out.allowlistedSystem = AllowlistedSystem.Build(d.allowlistedSystem);
  out.allowlistedTransient = AllowlistedTransient.Build(d.allowlistedTransient);
  out.serviceDefault = ServiceDefault.Build(d.serviceDefault);
  out.servicePeerDefault = ServicePeerDefault.Build(d.servicePeerDefault);
  out.protocolDefault = ProtocolDefault.Build(d.protocolDefault);
  out.protocolPeerDefault = ProtocolPeerDefault.Build(d.protocolPeerDefault);
  out.peerDefault = PeerDefault.Build(d.peerDefault);
  out.conn = Conn.Build(d.conn);
  out.stream = Stream.Build(d.stream);

  // The fallback is out.serviceDefault, not d.serviceDefault, so named entries inherit the class
  // default settled above. If d has 10 Conns, ServiceDefault sets 20, and an entry unknown to d
  // leaves Conns at 0, that entry gets 20.
  out.service = buildMapWithDefault(Service, d.service, out.serviceDefault);
  out.servicePeer = buildMapWithDefault(ServicePeer, d.servicePeer, out.servicePeerDefault);
  out.protocol = buildMapWithDefault(Protocol, d.protocol, out.protocolDefault);
  out.protocolPeer = buildMapWithDefault(ProtocolPeer, d.protocolPeer, out.protocolPeerDefault);
  out.peer = buildMapWithDefault(Peer, d.peer, out.peerDefault);
  return out;
}

void PartialLimitConfig::Apply(const PartialLimitConfig& o) {
  System.Apply(o.System);
  Transient.Apply(o.Transient);
  AllowlistedSystem.Apply(o.AllowlistedSystem);
  AllowlistedTransient.Apply(o.AllowlistedTransient);
  ServiceDefault.Apply(o.ServiceDefault);
  ServicePeerDefault.Apply(o.ServicePeerDefault);
  ProtocolDefault.Apply(o.ProtocolDefault);
  ProtocolPeerDefault.Apply(o.ProtocolPeerDefault);
  PeerDefault.Apply(o.PeerDefault);
  Conn.Apply(o.Conn);
  Stream.Apply(o.Stream);

  // The maps come after the class defaults because those are the fallback. Done earlier, a gap in
  // an entry that o lacks could stay 0 even though o supplies a class default.
  applyResourceLimitsMap(Service, o.Service, ServiceDefault);
  applyResourceLimitsMap(ServicePeer, o.ServicePeer, ServicePeerDefault);
  applyResourceLimitsMap(Protocol, o.Protocol, ProtocolDefault);
  applyResourceLimitsMap(ProtocolPeer, o.ProtocolPeer, ProtocolPeerDefault);
  applyResourceLimitsMap(Peer, o.Peer, PeerDefault);
}

fixedLimiter::fixedLimiter(ConcreteLimitConfig cfg)
    : cfg_(std::make_shared<const ConcreteLimitConfig>(std::move(cfg))) {}

// Own makes a pointer to one record that shares ownership of the whole configuration, so nothing
// is copied and the limit stays valid after the limiter is gone.
std::shared_ptr<const Limit> fixedLimiter::GetSystemLimits() const { return Own(cfg_->system); }
std::shared_ptr<const Limit> fixedLimiter::GetTransientLimits() const { return Own(cfg_->transient); }
std::shared_ptr<const Limit> fixedLimiter::GetAllowlistedSystemLimits() const {
  return Own(cfg_->allowlistedSystem);
}
std::shared_ptr<const Limit> fixedLimiter::GetAllowlistedTransientLimits() const {
  return Own(cfg_->allowlistedTransient);
}
std::shared_ptr<const Limit> fixedLimiter::GetServiceLimits(const std::string& svc) const {
  return entryOr(cfg_->service, svc, Own(cfg_->serviceDefault));
}
std::shared_ptr<const Limit> fixedLimiter::GetServicePeerLimits(const std::string& svc) const {
  return entryOr(cfg_->servicePeer, svc, Own(cfg_->servicePeerDefault));
}
std::shared_ptr<const Limit> fixedLimiter::GetProtocolLimits(const ProtocolID& proto) const {
  return entryOr(cfg_->protocol, proto, Own(cfg_->protocolDefault));
}
std::shared_ptr<const Limit> fixedLimiter::GetProtocolPeerLimits(const ProtocolID& proto) const {
  return entryOr(cfg_->protocolPeer, proto, Own(cfg_->protocolPeerDefault));
}
std::shared_ptr<const Limit> fixedLimiter::GetPeerLimits(const peer::ID& p) const {
  return entryOr(cfg_->peer, p, Own(cfg_->peerDefault));
}
std::shared_ptr<const Limit> fixedLimiter::GetStreamLimits(const peer::ID&) const { return Own(cfg_->stream); }
std::shared_ptr<const Limit> fixedLimiter::GetConnLimits() const { return Own(cfg_->conn); }

std::shared_ptr<fixedLimiter> NewFixedLimiter(ConcreteLimitConfig cfg) {
  // The check comes first because the text needs the whole configuration converted and serialised.
  if (rcmgrLog().Enabled(vantle::util::LogLevel::Debug)) {
    auto text = cfg.ToPartialLimitConfig().MarshalJSON();
    // A configuration that cannot be written as JSON puts the error's message in the field, and
    // the limiter is still made.
    vantle::util::LogField field{"limits", text ? *text : text.error().Message()};
    vantle::util::Log(vantle::util::LogLevel::Debug, rcmgrLog().subsystem(), "initializing new limiter with config",
                      std::span<const vantle::util::LogField>(&field, 1));
  }
  // cfg is moved only here, after the logging branch has read it.
  return std::make_shared<fixedLimiter>(std::move(cfg));
}

}  // namespace p2p::rcmgr
