/*
 * Checks limit refusals first as errors and then as log fields. The error test builds one refusal
 * of each type and looks for its text, its numbers and the shared limit error, also through a
 * further wrapping. The log test fills a table of entries, compares the key sequence of each row,
 * then reads single values from rows picked by index.
 */
#include "p2pstack/p2p/host/resource-manager/errors.h"

#include <gtest/gtest.h>

#include "p2pstack/core/network/errors.h"

namespace p2p::rcmgr {
namespace {

using vantle::util::Error;
using vantle::util::LogField;

// Keeps order and duplicates, so comparing the result checks the sequence of fields and not just
// their presence.
std::vector<std::string> keys(const std::vector<LogField>& f) {
  std::vector<std::string> k;
  for (const auto& x : f) k.push_back(x.key);
  return k;
}

// A missing key gives a marker text, so a failed comparison tells an absent field from an empty
// one.
std::string value(const std::vector<LogField>& f, const std::string& key) {
  for (const auto& x : f)
    if (x.key == key) return x.value;
  return "<absent>";
}

TEST(LimitErrors, RefusalsCarryTheirNumbersAndTheSharedError) {
  // The shared error goes in as a format argument; the Is check below needs it to stay reachable
  // as a cause, not merely printed.
  Error desc = vantle::util::Errorf("peer:abc: cannot reserve inbound stream: {}", network::ErrLimitExceeded);
  Error stream = NewErrStreamOrConnLimitExceeded(4, 1, 4, desc);
  EXPECT_EQ(stream.Message(), "peer:abc: cannot reserve inbound stream: resource limit exceeded");
  EXPECT_TRUE(vantle::util::Is(stream, network::ErrLimitExceeded));
  EXPECT_TRUE(stream.Temporary());
  EXPECT_FALSE(stream.Timeout());
  auto* e = stream.As<ErrStreamOrConnLimitExceeded>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->current, 4);
  EXPECT_EQ(e->attempted, 1);
  EXPECT_EQ(e->limit, 4);
  // Both refusal types lead to the same shared error, so only the concrete type tells them apart.
  EXPECT_EQ(stream.As<ErrMemoryLimitExceeded>(), nullptr);

  // Wrapped once more by a caller, the numbers are still found.
  Error wrapped = Error::Wrap("transient", stream);
  // Comparing with e asks for the very same payload object: wrapping must share it, not copy it.
  EXPECT_EQ(wrapped.As<ErrStreamOrConnLimitExceeded>(), e);

  // 100 held and 50 asked for make 150, over the limit of 128. The constructor only stores these
  // numbers and does not compare them.
  Error mem = NewErrMemoryLimitExceeded(100, 50, 128, 152);
  EXPECT_EQ(mem.Message(), "resource limit exceeded");
  EXPECT_TRUE(vantle::util::Is(mem, network::ErrLimitExceeded));
  ASSERT_NE(mem.As<ErrMemoryLimitExceeded>(), nullptr);
  EXPECT_EQ(mem.As<ErrMemoryLimitExceeded>()->priority, 152);
}

TEST(LimitErrors, LogValues) {
  // The two stream counts differ, so the formatted text checked below would show them swapped.
  network::ScopeStat stat{1, 2, 0, 0, 0, 4096};
  Error count = NewErrStreamOrConnLimitExceeded(
      8, 1, 8, vantle::util::Errorf("conn-1: cannot reserve connection: {}", network::ErrLimitExceeded));
  Error mem = NewErrMemoryLimitExceeded(4096, 10, 4100, 255);
  const Error& closed = network::ErrScopeClosed;  // of neither type
  using Keys = std::vector<std::string>;
  // Rows are also read by index after the loop, so a new row belongs at the end.
  struct Case {
    const char* what;
    std::vector<LogField> got;
    Keys want;
  } cases[] = {
      {"stream, own scope", logValuesStreamLimit("stream-3", "", network::Direction::Inbound, stat, count),
       Keys{"scope", "direction", "current", "attempted", "limit", "stat", "error"}},
      {"stream, edge", logValuesStreamLimit("stream-3", "system", network::Direction::Outbound, stat, count),
       Keys{"scope", "edge", "direction", "current", "attempted", "limit", "stat", "error"}},
      {"stream, closed", logValuesStreamLimit("stream-3", "peer:x", network::Direction::Unknown, stat, closed),
       Keys{"scope", "edge", "direction", "stat", "error"}},
      {"conn", logValuesConnLimit("conn-1", "", network::Direction::Inbound, true, stat, count),
       Keys{"scope", "direction", "usefd", "current", "attempted", "limit", "stat", "error"}},
      {"conn, closed", logValuesConnLimit("conn-1", "transient", network::Direction::Inbound, false, stat, closed),
       Keys{"scope", "edge", "direction", "usefd", "stat", "error"}},
      {"memory", logValuesMemoryLimit("conn-1", "", stat, mem),
       Keys{"scope", "current", "attempted", "priority", "limit", "stat", "error"}},
      {"memory, edge, counted", logValuesMemoryLimit("conn-1", "system", stat, count),
       Keys{"scope", "edge", "stat", "error"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(c.got), c.want) << c.what;

  const auto& conn = cases[3].got;
  EXPECT_EQ(value(conn, "direction"), "Inbound");
  EXPECT_EQ(value(conn, "usefd"), "true");
  EXPECT_EQ(value(conn, "current"), "8");
  EXPECT_EQ(value(conn, "stat"),
            "{NumStreamsInbound:1 NumStreamsOutbound:2 NumConnsInbound:0 NumConnsOutbound:0 NumFD:0 Memory:4096}");
  EXPECT_EQ(value(conn, "error"), "conn-1: cannot reserve connection: resource limit exceeded");
  EXPECT_EQ(value(cases[1].got, "edge"), "system");
  EXPECT_EQ(value(cases[2].got, "direction"), "Unknown");
  // The largest uint8_t must come out as digits.
  EXPECT_EQ(value(cases[5].got, "priority"), "255");
}

}  // namespace
}  // namespace p2p::rcmgr
