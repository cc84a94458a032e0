/*
 * Keeps a table of wanted port mappings and runs one background thread that renews them and
 * re-reads the external address. NewNAT builds the shared State, arms a timer and starts the
 * thread; the timer and a cancelled context both wake it through Wake. AddMapping and
 * RemoveMapping change the table directly, whereas Renew copies it, asks the gateway without the
 * table lock and merges the answers. Close sets the closed flag, cancels the context and joins the
 * thread, whose last act is Shutdown.
 */
#include "p2pstack/p2p/net/nat/nat.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "util/log_sink.h"

namespace p2p::nat {

using util::Error;
using util::Result;

namespace {

constexpr std::string_view kMappingDescription = "libp2p";

// The logger is allocated once and never deleted, so it stays usable while static objects are
// destroyed at exit.
const util::Logger& Log() {
  static const util::Logger* log = new util::Logger("nat");
  return *log;
}

const Error& ErrUnknownMapping = Error::Sentinel("unknown mapping");

// The match is exact and case-sensitive. NATPMPProto treats whatever is not "tcp" as UDP, so other
// names have to be stopped here.
bool ValidProtocol(std::string_view p) { return p == "tcp" || p == "udp"; }

struct Entry {
  std::string protocol;
  std::uint16_t port = 0;
  friend auto operator<=>(const Entry&, const Entry&) = default;
};

// What the timer's inline callback touches: it may still run while the Timer is
// destroyed, so it lives in its own shared block.
struct Wake {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  // Setting the flag under the mutex means a call that lands before the thread sleeps is not lost.
  // Several calls before the thread looks merge into one round, which does no harm because
  // background decides by the clock what is due.
  void Fire() {
    std::lock_guard lk(mu);
    fired = true;
    cv.notify_all();
  }
};

void WakeOnDone(void* p) { static_cast<Wake*>(p)->Fire(); }

}  // namespace

platform::IPAddr AddrPort::Addr() const { return platform::IPAddr::FromBytes(ip.data(), ip.size()); }

std::string AddrPort::String() const {
  const platform::IPAddr a = Addr();
  return a.is6() ? fmt::format("[{}]:{}", a.String(), port) : fmt::format("{}:{}", a.String(), port);
}

struct NAT::State {
  Options opts;
  util::TimerService& timers;

  std::mutex natmu;  // every call into the gateway that adds or deletes mappings
  std::unique_ptr<internal::NAT> nat;

  mutable std::mutex ext_mu;
  // Readers copy the pointer under ext_mu and can go on using the old bytes after a replacement.
  std::shared_ptr<const internal::IPBytes> extAddr;  // replaced as a whole

  util::ContextPtr ctx;
  util::CancelFunc ctxCancel;
  std::shared_ptr<Wake> wake = std::make_shared<Wake>();
  util::Timer timer;
  std::thread background_thread;
  std::once_flag close_once;

  std::shared_mutex mappingmu;  // closed, mappings
  // Once set it stays set, so no mapping can be added after Shutdown has emptied the table.
  bool closed = false;
  std::map<Entry, std::uint16_t> mappings;  // external port, 0 while the last attempt failed
  std::atomic<std::uint64_t> generation{0};  // raised after a change GetMapping can see

  void Changed() { generation.fetch_add(1, std::memory_order_release); }

  State(std::unique_ptr<internal::NAT> n, const Options& o)
      : opts(o), timers(o.timers ? *o.timers : util::DefaultTimerService()), nat(std::move(n)) {}

  // A failed read is stored as an empty address, which GetMapping rejects by its size. An
  // unchanged address returns before Changed, so the generation does not move.
  void SetExtAddr(Result<internal::IPBytes> r) {
    auto v = std::make_shared<const internal::IPBytes>(r ? std::move(*r) : internal::IPBytes{});
    {
      std::lock_guard lk(ext_mu);
      if (extAddr && *extAddr == *v) return;
      extAddr = std::move(v);
    }
    Changed();
  }
  std::shared_ptr<const internal::IPBytes> ExtAddr() const {
    std::lock_guard lk(ext_mu);
    return extAddr;
  }

