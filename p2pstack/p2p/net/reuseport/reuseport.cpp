#include "p2pstack/p2p/net/reuseport/reuseport.h"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "util/errno_text.h"
#include "util/log_sink.h"
#include "util/random.h"
#include "platform/ip.h"
#include "platform/net_config.h"
#include "p2pstack/multiaddr/net/tcp.h"

namespace p2p::reuseport {

namespace util = vantle::util;
using multiaddr::Multiaddr;
using util::Error;
using util::Result;
using util::Status;
using vantle::platform::IPAddr;

const Error& ErrWrongProto = Error::Sentinel("can only dial TCP over IPv4 or IPv6");

namespace {

const util::Logger& Log() {
  static const util::Logger l("reuseport-transport");
  return l;
}

enum class Family { V4, V6 };

// An IP and port of a TCP socket address.
struct TCPAddr {
  IPAddr ip;
  uint16_t port = 0;
  Result<Multiaddr> ToMultiaddr() const {
    return Multiaddr::FromString(fmt::format("/{}/{}/tcp/{}", ip.is4() ? "ip4" : "ip6", ip.String(), port));
  }
};

// The family of a TCP multiaddress; the wrong-protocol error for any other IP
// transport, the conversion error for addresses that are not one IP and one port.
Result<std::pair<Family, TCPAddr>> Classify(const Multiaddr& ma) {
  const auto comps = ma.Components();
  if (comps.size() == 2 && (comps[0].Code() == multiaddr::P_IP4 || comps[0].Code() == multiaddr::P_IP6) &&
      comps[1].Code() == multiaddr::P_UDP) {
    return ErrWrongProto;
  }
  VTRY(manet::ToNetAddr(ma));  // the conversion's own error for any other shape
  const auto ip = comps[0].RawValue();
  const auto port = comps[1].RawValue();
  TCPAddr a{IPAddr::FromBytes(ip.data(), ip.size()), static_cast<uint16_t>(port[0] << 8 | port[1])};
  // By the component: an IPv4-mapped /ip6 address still uses an IPv6 socket.
  return std::pair{comps[0].Code() == multiaddr::P_IP4 ? Family::V4 : Family::V6, a};
}

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng = [] {
    uint64_t seed = 0;
    (void)util::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&seed), sizeof seed));
    return std::mt19937_64(seed);
  }();
  return rng;
}

std::optional<TCPAddr> RandAddr(const std::vector<TCPAddr>& list) {
  if (list.empty()) return std::nullopt;
  return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(Rng())];
}

// Any unicast address but loopback and link-local, and not the limited broadcast.
bool IsGlobalUnicast(const IPAddr& ip) {
  if (ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() || ip.IsLinkLocalUnicast()) return false;
  return !(ip.is4() && ip.v4() == 0xffffffffu);
}

Result<std::shared_ptr<manet::Conn>> OrdinaryDial(const util::ContextPtr& ctx, const Multiaddr& raddr) {
  return manet::DialTCP(ctx, raddr);
}

Result<std::shared_ptr<manet::Conn>> ReuseDial(const util::ContextPtr& ctx, const std::optional<TCPAddr>& local,
                                               const Multiaddr& raddr) {
  if (!local) return OrdinaryDial(ctx, raddr);
  VTRY_ASSIGN(auto lma, local->ToMultiaddr());
  auto c = manet::DialTCPWith(ctx, raddr, {.local = lma, .control = ApplyReuseOptions});
  if (c) return c;
  if (!ReuseErrShouldRetry(c.error()) || ctx->Done()) return c;
  Log().Debugf("failed to reuse port, will try again with a random port: {}", c.error().Message());
  return OrdinaryDial(ctx, raddr);
}

// The local-address choice of one family, built from a snapshot of its listeners.
struct Dialer {
  std::vector<TCPAddr> specific, loopback, unspecified;

  Result<std::shared_ptr<manet::Conn>> DialContext(const util::ContextPtr& ctx, const TCPAddr& dst,
                                                   const Multiaddr& raddr) const {
    if (!specific.empty() || !loopback.empty()) {
      if (!dst.ip.IsLoopback() && !IsGlobalUnicast(dst.ip)) {
        return Error::New(fmt::format("undialable IP: {}", dst.ip.String()));
      }
      if (!specific.empty()) {
        // A failed look-up only skips the specific listeners.
        if (auto route = vantle::platform::LookupRoute(dst.ip); route && route->preferred_source.valid()) {
          for (const auto& a : specific) {
            if (a.ip == route->preferred_source) return ReuseDial(ctx, a, raddr);
          }
        }
      }
      if (!loopback.empty() && dst.ip.IsLoopback()) return ReuseDial(ctx, RandAddr(loopback), raddr);
    }
    if (!unspecified.empty()) return ReuseDial(ctx, RandAddr(unspecified), raddr);
    return ReuseDial(ctx, std::nullopt, raddr);
  }
};

}  // namespace

