// Limits of the resource manager: the limit record every scope is measured against,
// the limiter that hands each scope its limit, and the two forms of a limit
// configuration: the concrete one, every value settled, and the partial one, whose
// values may be left to a default and which has a JSON text form (the format of a
// limits file).
//
// A limit is the most a scope may hold at once; kUnlimitedLimit (the largest int64)
// means unlimited and 0 admits nothing. In a partial configuration 0 means "the
// default", -1 unlimited and -2 block everything.
//
// Every type here is a value: const operations may run on any number of threads at
// once. The fixed limiter never changes after it is made and is safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/core/peer/peer_id.h"

namespace p2p::rcmgr {

using network::Direction;
using network::ProtocolID;

// "Unlimited" in a limit record.
inline constexpr int64_t kUnlimitedLimit = std::numeric_limits<int64_t>::max();

// The read-only view of a limit that the accounting consults. The stream and
// connection limits of a direction answer the inbound limit for Inbound and the
// outbound one for any other direction (Unknown included).
class Limit {
 public:
  virtual ~Limit() = default;
  virtual int64_t GetConnLimit(Direction dir) const = 0;
  virtual int64_t GetConnTotalLimit() const = 0;
  virtual int64_t GetFDLimit() const = 0;
  virtual int64_t GetMemoryLimit() const = 0;
  virtual int64_t GetStreamLimit(Direction dir) const = 0;
  virtual int64_t GetStreamTotalLimit() const = 0;
};

struct ResourceLimits;

// One limit record; memory in bytes.
struct BaseLimit final : Limit {
  int64_t Streams = 0;          // both directions together
  int64_t StreamsInbound = 0;
  int64_t StreamsOutbound = 0;
  int64_t Conns = 0;            // both directions together
  int64_t ConnsInbound = 0;
  int64_t ConnsOutbound = 0;
  int64_t FD = 0;
  int64_t Memory = 0;

  BaseLimit() = default;
  BaseLimit(int64_t streams, int64_t streams_in, int64_t streams_out, int64_t conns,
            int64_t conns_in, int64_t conns_out, int64_t fd, int64_t memory)
      : Streams(streams), StreamsInbound(streams_in), StreamsOutbound(streams_out),
        Conns(conns), ConnsInbound(conns_in), ConnsOutbound(conns_out), FD(fd), Memory(memory) {}
  BaseLimit(const BaseLimit&) = default;
  BaseLimit& operator=(const BaseLimit&) = default;

  // Every field that is 0 takes the same field of `other`.
  void Apply(const BaseLimit& other);
  // 0 becomes "blockAll", kUnlimitedLimit "unlimited"; other values stay.
  ResourceLimits ToResourceLimits() const;
  // Compact JSON with the field names, each left out when 0.
  std::string MarshalJSON() const;

  int64_t GetConnLimit(Direction dir) const override {
    return dir == Direction::Inbound ? ConnsInbound : ConnsOutbound;
  }
  int64_t GetConnTotalLimit() const override { return Conns; }
  int64_t GetFDLimit() const override { return FD; }
  int64_t GetMemoryLimit() const override { return Memory; }
  int64_t GetStreamLimit(Direction dir) const override {
    return dir == Direction::Inbound ? StreamsInbound : StreamsOutbound;
  }
  int64_t GetStreamTotalLimit() const override { return Streams; }

  friend bool operator==(const BaseLimit& a, const BaseLimit& b) {
    return a.Streams == b.Streams && a.StreamsInbound == b.StreamsInbound &&
           a.StreamsOutbound == b.StreamsOutbound && a.Conns == b.Conns &&
           a.ConnsInbound == b.ConnsInbound && a.ConnsOutbound == b.ConnsOutbound && a.FD == b.FD &&
           a.Memory == b.Memory;
  }
};

// The eight values of a limit record as a copy (what a custom Limit answers).
BaseLimit ToBaseLimit(const Limit& l);

// The special values of a partial configuration.
inline constexpr int64_t kDefaultLimit = 0;    // "default"
inline constexpr int64_t kUnlimited = -1;      // "unlimited"
inline constexpr int64_t kBlockAllLimit = -2;  // "blockAll"

// One value of a partial configuration. LimitVal is written in JSON as a number,
// LimitVal64 (memory) as a string of decimal digits; the special values as their
// names. Reading refuses any value below -2, and reads an explicit 0 as "blockAll".
struct LimitVal {
  int64_t value = kDefaultLimit;
  constexpr LimitVal() = default;
  constexpr LimitVal(int64_t v) : value(v) {}  // NOLINT: a plain number is a value

