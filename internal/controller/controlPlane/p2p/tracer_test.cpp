// The control plane's tracer: the logged line of each kind of payload.
#include "internal/controller/controlPlane/p2p/tracer.h"

#include <gtest/gtest.h>

#include "util/testing/log_capture.h"

namespace vantle::controlplane::overlay {
namespace {

using namespace std::chrono_literals;
namespace hp = ::p2p::holepunch;

// Runs one tracer over all payload kinds and compares the whole message, so member order, number
// form and left-out members are all checked.
TEST(ControlPlaneTracerTest, LogsThePayloadAsASortedMap) {
  struct Case {
    std::string type;
    decltype(hp::Event::Evt) payload;
    std::string line;
  };
  // Durations appear as nanosecond counts: 1500ms is 1.5e+09. 999999ns and 1ms sit on either side
  // of the switch to exponent form, at exponents 5 and 6.
  const Case cases[] = {
      {"DirectDial", hp::DirectDialEvt{false, 1500ms, "dial backoff"},
       "hole punch event: map[EllapsedTime:1.5e+09 Error:dial backoff Success:false]"},
      // An empty error is left out of the payload.
      {"EndHolePunch", hp::EndHolePunchEvt{true, 250ns, ""}, "hole punch event: map[EllapsedTime:250 Success:true]"},
      {"StartHolePunch", hp::StartHolePunchEvt{{"/ip4/1.2.3.4/udp/1/quic-v1", "/ip6/::1/udp/2/quic-v1"}, 999999ns},
       "hole punch event: map[RTT:999999 RemoteAddrs:[/ip4/1.2.3.4/udp/1/quic-v1 /ip6/::1/udp/2/quic-v1]]"},
      {"StartHolePunch", hp::StartHolePunchEvt{{}, 1ms}, "hole punch event: map[RTT:1e+06 RemoteAddrs:[]]"},
      {"HolePunchAttempt", hp::HolePunchAttemptEvt{3}, "hole punch event: map[Attempt:3]"},
      {"ProtocolError", hp::ProtocolErrorEvt{"unexpected \"CONNECT\""},
       "hole punch event: map[Error:unexpected \"CONNECT\"]"},
  };
  HolePunchTracer tracer;
  for (const auto& c : cases) {
    // A fresh capture for each case, made before Trace runs, so the count below covers this case's
    // line alone.
    util::ScopedLogCapture logs;
    tracer.Trace(hp::Event{1, {}, {}, c.type, c.payload});
    auto entries = logs.Entries();
    // Must stop the test on a mismatch, since the checks below index the first entry; the same
    // holds for the field count.
    ASSERT_EQ(entries.size(), 1u) << c.line;
    EXPECT_EQ(entries[0].message, c.line);
    EXPECT_EQ(entries[0].level, util::LogLevel::Debug);
    ASSERT_EQ(entries[0].fields.size(), 2u);
    EXPECT_EQ(entries[0].fields[1].value, "hole_punch_trace");
  }
}

}  // namespace
}  // namespace vantle::controlplane::overlay