// One family's listeners and the cached choice made from them.
struct Transport::network {
  std::shared_mutex mu;
  std::unordered_map<const void*, TCPAddr> bound;  // guarded by mu; each listener's address
  std::shared_ptr<const Dialer> dialer;             // guarded by mu; null: rebuild on demand

  std::shared_ptr<const Dialer> GetDialer() {
    {
      std::shared_lock lock(mu);
      if (dialer) return dialer;
    }
    std::unique_lock lock(mu);
    if (!dialer) {
      auto d = std::make_shared<Dialer>();
      for (const auto& [_, a] : bound) {
        if (a.ip.IsLoopback()) d->loopback.push_back(a);
        else if (a.ip.IsUnspecified()) d->unspecified.push_back(a);
        else d->specific.push_back(a);
      }
      dialer = std::move(d);
    }
    return dialer;
  }
};

namespace {

// A listener opened with the reuse options: it lends its address to dials until Close.
class ReuseListener final : public manet::Listener {
 public:
  ReuseListener(std::shared_ptr<manet::Listener> inner, std::shared_ptr<Transport::network> net)
      : inner_(std::move(inner)), net_(std::move(net)) {}

  Result<std::shared_ptr<manet::Conn>> Accept() override { return inner_->Accept(); }
  void AcceptAsync(const util::ContextPtr& ctx, util::JobTarget& target, AcceptDone done) override {
    inner_->AcceptAsync(ctx, target, std::move(done));
  }
  manet::NetAddr Addr() const override { return inner_->Addr(); }
  multiaddr::Multiaddr Multiaddr() const override { return inner_->Multiaddr(); }

  Status Close() override {
    {
      std::unique_lock lock(net_->mu);
      net_->bound.erase(this);
      net_->dialer.reset();
    }
    return inner_->Close();
  }

 private:
  const std::shared_ptr<manet::Listener> inner_;
  const std::shared_ptr<Transport::network> net_;
};

}  // namespace

Status ApplyReuseOptions(int fd) {
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return util::ErrnoError("setsockopt SO_REUSEADDR", errno);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return util::ErrnoError("setsockopt SO_REUSEPORT", errno);
  }
  return {};
}

bool ReuseErrShouldRetry(const Error& err) {
  if (err.ok()) return false;
  return !(err.Timeout() || util::Is(err, util::ErrDeadlineExceeded));
}

Transport::Transport() : v4_(std::make_shared<network>()), v6_(std::make_shared<network>()) {}
Transport::~Transport() = default;

Result<std::shared_ptr<manet::Listener>> Transport::Listen(const Multiaddr& laddr) {
  VTRY_ASSIGN(auto cl, Classify(laddr));
  auto l = manet::ListenTCPWith(laddr, {.control = ApplyReuseOptions});
  // Without the options the listener still serves, but lends its port to no dial.
  if (!l) return manet::ListenTCP(laddr);
  const auto bound = Classify((*l)->Multiaddr());
  if (!bound) {
    (void)(*l)->Close();
    return ErrWrongProto;
  }
  auto& net = cl.first == Family::V4 ? v4_ : v6_;
  auto out = std::make_shared<ReuseListener>(std::move(*l), net);
  std::unique_lock lock(net->mu);
  net->bound.emplace(out.get(), bound->second);
  net->dialer.reset();
  return std::shared_ptr<manet::Listener>(std::move(out));
}

Result<std::shared_ptr<manet::Conn>> Transport::Dial(const Multiaddr& raddr) {
  return DialContext(util::Background(), raddr);
}

Result<std::shared_ptr<manet::Conn>> Transport::DialContext(const util::ContextPtr& ctx, const Multiaddr& raddr) {
  VTRY_ASSIGN(auto cl, Classify(raddr));
  auto& net = cl.first == Family::V4 ? v4_ : v6_;
  return net->GetDialer()->DialContext(ctx, cl.second, raddr);
}

}  // namespace p2p::reuseport
