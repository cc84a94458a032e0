// The hole-punching counters ("libp2p_holepunch_*"): direct dials, and the outcome of
// each finished hole punch per address pair and overall.
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include "util/metrics/registry.h"
#include "p2pstack/p2p/metricshelper/metricshelper.h"
#include "p2pstack/p2p/protocol/holepunch/tracer.h"

namespace p2p::holepunch {

struct metricsTracerSetting {
  prometheus::Registry* reg = nullptr;  // null: the process-wide registry
};

// Keeps only the registry's address, so the registry must outlive the tracer made with this
// option.
MetricsTracerOption WithRegisterer(prometheus::Registry& reg) {
  return [r = &reg](metricsTracerSetting& s) { s.reg = r; };
}

namespace {

using metricshelper::Collector;
using metricshelper::MetricKind;
using multiaddr::Multiaddr;
using CounterFamily = prometheus::Family<prometheus::Counter>;

// The order is fixed: the metricsTracer constructor takes the families by index 0, 1 and 2.
const Collector kHolePunchCollectors[] = {
    {MetricKind::Counter, "libp2p_holepunch_direct_dials_total", "Direct Dials Total"},
    {MetricKind::Counter, "libp2p_holepunch_address_outcomes_total", "Hole Punch outcomes by Transport"},
    {MetricKind::Counter, "libp2p_holepunch_outcomes_total", "Hole Punch outcomes overall"},
};

// These lists are the label values for which the constructor creates series in advance.
constexpr const char* kSides[] = {"initiator", "receiver"};
constexpr const char* kAttempts[] = {"1", "2", "3", "4"};
constexpr const char* kOutcomes[] = {"success", "failed", "cancelled", "no_suitable_address"};
constexpr const char* kIPVersions[] = {"ip4", "ip6"};
constexpr const char* kTransports[] = {"quic", "quic-v1", "tcp", "webtransport"};

// Label values pass through a pooled list, as every tracer of the stack does.
class Labels {
 public:
  Labels() : tags_(metricshelper::GetStringSlice()) {}
  ~Labels() {
    // Emptied before it goes back to the pool, so the next user does not start with old label
    // values.
    tags_->clear();
    metricshelper::PutStringSlice(std::move(tags_));
  }
  Labels(const Labels&) = delete;
  Labels& operator=(const Labels&) = delete;
  Labels& Add(std::string_view v) {
    tags_->emplace_back(v);
    return *this;
  }
  // Pairs keys and values by position, so values must be added in the order of the key array. A
  // surplus on either side is dropped silently.
  prometheus::Labels For(std::span<const char* const> keys) const {
    prometheus::Labels l;
    for (size_t i = 0; i < keys.size() && i < tags_->size(); ++i) l.emplace(keys[i], (*tags_)[i]);
    return l;
  }

 private:
  std::unique_ptr<metricshelper::StringSlice> tags_;
};

constexpr const char* kDirectDialKeys[] = {"outcome"};
constexpr const char* kAddressKeys[] = {"side", "num_attempts", "ipv", "transport", "outcome"};
constexpr const char* kOverallKeys[] = {"side", "num_attempts", "outcome"};

class metricsTracer final : public MetricsTracer {
 public:
  // Creates the outcome series at zero, so they can be collected before the first hole punch. That
  // makes 2 x 4 x 4 x 2 x 4 = 256 address series and 2 x 4 x 3 = 24 overall ones.
  explicit metricsTracer(prometheus::Registry& reg) {
    auto f = metricshelper::RegisterCollectors(reg, kHolePunchCollectors);
    directDials_ = std::get<CounterFamily*>(f[0]);
    addressOutcomes_ = std::get<CounterFamily*>(f[1]);
    outcomes_ = std::get<CounterFamily*>(f[2]);
    for (const char* side : kSides) {
      for (const char* attempts : kAttempts) {
        for (const char* outcome : kOutcomes) {
          for (const char* ipv : kIPVersions) {
            for (const char* transport : kTransports) {
              Labels l;
              l.Add(side).Add(attempts).Add(ipv).Add(transport).Add(outcome);
              addressOutcomes_->Add(l.For(kAddressKeys));
            }
          }
          // HolePunchFinished never gives this outcome overall, only for a single address, so an
          // overall series would stay at zero forever.
          if (std::string_view(outcome) == "cancelled") continue;
          Labels l;
          l.Add(side).Add(attempts).Add(outcome);
          outcomes_->Add(l.For(kOverallKeys));
        }
      }
    }
  }

