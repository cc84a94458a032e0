// The basic bus: one node per event type with an ordered list of sinks (subscriber
// queues), one wildcard node, emitters and subscriptions that hold their nodes.
#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "util/context.h"
#include "util/log_sink.h"
#include "p2pstack/core/internal/catch/catch.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"

namespace p2p::eventbus {

using vantle::util::Chan;
using vantle::util::Error;
using vantle::util::Status;
using event::Type;

namespace {

constexpr auto kSlowConsumerWarningTimeout = std::chrono::seconds(1);

const vantle::util::Logger& Log() {
  static const auto* l = new vantle::util::Logger("eventbus");
  return *l;
}

using Queue = Chan<std::any>;

struct Sink {
  std::string name;
  std::shared_ptr<Queue> ch;
};

// The reusable timer of the slow-consumer warning: armed for one waiting delivery at a
// time, it ends that delivery's wait context when it fires.
class SlowConsumerTimer {
 public:
  explicit SlowConsumerTimer(vantle::util::TimerService& timers)
      : state_(std::make_shared<State>()), timer_(timers, [s = state_] { s->Fire(); }) {}

  void Arm(vantle::util::CancelFunc cancel) {
    {
      std::lock_guard<std::mutex> lk(state_->mu);
      state_->cancel = std::move(cancel);
    }
    timer_.ResetAfter(kSlowConsumerWarningTimeout);
  }
  void Stop() {
    timer_.Stop();
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->cancel = {};
  }

 private:
  struct State {
    std::mutex mu;
    vantle::util::CancelFunc cancel;
    void Fire() {
      vantle::util::CancelFunc c;
      {
        std::lock_guard<std::mutex> lk(mu);
        c = std::move(cancel);
        cancel = {};
      }
      if (c) c();
    }
  };
  std::shared_ptr<State> state_;  // outlives a callback still running after Stop
  vantle::util::Timer timer_;
};

// Puts `evt` into a full queue: waits, logs once after a second, then waits on. A
// closed queue (its subscription closing) ends the wait at once.
void EmitAndLogError(std::unique_ptr<SlowConsumerTimer>& timer, vantle::util::TimerService& timers,
                     Type typ, const std::any& evt, const Sink& sink) {
  if (!timer) timer = std::make_unique<SlowConsumerTimer>(timers);
  auto [ctx, cancel] = vantle::util::WithCancel(vantle::util::Background());
  timer->Arm(cancel);
  Status st = sink.ch->Send(evt, ctx);
  timer->Stop();
  if (st.ok() || vantle::util::Is(st.error(), vantle::util::ErrClosed)) return;
  Log().Errorf(
      "subscriber named \"{}\" is a slow consumer of {}. This can lead to libp2p stalling and hard to debug "
      "issues.",
      sink.name, typ.String());
  (void)sink.ch->Send(evt);
}

void SendSubscriberMetrics(MetricsTracer* tracer, const Sink& sink) {
  if (!tracer) return;
  const std::size_t len = sink.ch->Len() + 1;
  tracer->SubscriberQueueLength(sink.name, static_cast<int>(len));
  tracer->SubscriberQueueFull(sink.name, len >= sink.ch->Cap());
  tracer->SubscriberEventQueued(sink.name);
}

// A lock that may be released by another thread than the one that took it: a new
// subscriber's hand-over of the kept event finishes on a thread of its own.
class NodeLock {
 public:
  void lock() { sem_.acquire(); }
  void unlock() { sem_.release(); }

 private:
  std::binary_semaphore sem_{1};
};

struct Node {
  Node(Type t, std::shared_ptr<MetricsTracer> tr, vantle::util::TimerService& ts)
      : typ(t), tracer(std::move(tr)), timers(ts) {}

  NodeLock lk;
  const Type typ;
  std::atomic<int32_t> nEmitters{0};
  // Guarded by lk.
  bool keepLast = false;
  std::optional<std::any> last;
  std::vector<Sink> sinks;
  std::unique_ptr<SlowConsumerTimer> slowConsumerTimer;

  const std::shared_ptr<MetricsTracer> tracer;
  vantle::util::TimerService& timers;

