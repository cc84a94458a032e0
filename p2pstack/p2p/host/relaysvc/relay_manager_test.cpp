// The relay manager on a real host, driven by reachability events on the host's bus.
#include "p2pstack/p2p/host/relaysvc/relay_manager.h"

#include <gtest/gtest.h>

#include "util/testing/test_deadline.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/protocol/circuitv2/testing/node.h"

#include <prometheus/registry.h>

namespace p2p::relaysvc {
namespace {

namespace vu = vantle::util;
namespace relay = circuitv2::relay;
using vu::testutil::Eventually;

// Counts the services started and stopped.
struct StatusTracer final : relay::MetricsTracer {
  // Atomic because the manager's own task reports the status while the test thread reads the
  // counts.
  std::atomic<int> on{0}, off{0};
  void BytesTransferred(int64_t) override {}
  void ConnectionClosed(vu::Duration) override {}
  void ConnectionOpened() override {}
  void ConnectionRequestHandled(int32_t) override {}
  // The conditional picks the counter itself, not a copy of its value: true raises `on`, false
  // raises `off`.
  void RelayStatus(bool enabled) override { ++(enabled ? on : off); }
  void ReservationAllowed(bool) override {}
  void ReservationClosed(int64_t) override {}
  void ReservationRequestHandled(int32_t) override {}
};

struct Manager : ::testing::Test {
  void SetUp() override {
    circuitv2::testing::CircuitNodeOptions o;
    o.client = false;
    auto made = circuitv2::testing::NewCircuitNode(o);
    ASSERT_TRUE(made);
    n = std::move(*made);
    // Stateful makes the bus hand the last event to a manager that subscribes after it was
    // emitted.
    auto em = n->node->bus->Emitter(event::TypeOf<event::EvtLocalReachabilityChanged>(), {eventbus::Stateful});
    ASSERT_TRUE(em);
    emitter = std::move(*em);
  }
  // A failed assertion leaves this helper only; the test body runs on with the failure recorded.
  void Emit(network::Reachability r) { ASSERT_TRUE(emitter->Emit(event::EvtLocalReachabilityChanged{r}).ok()); }
  std::unique_ptr<circuitv2::testing::CircuitNode> n;
  std::unique_ptr<event::Emitter> emitter;
  std::shared_ptr<StatusTracer> tracer = std::make_shared<StatusTracer>();
};

TEST_F(Manager, FollowsReachability) {
  // The bus keeps the last event: a manager made after it starts from it.
  Emit(network::Reachability::Public);
  auto m = RelayManager::NewRelayManager(n->Host(), {relay::WithMetricsTracer(tracer)});
  // The manager acts on its own task, so the service appears some time after Emit returned: poll,
  // do not read once.
  ASSERT_TRUE(Eventually([&] { return m->Relay() != nullptr; }));
  // Holding the first service keeps its memory in use, so the second cannot get the same address
  // and the comparison below means something.
  auto first = m->Relay();
  // The repeat has no effect to wait for. The Private sent after it has one: once that is seen,
  // the repeat was handled too.
  Emit(network::Reachability::Public);
  Emit(network::Reachability::Private);
  ASSERT_TRUE(Eventually([&] { return m->Relay() == nullptr; }));
  EXPECT_EQ(tracer->on.load(), 1) << "a repeated Public changes nothing";
  EXPECT_EQ(tracer->off.load(), 1);
  Emit(network::Reachability::Unknown);  // nothing runs: nothing to do
  Emit(network::Reachability::Public);
  ASSERT_TRUE(Eventually([&] { return m->Relay() != nullptr; }));
  EXPECT_NE(m->Relay(), first);
  EXPECT_EQ(m->Relay()->Reservations(), 0u);
  EXPECT_EQ(tracer->on.load(), 2);
  ASSERT_TRUE(m->Close());
  EXPECT_EQ(tracer->off.load(), 2) << "Close closes the running service first";
  EXPECT_EQ(m->Relay(), nullptr);
  ASSERT_TRUE(m->Close());
}

TEST_F(Manager, FailedCreationIsRetriedOnTheNextPublic) {
  // fetch_sub returns the old value: the first creation sees 1 and fails, the next sees 0 and
  // succeeds. Shared, because copies of the option must use one counter.
  auto failures = std::make_shared<std::atomic<int>>(1);
  relay::Option failOnce = [failures](relay::Relay&) -> vu::Status {
    if (failures->fetch_sub(1) > 0) return vu::Error::New("not yet");
    return {};
  };
  auto m = RelayManager::NewRelayManager(n->Host(), {failOnce, relay::WithMetricsTracer(tracer)});
  Emit(network::Reachability::Public);
  // Relay() is null before the event as well; waiting for the counter proves that a creation was
  // tried.
  ASSERT_TRUE(Eventually([&] { return failures->load() == 0; }));
  EXPECT_EQ(m->Relay(), nullptr);
  Emit(network::Reachability::Public);
  ASSERT_TRUE(Eventually([&] { return m->Relay() != nullptr; }));
  EXPECT_TRUE(m->Close());
}

// Gives -1 while the gauge is absent or has no sample, which differs from both stopped (0) and
// running (1).
double Status(prometheus::Registry& reg) {
  for (const auto& f : reg.Collect()) {
    if (f.name == "libp2p_relaysvc_status" && !f.metric.empty()) return f.metric[0].gauge.value;
  }
  return -1;
}

// The host builds the manager when asked, with its metrics tracer, and closes it.
TEST(HostRelayService, BuiltAndClosedByTheHost) {
  // Declared before the node, so it outlives the host that is given its address.
  prometheus::Registry reg;
  basichost::testing::NodeOptions no;
  no.kind = basichost::testing::Kind::QUIC;
  no.host.EnableRelayService = true;
  no.host.EnableMetrics = true;
  no.host.PrometheusRegisterer = &reg;
  auto n = basichost::testing::NewNode(std::move(no));
  ASSERT_TRUE(n) << n.error().Message();
  auto em = (*n)->bus->Emitter(event::TypeOf<event::EvtLocalReachabilityChanged>(), {eventbus::Stateful});
  ASSERT_TRUE(em);
  ASSERT_TRUE((*em)->Emit(event::EvtLocalReachabilityChanged{network::Reachability::Public}).ok());
  ASSERT_TRUE(Eventually([&] { return Status(reg) == 1; }));
  (void)(*em)->Close();
  (void)(*n)->host->Close();
  // Read once, without polling: the service must be stopped by the time the host's Close returns.
  EXPECT_EQ(Status(reg), 0);
}

}  // namespace
}  // namespace p2p::relaysvc
