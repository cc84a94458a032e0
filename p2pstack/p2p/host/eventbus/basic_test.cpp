/*
 * Exercises the event bus through its public interface: delivery order, kept events, blocking
 * emits, errors, names and metrics. Two small event types are emitted, and Next turns whatever a
 * subscription yields into one integer, so that a mixed sequence can be compared as plain numbers.
 * Tests that fill a queue emit from a second thread, because Emit waits there until a reader or a
 * Close frees it. Time-dependent behaviour runs on a manual clock, so the one-second warning is
 * reached by advancing the clock instead of sleeping.
 */
#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <thread>

#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"

namespace p2p::eventbus {
namespace {

using event::TypeOf;
using vantle::util::testutil::Soon;

// The name constant gives this type the text "event.EventA", which the warning, death and metrics
// tests expect. EventB has none and is shown by its qualified C++ name.
struct EventA {
  static constexpr std::string_view kEventTypeName = "event.EventA";
  int n = 0;
};
struct EventB {
  int n = 0;
};

// Maps an event to one number: EventA{3} gives 3, EventB{4} gives 1004, and a failure gives -1.
// Values of EventA must stay below 1000 for the two types to remain distinguishable.
int Next(event::Subscription& sub) {
  // The deadline turns a missing event into a test failure instead of a hang.
  auto v = sub.Out().Recv(Soon());
  if (!v) {
    ADD_FAILURE() << "no event: " << v.error().Message();
    return -1;
  }
  if (auto* a = std::any_cast<EventA>(&*v)) return a->n;
  if (auto* b = std::any_cast<EventB>(&*v)) return 1000 + b->n;
  ADD_FAILURE() << "unexpected event type " << v->type().name();
  return -1;
}

using vantle::util::testutil::Eventually;

TEST(EventBus, DeliversInEmitOrderToEverySubscriber) {
  auto bus = NewBus();
  auto em = bus->Emitter(TypeOf<EventA>()).value();
  auto emb = bus->Emitter(TypeOf<EventB>()).value();
  auto one = bus->Subscribe({TypeOf<EventA>()}, {BufSize(4)}).value();
  auto both = bus->Subscribe({TypeOf<EventA>(), TypeOf<EventB>()}, {BufSize(4)}).value();
  auto all = bus->Subscribe({event::WildcardSubscription}, {BufSize(4)}).value();

  // Far more events than the queues hold: emits wait for the readers, none is lost.
  constexpr int kEvents = 200;
  // want_one gets 200 entries. want_both gets 220, as each tenth i adds 1000 + i right after i: 0,
  // 1000, 1, 2 and so on. One thread emits both types in turn, so this interleaving is fixed for
  // the wildcard subscriber too.
  std::vector<int> want_one, want_both;
  for (int i = 0; i < kEvents; i++) {
    want_one.push_back(i);
    want_both.push_back(i);
    if (i % 10 == 0) want_both.push_back(1000 + i);
  }
  std::vector<int> got[3];
  event::Subscription* subs[3] = {one.get(), both.get(), all.get()};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    std::size_t n = r == 0 ? want_one.size() : want_both.size();
    // Each reader appends only to its own got[r], so the vectors need no lock; they are compared
    // after the joins. r and n are copied because both change or end with the loop iteration.
    readers.emplace_back([&, r, n] {
      for (std::size_t i = 0; i < n; i++) got[r].push_back(Next(*subs[r]));
    });
  }
  for (int i = 0; i < kEvents; i++) {
    ASSERT_TRUE(em->Emit(EventA{i}));
    if (i % 10 == 0) {
      ASSERT_TRUE(emb->Emit(EventB{i}));
    }
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(got[0], want_one);
  EXPECT_EQ(got[1], want_both);
  EXPECT_EQ(got[2], want_both);
  // The reader took exactly 200 events, so anything left here would be a duplicate or an event of
  // the wrong type.
  EXPECT_FALSE(one->Out().TryRecv());
}

TEST(EventBus, StatefulTypesHandTheirLastEventToNewSubscribers) {
  auto bus = NewBus();
  auto stateful = bus->Emitter(TypeOf<EventA>(), {Stateful}).value();
  auto plain = bus->Emitter(TypeOf<EventB>()).value();
  // Nobody is subscribed yet, so only what the node keeps can reach the subscriber created below:
  // the 3, not the 1 or 2.
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(stateful->Emit(EventA{i}));
    ASSERT_TRUE(plain->Emit(EventB{i}));
  }
  auto sub = bus->Subscribe({TypeOf<EventA>(), TypeOf<EventB>()}).value();
  EXPECT_EQ(Next(*sub), 3);
  EXPECT_FALSE(sub->Out().TryRecv());  // nothing kept for the plain type
  ASSERT_TRUE(plain->Emit(EventB{4}));
  EXPECT_EQ(Next(*sub), 1004);