  // The value settled against the default d.
  int64_t Build(int64_t d) const;
  std::string MarshalJSON() const;
  // On failure the value is unchanged.
  vantle::util::Status UnmarshalJSON(std::string_view text);
  friend bool operator==(LimitVal, LimitVal) = default;
};

struct LimitVal64 {
  int64_t value = kDefaultLimit;
  constexpr LimitVal64() = default;
  constexpr LimitVal64(int64_t v) : value(v) {}  // NOLINT: a plain number is a value

  int64_t Build(int64_t d) const;
  std::string MarshalJSON() const;
  vantle::util::Status UnmarshalJSON(std::string_view text);
  friend bool operator==(LimitVal64, LimitVal64) = default;
};

// The eight limits of a record, each left to a default when 0.
struct ResourceLimits {
  LimitVal Streams;
  LimitVal StreamsInbound;
  LimitVal StreamsOutbound;
  LimitVal Conns;
  LimitVal ConnsInbound;
  LimitVal ConnsOutbound;
  LimitVal FD;
  LimitVal64 Memory;

  // All eight values are "default".
  bool IsDefault() const;
  // nullptr when all eight values are "default", else this record.
  const ResourceLimits* ToMaybeNilPtr() const { return IsDefault() ? nullptr : this; }
  // Each "default" value takes the same value of `other`.
  void Apply(const ResourceLimits& other);
  // Each value settled against the same answer of `defaults`.
  BaseLimit Build(const Limit& defaults) const;
  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

// Maps of a configuration; an absent map reads as empty.
template <class V>
using ServiceMap = std::optional<std::map<std::string, V>>;
template <class V>
using ProtocolMap = std::optional<std::map<ProtocolID, V>>;
template <class V>
using PeerMap = std::optional<std::map<peer::ID, V>>;

class ConcreteLimitConfig;

// A configuration whose values may be left to a default. Its JSON text lists the
// maps first ("Service", "ServicePeer", "Protocol", "ProtocolPeer", "Peer" keyed by
// peer text), then the eleven single records; keys ascend by bytes and every
// all-default record and empty map is left out, so an all-default configuration is
// "{}".
struct PartialLimitConfig {
  ResourceLimits System;
  ResourceLimits Transient;
  ResourceLimits AllowlistedSystem;
  ResourceLimits AllowlistedTransient;
  ResourceLimits ServiceDefault;
  ServiceMap<ResourceLimits> Service;
  ResourceLimits ServicePeerDefault;
  ServiceMap<ResourceLimits> ServicePeer;
  ResourceLimits ProtocolDefault;
  ProtocolMap<ResourceLimits> Protocol;
  ResourceLimits ProtocolPeerDefault;
  ProtocolMap<ResourceLimits> ProtocolPeer;
  ResourceLimits PeerDefault;
  PeerMap<ResourceLimits> Peer;
  ResourceLimits Conn;
  ResourceLimits Stream;

  // A concrete configuration: each value settled against the same class of
  // `defaults`; a map entry against the defaults' entry of its key, else against the
  // class default just built.
  ConcreteLimitConfig Build(const ConcreteLimitConfig& defaults) const;
  // Fills every "default" value from `other`: a map entry from the other's entry of
  // its key, else from this configuration's class default; the other's entries this
  // one lacks are copied in.
  void Apply(const PartialLimitConfig& other);
  // Fails only for a text JSON cannot hold (a name that is not UTF-8).
  vantle::util::Result<std::string> MarshalJSON() const;
  // Reads a whole configuration. A refused text leaves this one unchanged; the error
  // names the member's path ("Service.\"libp2p.ping\".Memory: ..."). Unknown members
  // and values below -2 are refused; an empty map reads as an absent one.
  vantle::util::Status UnmarshalJSON(std::string_view text);
  friend bool operator==(const PartialLimitConfig&, const PartialLimitConfig&) = default;
};

// The reader of limits files: the configuration `text` holds, or why it holds none.
vantle::util::Result<PartialLimitConfig> ReadLimitConfig(std::string_view text);

// A configuration with every value settled. Only this component builds one: by
// scaling (ScalingLimitConfig::Scale) or from a partial one (PartialLimitConfig::Build).
class ConcreteLimitConfig {
 public:
  ConcreteLimitConfig() = default;
  // Every single limit as "blockAll", "unlimited" or its number; the maps as they
  // are. Building the result against any defaults gives this configuration again.
  PartialLimitConfig ToPartialLimitConfig() const;
  friend bool operator==(const ConcreteLimitConfig&, const ConcreteLimitConfig&) = default;

