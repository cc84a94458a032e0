// A NAT-PMP gateway (RFC 6886) through libnatpmp, always aimed at the routing table's
// default gateway, with every wait bounded by the caller's context.
#define ENABLE_STRNATPMPERR 1
#include <natpmp.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "p2pstack/p2p/net/nat/natpmp_gateway.h"
#include "util/errno_text.h"
#include "util/fd.h"

namespace p2p::nat::internal {

using util::Error;
using util::Result;

namespace {

Error NATPMPError(std::string_view what, int code) {
  return Error::New(fmt::format("NAT-PMP {}: {}", what, strnatpmperr(code)));
}

void WakeNATPMP(void* arg) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(*static_cast<int*>(arg), &one, sizeof one);
}

// One libnatpmp session: a UDP socket connected to the gateway's port 5351.
class NATPMPClient {
 public:
  explicit NATPMPClient(const platform::IPAddr& gateway) {
    in_addr_t gw = htonl(gateway.v4());
    init_ = initnatpmp(&p_, /*forcegw=*/1, gw);
  }
  ~NATPMPClient() {
    if (init_ >= 0) closenatpmp(&p_);
  }
  NATPMPClient(const NATPMPClient&) = delete;
  NATPMPClient& operator=(const NATPMPClient&) = delete;

  // Sends one request and waits for its answer through libnatpmp's retry schedule
  // (250 ms doubling, nine tries), or until `ctx` ends.
  Result<natpmpresp_t> Do(const util::ContextPtr& ctx, std::string_view what,
                          const std::function<int(natpmp_t*)>& send) {
    // One request at a time: the address refresh runs beside mapping requests, and
    // libnatpmp keeps a single pending request per session.
    std::lock_guard lk(mu_);
    if (init_ < 0) return NATPMPError(what, init_);
    const util::ContextPtr c = ctx ? ctx : util::Background();
    if (c->Done()) return c->Err();
    util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return util::ErrnoError("eventfd", errno);
    int wake_fd = wake.get();
    util::ScopedDoneCallback on_done(c, &WakeNATPMP, &wake_fd);
    if (int r = send(&p_); r < 0) return NATPMPError(what, r);
    for (;;) {
      timeval tv{};
      if (int r = getnatpmprequesttimeout(&p_, &tv); r < 0) return NATPMPError(what, r);
      const long ms = std::max(0L, tv.tv_sec * 1000 + tv.tv_usec / 1000) + 1;
      pollfd fds[2] = {{p_.s, POLLIN, 0}, {wake.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(std::min(ms, 60000L)));
      if (n < 0 && errno != EINTR) return util::ErrnoError("poll", errno);
      if (n > 0 && fds[1].revents) return c->Err();
      natpmpresp_t resp{};
      const int r = readnatpmpresponseorretry(&p_, &resp);
      if (r == NATPMP_TRYAGAIN) continue;
      if (r < 0) return NATPMPError(what, r);
      return resp;
    }
  }

 private:
  std::mutex mu_;
  natpmp_t p_{};
  int init_ = -1;
};

int NATPMPProto(std::string_view protocol) { return protocol == "tcp" ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP; }

class natpmpNAT final : public NAT {
 public:
  explicit natpmpNAT(platform::IPAddr gateway) : c_(gateway), gateway_(gateway) {}

  Result<std::uint16_t> AddPortMapping(const util::ContextPtr& ctx, std::string_view protocol,
                                       std::uint16_t internal_port, std::string_view,
                                       util::Duration lease) override {
    // A lifetime of 0 would delete the mapping (RFC 6886): never ask for it here.
    const auto secs = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(lease).count());
    auto ask = [&](std::uint16_t ext) -> Result<std::uint16_t> {
      VTRY_ASSIGN(auto resp, c_.Do(ctx, "port mapping", [&](natpmp_t* p) {
        return sendnewportmappingrequest(p, NATPMPProto(protocol), internal_port, ext, static_cast<std::uint32_t>(secs));
      }));
      return resp.pnu.newportmapping.mappedpublicport;
    };
    if (auto it = ports_.find(internal_port); it != ports_.end()) {
      if (auto got = ask(it->second)) return Store(internal_port, *got);
    }
    Error last;
    for (int i = 0; i < kRandomPortAttempts; ++i) {
      auto got = ask(RandomExternalPort());
      if (got) return Store(internal_port, *got);
      last = got.error();
      if (ctx && ctx->Done()) break;
    }
    return last;
  }

  // RFC 6886's delete: the internal port with lifetime 0 and external port 0.
  util::Status DeletePortMapping(const util::ContextPtr& ctx, std::string_view protocol,
                                 std::uint16_t internal_port) override {
    auto it = ports_.find(internal_port);
    if (it == ports_.end()) return {};
    ports_.erase(it);
    auto resp = c_.Do(ctx, "delete mapping", [&](natpmp_t* p) {
      return sendnewportmappingrequest(p, NATPMPProto(protocol), internal_port, 0, 0);
    });
    return resp.status();
  }

  Result<platform::IPAddr> GetDeviceAddress() override { return gateway_; }

  // The interface gives no context: bounded here so a gateway that went away does not
  // hold a refresh through libnatpmp's whole retry schedule (about two minutes).
  Result<IPBytes> GetExternalAddress() override {
    auto [ctx, cancel] = util::WithTimeout(util::Background(), kAddressWait);
    auto r = ExternalAddress(ctx);
    cancel();
    return r;
  }

  Result<IPBytes> ExternalAddress(const util::ContextPtr& ctx) {
    VTRY_ASSIGN(auto resp, c_.Do(ctx, "public address", [](natpmp_t* p) { return sendpublicaddressrequest(p); }));
    IPBytes out(16, 0);
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &resp.pnu.publicaddress.addr.s_addr, 4);  // network order
    return out;
  }

  Result<platform::IPAddr> GetInternalAddress() override { return InternalAddressFor(gateway_); }

  std::string Type() override { return "NAT-PMP"; }

 private:
  static constexpr int kRandomPortAttempts = 3;
  static constexpr util::Duration kAddressWait = std::chrono::seconds(10);
  std::uint16_t Store(std::uint16_t internal_port, std::uint16_t ext) {
    ports_[internal_port] = ext;
    return ext;
  }

  NATPMPClient c_;
  platform::IPAddr gateway_;
  std::map<std::uint16_t, std::uint16_t> ports_;
};

}  // namespace

std::unique_ptr<NAT> NewNATPMPGateway(const platform::IPAddr& gateway) {
  return std::make_unique<natpmpNAT>(gateway);
}

Result<std::unique_ptr<NAT>> discoverNATPMPWithAddr(const util::ContextPtr& ctx, const platform::IPAddr& gateway) {
  auto nat = std::make_unique<natpmpNAT>(gateway);
  VTRY(nat->ExternalAddress(ctx));
  return std::unique_ptr<NAT>(std::move(nat));
}

}  // namespace p2p::nat::internal