  // A rendezvous queue gets the kept event once its reader comes.
  auto rendezvous = bus->Subscribe({TypeOf<EventA>()}, {BufSize(0)}).value();
  EXPECT_EQ(Next(*rendezvous), 3);
  // An open subscription keeps the node alive, so this one has to go before the end of the test
  // can observe the node's removal.
  rendezvous.reset();

  // The node outlives its last stateful emitter while a subscriber holds it...
  ASSERT_TRUE(stateful->Close());
  auto later = bus->Subscribe({TypeOf<EventA>()}).value();
  EXPECT_EQ(Next(*later), 3);
  // ...and goes, with its kept event, when the last subscriber leaves.
  ASSERT_TRUE(sub->Close());
  ASSERT_TRUE(later->Close());
  // This subscription creates a new node, which has no last event to hand over.
  auto fresh = bus->Subscribe({TypeOf<EventA>()}).value();
  EXPECT_FALSE(fresh->Out().TryRecv());
}

TEST(EventBus, SlowConsumerIsReportedAfterOneSecondAndNothingIsDropped) {
  vantle::util::ScopedLogCapture logs;
  // Time moves only through Advance, so the test can stop exactly one millisecond short of the
  // warning.
  vantle::util::ManualClock clock;
  vantle::util::TimerService timers(clock);
  auto bus = NewBus({WithTimerService(timers)});
  auto em = bus->Emitter(TypeOf<EventA>()).value();
  auto sub = bus->Subscribe({TypeOf<EventA>()}, {Name("slowpoke")}).value();

  for (int i = 0; i < 16; i++) ASSERT_TRUE(em->Emit(EventA{i}));  // the default buffer of 16
  std::atomic<bool> done{false};
  // The queue already holds 16 events, so this emit blocks and needs its own thread.
  std::thread seventeenth([&] {
    EXPECT_TRUE(em->Emit(EventA{16}));
    done = true;
  });
  // The clock may move only after the waiting emit has armed its timer; advancing earlier would
  // not count towards that emit's second.
  ASSERT_TRUE(Eventually([&] { return timers.ArmedCount() == 1; }));  // the emit is waiting
  // 999 ms must not log, while the further 1 ms completes the second and must.
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(logs.Find("slow consumer"));
  clock.Advance(std::chrono::milliseconds(1));
  vantle::util::ScopedLogCapture::Entry e;
  ASSERT_TRUE(logs.WaitFor("slow consumer", Soon(), &e));
  EXPECT_EQ(e.message,
            "subscriber named \"slowpoke\" is a slow consumer of event.EventA. This can lead to libp2p stalling "
            "and hard to debug issues.");
  EXPECT_EQ(e.level, vantle::util::LogLevel::Error);
  EXPECT_EQ(e.subsystem, "eventbus");
  // The warning only reports; the emit is still waiting for space.
  EXPECT_FALSE(done.load());

  EXPECT_EQ(Next(*sub), 0);  // one read lets the emit complete
  seventeenth.join();
  // Event 0 was read above and 16 took the freed slot, so 1 to 16 remain, in order.
  for (int i = 1; i <= 16; i++) EXPECT_EQ(Next(*sub), i);
  int warnings = 0;
  for (const auto& entry : logs.Entries()) warnings += entry.message.find("slow consumer") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

TEST(EventBus, ClosingAStalledSubscriptionReleasesTheEmitter) {
  auto bus = NewBus();
  auto em = bus->Emitter(TypeOf<EventA>()).value();
  auto stalled = bus->Subscribe({TypeOf<EventA>()}, {BufSize(1)}).value();
  auto wild = bus->Subscribe({event::WildcardSubscription}, {BufSize(1)}).value();
  // Fills both queues of capacity 1, so the next emit has to wait on each of them.
  ASSERT_TRUE(em->Emit(EventA{1}));
  // The emit may start before or after the closes below. Either way it has to return success,
  // since a closed subscription no longer holds it up.
  std::thread blocked([&] { EXPECT_TRUE(em->Emit(EventA{2})); });
  ASSERT_TRUE(stalled->Close());
  ASSERT_TRUE(stalled->Close());  // a second Close is harmless
  // Both subscriptions have to close, because either full queue alone would keep the emit waiting.
  ASSERT_TRUE(wild->Close());
  blocked.join();
  // What was queued before the close can still be read, then the queue ends.
  EXPECT_EQ(Next(*stalled), 1);
  // Recv takes no deadline here: on a closed and drained queue it has to return without a value.
  EXPECT_FALSE(stalled->Out().Recv().has_value());
  ASSERT_TRUE(em->Emit(EventA{3}));  // nobody left: returns at once
}

TEST(EventBus, Errors) {
  auto bus = NewBus();
  auto failing = [](event::SubSettings&) { return vantle::util::Status(vantle::util::Error::New("bad option")); };
  struct Case {
    std::string got;
    std::string want;
  };
  // An unexpected success becomes "ok", so it shows up as a text mismatch instead of an access to
  // a missing error.
  auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().Message(); };
  std::vector<Case> cases = {
      {msg(bus->Emitter(event::WildcardSubscription)), "illegal emitter for wildcard subscription"},
      {msg(bus->Emitter(event::Type())), "emitter called with non-pointer type"},
      {msg(bus->Subscribe({TypeOf<EventA>(), event::WildcardSubscription})),
       "wildcard subscriptions must be started separately"},
      {msg(bus->Subscribe({TypeOf<EventA>(), event::Type()})), "subscribe called with non-pointer type"},
      {msg(bus->Subscribe({TypeOf<EventA>()}, {failing})), "bad option"},
  };
  // These cases need a closed emitter, so they are appended after the table is built.
  auto em = bus->Emitter(TypeOf<EventA>()).value();
  ASSERT_TRUE(em->Close());
  cases.push_back({msg(em->Emit(EventA{})), "emitter is closed"});
  cases.push_back({msg(em->Close()), "closed an emitter more than once"});
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Nothing failed above registered a type.
  EXPECT_TRUE(bus->GetAllEventTypes().empty());
}

TEST(EventBusDeathTest, EmitOfAnotherTypeIsAProgrammingError) {
  auto bus = NewBus();
  auto em = bus->Emitter(TypeOf<EventA>()).value();
  // EXPECT_DEATH runs the statement in a child process and matches its error output; ".*" absorbs
  // the namespace in front of EventB.
  EXPECT_DEATH((void)em->Emit(EventB{}), "Emit called with wrong type. expected: event.EventA, got: .*EventB");
}

TEST(EventBus, SubscriberNamesAndEventTypes) {
  auto bus = NewBus();
  // The Subscribe call has to stay on the very next line, since its line number is part of the
  // expected name. Putting anything between the two breaks the test.
  const int line = __LINE__ + 1;
  auto sub = bus->Subscribe({TypeOf<EventA>()}).value();
  EXPECT_EQ(sub->Name(), "p2pstack/p2p/host/eventbus/basic_test.cpp-L" + std::to_string(line));
  auto named = bus->Subscribe({TypeOf<EventB>()}, {Name("mine")}).value();
  EXPECT_EQ(named->Name(), "mine");
  EXPECT_EQ(TypeOf<event::EvtPeerConnectednessChanged>().String(), "event.EvtPeerConnectednessChanged");
  EXPECT_EQ(TypeOf<EventB>().String(), "p2p::eventbus::(anonymous namespace)::EventB");

  auto types = bus->GetAllEventTypes();
  EXPECT_EQ(types.size(), 2u);
  // This subscription was the only holder of EventB's node, so the type disappears from the list.
  named.reset();
  types = bus->GetAllEventTypes();
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0], TypeOf<EventA>());
}

