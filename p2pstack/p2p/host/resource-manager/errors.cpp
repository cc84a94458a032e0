/*
 * Turns limit refusals into error values and flattens them into the named fields of debug entries.
 * A refusal keeps its numbers beside an inner error whose text it repeats, and lists that inner
 * error as its cause, so a search through the causes can reach the shared limit error. The log
 * builders get the numbers back by asking the error for its concrete type, and an error of another
 * type still yields an entry, just without numbers. The order of the pushes is the order of the
 * fields.
 */
#include "p2pstack/p2p/host/resource-manager/errors.h"

#include <fmt/format.h>

#include "p2pstack/core/network/errors.h"

namespace p2p::rcmgr {

using vantle::util::Error;
using vantle::util::LogField;

// causes_ copies the member err, not the parameter e, which has been moved from by then. This
// relies on err being declared before causes_, since members are initialised in declaration order.
ErrStreamOrConnLimitExceeded::ErrStreamOrConnLimitExceeded(int64_t cur, int64_t att, int64_t lim, Error e)
    : current(cur), attempted(att), limit(lim), err(std::move(e)), causes_{err} {}

// The inner error is the shared one itself, so the message names no amounts; they are found only
// in the fields.
ErrMemoryLimitExceeded::ErrMemoryLimitExceeded(int64_t cur, int64_t att, int64_t lim, uint8_t prio)
    : current(cur), attempted(att), limit(lim), priority(prio), err(network::ErrLimitExceeded), causes_{err} {}

Error NewErrStreamOrConnLimitExceeded(int64_t current, int64_t attempted, int64_t limit, Error err) {
  return vantle::util::MakeError<ErrStreamOrConnLimitExceeded>(current, attempted, limit, std::move(err));
}

Error NewErrMemoryLimitExceeded(int64_t current, int64_t attempted, int64_t limit, uint8_t priority) {
  return vantle::util::MakeError<ErrMemoryLimitExceeded>(current, attempted, limit, priority);
}

// A doubled brace is fmt's escape for a literal one. The closing run of three ends the Memory
// placeholder and then prints one brace.
std::string FormatScopeStat(const network::ScopeStat& s) {
  return fmt::format("{{NumStreamsInbound:{} NumStreamsOutbound:{} NumConnsInbound:{} NumConnsOutbound:{} NumFD:{} "
                     "Memory:{}}}",
                     s.NumStreamsInbound, s.NumStreamsOutbound, s.NumConnsInbound, s.NumConnsOutbound, s.NumFD,
                     s.Memory);
}

namespace {

std::vector<LogField> scopeAndEdge(std::string_view scope, std::string_view edge) {
  std::vector<LogField> f{{"scope", std::string(scope)}};
  if (!edge.empty()) f.push_back({"edge", std::string(edge)});
  return f;
}

// Adds nothing when err holds no count refusal, such as a closed scope.
void addCountValues(std::vector<LogField>& f, const Error& err) {
  if (auto* e = err.As<ErrStreamOrConnLimitExceeded>()) {
    f.push_back({"current", std::to_string(e->current)});
    f.push_back({"attempted", std::to_string(e->attempted)});
    f.push_back({"limit", std::to_string(e->limit)});
  }
}

void addStatAndError(std::vector<LogField>& f, const network::ScopeStat& stat, const Error& err) {
  f.push_back({"stat", FormatScopeStat(stat)});
  f.push_back({"error", err.Message()});
}

}  // namespace

std::vector<LogField> logValuesStreamLimit(std::string_view scope, std::string_view edge, network::Direction dir,
                                           const network::ScopeStat& stat, const Error& err) {
  auto f = scopeAndEdge(scope, edge);
  f.push_back({"direction", network::String(dir)});
  addCountValues(f, err);
  addStatAndError(f, stat, err);
  return f;
}

std::vector<LogField> logValuesConnLimit(std::string_view scope, std::string_view edge, network::Direction dir,
                                         bool usefd, const network::ScopeStat& stat, const Error& err) {
  auto f = scopeAndEdge(scope, edge);
  f.push_back({"direction", network::String(dir)});
  f.push_back({"usefd", usefd ? "true" : "false"});
  addCountValues(f, err);
  addStatAndError(f, stat, err);
  return f;
}

std::vector<LogField> logValuesMemoryLimit(std::string_view scope, std::string_view edge,
                                           const network::ScopeStat& stat, const Error& err) {
  auto f = scopeAndEdge(scope, edge);
  if (auto* e = err.As<ErrMemoryLimitExceeded>()) {
    f.push_back({"current", std::to_string(e->current)});
    f.push_back({"attempted", std::to_string(e->attempted)});
    // The uint8_t is promoted to int here, so 255 is written as digits and not as a character.
    f.push_back({"priority", std::to_string(e->priority)});
    f.push_back({"limit", std::to_string(e->limit)});
  }
  addStatAndError(f, stat, err);
  return f;
}

}  // namespace p2p::rcmgr
