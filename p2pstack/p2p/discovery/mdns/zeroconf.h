// The DNS-SD responder and browser that the discovery service announces and browses
// through (RFC 6762 multicast DNS, RFC 6763 service discovery), and its multicast
// implementation on the link.
//
// A Responder registers service instances (answering queries for the service type,
// the instance's SRV and TXT, the host name's A and AAAA and the service enumeration
// of RFC 6763 section 9; announcing twice, one second apart; sending the records with
// TTL 0 when withdrawn) and browses service types (queries at intervals doubling from
// one second; every instance learnt from an answer or an announcement goes with its
// TXT strings into the caller's queue). There is no probing: instance and host names
// are random and unique enough by themselves.
//
// NewZeroconf's responder owns two UDP sockets (224.0.0.251 and ff02::fb, port
// 5353 shared with the machine's other responders) joined on every interface that is
// up and multicast-capable when it opens; interfaces that appear later are not joined.
// Reads are driven by util::FdPoller and handled, with the timers, as jobs of one
// util::SerialQueue: nothing blocks a worker, and no datagram from the network takes
// more than one decode and a bounded amount of memory.
//
// Thread safety: every method may be called from any thread; Registration::Shutdown
// and destroying the responder wait for a job of its queue, so they must not be called
// from an executor job.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/chan.h"
#include "util/context.h"
#include "util/executor.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "platform/ip.h"

namespace p2p::mdns {

// What a responder announces: "<instance>.<service>.<domain>" pointing to
// "<host>.<domain>" at `port`, with the TXT strings and the host's addresses.
struct ServiceInstance {
  std::string instance;
  std::string service;  // "_p2p._udp"
  std::string domain = "local";
  uint16_t port = 0;
  std::string host;
  std::vector<vantle::platform::IPAddr> ips;
  std::vector<std::string> txt;
};

// One instance found while browsing. `host`, `port` and `addrs` are filled when the
// answer carried the SRV and address records.
struct ServiceEntry {
  std::string instance;
  std::string service;
  std::string domain;
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> txt;
  std::vector<vantle::platform::IPAddr> addrs;
};

using EntryQueue = vantle::util::Chan<ServiceEntry>;

// The handle of one registered instance.
class Registration {
 public:
  virtual ~Registration() = default;
  // Withdraws the instance (goodbye records sent before it returns); idempotent.
  virtual void Shutdown() = 0;
};

class Responder {
 public:
  virtual ~Responder() = default;
  // Registers the instance and starts announcing it.
  virtual vantle::util::Result<std::unique_ptr<Registration>> Register(const ServiceInstance& inst) = 0;
  // Browses `service` in `domain` until `ctx` is done: every instance found goes into
  // `out` without waiting (dropped with a debug line when `out` is full). When browsing
  // ends `out` is closed and then `done` runs once, with the error that ended it
  // early, if any. Returns at once.
  virtual void Browse(const vantle::util::ContextPtr& ctx, const std::string& service,
                      const std::string& domain, std::shared_ptr<EntryQueue> out,
                      std::function<void(vantle::util::Status)> done) = 0;
};

struct ZeroconfOptions {
  // 5353 on the link; another port for tests and benchmarks.
  uint16_t port = 5353;
  // Join only the interfaces of these names (when up); empty: every interface that is
  // up, multicast-capable and not loopback.
  std::vector<std::string> interfaces;
  // Both must outlive the responder, its registrations and its browses; a job in
  // flight may hold the responder a little past its last handle, but no timer of a
  // withdrawn registration or an ended browse.
  vantle::util::Executor* executor = nullptr;        // null: DefaultExecutor()
  vantle::util::TimerService* timers = nullptr;      // null: DefaultTimerService()
};

// Opens the sockets (in the calling thread's network namespace) and joins the
// interfaces. Fails when neither family's socket can be opened.
vantle::util::Result<std::shared_ptr<Responder>> NewZeroconf(ZeroconfOptions options = {});

}  // namespace p2p::mdns