  // Returns the external port, or 0 for failure, which callers store as it is. natmu is held over
  // both attempts, so no other add or delete comes between the refusal and the retry with lease 0.
  std::uint16_t establishMapping(const util::ContextPtr& c, const Entry& e) {
    Log().Debugf("Attempting port map: {}/{}", e.protocol, e.port);
    Result<std::uint16_t> r = Error::New("no attempt");
    {
      std::lock_guard lk(natmu);
      r = nat->AddPortMapping(c, e.protocol, e.port, kMappingDescription, opts.mapping_duration);
      // A gateway that only keeps permanent mappings gets lease 0; such mappings stay
      // in the table, so Close deletes them.
      if (!r && internal::IsOnlyPermanentLeases(r.error())) {
        r = nat->AddPortMapping(c, e.protocol, e.port, kMappingDescription, util::Duration::zero());
      }
    }
    if (!r) {
      Log().Warnf("failed to establish port mapping: {}", r.error().Message());
      return 0;
    }
    // A success that names port 0 counts as a failure, since 0 is the table's mark for one.
    if (*r == 0) {
      Log().Warnf("failed to establish port mapping: newport = 0");
      return 0;
    }
    Log().Debugf("NAT Mapping: {} --> {} ({})", *r, e.port, e.protocol);
    return *r;
  }

  // Works in three steps: copy the keys, ask the gateway without mappingmu, then merge under the
  // lock. Lookups and changes can go on during slow gateway calls, so the merge has to look every
  // key up again. A mapping added meanwhile is not in the copy and is left alone.
  void Renew() {
    std::vector<Entry> entries;
    {
      std::shared_lock lk(mappingmu);
      for (const auto& [e, _] : mappings) entries.push_back(e);
    }
    if (opts.after_renewal_snapshot) opts.after_renewal_snapshot();
    std::vector<std::uint16_t> ports;
    ports.reserve(entries.size());
    for (const auto& e : entries) ports.push_back(establishMapping(ctx, e));
    std::unique_lock lk(mappingmu);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto it = mappings.find(entries[i]);
      if (it != mappings.end()) {
        // Only a different port counts as a change: 40000 to 40001 raises the generation, 40000 to
        // 40000 does not.
        if (it->second != ports[i]) Changed();
        it->second = ports[i];
      } else if (ports[i] != 0) {
        // Removed while being renewed: the renewal mapped it again, so delete it.
        std::lock_guard nl(natmu);
        (void)nat->DeletePortMapping(ctx, entries[i].protocol, entries[i].port);
      }
    }
  }

  void Shutdown() {
    // The NAT's own ctx is already cancelled here, so the deletes need a fresh context. Its single
    // time-out covers all of them together, not each one.
    auto [c, cancel] = util::WithTimeout(util::Background(), opts.shutdown_timeout, timers);
    std::unique_lock lk(mappingmu);
    for (const auto& [e, _] : mappings) {
      std::lock_guard nl(natmu);
      (void)nat->DeletePortMapping(c, e.protocol, e.port);
    }
    mappings.clear();
    Changed();
    cancel();
  }

  // Counts from `start`, read before the task's thread runs, so the first round does
  // not depend on when that thread gets going.
  void background(util::MonoTime start) {
    util::Clock& clock = timers.clock();
    auto next_renewal = start + opts.renewal_period;
    auto next_address = start + opts.address_refresh_period;
    util::ScopedDoneCallback on_done(ctx, &WakeOnDone, wake.get());
    for (;;) {
      {
        std::unique_lock lk(wake->mu);
        // The predicate also tests the context, so a cancellation ends the wait even if fired was
        // already cleared.
        wake->cv.wait(lk, [&] { return wake->fired || ctx->Done(); });
        wake->fired = false;
      }
      if (ctx->Done()) break;
      // One reading decides both checks. With default periods and instant rounds, the wake-ups
      // come at 15, 20, 30, 40, 45 and 60 s; at 60 s both are due and the renewal goes first.
      const auto t = clock.Now();
      if (t >= next_renewal) {
        Renew();
        next_renewal = clock.Now() + opts.renewal_period;
      }
      if (t >= next_address) {
        SetExtAddr(nat->GetExternalAddress());
        next_address = clock.Now() + opts.address_refresh_period;
      }
      if (ctx->Done()) break;
      timer.Reset(std::min(next_renewal, next_address));
    }
    timer.Stop();
    Shutdown();
  }
};