  void Emit(const std::any& evt) {
    std::lock_guard<NodeLock> g(lk);
    if (keepLast) last = evt;
    for (const Sink& sink : sinks) {
      SendSubscriberMetrics(tracer.get(), sink);
      if (!sink.ch->TrySend(evt)) EmitAndLogError(slowConsumerTimer, timers, typ, evt, sink);
    }
  }
};

struct WildcardNode {
  WildcardNode(std::shared_ptr<MetricsTracer> tr, vantle::util::TimerService& ts)
      : tracer(std::move(tr)), timers(ts) {}

  std::shared_mutex mu;  // over sinks
  std::atomic<int32_t> nSinks{0};
  std::vector<Sink> sinks;
  std::mutex timerMu;
  std::unique_ptr<SlowConsumerTimer> slowConsumerTimer;  // guarded by timerMu
  const std::shared_ptr<MetricsTracer> tracer;
  vantle::util::TimerService& timers;

  void AddSink(Sink s) {
    nSinks.fetch_add(1);
    std::unique_lock lk(mu);
    sinks.push_back(std::move(s));
  }
  void RemoveSink(const std::shared_ptr<Queue>& ch) {
    nSinks.fetch_sub(1);
    std::unique_lock lk(mu);
    for (std::size_t i = 0; i < sinks.size(); i++) {
      if (sinks[i].ch == ch) {
        sinks[i] = std::move(sinks.back());
        sinks.pop_back();
        break;
      }
    }
  }
  // Several emits deliver at once under the read lock; each borrows the one timer
  // while it needs it and puts it back afterwards.
  void Emit(const std::any& evt, Type typ) {
    if (nSinks.load() == 0) return;
    std::unique_ptr<SlowConsumerTimer> timer;
    {
      std::shared_lock lk(mu);
      for (const Sink& sink : sinks) {
        SendSubscriberMetrics(tracer.get(), sink);
        if (sink.ch->TrySend(evt)) continue;
        if (!timer) {
          std::lock_guard<std::mutex> tl(timerMu);
          timer = std::move(slowConsumerTimer);
        }
        EmitAndLogError(timer, timers, typ, evt, sink);
      }
    }
    if (timer) {
      std::lock_guard<std::mutex> tl(timerMu);
      if (!slowConsumerTimer) slowConsumerTimer = std::move(timer);
    }
  }
};

class BasicBus;

class BasicEmitter final : public event::Emitter {
 public:
  BasicEmitter(std::shared_ptr<BasicBus> bus, std::shared_ptr<Node> n) : bus_(std::move(bus)), n_(std::move(n)) {}
  ~BasicEmitter() override {
    if (!closed_.load()) (void)Close();
  }
  Status Close() override;
  Status Emit(std::any event) override;

 private:
  std::shared_ptr<BasicBus> bus_;
  std::shared_ptr<Node> n_;
  std::atomic<bool> closed_{false};
};

class BasicSub final : public event::Subscription {
 public:
  BasicSub(std::shared_ptr<BasicBus> bus, std::shared_ptr<Queue> ch, std::string name)
      : bus_(std::move(bus)), ch_(std::move(ch)), name_(std::move(name)) {}
  ~BasicSub() override { (void)Close(); }
  Status Close() override;
  std::string Name() const override { return name_; }
  Queue& Out() override { return *ch_; }

  std::vector<std::shared_ptr<Node>> nodes;  // filled while subscribing

 private:
  std::shared_ptr<BasicBus> bus_;
  std::shared_ptr<Queue> ch_;
  std::string name_;
  std::once_flag closeOnce_;
};

class WildcardSub final : public event::Subscription {
 public:
  WildcardSub(std::shared_ptr<BasicBus> bus, std::shared_ptr<Queue> ch, std::string name)
      : bus_(std::move(bus)), ch_(std::move(ch)), name_(std::move(name)) {}
  ~WildcardSub() override { (void)Close(); }
  Status Close() override;
  std::string Name() const override { return name_; }
  Queue& Out() override { return *ch_; }

 private:
  std::shared_ptr<BasicBus> bus_;
  std::shared_ptr<Queue> ch_;
  std::string name_;
  std::once_flag closeOnce_;
};

class BasicBus final : public event::Bus, public std::enable_shared_from_this<BasicBus> {
 public:
  explicit BasicBus(const BusSettings& s)
      : tracer_(s.tracer),
        timers_(s.timers ? *s.timers : vantle::util::DefaultTimerService()),
        wildcard_(s.tracer, timers_) {}