  void DirectDialFinished(bool success) override {
    Labels l;
    l.Add(success ? "success" : "failed");
    // No series is prepared for direct dials; Add creates one on first use and returns the same
    // counter for equal labels afterwards.
    directDials_->Add(l.For(kDirectDialKeys)).Increment();
  }

  // Counts one outcome for each of our addresses and then one for the whole punch. A null
  // directConn means that no direct connection came about.
  void HolePunchFinished(std::string_view side, int numAttempts, std::span<const Multiaddr> theirAddrs,
                         std::span<const Multiaddr> ourAddrs, const network::ConnMultiaddrs* directConn) override {
    const std::string attempts = getNumAttemptString(numAttempts);
    std::string_view connIPV, connTransport;
    if (directConn) {
      const Multiaddr local = directConn->LocalMultiaddr();
      connIPV = metricshelper::GetIPVersion(local);
      connTransport = metricshelper::GetTransport(local);
    }
    bool matched = false;
    for (const auto& ours : ourAddrs) {
      const auto ipv = metricshelper::GetIPVersion(ours);
      const auto transport = metricshelper::GetTransport(ours);
      const Multiaddr* match = nullptr;
      // The first of their addresses with the same IP version and transport is enough, so each of
      // ours counts once however many of theirs would fit.
      for (const auto& theirs : theirAddrs) {
        if (metricshelper::GetIPVersion(theirs) == ipv && metricshelper::GetTransport(theirs) == transport) {
          match = &theirs;
          break;
        }
      }
      Labels l;
      l.Add(side).Add(attempts);
      if (match) {
        matched = true;
        const auto mIPV = metricshelper::GetIPVersion(*match);
        const auto mTransport = metricshelper::GetTransport(*match);
        std::string_view outcome = "failed";
        // Suppose both sides have ip4 addresses for quic-v1 and tcp, and the connection uses
        // quic-v1: quic-v1 counts as success and tcp as cancelled, because another pair won. With
        // no connection both count as failed.
        if (directConn) outcome = (connIPV == mIPV && connTransport == mTransport) ? "success" : "cancelled";
        l.Add(mIPV).Add(mTransport).Add(outcome);
      } else {
        l.Add(ipv).Add(transport).Add("no_suitable_address");
      }
      addressOutcomes_->Add(l.For(kAddressKeys)).Increment();
    }
    std::string_view outcome = "failed";
    if (directConn) {
      // A connection is a success overall even if no address pair matched. Without one, an empty
      // ourAddrs leaves matched false and so counts as no_suitable_address.
      outcome = "success";
    } else if (!matched) {
      outcome = "no_suitable_address";
    }
    Labels l;
    l.Add(side).Add(attempts).Add(outcome);
    outcomes_->Add(l.For(kOverallKeys)).Increment();
  }

 private:
  CounterFamily* directDials_ = nullptr;
  CounterFamily* addressOutcomes_ = nullptr;
  CounterFamily* outcomes_ = nullptr;
};

}  // namespace

// Options run in order, so the last registry given wins; with none, the process-wide registry is
// used.
std::shared_ptr<MetricsTracer> NewMetricsTracer(std::vector<MetricsTracerOption> opts) {
  metricsTracerSetting s;
  for (auto& o : opts) o(s);
  return std::make_shared<metricsTracer>(s.reg ? *s.reg : vantle::util::DefaultMetricsRegistry());
}

}  // namespace p2p::holepunch
