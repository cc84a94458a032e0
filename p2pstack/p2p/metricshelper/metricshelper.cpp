#include "p2pstack/p2p/metricshelper/metricshelper.h"

#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <exception>
#include <mutex>

#include "p2pstack/core/internal/catch/catch.h"

namespace p2p::metricshelper {

namespace {

constexpr std::size_t kSliceCapacity = 8;
// Idle lists kept; beyond that returned ones are freed. Tracers hold a list only for
// one observation, so a few per thread suffice.
constexpr std::size_t kMaxIdleSlices = 1024;

struct SlicePool {
  std::mutex mu;
  std::vector<std::unique_ptr<StringSlice>> idle;
};

SlicePool& ThePool() {
  static SlicePool* p = new SlicePool;  // never destroyed: tracers may run past main
  return *p;
}

// The transport protocols a label names; the last one in an address wins.
constexpr std::array<uint64_t, 9> kTransportCodes = {
    0x122,  // p2p-circuit
    0x119,  // webrtc
    0x118,  // webrtc-direct
    0x1d1,  // webtransport
    0x1cc,  // quic
    0x1cd,  // quic-v1
    0x1de,  // wss
    0x1dd,  // ws
    6,      // tcp
};

bool IsTransport(uint64_t code) {
  for (uint64_t c : kTransportCodes) {
    if (c == code) return true;
  }
  return false;
}

template <class T>
prometheus::Family<T>* Build(prometheus::Registry& r, const Collector& c) {
  if constexpr (std::is_same_v<T, prometheus::Counter>) {
    return &prometheus::BuildCounter().Name(c.name).Help(c.help).Register(r);
  } else if constexpr (std::is_same_v<T, prometheus::Gauge>) {
    return &prometheus::BuildGauge().Name(c.name).Help(c.help).Register(r);
  } else {
    return &prometheus::BuildHistogram().Name(c.name).Help(c.help).Register(r);
  }
}

}  // namespace

std::unique_ptr<StringSlice> GetStringSlice() {
  SlicePool& p = ThePool();
  {
    std::lock_guard<std::mutex> lk(p.mu);
    if (!p.idle.empty()) {
      auto s = std::move(p.idle.back());
      p.idle.pop_back();
      s->clear();
      return s;
    }
  }
  auto s = std::make_unique<StringSlice>();
  s->reserve(kSliceCapacity);
  return s;
}

void PutStringSlice(std::unique_ptr<StringSlice> s) {
  if (!s) return;
  if (s->capacity() < kSliceCapacity) {
    p2p::internal::Panic(fmt::format("expected a string slice with capacity 8 or greater, got {}", s->capacity()));
  }
  SlicePool& p = ThePool();
  std::lock_guard<std::mutex> lk(p.mu);
  if (p.idle.size() < kMaxIdleSlices) p.idle.push_back(std::move(s));
}

std::vector<RegisteredFamily> RegisterCollectors(prometheus::Registry& registry,
                                                 std::span<const Collector> collectors) {
  std::vector<RegisteredFamily> out;
  out.reserve(collectors.size());
  for (const Collector& c : collectors) {
    try {
      switch (c.kind) {
        case MetricKind::Counter: out.emplace_back(Build<prometheus::Counter>(registry, c)); break;
        case MetricKind::Gauge: out.emplace_back(Build<prometheus::Gauge>(registry, c)); break;
        case MetricKind::Histogram: out.emplace_back(Build<prometheus::Histogram>(registry, c)); break;
      }
    } catch (const std::exception& e) {
      // The registry hands back a family already registered under this name; it throws
      // only for a clash with a different one.
      p2p::internal::Panic(fmt::format("registering metric {}: {}", c.name, e.what()));
    }
  }
  return out;
}

std::string_view GetDirection(network::Direction dir) {
  switch (static_cast<intptr_t>(dir)) {
    case 2: return "outbound";
    case 1: return "inbound";
    default: return "unknown";
  }
}

std::string_view GetTransport(const multiaddr::Multiaddr& addr) {
  if (addr.empty()) return "other";
  auto comps = addr.Components();
  for (auto it = comps.rbegin(); it != comps.rend(); ++it) {
    if (IsTransport(it->Code())) return it->protocol().name;
  }
  return "other";
}

std::string_view GetIPVersion(const multiaddr::Multiaddr& addr) {
  auto first = addr.First();
  if (!first) return "unknown";
  switch (first->Code()) {
    case 4:
    case 54: return "ip4";
    case 41:
    case 55: return "ip6";
    default: return "unknown";
  }
}

}  // namespace p2p::metricshelper
