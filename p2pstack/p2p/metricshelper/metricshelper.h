// Helpers every metrics tracer of the libp2p stack uses: pooled label lists, tolerant
// registration of its metric families, and the common label values for direction,
// transport and IP version.
//
// Every function is safe from any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "p2pstack/multiaddr/multiaddr.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
class Registry;
}  // namespace prometheus

namespace p2p::network {
enum class Direction : intptr_t;  // 0: Unknown, 1: Inbound, 2: Outbound
}

namespace p2p::metricshelper {

// ---- Label lists ----

using StringSlice = std::vector<std::string>;
// A list with length 0 and capacity of at least 8, from the pool when it has one.
std::unique_ptr<StringSlice> GetStringSlice();
// Gives a list back. A list whose capacity is below 8 was not made by GetStringSlice: a
// programming error that aborts with "expected a string slice with capacity 8 or
// greater, got <capacity>".
void PutStringSlice(std::unique_ptr<StringSlice> s);

// ---- Registration ----

enum class MetricKind { Counter, Gauge, Histogram };

// A metric family a tracer needs: its kind, full name and help text.
struct Collector {
  MetricKind kind;
  std::string name;
  std::string help;
};

using RegisteredFamily = std::variant<prometheus::Family<prometheus::Counter>*,
                                      prometheus::Family<prometheus::Gauge>*,
                                      prometheus::Family<prometheus::Histogram>*>;

// Registers each collector, in order, with `registry` (which must use prometheus-cpp's
// default merge mode) and returns the families in the same order. A family that is
// already registered under the same name, kind and labels is accepted and returned, so
// every node of the process can build its tracers against the same registry; a name
// that clashes with a family of another kind or other labels is a programming error
// that aborts.
std::vector<RegisteredFamily> RegisterCollectors(prometheus::Registry& registry,
                                                 std::span<const Collector> collectors);

// ---- Label values ----

// "outbound", "inbound", or "unknown" for anything else.
std::string_view GetDirection(network::Direction dir);
// The name of the last component (scanning from the end) among p2p-circuit, webrtc,
// webrtc-direct, webtransport, quic, quic-v1, wss, ws and tcp; "other" when none is
// there or the address is empty.
std::string_view GetTransport(const multiaddr::Multiaddr& addr);
// From the first component only: "ip4" for ip4 and dns4, "ip6" for ip6 and dns6,
// "unknown" otherwise and for the empty address.
std::string_view GetIPVersion(const multiaddr::Multiaddr& addr);

}  // namespace p2p::metricshelper