  vantle::util::Result<std::unique_ptr<event::Emitter>> Emitter(Type type,
                                                                std::vector<event::EmitterOpt> opts) override {
    if (type == event::WildcardSubscription) return Error::New("illegal emitter for wildcard subscription");
    event::EmitterSettings settings;
    for (auto& opt : opts) {
      if (Status st = opt(settings); !st) return st.error();
    }
    if (!type.valid()) return Error::New("emitter called with non-pointer type");
    std::shared_ptr<Node> node = WithNode(type, [&](Node& n) {
      n.nEmitters.fetch_add(1);
      n.keepLast = n.keepLast || settings.makeStateful;
    });
    return std::unique_ptr<event::Emitter>(new BasicEmitter(shared_from_this(), std::move(node)));
  }

  std::vector<Type> GetAllEventTypes() override {
    std::shared_lock lk(lk_);
    std::vector<Type> out;
    out.reserve(nodes_.size());
    for (const auto& [t, n] : nodes_) out.push_back(t);
    return out;
  }

  vantle::util::Result<std::unique_ptr<event::Subscription>> Subscribe(
      std::vector<Type> types, std::vector<event::SubscriptionOpt> opts, std::source_location caller) override {
    event::SubSettings settings;
    settings.name = SubscriberName(caller);
    for (auto& opt : opts) {
      if (Status st = opt(settings); !st) return st.error();
    }
    if (types.size() == 1 && types[0] == event::WildcardSubscription) {
      auto ch = std::make_shared<Queue>(settings.buffer);
      wildcard_.AddSink(Sink{settings.name, ch});
      if (tracer_) tracer_->AddSubscriber(event::WildcardSubscription);
      return std::unique_ptr<event::Subscription>(new WildcardSub(shared_from_this(), ch, settings.name));
    }
    for (Type t : types) {
      if (types.size() > 1 && t == event::WildcardSubscription) {
        return Error::New("wildcard subscriptions must be started separately");
      }
    }
    for (Type t : types) {
      if (!t.valid()) return Error::New("subscribe called with non-pointer type");
    }
    auto ch = std::make_shared<Queue>(settings.buffer);
    auto sub = std::make_unique<BasicSub>(shared_from_this(), ch, settings.name);
    for (Type t : types) {
      std::shared_ptr<Node> node = WithNodeLocked(t);
      node->sinks.push_back(Sink{settings.name, ch});
      sub->nodes.push_back(node);
      if (tracer_) tracer_->AddSubscriber(t);
      HandOverKeptEvent(std::move(node), ch);
    }
    return std::unique_ptr<event::Subscription>(std::move(sub));
  }

  // Deletes the node of `type` once it has neither emitters nor sinks.
  void TryDropNode(Type type) {
    std::unique_lock lk(lk_);
    auto it = nodes_.find(type);
    if (it == nodes_.end()) return;
    std::lock_guard<NodeLock> g(it->second->lk);
    if (it->second->nEmitters.load() == 0 && it->second->sinks.empty()) nodes_.erase(it);
  }

  WildcardNode& wildcard() { return wildcard_; }
  MetricsTracer* tracer() const { return tracer_.get(); }

 private:
  // The node of `type` (made when missing), returned locked; the bus's lock is released
  // before the caller's registration runs.
  std::shared_ptr<Node> WithNodeLocked(Type type) {
    std::unique_lock lk(lk_);
    auto& slot = nodes_[type];
    if (!slot) slot = std::make_shared<Node>(type, tracer_, timers_);
    std::shared_ptr<Node> n = slot;
    n->lk.lock();
    return n;
  }
  template <class F>
  std::shared_ptr<Node> WithNode(Type type, F&& reg) {
    std::shared_ptr<Node> n = WithNodeLocked(type);
    reg(*n);
    n->lk.unlock();
    return n;
  }
  // Releases the node's lock once the kept event (if any) is in the new queue, so the
  // subscriber sees it before any later event of the type. A fresh queue with room
  // takes it at once; a rendezvous queue waits for its reader on a thread of its own,
  // so that Subscribe returns meanwhile.
  static void HandOverKeptEvent(std::shared_ptr<Node> node, const std::shared_ptr<Queue>& ch) {
    if (!node->keepLast || !node->last || ch->TrySend(*node->last)) {
      node->lk.unlock();
      return;
    }
    std::thread([node = std::move(node), ch] {
      (void)ch->Send(*node->last);
      node->lk.unlock();
    }).detach();
  }

