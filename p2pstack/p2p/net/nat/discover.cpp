// Gateway discovery: UPnP (two targeted SSDP searches, then the general one) and
// NAT-PMP at the same time, and the choice among what they find.
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "p2pstack/p2p/net/nat/device_description.h"
#include "p2pstack/p2p/net/nat/gateway.h"
#include "p2pstack/p2p/net/nat/natpmp_gateway.h"
#include "p2pstack/p2p/net/nat/ssdp.h"
#include "p2pstack/p2p/net/nat/upnp_gateway.h"
#include "platform/net_config.h"

namespace p2p::nat::internal {

using util::Error;
using util::Result;

const Error& ErrNoInternalAddress = Error::Sentinel("no internal address");
const Error& ErrNoExternalAddress = Error::Sentinel("no external address");
const Error& ErrV2ServiceOnV1Device = Error::Sentinel("found V2 service on V1 device");

namespace {

constexpr std::string_view kWANConnectionDevice1 = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
constexpr std::string_view kWANConnectionDevice2 = "urn:schemas-upnp-org:device:WANConnectionDevice:2";
constexpr std::string_view kWANIPConnection1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr std::string_view kWANIPConnection2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
constexpr std::string_view kWANPPPConnection1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
constexpr int kMaxIGDevs = 3;

// The separator goes between messages: two errors "a" and "b" joined with "; " give "a; b", and an
// empty list gives an empty string.
std::string JoinErrors(const std::vector<Error>& errs, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i) out += sep;
    out += errs[i].Message();
  }
  return out;
}

// Keeps the order of both lists. That matters for the gateways, since ChooseGateway prefers later
// entries.
void Append(natsAndErrs& to, natsAndErrs&& from) {
  for (auto& n : from.nats) to.nats.push_back(std::move(n));
  for (auto& e : from.errs) to.errs.push_back(std::move(e));
}

// Adds the gateway of one connection service when it says NAT is enabled.
void AddService(const UPnPService& svc, std::string typ, const RootDevice& root, natsAndErrs& out) {
  UPnPClient c{svc.control_url.String(), svc.service_type};
  // Three outcomes: a failed query records its error, enabled NAT adds a gateway, and disabled NAT
  // adds neither.
  auto enabled = c.GetNATRSIPStatus();
  if (!enabled) {
    out.errs.push_back(enabled.error());
    return;
  }
  if (*enabled) out.nats.push_back(NewUPnPGateway(std::move(c), std::move(typ), root));
}

void VisitRoot(const util::ContextPtr& ctx, const RootDevice& root, natsAndErrs& out) {
  VisitServices(root.device, [&](const UPnPService& svc) {
    // VisitServices cannot be stopped from the callback, so once the context has ended the
    // remaining services are passed over here without sending a request.
    if (ctx->Done()) return;
    if (svc.service_type == kWANIPConnection1) {
      AddService(svc, "UPNP (IP1)", root, out);
    } else if (svc.service_type == kWANIPConnection2) {
      // Compares the type of the description's root device, not of the embedded device that holds
      // the service. The rule therefore applies when WANConnectionDevice:1 is itself the root.
      if (root.device.device_type == kWANConnectionDevice1) {
        out.errs.push_back(ErrV2ServiceOnV1Device);
        return;
      }
      AddService(svc, "UPNP (IP2)", root, out);
    } else if (svc.service_type == kWANPPPConnection1) {
      AddService(svc, "UPNP (PPP1)", root, out);
    }
  });
}

// Follows one answer: the LOCATION checks, the description, its services.
void FollowReply(const util::ContextPtr& ctx, const SSDPReply& reply, const std::vector<platform::HostAddr>& local,
                 natsAndErrs& out) {
  // The location is checked before anything is fetched, so a refused answer costs no connection
  // and leaves an error behind.
  auto url = CheckLocation(reply, local);
  if (!url) {
    out.errs.push_back(Error::Wrap("SSDP reply ignored", url.error()));
    return;
  }
  auto root = FetchDeviceDescription(ctx, *url);
  if (!root) {
    out.errs.push_back(root.error());
    return;
  }
  VisitRoot(ctx, *root, out);
}

Result<std::vector<SSDPReply>> Search(const util::ContextPtr& ctx, std::string_view target, util::Duration wait,
                                      const DiscoveryOptions& opts) {
  SSDPSearchOptions so;
  so.wait = wait;
  so.port = opts.ssdp_port;
  return SSDPSearch(ctx, target, so);
}