NAT::NAT(std::shared_ptr<State> s) : s_(std::move(s)) {}

NAT::~NAT() { (void)Close(); }

Result<std::unique_ptr<NAT>> NewNAT(std::unique_ptr<internal::NAT> gateway, const Options& opts) {
  auto s = std::make_shared<NAT::State>(std::move(gateway), opts);
  s->SetExtAddr(s->nat->GetExternalAddress());
  if (auto dev = s->nat->GetDeviceAddress()) {
    Log().Debugf("DiscoverGateway address: {}", dev->String());
  } else {
    Log().Debugf("DiscoverGateway address error: {}", dev.error().Message());
  }
  std::tie(s->ctx, s->ctxCancel) = util::WithCancel(util::Background());
  // The callback owns a share of Wake and does not touch State.
  s->timer = util::Timer(s->timers, [w = s->wake] { w->Fire(); });
  const util::MonoTime start = s->timers.clock().Now();
  s->timer.Reset(start + std::min(s->opts.renewal_period, s->opts.address_refresh_period));
  // Started last, once every field the thread reads is set. The raw pointer stays valid because
  // the destructor runs Close, which joins the thread before the NAT gives up its State.
  s->background_thread = std::thread([st = s.get(), start] { st->background(start); });
  return std::unique_ptr<NAT>(new NAT(std::move(s)));
}

Result<std::unique_ptr<NAT>> DiscoverNAT(const util::ContextPtr& ctx, const Options& opts) {
  VTRY_ASSIGN(auto gw, internal::DiscoverGateway(ctx, opts.discovery));
  return NewNAT(std::move(gw), opts);
}

util::Status NAT::AddMapping(const util::ContextPtr& ctx, std::string_view protocol, std::uint16_t port) {
  if (!ValidProtocol(protocol)) return Error::New(fmt::format("invalid protocol: {}", protocol));
  // Held through the gateway call: Close cannot set closed until the new entry is in the table, so
  // Shutdown will see it and delete it.
  std::unique_lock lk(s_->mappingmu);
  if (s_->closed) return util::ErrClosed;
  Entry e{std::string(protocol), port};
  const std::uint16_t ext = s_->establishMapping(ctx ? ctx : util::Background(), e);
  s_->mappings[e] = ext;
  s_->Changed();
  return {};
}

util::Status NAT::RemoveMapping(const util::ContextPtr& ctx, std::string_view protocol, std::uint16_t port) {
  std::unique_lock lk(s_->mappingmu);
  if (!ValidProtocol(protocol)) return Error::New(fmt::format("invalid protocol: {}", protocol));
  auto it = s_->mappings.find(Entry{std::string(protocol), port});
  if (it == s_->mappings.end()) return ErrUnknownMapping;
  // Erased before the gateway is asked, so the mapping is forgotten even if the delete fails, and
  // a renewal in progress finds it gone.
  s_->mappings.erase(it);
  s_->Changed();
  std::lock_guard nl(s_->natmu);
  return s_->nat->DeletePortMapping(ctx ? ctx : util::Background(), protocol, port);
}

std::optional<AddrPort> NAT::GetMapping(std::string_view protocol, std::uint16_t port) {
  std::unique_lock lk(s_->mappingmu);
  auto ext = s_->ExtAddr();
  // Only 4-byte and 16-byte addresses are usable; an empty one stands for a failed read.
  if (!ext || (ext->size() != 4 && ext->size() != 16)) return std::nullopt;
  auto it = s_->mappings.find(Entry{std::string(protocol), port});
  if (it == s_->mappings.end() || it->second == 0) return std::nullopt;
  return AddrPort{*ext, it->second};
}

std::uint64_t NAT::Generation() const { return s_->generation.load(std::memory_order_acquire); }

// The lock must be released before the join, because Shutdown takes mappingmu on the background
// thread. Concurrent callers wait in call_once until the first has finished. Must not be called
// from the background thread, which cannot join itself.
util::Status NAT::Close() {
  std::call_once(s_->close_once, [&] {
    {
      std::unique_lock lk(s_->mappingmu);
      s_->closed = true;
    }
    s_->ctxCancel();
    if (s_->background_thread.joinable()) s_->background_thread.join();
  });
  return {};
}

std::string NAT::Type() const { return s_->nat->Type(); }

}  // namespace p2p::nat