  const std::shared_ptr<MetricsTracer> tracer_;
  vantle::util::TimerService& timers_;
  std::shared_mutex lk_;  // over nodes_
  std::unordered_map<Type, std::shared_ptr<Node>> nodes_;
  WildcardNode wildcard_;
};

Status BasicEmitter::Close() {
  if (closed_.exchange(true)) return Error::New("closed an emitter more than once");
  if (n_->nEmitters.fetch_sub(1) == 1) bus_->TryDropNode(n_->typ);
  return {};
}

Status BasicEmitter::Emit(std::any event) {
  if (closed_.load()) return Error::New("emitter is closed");
  if (!n_->typ.Holds(event)) {
    p2p::internal::Panic(fmt::format("Emit called with wrong type. expected: {}, got: {}", n_->typ.String(),
                                     event::detail::DemangledName(event.type())));
  }
  n_->Emit(event);
  bus_->wildcard().Emit(event, n_->typ);
  if (auto* t = bus_->tracer()) t->EventEmitted(n_->typ);
  return {};
}

Status BasicSub::Close() {
  std::call_once(closeOnce_, [&] {
    // Closing the queue first releases an emitter blocked on it; later deliveries to
    // it fail at once until the sink is gone. Values already queued stay readable.
    ch_->Close();
    for (const auto& n : nodes) {
      bool drop = false;
      {
        std::lock_guard<NodeLock> g(n->lk);
        for (std::size_t i = 0; i < n->sinks.size(); i++) {
          if (n->sinks[i].ch == ch_) {
            n->sinks[i] = std::move(n->sinks.back());
            n->sinks.pop_back();
            break;
          }
        }
        if (auto* t = bus_->tracer()) t->RemoveSubscriber(n->typ);
        drop = n->sinks.empty() && n->nEmitters.load() == 0;
      }
      if (drop) bus_->TryDropNode(n->typ);
    }
  });
  return {};
}

Status WildcardSub::Close() {
  std::call_once(closeOnce_, [&] {
    ch_->Close();
    bus_->wildcard().RemoveSink(ch_);
    if (auto* t = bus_->tracer()) t->RemoveSubscriber(event::WildcardSubscription);
  });
  return {};
}

std::atomic<uint64_t> g_subscriber_counter{0};

}  // namespace

Option WithMetricsTracer(std::shared_ptr<MetricsTracer> tracer) {
  return [tracer = std::move(tracer)](BusSettings& s) { s.tracer = tracer; };
}

Option WithTimerService(vantle::util::TimerService& timers) {
  return [&timers](BusSettings& s) { s.timers = &timers; };
}

std::shared_ptr<event::Bus> NewBus(std::vector<Option> opts) {
  BusSettings s;
  for (auto& o : opts) o(s);
  return std::make_shared<BasicBus>(s);
}

event::SubscriptionOpt BufSize(std::size_t n) {
  return [n](event::SubSettings& s) {
    s.buffer = n;
    return Status();
  };
}

event::SubscriptionOpt Name(std::string name) {
  return [name = std::move(name)](event::SubSettings& s) {
    s.name = name;
    return Status();
  };
}

std::string SubscriberName(const std::source_location& loc) {
  std::string_view file = loc.file_name() ? loc.file_name() : "";
  if (file.empty()) return fmt::format("subscriber-{}", g_subscriber_counter.fetch_add(1) + 1);
#ifdef VANTLE_SOURCE_ROOT
  constexpr std::string_view kRoot = VANTLE_SOURCE_ROOT "/";
  if (file.substr(0, kRoot.size()) == kRoot) file.remove_prefix(kRoot.size());
#endif
  return fmt::format("{}-L{}", file, loc.line());
}

}  // namespace p2p::eventbus
