// The refusals of the resource manager and the named values its debug entries carry.
//
// A refusal reads as the description the accounting built, and carries its numbers:
// util::Is(err, network::ErrLimitExceeded) finds every refusal (and Temporary() holds
// for it), err.As<ErrStreamOrConnLimitExceeded>() or err.As<ErrMemoryLimitExceeded>()
// its numbers. Immutable values; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/log_sink.h"
#include "p2pstack/core/network/rcmgr.h"

namespace p2p::rcmgr {

// A stream or connection refused by a count limit.
class ErrStreamOrConnLimitExceeded final : public vantle::util::ErrorPayload {
 public:
  ErrStreamOrConnLimitExceeded(int64_t current, int64_t attempted, int64_t limit, vantle::util::Error err);

  int64_t current;    // held before the attempt (in its direction, or both for a total)
  int64_t attempted;  // asked for
  int64_t limit;      // the limit that refused it
  vantle::util::Error err;  // the description; wraps network::ErrLimitExceeded

  std::string Message() const override { return err.Message(); }
  const std::vector<vantle::util::Error>* Causes() const override { return &causes_; }

 private:
  std::vector<vantle::util::Error> causes_;
};

// A memory reservation refused.
class ErrMemoryLimitExceeded final : public vantle::util::ErrorPayload {
 public:
  ErrMemoryLimitExceeded(int64_t current, int64_t attempted, int64_t limit, uint8_t priority);

  int64_t current;
  int64_t attempted;
  int64_t limit;
  uint8_t priority;
  vantle::util::Error err;  // network::ErrLimitExceeded itself

  std::string Message() const override { return err.Message(); }
  const std::vector<vantle::util::Error>* Causes() const override { return &causes_; }

 private:
  std::vector<vantle::util::Error> causes_;
};

vantle::util::Error NewErrStreamOrConnLimitExceeded(int64_t current, int64_t attempted, int64_t limit,
                                                    vantle::util::Error err);
vantle::util::Error NewErrMemoryLimitExceeded(int64_t current, int64_t attempted, int64_t limit,
                                              uint8_t priority);

// The named values of a refusal's debug entry, in this order: "scope", "edge" (only
// when `edge` is not empty: the related scope that refused), "direction", ("usefd"),
// the refusal's numbers when `err` carries them, "stat" and "error".
std::vector<vantle::util::LogField> logValuesStreamLimit(std::string_view scope, std::string_view edge,
                                                         network::Direction dir, const network::ScopeStat& stat,
                                                         const vantle::util::Error& err);
std::vector<vantle::util::LogField> logValuesConnLimit(std::string_view scope, std::string_view edge,
                                                       network::Direction dir, bool usefd,
                                                       const network::ScopeStat& stat,
                                                       const vantle::util::Error& err);
// "scope", "edge", then "current", "attempted", "priority", "limit" when `err`
// carries them, "stat", "error".
std::vector<vantle::util::LogField> logValuesMemoryLimit(std::string_view scope, std::string_view edge,
                                                         const network::ScopeStat& stat,
                                                         const vantle::util::Error& err);

// "{NumStreamsInbound:1 NumStreamsOutbound:0 NumConnsInbound:0 NumConnsOutbound:0
// NumFD:0 Memory:0}".
std::string FormatScopeStat(const network::ScopeStat& s);

}  // namespace p2p::rcmgr