natsAndErrs UPnPTask(const util::ContextPtr& ctx, const DiscoveryOptions& opts) {
  natsAndErrs out = discoverSearchTarget(ctx, kWANConnectionDevice1, opts);
  Append(out, discoverSearchTarget(ctx, kWANConnectionDevice2, opts));
  // The general search runs when both targeted searches gave no usable gateway, even if they had
  // answers. Their errors stay in the result ahead of the general search's own.
  if (out.nats.empty()) Append(out, discoverUPNP_GenIGDev(ctx, opts));
  return out;
}

natsAndErrs NATPMPTask(const util::ContextPtr& ctx) {
  natsAndErrs out;
  auto nat = discoverNATPMP(ctx);
  if (nat) {
    out.nats.push_back(std::move(*nat));
  } else {
    out.errs.push_back(nat.error());
  }
  return out;
}

// Where the two discovery threads hand over their results. mu guards delivered, and cv is
// signalled on a delivery and when the context ends.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<natsAndErrs> delivered;
};

void WakeCollector(void* p) {
  auto* c = static_cast<Collector*>(p);
  // Taking mu keeps the wake-up from falling between the collector's test of its condition and its
  // sleep, where it would be lost.
  std::lock_guard lk(c->mu);
  c->cv.notify_all();
}

// The generator is not synchronized itself: hold port_generator_mu while calling this and while
// drawing from the result.
std::mt19937_64& PortGenerator() {
  static std::mt19937_64 gen(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  return gen;
}
std::mutex port_generator_mu;

}  // namespace

std::string NoNATFoundError::Message() const { return fmt::format("no NAT found: [{}]", JoinErrors(errs_, "; ")); }

const util::Logger& GatewayLog() {
  // Allocated once and not deleted, so code that logs during static destruction still finds it.
  static const util::Logger* log = new util::Logger("internal/nat");
  return *log;
}

std::uint16_t RandomExternalPort() {
  std::lock_guard lk(port_generator_mu);
  // The remainder runs from 0 to 55534, so ports run from 10000 to 65534 and fit in 16 bits.
  return static_cast<std::uint16_t>(10000 + PortGenerator()() % 55535);
}

// Linux answers a route query for 0.0.0.0 with its local route ("local 0.0.0.0 dev
// lo"), so the default route is read from the main table instead: the IPv4 route to
// 0.0.0.0/0 with a gateway and the lowest metric.
Result<platform::IPAddr> getDefaultGateway() {
  VTRY_ASSIGN(auto routes, platform::ListRoutes(AF_INET));
  const platform::Route* best = nullptr;
  for (const auto& r : routes) {
    // A prefix length of 0 marks a default route. One without a gateway address gives nothing to
    // talk to and is skipped.
    if (r.dst.bits != 0 || r.kind != platform::RouteKind::Unicast || !r.gateway.valid()) continue;
    // The strict comparison keeps the first route listed when metrics are equal. best points into
    // routes, so the gateway is copied out on return.
    if (!best || r.metric < best->metric) best = &r;
  }
  if (!best) return Error::New("no default gateway");
  return best->gateway;
}

Result<platform::IPAddr> InternalAddressFor(const platform::IPAddr& device) {
  VTRY_ASSIGN(auto addrs, platform::ListAllAddresses(device.is4() ? AF_INET : AF_INET6));
  for (const auto& a : addrs) {
    if (platform::IPNet{a.addr.local.Masked(a.addr.prefix), a.addr.prefix}.Contains(device)) return a.addr.local;
  }
  return ErrNoInternalAddress;
}

natsAndErrs discoverSearchTarget(const util::ContextPtr& ctx, std::string_view target, const DiscoveryOptions& opts) {
  natsAndErrs out;
  auto replies = Search(ctx, target, opts.search_wait, opts);
  if (!replies) {
    out.errs.push_back(replies.error());
    return out;
  }
  // Silence is not an error: the result is empty in both lists.
  if (replies->empty()) return out;
  auto local = platform::ListAllAddresses(AF_INET);
  if (!local) {
    out.errs.push_back(local.error());
    return out;
  }
  for (const auto& r : *replies) FollowReply(ctx, r, *local, out);
  return out;
}

