// Default limits scaled to the machine: every scope class has a base limit and an
// increase per GiB of a memory budget, and its descriptor limit is a share of a
// descriptor budget. AutoScale measures both budgets on this machine (an eighth of
// its memory, half its soft limit on open files) and scales the table with them.
//
// Values; const operations may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "util/result.h"
#include "p2pstack/p2p/host/resource-manager/limit.h"

namespace p2p::rcmgr {

// The growth of a limit with the memory budget: counts and bytes added per GiB, and
// the share of the descriptor budget that the descriptor limit may use.
struct BaseLimitIncrease {
  int64_t Streams = 0;
  int64_t StreamsInbound = 0;
  int64_t StreamsOutbound = 0;
  int64_t Conns = 0;
  int64_t ConnsInbound = 0;
  int64_t ConnsOutbound = 0;
  int64_t Memory = 0;
  double FDFraction = 0;

  // Compact JSON with the field names, each left out when 0.
  std::string MarshalJSON() const;
  friend bool operator==(const BaseLimitIncrease&, const BaseLimitIncrease&) = default;
};

// One entry of a scaling map: a base limit and its increase.
struct baseLimitConfig {
  rcmgr::BaseLimit BaseLimit;
  rcmgr::BaseLimitIncrease BaseLimitIncrease;
  friend bool operator==(const baseLimitConfig&, const baseLimitConfig&) = default;
};

// What AutoScale reads of the machine. Each reading fails with an error; the
// defaults read the machine's total memory (MemTotal, no container limit) and the
// process's soft limit on open files.
struct MachineFacts {
  std::function<vantle::util::Result<uint64_t>()> TotalMemory;
  std::function<vantle::util::Result<uint64_t>()> OpenFilesLimit;
  static MachineFacts ThisMachine();
};

struct ScalingLimitConfig {
  BaseLimit SystemBase;
  BaseLimitIncrease SystemIncrease;
  BaseLimit TransientBase;
  BaseLimitIncrease TransientIncrease;
  BaseLimit AllowlistedSystemBase;
  BaseLimitIncrease AllowlistedSystemIncrease;
  BaseLimit AllowlistedTransientBase;
  BaseLimitIncrease AllowlistedTransientIncrease;
  BaseLimit ServiceBase;
  BaseLimitIncrease ServiceIncrease;
  ServiceMap<baseLimitConfig> ServiceEntries;
  BaseLimit ServicePeerBase;
  BaseLimitIncrease ServicePeerIncrease;
  ServiceMap<baseLimitConfig> ServicePeerEntries;
  BaseLimit ProtocolBase;
  BaseLimitIncrease ProtocolIncrease;
  ProtocolMap<baseLimitConfig> ProtocolEntries;
  BaseLimit ProtocolPeerBase;
  BaseLimitIncrease ProtocolPeerIncrease;
  ProtocolMap<baseLimitConfig> ProtocolPeerEntries;
  BaseLimit PeerBase;
  BaseLimitIncrease PeerIncrease;
  PeerMap<baseLimitConfig> PeerEntries;
  BaseLimit ConnBase;
  BaseLimitIncrease ConnIncrease;
  BaseLimit StreamBase;
  BaseLimitIncrease StreamIncrease;

  // Each stores the pair under its key (creating the map), replacing an earlier one.
  void AddServiceLimit(const std::string& svc, const BaseLimit& base, const BaseLimitIncrease& inc);
  void AddServicePeerLimit(const std::string& svc, const BaseLimit& base, const BaseLimitIncrease& inc);
  void AddProtocolLimit(const ProtocolID& proto, const BaseLimit& base, const BaseLimitIncrease& inc);
  void AddProtocolPeerLimit(const ProtocolID& proto, const BaseLimit& base, const BaseLimitIncrease& inc);

  // Every limit scaled for a memory budget in bytes and a descriptor budget; an
  // absent entry map leaves its map absent.
  ConcreteLimitConfig Scale(int64_t memoryBudget, int fdBudget) const;
  // Scale with an eighth of the machine's memory (0 when it cannot be read) and half
  // the process's soft limit on open files.
  ConcreteLimitConfig AutoScale() const { return AutoScale(MachineFacts::ThisMachine()); }
  ConcreteLimitConfig AutoScale(const MachineFacts& facts) const;

  friend bool operator==(const ScalingLimitConfig&, const ScalingLimitConfig&) = default;
};

// The default table; every entry map is absent.
ScalingLimitConfig defaultLimitTable();

// One limit scaled: counts and memory grow by increase × MiB budget / 1024 (the MiB
// budget is 0 up to 128 MiB of memory budget), the descriptor limit is the share of
// the descriptor budget but never below the base. Sums past the int64 range saturate.
BaseLimit scale(const BaseLimit& base, const BaseLimitIncrease& inc, int64_t memoryBudget, int fdBudget);

// The soft limit on open files (at most INT_MAX); 0 after logging "failed to get fd
// limit" when it cannot be read.
int getNumFDs(const MachineFacts& facts);

}  // namespace p2p::rcmgr