// Returns the value of the first series in the family with the given label, or -1 when there is
// none. That keeps an absent series apart from one that has dropped to 0.
double Value(prometheus::Registry& reg, const std::string& family, const std::string& label, const std::string& v) {
  for (const auto& f : reg.Collect()) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      for (const auto& l : m.label) {
        if (l.name == label && l.value == v) return f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
      }
    }
  }
  return -1;
}

TEST(EventBus, Metrics) {
  prometheus::Registry reg;
  auto bus = NewBus({WithMetricsTracer(NewMetricsTracer({WithRegisterer(reg)}))});
  auto bus2 = NewBus({WithMetricsTracer(NewMetricsTracer({WithRegisterer(reg)}))});  // shares the families
  auto em = bus->Emitter(TypeOf<EventA>()).value();
  // With capacity 2, the two emits below fill the queue exactly: length 2, full flag 1, and
  // neither emit waits.
  auto sub = bus->Subscribe({TypeOf<EventA>()}, {Name("reader"), BufSize(2)}).value();
  auto wild = bus2->Subscribe({event::WildcardSubscription}, {Name("all")}).value();
  ASSERT_TRUE(em->Emit(EventA{1}));
  ASSERT_TRUE(em->Emit(EventA{2}));
  EXPECT_EQ(Value(reg, "libp2p_eventbus_events_emitted_total", "event", "EventA"), 2);
  EXPECT_EQ(Value(reg, "libp2p_eventbus_subscribers_total", "event", "EventA"), 1);
  EXPECT_EQ(Value(reg, "libp2p_eventbus_subscribers_total", "event", "*event.wildcardSubscriptionType"), 1);
  EXPECT_EQ(Value(reg, "libp2p_eventbus_subscriber_event_queued", "subscriber_name", "reader"), 2);
  EXPECT_EQ(Value(reg, "libp2p_eventbus_subscriber_queue_length", "subscriber_name", "reader"), 2);
  EXPECT_EQ(Value(reg, "libp2p_eventbus_subscriber_queue_full", "subscriber_name", "reader"), 1);
  sub.reset();
  // The series stays in the registry after the last subscriber leaves and reads 0, not -1.
  EXPECT_EQ(Value(reg, "libp2p_eventbus_subscribers_total", "event", "EventA"), 0);
}

}  // namespace
}  // namespace p2p::eventbus