 private:
  friend struct PartialLimitConfig;
  friend struct ScalingLimitConfig;
  friend class fixedLimiter;

  BaseLimit system;
  BaseLimit transient;
  BaseLimit allowlistedSystem;
  BaseLimit allowlistedTransient;
  BaseLimit serviceDefault;
  ServiceMap<BaseLimit> service;
  BaseLimit servicePeerDefault;
  ServiceMap<BaseLimit> servicePeer;
  BaseLimit protocolDefault;
  ProtocolMap<BaseLimit> protocol;
  BaseLimit protocolPeerDefault;
  ProtocolMap<BaseLimit> protocolPeer;
  BaseLimit peerDefault;
  PeerMap<BaseLimit> peer;
  BaseLimit conn;
  BaseLimit stream;
};

// The source of every scope's limit. The service-peer and protocol-peer limits are
// what one peer may use within that service or protocol.
class Limiter {
 public:
  virtual ~Limiter() = default;
  virtual std::shared_ptr<const Limit> GetAllowlistedSystemLimits() const = 0;
  virtual std::shared_ptr<const Limit> GetAllowlistedTransientLimits() const = 0;
  virtual std::shared_ptr<const Limit> GetConnLimits() const = 0;
  virtual std::shared_ptr<const Limit> GetPeerLimits(const peer::ID& p) const = 0;
  virtual std::shared_ptr<const Limit> GetProtocolLimits(const ProtocolID& proto) const = 0;
  virtual std::shared_ptr<const Limit> GetProtocolPeerLimits(const ProtocolID& proto) const = 0;
  virtual std::shared_ptr<const Limit> GetServiceLimits(const std::string& svc) const = 0;
  virtual std::shared_ptr<const Limit> GetServicePeerLimits(const std::string& svc) const = 0;
  virtual std::shared_ptr<const Limit> GetStreamLimits(const peer::ID& p) const = 0;
  virtual std::shared_ptr<const Limit> GetSystemLimits() const = 0;
  virtual std::shared_ptr<const Limit> GetTransientLimits() const = 0;
};

// The limiter of one fixed configuration. A map entry (a named service, protocol or
// peer) is handed out as a copy; the class limits share the limiter's own records.
class fixedLimiter final : public Limiter {
 public:
  explicit fixedLimiter(ConcreteLimitConfig cfg);

  std::shared_ptr<const Limit> GetAllowlistedSystemLimits() const override;
  std::shared_ptr<const Limit> GetAllowlistedTransientLimits() const override;
  std::shared_ptr<const Limit> GetConnLimits() const override;
  std::shared_ptr<const Limit> GetPeerLimits(const peer::ID& p) const override;
  std::shared_ptr<const Limit> GetProtocolLimits(const ProtocolID& proto) const override;
  std::shared_ptr<const Limit> GetProtocolPeerLimits(const ProtocolID& proto) const override;
  std::shared_ptr<const Limit> GetServiceLimits(const std::string& svc) const override;
  std::shared_ptr<const Limit> GetServicePeerLimits(const std::string& svc) const override;
  // The one stream limit; the peer is not consulted.
  std::shared_ptr<const Limit> GetStreamLimits(const peer::ID& p) const override;
  std::shared_ptr<const Limit> GetSystemLimits() const override;
  std::shared_ptr<const Limit> GetTransientLimits() const override;

  PartialLimitConfig ToPartialLimitConfig() const { return cfg_->ToPartialLimitConfig(); }

 private:
  std::shared_ptr<const Limit> Own(const BaseLimit& l) const { return {cfg_, &l}; }
  std::shared_ptr<const ConcreteLimitConfig> cfg_;
};

// Logs "initializing new limiter with config" (debug, field "limits") and returns the
// limiter of `cfg`.
std::shared_ptr<fixedLimiter> NewFixedLimiter(ConcreteLimitConfig cfg);

}  // namespace p2p::rcmgr
