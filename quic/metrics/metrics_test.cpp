/*
 * Drives the metrics tracers through their callbacks and reads the results back from a registry,
 * as an exporter would. Each test, and each row of the close reason table, uses its own registry,
 * so counts start at zero and can be compared exactly. The tests raise events in the order a
 * connection does: start, then key, then close. Durations depend on the real clock, so only the
 * number of samples is checked, not their values.
 */
#include "quic/metrics/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <cmath>
#include <map>
#include <string>

#include "quic/internal/qerr/errors.h"

namespace quic::metrics {
namespace {

using Labels = std::map<std::string, std::string>;

// Finds the member whose label set equals labels exactly; a subset does not match. Going through a
// map makes the order of labels irrelevant. The result points into fams, which must outlive it,
// and is null when nothing matches.
const prometheus::ClientMetric* Find(const std::vector<prometheus::MetricFamily>& fams, const std::string& name,
                                     const Labels& labels) {
  for (const auto& f : fams) {
    if (f.name != name) continue;
    for (const auto& m : f.metric) {
      Labels got;
      for (const auto& l : m.label) got[l.name] = l.value;
      if (got == labels) return &m;
    }
  }
  return nullptr;
}

// Reads one counter from a fresh snapshot. A missing member reads as 0, just like one that was
// never incremented, so only a nonzero expectation proves that the member exists.
double CounterValue(prometheus::Registry& r, const std::string& name, const Labels& labels) {
  const auto fams = r.Collect();
  const auto* m = Find(fams, name, labels);
  return m ? m->counter.value : 0;
}

// The default version is nonzero so that the type decides the label; passing 0 makes a Version
// Negotiation header.
wire::ExtendedHeader Long(protocol::PacketType t, uint32_t version = 1) {
  wire::ExtendedHeader h;
  h.Type = t;
  h.Version = protocol::Version(version);
  return h;
}

TEST(MetricsTracer, FamiliesAndBuckets) {
  prometheus::Registry reg;
  auto a = NewClientConnectionTracerWithRegisterer(reg);
  auto b = NewServerConnectionTracerWithRegisterer(reg);  // registering again is fine
  // Events without a metric stay empty, so a caller has to test a callback before calling it.
  EXPECT_FALSE(a->NegotiatedVersion);
  EXPECT_FALSE(a->Close);
  b->ClosedConnection({});  // a family is exported once it has a member

  const auto fams = reg.Collect();
  std::map<std::string, std::string> help;
  for (const auto& f : fams) help[f.name] = f.help;
  const std::map<std::string, std::string> want = {
      {"corvane_connections_started_total", "Connections Started"},
      {"corvane_connections_closed_total", "Connections Closed"},
      {"corvane_connection_duration_seconds", "Duration of a Connection"},
      {"corvane_handshake_duration_seconds", "Duration of the QUIC Handshake"},
      {"corvane_packets_sent_total", "Packets Sent"},
      {"corvane_packets_received_total", "Packets Received"},
  };
  // Comparing whole maps also catches a family that should not be there, besides wrong names and
  // help texts.
  EXPECT_EQ(help, want);

  // Nothing has been observed yet; the buckets are exported because registration creates the
  // member.
  const auto* hs = Find(fams, "corvane_handshake_duration_seconds", {{"dir", "outgoing"}});
  ASSERT_NE(hs, nullptr);
  ASSERT_EQ(hs->histogram.bucket.size(), 36u);  // 35 and +Inf
  EXPECT_DOUBLE_EQ(hs->histogram.bucket[0].upper_bound, 0.001);
  EXPECT_DOUBLE_EQ(hs->histogram.bucket[1].upper_bound, 0.0013);
  // 0.001 * 1.3 * 1.3. Repeated multiplication by 1.3 gathers rounding error, hence a tolerance
  // here and a wider one for the last bound.
  EXPECT_NEAR(hs->histogram.bucket[2].upper_bound, 0.00169, 1e-12);
  EXPECT_NEAR(hs->histogram.bucket[34].upper_bound, 7.48297, 1e-4);  // 0.001 * 1.3^34
  EXPECT_TRUE(std::isinf(hs->histogram.bucket[35].upper_bound));

  const auto* cd = Find(fams, "corvane_connection_duration_seconds", {{"dir", "incoming"}});
  ASSERT_NE(cd, nullptr);
  ASSERT_EQ(cd->histogram.bucket.size(), 26u);
  EXPECT_DOUBLE_EQ(cd->histogram.bucket[0].upper_bound, 0.0625);
  EXPECT_DOUBLE_EQ(cd->histogram.bucket[1].upper_bound, 0.125);
  // 2^-4 * 2^24 = 2^20. Doubling is exact in binary floating point, so these bounds need no
  // tolerance for gathered error.
  EXPECT_DOUBLE_EQ(cd->histogram.bucket[24].upper_bound, 1048576);
}

TEST(MetricsTracer, PacketsByType) {
  prometheus::Registry reg;
  auto t = NewServerConnectionTracerWithRegisterer(reg);
  t->SentLongHeaderPacket(Long(protocol::PacketType::Initial), 1200, protocol::ECN::NotECT, nullptr, {});
  t->SentLongHeaderPacket(Long(protocol::PacketType::Handshake), 1200, protocol::ECN::NotECT, nullptr, {});
  // The type says Initial but the version is 0, so this has to count as version_negotiation.
  t->ReceivedLongHeaderPacket(Long(protocol::PacketType::Initial, 0), 100, protocol::ECN::NotECT, {});
  t->ReceivedLongHeaderPacket(Long(protocol::PacketType::ZeroRTT), 100, protocol::ECN::NotECT, {});
  t->ReceivedLongHeaderPacket(Long(protocol::PacketType::Retry), 100, protocol::ECN::NotECT, {});
  // Three packets each way: sent and received are separate families, so each must show 3 and not
  // 6.
  for (int i = 0; i < 3; i++) {
    t->SentShortHeaderPacket({}, 50, protocol::ECN::ECT0, nullptr, {});
    t->ReceivedShortHeaderPacket({}, 50, protocol::ECN::ECT0, {});
  }
  EXPECT_EQ(CounterValue(reg, "corvane_packets_sent_total", {{"type", "initial"}}), 1);
  EXPECT_EQ(CounterValue(reg, "corvane_packets_sent_total", {{"type", "handshake"}}), 1);
  EXPECT_EQ(CounterValue(reg, "corvane_packets_sent_total", {{"type", "1rtt"}}), 3);
  EXPECT_EQ(CounterValue(reg, "corvane_packets_received_total", {{"type", "version_negotiation"}}), 1);
  EXPECT_EQ(CounterValue(reg, "corvane_packets_received_total", {{"type", "0rtt"}}), 1);
  EXPECT_EQ(CounterValue(reg, "corvane_packets_received_total", {{"type", "retry"}}), 1);
  EXPECT_EQ(CounterValue(reg, "corvane_packets_received_total", {{"type", "1rtt"}}), 3);
}

TEST(MetricsTracer, CloseReasons) {
  using vantle::util::Error;
  using vantle::util::MakeError;
  // One row per outcome of CloseReason. The two idle timeout rows differ only in handshakeDone,
  // and the wrapped version error shows that the reason is found through added context.
  const struct {
    Error err;
    bool handshakeDone;
    const char* reason;
  } cases[] = {
      {MakeError<qerr::StatelessResetError>(), true, "stateless_reset"},
      {MakeError<qerr::HandshakeTimeoutError>(), false, "handshake_timeout"},
      {MakeError<qerr::IdleTimeoutError>(), true, "idle_timeout"},
      {MakeError<qerr::IdleTimeoutError>(), false, "handshake_timeout"},
      {qerr::NewApplicationError(1, "", true), true, "application_error (remote)"},
      {qerr::NewApplicationError(1, "", false), true, "application_error (local)"},
      {qerr::NewTransportError(qerr::TransportErrorCode::ApplicationError, "", 0, true), true,
       "application_error (remote)"},
      {qerr::NewTransportError(qerr::CryptoErrorCode(40), "", 0, false), false, "crypto_error (local)"},
      {qerr::NewTransportError(qerr::TransportErrorCode::ProtocolViolation, "", 0, false), true,
       "transport_error (local): PROTOCOL_VIOLATION"},
      {qerr::NewTransportError(qerr::TransportErrorCode::ProtocolViolation, "", 0, true), true,
       "transport_error (remote)"},
      {Error::Wrap("dial", MakeError<qerr::VersionNegotiationError>(std::vector<protocol::Version>{},
                                                                     std::vector<protocol::Version>{})),
       false, "version_mismatch"},
      {Error::New("other"), true, "unknown"},
      {Error(), true, "unknown"},
  };
  for (const auto& c : cases) {
    // A new registry per row keeps the expected count at 1 even where rows share a reason, such as
    // the two that give "handshake_timeout".
    prometheus::Registry reg;
    auto t = NewClientConnectionTracerWithRegisterer(reg);
    // Has to precede the key event, which records the time since the start.
    t->StartedConnection({}, {}, {}, {});
    if (c.handshakeDone) t->UpdatedKeyFromTLS(protocol::EncryptionLevel::OneRTT, protocol::Perspective::Client);
    t->ClosedConnection(c.err);
    // The lookup uses the expected reason, so a close filed under another label reads as 0 and
    // fails. The reason is printed to identify the row.
    EXPECT_EQ(CounterValue(reg, "corvane_connections_closed_total", {{"dir", "outgoing"}, {"reason", c.reason}}), 1)
        << c.reason;
  }
}

TEST(MetricsTracer, StartHandshakeAndDurations) {
  prometheus::Registry reg;
  auto early = NewServerConnectionTracerWithRegisterer(reg);
  early->StartedConnection({}, {}, {}, {});
  // Keys other than the client's 1-RTT key do not complete the handshake.
  early->UpdatedKeyFromTLS(protocol::EncryptionLevel::OneRTT, protocol::Perspective::Server);
  // Right side but wrong level, where the call before had the right level but the wrong side: each
  // fails one half of the condition.
  early->UpdatedKeyFromTLS(protocol::EncryptionLevel::Handshake, protocol::Perspective::Client);
  early->ClosedConnection(vantle::util::MakeError<qerr::IdleTimeoutError>());

  // Shares registry and direction with early, so both add to the same members: two starts, but one
  // handshake.
  auto done = NewServerConnectionTracerWithRegisterer(reg);
  done->StartedConnection({}, {}, {}, {});
  done->UpdatedKeyFromTLS(protocol::EncryptionLevel::OneRTT, protocol::Perspective::Client);
  done->ClosedConnection(qerr::NewApplicationError(0, "", false));

  const auto fams = reg.Collect();
  const auto* started = Find(fams, "corvane_connections_started_total", {{"dir", "incoming"}});
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->counter.value, 2);
  // No client tracer exists here, yet the member does, because registering for either side creates
  // both directions. The unchecked dereference depends on that.
  EXPECT_EQ(Find(fams, "corvane_connections_started_total", {{"dir", "outgoing"}})->counter.value, 0);
  const auto* hs = Find(fams, "corvane_handshake_duration_seconds", {{"dir", "incoming"}});
  // The sample comes from done alone; early's two key events were ignored.
  EXPECT_EQ(hs->histogram.sample_count, 1u);
  // Only the connection whose handshake completed records a duration.
  const auto* cd = Find(fams, "corvane_connection_duration_seconds", {{"dir", "incoming"}});
  EXPECT_EQ(cd->histogram.sample_count, 1u);
  // The idle timeout that closed early is filed here because its handshake never completed.
  EXPECT_EQ(CounterValue(reg, "corvane_connections_closed_total", {{"dir", "incoming"}, {"reason", "handshake_timeout"}}),
            1);
  EXPECT_EQ(CounterValue(reg, "corvane_connections_closed_total",
                         {{"dir", "incoming"}, {"reason", "application_error (local)"}}),
            1);
}

}  // namespace
}  // namespace quic::metrics
