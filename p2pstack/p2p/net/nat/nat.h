// Port mapping on the home gateway: DiscoverNAT finds the gateway (UPnP IGD or
// NAT-PMP) and returns a NAT that keeps the wanted mappings alive there.
//
// A NAT remembers every mapping asked for, renews them all every 20 s with a 60 s
// lease, re-reads the gateway's external address every 15 s (each period counted from
// the end of the previous round), answers at which external address and port a local
// port is reachable, and deletes every mapping on the gateway when it closes. A mapping
// the gateway refused stays wanted (reported not found) and is tried again at each
// renewal. All methods are thread safe; Close waits for the background task.
//
// Lock order: the mapping table's lock, then the gateway lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "p2pstack/p2p/net/nat/gateway.h"
#include "util/context.h"
#include "util/result.h"
#include "util/timer_service.h"

namespace p2p::nat {

// The external side of one mapping. `ip` holds the gateway's answer as given (16 bytes
// in IPv4-mapped form for an IPv4 address).
struct AddrPort {
  internal::IPBytes ip;
  std::uint16_t port = 0;
  platform::IPAddr Addr() const;  // the address, an IPv4-mapped one as IPv4
  std::string String() const;     // "1.2.3.4:5" or "[2001:db8::1]:5"
};

struct Options {
  util::Duration mapping_duration = std::chrono::seconds(60);  // lease asked for
  util::Duration renewal_period = std::chrono::seconds(20);
  util::Duration address_refresh_period = std::chrono::seconds(15);
  util::Duration shutdown_timeout = std::chrono::seconds(10);
  // Timers and the shutdown deadline run on this service (DefaultTimerService() when
  // null); it must outlive the NAT.
  util::TimerService* timers = nullptr;
  internal::DiscoveryOptions discovery;
  // Tests only: runs on the background task after a renewal has copied the table and
  // before it asks the gateway, with no lock held.
  std::function<void()> after_renewal_snapshot;
};

class NAT {
 public:
  ~NAT();  // Close()
  NAT(const NAT&) = delete;
  NAT& operator=(const NAT&) = delete;

  // Maps `port` for "tcp" or "udp" at once (in the caller's context) and keeps it
  // mapped. A refused first attempt is not an error: renewals retry it. Fails with
  // "invalid protocol: <protocol>" or "closed".
  util::Status AddMapping(const util::ContextPtr& ctx, std::string_view protocol, std::uint16_t port);
  // Forgets the mapping and deletes it on the gateway (the gateway's error, if any).
  // Fails with "invalid protocol: <protocol>" or "unknown mapping".
  util::Status RemoveMapping(const util::ContextPtr& ctx, std::string_view protocol, std::uint16_t port);
  // The external address and port of a mapping; none while the external address is not
  // known or the mapping's last attempt failed.
  std::optional<AddrPort> GetMapping(std::string_view protocol, std::uint16_t port);
  // Grows after every change of what GetMapping answers (the external address, a
  // mapping's external port, an added or removed mapping).
  std::uint64_t Generation() const;
  // Stops renewals and deletes every mapping on the gateway (at most the shutdown
  // time-out); later calls do nothing. Always succeeds.
  util::Status Close();

  // The gateway's kind ("UPNP (IP1)", ..., "NAT-PMP").
  std::string Type() const;

  struct State;

 private:
  friend util::Result<std::unique_ptr<NAT>> NewNAT(std::unique_ptr<internal::NAT>, const Options&);
  explicit NAT(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

util::Result<std::unique_ptr<NAT>> DiscoverNAT(const util::ContextPtr& ctx, const Options& opts = {});

// A NAT over a gateway already found: reads the external address and starts the
// background task (what DiscoverNAT does after discovery).
util::Result<std::unique_ptr<NAT>> NewNAT(std::unique_ptr<internal::NAT> gateway, const Options& opts = {});

}  // namespace p2p::nat