natsAndErrs discoverUPNP_GenIGDev(const util::ContextPtr& ctx, const DiscoveryOptions& opts) {
  natsAndErrs out;
  auto replies = Search(ctx, "ssdp:all", opts.general_search_wait, opts);
  if (!replies) {
    out.errs.push_back(replies.error());
    return out;
  }
  auto local = platform::ListAllAddresses(AF_INET);
  if (!local) {
    out.errs.push_back(local.error());
    return out;
  }
  int taken = 0;
  for (const auto& r : *replies) {
    // "ssdp:all" asks every kind of device to answer, so answers that do not name a gateway are
    // dropped and do not count towards the limit.
    if (r.st.find("InternetGatewayDevice") == std::string::npos) continue;
    // Counts answers followed, not gateways gained: one whose fetch fails still uses a place. With
    // five matching answers, the fourth ends the loop.
    if (taken == kMaxIGDevs) {
      GatewayLog().Debugf("found more than maxIGDevs UPnP devices, stopping search");
      break;
    }
    ++taken;
    FollowReply(ctx, r, *local, out);
  }
  return out;
}

Result<std::unique_ptr<NAT>> discoverNATPMP(const util::ContextPtr& ctx) {
  // Without a default route this returns the error and no probe is sent.
  VTRY_ASSIGN(auto gw, getDefaultGateway());
  return discoverNATPMPWithAddr(ctx, gw);
}

natsAndErrs discoverNATs(const util::ContextPtr& ctx_in, const DiscoveryOptions& opts) {
  const util::ContextPtr ctx = ctx_in ? ctx_in : util::Background();
  Collector col;
  // Runs on both worker threads, so the list is changed under the lock.
  auto deliver = [&col](natsAndErrs r) {
    std::lock_guard lk(col.mu);
    col.delivered.push_back(std::move(r));
    col.cv.notify_all();
  };
  // Every wait of both tasks ends with the context, so they are joined, not left
  // behind; what they find after the collector stopped is dropped.
  std::thread upnp([&] { deliver(UPnPTask(ctx, opts)); });
  std::thread natpmp([&] { deliver(NATPMPTask(ctx)); });

  natsAndErrs out;
  {
    // Registered before mu is taken, because the callback locks mu itself. At the end of the block
    // the lock is released first and the callback goes second, so a wake-up still waiting for mu
    // can finish.
    util::ScopedDoneCallback on_done(ctx, &WakeCollector, &col);
    std::unique_lock lk(col.mu);
    std::size_t taken = 0;
    while (taken < 2) {
      // taken counts the results already used, so a second delivery made while the first was being
      // handled is seen without another signal.
      col.cv.wait(lk, [&] { return col.delivered.size() > taken || ctx->Done(); });
      // Deliveries are looked at before the context, so a result that is already there is kept
      // even if the context has ended.
      if (col.delivered.size() > taken) {
        Append(out, std::move(col.delivered[taken++]));
        continue;
      }
      out.errs.push_back(ctx->Err());
      break;
    }
  }
  // Joined after the block has released mu, which a late task needs to deliver. The threads use
  // col, ctx and opts by reference, so this function must not return before them.
  upnp.join();
  natpmp.join();
  return out;
}

// A gateway on the default route beats one that is not, and between equals the later wins. With
// on, off, on the choice is index 2; with on, off it is 0; with off, off it is 1.
std::size_t ChooseGateway(std::vector<std::unique_ptr<NAT>>& nats, const Result<platform::IPAddr>& gw) {
  auto on_default = [&](NAT& n) {
    // With no known default gateway nothing matches, so the last entry is chosen. A gateway that
    // cannot tell its address also counts as no match.
    if (!gw) return false;
    auto a = n.GetDeviceAddress();
    return a && *a == *gw;
  };
  std::size_t choice = 0;
  bool choice_on_default = on_default(*nats[0]);
  for (std::size_t i = 1; i < nats.size(); ++i) {
    const bool here = on_default(*nats[i]);
    if (choice_on_default && !here) continue;
    choice = i;
    choice_on_default = here;
  }
  return choice;
}

Result<std::unique_ptr<NAT>> DiscoverGateway(const util::ContextPtr& ctx, const DiscoveryOptions& opts) {
  natsAndErrs found = discoverNATs(ctx, opts);
  // Errors reach the caller when no gateway was found; otherwise they go to the debug log.
  if (found.nats.empty()) return util::MakeError<NoNATFoundError>(std::move(found.errs));
  auto log_errs = [&] {
    if (!found.errs.empty()) {
      GatewayLog().Debugf("NAT found, but some potentially unrelated errors occurred: [{}]", JoinErrors(found.errs, " "));
    }
  };
  if (found.nats.size() == 1) {
    log_errs();
    return std::move(found.nats[0]);
  }
  // The lookup result is passed on unopened: a missing default route weakens the choice but does
  // not fail the discovery.
  const std::size_t choice = ChooseGateway(found.nats, getDefaultGateway());
  log_errs();
  // The gateways not chosen are destroyed along with found.
  return std::move(found.nats[choice]);
}

}  // namespace p2p::nat::internal
