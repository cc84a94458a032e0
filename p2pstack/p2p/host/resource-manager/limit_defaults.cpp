/*
 * Turns a table of base limits and increases into concrete limits for a given budget of memory and
 * file descriptors. AutoScale derives both budgets from the machine facts and passes them to
 * Scale, which runs every record and map entry through the same scale function. Stream, connection
 * and memory limits grow with the memory budget, while the descriptor limit follows the descriptor
 * budget alone. When a fact cannot be read its budget becomes 0, which leaves the base limits in
 * place. Entries have to be added before scaling, since the result is a separate configuration.
 */
#include "p2pstack/p2p/host/resource-manager/limit_defaults.h"

#include <sys/resource.h>

#include <cerrno>
#include <climits>

#include "util/errno_text.h"
#include "util/log_sink.h"
#include "platform/host_stats.h"
#include "p2pstack/p2p/host/resource-manager/log.h"

namespace p2p::rcmgr {
namespace {

// A memory budget up to this much adds nothing to the base limits.
constexpr int64_t kScaleFloorBytes = 128 << 20;
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGiB = 1 << 30;

// The sums are formed in 128 bits and clamped here, so an oversized limit stops at the end of the
// int64_t range instead of wrapping to the other sign.
int64_t saturate(__int128 v) {
  if (v > kUnlimitedLimit) return kUnlimitedLimit;
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// base + increase × MiB budget / 1024, rounded down.
int64_t grow(int64_t base, int64_t increase, int64_t mibBudget) {
  // The product of two 64-bit values fits in 128 bits, so it cannot overflow before the shift.
  // With an increase of 8 and 512 MiB, 8 × 512 >> 10 adds 4.
  __int128 added = (static_cast<__int128>(increase) * mibBudget) >> 10;
  return saturate(base + added);
}

// An absent map leaves out untouched, while a present but empty one gives a present, empty result.
template <class M, class Out>
void scaleEntries(const M& entries, Out& out, int64_t memoryBudget, int fdBudget) {
  if (!entries) return;
  out.emplace();
  for (const auto& [k, e] : *entries) out->emplace(k, scale(e.BaseLimit, e.BaseLimitIncrease, memoryBudget, fdBudget));
}

template <class M, class K>
void addEntry(M& m, const K& key, const BaseLimit& base, const BaseLimitIncrease& inc) {
  if (!m) m.emplace();
  // Adding the same key again replaces its earlier base and increase.
  m->insert_or_assign(key, baseLimitConfig{base, inc});
}

}  // namespace

BaseLimit scale(const BaseLimit& b, const BaseLimitIncrease& inc, int64_t memoryBudget, int fdBudget) {
  // The floor is a threshold and is not subtracted: at exactly 128 MiB nothing is added, but one
  // byte more counts as the full 128 MiB, which adds 2048 × 128 / 1024 = 256 to an increase of
  // 2048.
  const int64_t mib = memoryBudget > kScaleFloorBytes ? memoryBudget >> 20 : 0;
  BaseLimit l(grow(b.Streams, inc.Streams, mib), grow(b.StreamsInbound, inc.StreamsInbound, mib),
              grow(b.StreamsOutbound, inc.StreamsOutbound, mib), grow(b.Conns, inc.Conns, mib),
              grow(b.ConnsInbound, inc.ConnsInbound, mib), grow(b.ConnsOutbound, inc.ConnsOutbound, mib), b.FD,
              grow(b.Memory, inc.Memory, mib));
  // The share can raise the descriptor limit but never lower it: a fraction of 0.25 of 4096 gives
  // 1024 and replaces a base of 64, while 0.25 of 128 gives 32 and the 64 stays.
  if (inc.FDFraction > 0 && fdBudget > 0) {
    const double share = inc.FDFraction * static_cast<double>(fdBudget);
    // Converting a double beyond the int64_t range is undefined, so large shares are caught before
    // the cast.
    const int64_t fd = share >= 9.2e18 ? kUnlimitedLimit : static_cast<int64_t>(share);
    if (fd > l.FD) l.FD = fd;
  }
  return l;
}

void ScalingLimitConfig::AddServiceLimit(const std::string& svc, const BaseLimit& base,
                                         const BaseLimitIncrease& inc) {
  addEntry(ServiceEntries, svc, base, inc);
}
void ScalingLimitConfig::AddServicePeerLimit(const std::string& svc, const BaseLimit& base,
                                             const BaseLimitIncrease& inc) {
  addEntry(ServicePeerEntries, svc, base, inc);
}
void ScalingLimitConfig::AddProtocolLimit(const ProtocolID& proto, const BaseLimit& base,
                                          const BaseLimitIncrease& inc) {
  addEntry(ProtocolEntries, proto, base, inc);
}
void ScalingLimitConfig::AddProtocolPeerLimit(const ProtocolID& proto, const BaseLimit& base,
                                              const BaseLimitIncrease& inc) {
  addEntry(ProtocolPeerEntries, proto, base, inc);
}

ConcreteLimitConfig ScalingLimitConfig::Scale(int64_t mem, int fd) const {
  ConcreteLimitConfig c;
  c.system = scale(SystemBase, SystemIncrease, mem, fd);
  c.transient = scale(TransientBase, TransientIncrease, mem, fd);
  c.allowlistedSystem = scale(AllowlistedSystemBase, AllowlistedSystemIncrease, mem, fd);
  c.allowlistedTransient = scale(AllowlistedTransientBase, AllowlistedTransientIncrease, mem, fd);
  c.serviceDefault = scale(ServiceBase, ServiceIncrease, mem, fd);
  c.servicePeerDefault = scale(ServicePeerBase, ServicePeerIncrease, mem, fd);
  c.protocolDefault = scale(ProtocolBase, ProtocolIncrease, mem, fd);
  c.protocolPeerDefault = scale(ProtocolPeerBase, ProtocolPeerIncrease, mem, fd);
  c.peerDefault = scale(PeerBase, PeerIncrease, mem, fd);
  c.conn = scale(ConnBase, ConnIncrease, mem, fd);
  c.stream = scale(StreamBase, StreamIncrease, mem, fd);
  scaleEntries(ServiceEntries, c.service, mem, fd);
  scaleEntries(ServicePeerEntries, c.servicePeer, mem, fd);
  scaleEntries(ProtocolEntries, c.protocol, mem, fd);
  scaleEntries(ProtocolPeerEntries, c.protocolPeer, mem, fd);
  scaleEntries(PeerEntries, c.peer, mem, fd);
  return c;
}

// Plans with an eighth of the memory and half of the descriptors. On 16 GiB the budget is 2 GiB,
// so the default system stream limit becomes 2048 + 2048 × 2048 / 1024 = 6144.
ConcreteLimitConfig ScalingLimitConfig::AutoScale(const MachineFacts& facts) const {
  uint64_t total = 0;
  if (auto m = facts.TotalMemory()) total = *m;
  // The clamp comes before the cast so that a huge total cannot turn negative.
  const int64_t memoryBudget = static_cast<int64_t>(std::min<uint64_t>(total, kUnlimitedLimit)) / 8;
  return Scale(memoryBudget, getNumFDs(facts) / 2);
}

// A failure is logged and returned as 0, for which scale skips the descriptor share and keeps the
// base FD.
int getNumFDs(const MachineFacts& facts) {
  auto n = facts.OpenFilesLimit();
  if (!n) {
    vantle::util::LogField field{"error", n.error().Message()};
    vantle::util::Log(vantle::util::LogLevel::Error, rcmgrLog().subsystem(), "failed to get fd limit",
                      std::span<const vantle::util::LogField>(&field, 1));
    return 0;
  }
  // An unlimited setting is reported as a huge number, which would not survive the narrowing to
  // int.
  return static_cast<int>(std::min<uint64_t>(*n, INT_MAX));
}

MachineFacts MachineFacts::ThisMachine() {
  MachineFacts f;
  f.TotalMemory = []() -> vantle::util::Result<uint64_t> {
    VTRY_ASSIGN(auto info, vantle::platform::ReadMemInfo());
    return info.total;
  };
  f.OpenFilesLimit = []() -> vantle::util::Result<uint64_t> {
    struct rlimit l {};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return vantle::util::ErrnoError("getrlimit", errno);
    // rlim_cur is the soft limit, the one the system enforces on this process.
    return static_cast<uint64_t>(l.rlim_cur);
  };
  return f;
}

// The two kinds of row end differently: a base closes with FD and then Memory, an increase with
// Memory and then FDFraction. Increases are the amounts added for each GiB of memory budget.
ScalingLimitConfig defaultLimitTable() {
  ScalingLimitConfig t;
  t.SystemBase = BaseLimit(2048, 1024, 2048, 128, 64, 128, 256, 128 * kMiB);
  t.SystemIncrease = {2048, 1024, 2048, 128, 64, 128, kGiB, 1.0};
  t.TransientBase = BaseLimit(256, 128, 256, 64, 32, 64, 64, 32 * kMiB);
  t.TransientIncrease = {256, 128, 256, 32, 16, 32, 128 * kMiB, 0.25};
  // Copied by value, so the system and transient rows must be filled in first, and later changes
  // to them do not reach the allowlisted ones.
  t.AllowlistedSystemBase = t.SystemBase;
  t.AllowlistedSystemIncrease = t.SystemIncrease;
  t.AllowlistedTransientBase = t.TransientBase;
  t.AllowlistedTransientIncrease = t.TransientIncrease;
  t.ServiceBase = BaseLimit(4096, 1024, 4096, 0, 0, 0, 0, 64 * kMiB);
  t.ServiceIncrease = {2048, 512, 2048, 0, 0, 0, 128 * kMiB, 0};
  t.ServicePeerBase = BaseLimit(256, 128, 256, 0, 0, 0, 0, 16 * kMiB);
  t.ServicePeerIncrease = {8, 4, 8, 0, 0, 0, 4 * kMiB, 0};
  t.ProtocolBase = BaseLimit(2048, 512, 2048, 0, 0, 0, 0, 64 * kMiB);
  t.ProtocolIncrease = {512, 256, 512, 0, 0, 0, 164 * kMiB, 0};
  t.ProtocolPeerBase = BaseLimit(256, 64, 128, 0, 0, 0, 0, 16 * kMiB);
  t.ProtocolPeerIncrease = {16, 4, 8, 0, 0, 0, 4, 0};  // four bytes, as the table has it
  t.PeerBase = BaseLimit(512, 256, 512, 8, 8, 8, 4, 64 * kMiB);
  t.PeerIncrease = {256, 128, 256, 0, 0, 0, 128 * kMiB, 1.0 / 64};
  t.ConnBase = BaseLimit(0, 0, 0, 1, 1, 1, 1, 32 * kMiB);
  t.StreamBase = BaseLimit(1, 1, 1, 0, 0, 0, 0, 16 * kMiB);
  return t;
}

}  // namespace p2p::rcmgr
