/*
 * Turns queries and changes of links, addresses and routes into rtnetlink requests and decodes the
 * replies into the structs of the header. Msg builds the bytes; Socket::Transact sends them and
 * passes reply messages to a callback until an ack, an error or the end of a dump. Queries fill
 * their results inside that callback, while changes go through Request, which needs only the ack.
 * Kernel errors come back as SysError with a positive errno. LinkName and the name step of
 * LookupRouteDevice use an ioctl instead of a netlink message.
 */
#include "platform/net_config.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include "util/errno_text.h"
#include "util/fd.h"

namespace vantle::platform {
namespace {

constexpr std::chrono::milliseconds kNetlinkTimeout{5000};

// A request under construction: header, fixed part, attributes.
class Msg {
 public:
  Msg(uint16_t type, uint16_t flags) {
    // Room for a whole request up front: one allocation, and g++ 12 no longer sees a
    // growth from the bare header that it misreads as an overflow.
    buf_.reserve(256);
    buf_.resize(NLMSG_HDRLEN, 0);
    hdr()->nlmsg_type = type;
    hdr()->nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST);
  }
  // Appends the fixed struct of the message type, padded to netlink alignment. It must come before
  // the first Attr, because the kernel looks for attributes right after it. The returned pointer
  // goes into buf_ and is invalid once a later append reallocates.
  template <class T>
  T* Put(const T& fixed) {
    size_t off = buf_.size();
    buf_.resize(off + NLMSG_ALIGN(sizeof(T)), 0);
    std::memcpy(buf_.data() + off, &fixed, sizeof(T));
    return reinterpret_cast<T*>(buf_.data() + off);
  }
  // Appends one attribute. rta_len holds the unpadded length while the buffer grows by the aligned
  // one: the name eth0 with its terminator is 5 bytes, so rta_len is 4 + 5 = 9 and the buffer
  // grows by 12.
  void Attr(uint16_t type, const void* data, size_t len) {
    size_t off = buf_.size();
    buf_.resize(off + RTA_ALIGN(RTA_LENGTH(len)), 0);
    auto* a = reinterpret_cast<rtattr*>(buf_.data() + off);
    a->rta_type = type;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
  }
  void AttrU32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  // Call after the last attribute, since the length is taken here. The result refers to this
  // message's own buffer, so the Msg must outlive the send.
  std::vector<uint8_t>& Finish(uint32_t seq) {
    hdr()->nlmsg_len = static_cast<uint32_t>(buf_.size());
    hdr()->nlmsg_seq = seq;
    return buf_;
  }

 private:
  std::vector<uint8_t> buf_;
};

// Finds the kernel's text in an error reply. The attributes start after the nlmsgerr struct, at 16
// + 20 = 36, and also after the echoed request body unless the reply is capped: for a 40-byte
// request echoed in full, at 36 + 40 - 16 = 60.
std::string ExtAckMessage(const nlmsghdr* h) {
  if (!(h->nlmsg_flags & NLM_F_ACK_TLVS)) return "";
  const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
  size_t off = NLMSG_HDRLEN + sizeof(nlmsgerr);
  if (!(h->nlmsg_flags & NLM_F_CAPPED)) off += err->msg.nlmsg_len - NLMSG_HDRLEN;
  if (off >= h->nlmsg_len) return "";
  const auto* p = reinterpret_cast<const uint8_t*>(h) + off;
  size_t left = h->nlmsg_len - off;
  while (left >= sizeof(nlattr)) {
    const auto* a = reinterpret_cast<const nlattr*>(p);
    // A zero length would keep the loop in place, and one beyond `left` would read past the
    // message.
    if (a->nla_len < sizeof(nlattr) || a->nla_len > left) break;
    if ((a->nla_type & NLA_TYPE_MASK) == NLMSGERR_ATTR_MSG) {
      const char* s = reinterpret_cast<const char*>(p + NLA_HDRLEN);
      return std::string(s, strnlen(s, a->nla_len - NLA_HDRLEN));
    }
    size_t step = NLA_ALIGN(a->nla_len);
    // The last attribute may lack its padding, so the aligned step can exceed `left`; subtracting
    // it would wrap the unsigned count.
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return "";
}

// A non-blocking socket for one or more requests in turn. When opening fails, the constructor
// keeps the errno and Transact returns it, so callers need no check of their own.
class Socket {
 public:
  Socket() {
    fd_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd_) {
      open_errno_ = errno;
      return;
    }
    // Both options only shape error replies: the first asks for the kernel's message, the second
    // keeps the request body out of the echo. Their results are ignored, because requests work
    // without them and ExtAckMessage handles a full echo.
    int one = 1;
    ::setsockopt(fd_.get(), SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    ::setsockopt(fd_.get(), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // Saved before the reset, since closing the descriptor may overwrite errno.
      open_errno_ = errno;
      fd_.reset();
    }
  }

  // Sends `m` and hands every answer message to `on_msg` until the ack (or the end
  // of a dump) arrives.
  util::Status Transact(Msg& m, const std::function<void(const nlmsghdr*)>& on_msg,
                        std::chrono::milliseconds limit = kNetlinkTimeout) {
    if (!fd_) return MakeSysError(open_errno_);
    // A fresh number for each request lets the loop below skip late replies to an earlier request
    // on the same socket.
    const uint32_t seq = ++seq_;
    auto& buf = m.Finish(seq);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return MakeSysError(errno);

    // One deadline covers the whole exchange, on a clock that wall time changes do not move. It is
    // checked only when nothing is waiting to be read.
    const auto deadline =
        std::chrono::steady_clock::now() + limit;
    std::vector<uint8_t> rx(65536);
    for (;;) {
      ssize_t n = ::recv(fd_.get(), rx.data(), rx.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return MakeSysError(errno);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return MakeSysError(ETIMEDOUT, "no answer from the kernel");
        // `left` was cut to whole milliseconds; adding one keeps poll from waking just before the
        // deadline. Its result is not needed, since the next recv shows whether data came.
        pollfd p{fd_.get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left) + 1);
        continue;
      }
      size_t len = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<const nlmsghdr*>(rx.data()); NLMSG_OK(h, len);
           h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_DONE) return {};
        // An error message with code 0 is the ack. Others carry a negated errno: -17 becomes 17,
        // EEXIST.
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          if (e->error == 0) return {};
          return MakeSysError(-e->error, ExtAckMessage(h));
        }
        if (on_msg) on_msg(h);
      }
    }
  }

 int fd() const { return fd_.get(); }

 private:
  util::UniqueFd fd_;
  int open_errno_ = 0;
  uint32_t seq_ = 0;
};

// Sends one message on a socket of its own. The message must carry NLM_F_ACK: without it a
// successful change would bring no answer and Transact would run into its deadline.
util::Status Request(Msg& m) {
  Socket s;
  return s.Transact(m, nullptr);
}

template <class F>
void ForEachAttr(const rtattr* a, size_t len, F&& f) {
  for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) f(a);
}

IPAddr AddrFromAttr(const rtattr* a) {
  return IPAddr::FromBytes(static_cast<const uint8_t*>(RTA_DATA(a)), RTA_PAYLOAD(a));
}

// The raw bytes of an address in its own family, even when it is IPv4.
void PutAddr(Msg& m, uint16_t type, const IPAddr& a) { m.Attr(type, a.data(), a.size()); }

uint8_t RtType(RouteKind k) {
  switch (k) {
    case RouteKind::Unicast: return RTN_UNICAST;
    case RouteKind::Unreachable: return RTN_UNREACHABLE;
    case RouteKind::Blackhole: return RTN_BLACKHOLE;
    case RouteKind::Prohibit: return RTN_PROHIBIT;
    case RouteKind::Local: return RTN_LOCAL;
    case RouteKind::Other: return RTN_UNSPEC;
  }
  return RTN_UNSPEC;
}

RouteKind KindOf(uint8_t t) {
  switch (t) {
    case RTN_UNICAST: return RouteKind::Unicast;
    case RTN_UNREACHABLE: return RouteKind::Unreachable;
    case RTN_BLACKHOLE: return RouteKind::Blackhole;
    case RTN_PROHIBIT: return RouteKind::Prohibit;
    case RTN_LOCAL: return RouteKind::Local;
    default: return RouteKind::Other;
  }
}

Msg RouteMsg(uint16_t type, uint16_t flags, const Route& r) {
  Msg m(type, flags);
  rtmsg rt{};
  rt.rtm_family = static_cast<uint8_t>(r.dst.ip.af());
  rt.rtm_dst_len = static_cast<uint8_t>(r.dst.bits);
  // The header field has 8 bits: table 254 fits, while table 1000 is sent as RT_TABLE_UNSPEC here
  // and in full as RTA_TABLE below.
  rt.rtm_table = r.table < 256 ? static_cast<uint8_t>(r.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  rt.rtm_protocol = static_cast<uint8_t>(type == RTM_NEWROUTE ? RTPROT_STATIC : RTPROT_UNSPEC);
  rt.rtm_type = RtType(r.kind);
  if (type == RTM_NEWROUTE) {
    rt.rtm_scope = (r.kind == RouteKind::Unicast && !r.gateway.valid()) ? RT_SCOPE_LINK
                                                                         : RT_SCOPE_UNIVERSE;
  } else {
    // On a delete this scope acts as a wildcard, so the caller need not know the scope the route
    // was added with.
    rt.rtm_scope = RT_SCOPE_NOWHERE;
  }
  m.Put(rt);
  if (r.table >= 256) m.AttrU32(RTA_TABLE, r.table);
  if (r.dst.bits > 0 || r.dst.ip.valid()) PutAddr(m, RTA_DST, r.dst.ip);
  if (r.gateway.valid()) PutAddr(m, RTA_GATEWAY, r.gateway);
  if (r.oif > 0) m.AttrU32(RTA_OIF, static_cast<uint32_t>(r.oif));
  if (r.metric > 0) m.AttrU32(RTA_PRIORITY, r.metric);
  return m;
}

}  // namespace

SysError::SysError(int code, std::string detail)
    : code_(code), text_(util::ErrnoText(code)), detail_(std::move(detail)) {}

bool SysError::Timeout() const { return code_ == ETIMEDOUT; }

util::Error MakeSysError(int code, std::string detail) {
  return util::MakeError<SysError>(code, std::move(detail));
}

int ErrnoOf(const util::Error& err) {
  const auto* s = err.As<SysError>();
  return s ? s->code() : 0;
}

std::string KernelDetail(const util::Error& err) {
  const auto* s = err.As<SysError>();
  return s ? s->detail() : std::string();
}

util::Result<int> LinkIndex(std::string_view name) {
  std::string n(name);
  if (n.empty() || n.size() >= IFNAMSIZ) return util::Error::New("no such network interface");
  // A netlink lookup rather than if_nametoindex: that one uses an ioctl on a socket,
  // which is fine too, but this keeps every query on rtnetlink.
  Msg m(RTM_GETLINK, NLM_F_ACK);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  m.Put(ifi);
  m.Attr(IFLA_IFNAME, n.c_str(), n.size() + 1);
  int index = 0;
  Socket s;
  util::Status st = s.Transact(m, [&](const nlmsghdr* h) {
    if (h->nlmsg_type == RTM_NEWLINK) index = static_cast<const ifinfomsg*>(NLMSG_DATA(h))->ifi_index;
  });
  if (!st.ok() || index <= 0) {
    // ENODEV means that the name is unknown; other failures, such as a timeout, keep their own
    // error.
    if (!st.ok() && ErrnoOf(st.error()) != ENODEV) return st.error();
    return util::Error::New("no such network interface");
  }
  return index;
}

util::Result<std::string> LinkName(int ifindex) {
  // if_indextoname asks through an ioctl on a socket of the calling thread's namespace:
  // one cheap system call, where a link dump would cost a netlink round trip.
  char name[IF_NAMESIZE] = {};
  if (ifindex <= 0 || ::if_indextoname(static_cast<unsigned>(ifindex), name) == nullptr)
    return MakeSysError(ifindex <= 0 ? ENODEV : errno);
  return std::string(name);
}

util::Status SetLinkUp(int ifindex, bool up) {
  Msg m(RTM_NEWLINK, NLM_F_ACK);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  ifi.ifi_flags = up ? IFF_UP : 0;
  // The mask of flags to change: with IFF_UP alone, the kernel leaves the other flags as they are,
  // although ifi_flags names none of them.
  ifi.ifi_change = IFF_UP;
  m.Put(ifi);
  return Request(m);
}

util::Status SetLinkMTU(int ifindex, int mtu) {
  if (mtu <= 0) return MakeSysError(EINVAL);
  Msg m(RTM_NEWLINK, NLM_F_ACK);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  m.Put(ifi);
  m.AttrU32(IFLA_MTU, static_cast<uint32_t>(mtu));
  return Request(m);
}

// Calls f(ifindex, address) for every address of family `af` (AF_UNSPEC: both) in
// the kernel's order.
static util::Status DumpAddresses(int af, const std::function<void(int, const IfAddr&)>& f) {
  Msg m(RTM_GETADDR, NLM_F_DUMP);
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<uint8_t>(af);
  m.Put(ifa);
  Socket s;
  return s.Transact(m, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    const auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (af != AF_UNSPEC && a->ifa_family != af) return;
    IPAddr local, address;
    ForEachAttr(IFA_RTA(a), IFA_PAYLOAD(h), [&](const rtattr* at) {
      if (at->rta_type == IFA_LOCAL) local = AddrFromAttr(at);
      if (at->rta_type == IFA_ADDRESS) address = AddrFromAttr(at);
    });
    IfAddr e;
    e.prefix = a->ifa_prefixlen;
    if (local.valid()) {
      e.local = local;
      if (address.valid() && !(address == local)) e.peer = address;
    } else {
      e.local = address;
    }
    if (e.local.valid()) f(static_cast<int>(a->ifa_index), e);
  });
}

util::Result<std::vector<IfAddr>> ListAddresses(int ifindex, int af) {
  std::vector<IfAddr> out;
  VTRY(DumpAddresses(af, [&](int index, const IfAddr& e) {
    // The dump request names no interface, so the choice is made here; an index that carries no
    // address gives an empty list, not an error.
    if (index == ifindex) out.push_back(e);
  }));
  return out;
}

util::Result<std::vector<Interface>> ListInterfaces() {
  Msg m(RTM_GETLINK, NLM_F_DUMP);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  m.Put(ifi);
  std::vector<Interface> out;
  Socket s;
  VTRY(s.Transact(m, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Interface i;
    i.index = info->ifi_index;
    i.up = info->ifi_flags & IFF_UP;
    i.running = info->ifi_flags & IFF_RUNNING;
    i.loopback = info->ifi_flags & IFF_LOOPBACK;
    i.multicast = info->ifi_flags & IFF_MULTICAST;
    i.point_to_point = info->ifi_flags & IFF_POINTOPOINT;
    ForEachAttr(IFLA_RTA(info), IFLA_PAYLOAD(h), [&](const rtattr* at) {
      if (at->rta_type == IFLA_IFNAME) {
        const char* n = static_cast<const char*>(RTA_DATA(at));
        i.name.assign(n, strnlen(n, RTA_PAYLOAD(at)));
      }
    });
    out.push_back(std::move(i));
  }));
  return out;
}

util::Result<std::vector<HostAddr>> ListAllAddresses(int af) {
  std::vector<HostAddr> out;
  VTRY(DumpAddresses(af, [&](int index, const IfAddr& e) { out.push_back(HostAddr{index, e}); }));
  return out;
}

// Writes the form that DumpAddresses reads back: without a peer, IFA_ADDRESS repeats the local
// address.
static Msg AddrMsg(uint16_t type, uint16_t flags, int ifindex, const IfAddr& a) {
  Msg m(type, flags);
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<uint8_t>(a.local.af());
  ifa.ifa_prefixlen = static_cast<uint8_t>(a.prefix);
  ifa.ifa_index = static_cast<uint32_t>(ifindex);
  m.Put(ifa);
  PutAddr(m, IFA_LOCAL, a.local);
  PutAddr(m, IFA_ADDRESS, a.peer.valid() ? a.peer : a.local);
  return m;
}

util::Status AddAddress(int ifindex, const IfAddr& a) {
  if (!a.local.valid()) return MakeSysError(EINVAL);
  // Create and replace together cover both a new and an existing address; AddRoute uses NLM_F_EXCL
  // instead and so fails on a duplicate.
  Msg m = AddrMsg(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, ifindex, a);
  return Request(m);
}

util::Status DeleteAddress(int ifindex, const IfAddr& a) {
  if (!a.local.valid()) return MakeSysError(EINVAL);
  Msg m = AddrMsg(RTM_DELADDR, NLM_F_ACK, ifindex, a);
  return Request(m);
}

util::Result<std::vector<Route>> ListRoutes(int af) {
  Msg m(RTM_GETROUTE, NLM_F_DUMP);
  rtmsg rt{};
  rt.rtm_family = static_cast<uint8_t>(af);
  m.Put(rt);
  std::vector<Route> out;
  Socket s;
  util::Status st = s.Transact(m, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (r->rtm_family != af) return;
    Route e;
    // Only a first value: RTA_TABLE overrides it, since larger table numbers do not fit in 8 bits.
    // The test for the main table must therefore wait until the attributes are read.
    e.table = r->rtm_table;
    e.kind = KindOf(r->rtm_type);
    e.dst.bits = r->rtm_dst_len;
    ForEachAttr(RTM_RTA(r), RTM_PAYLOAD(h), [&](const rtattr* at) {
      switch (at->rta_type) {
        case RTA_DST: e.dst.ip = AddrFromAttr(at); break;
        case RTA_GATEWAY: e.gateway = AddrFromAttr(at); break;
        case RTA_PREFSRC: e.prefsrc = AddrFromAttr(at); break;
        case RTA_OIF: e.oif = static_cast<int>(*static_cast<const uint32_t*>(RTA_DATA(at))); break;
        case RTA_PRIORITY: e.metric = *static_cast<const uint32_t*>(RTA_DATA(at)); break;
        case RTA_TABLE: e.table = *static_cast<const uint32_t*>(RTA_DATA(at)); break;
        default: break;
      }
    });
    if (e.table != RT_TABLE_MAIN) return;
    if (!e.dst.ip.valid()) {
      uint8_t zero[16] = {};
      e.dst.ip = IPAddr::FromBytes(zero, af == AF_INET ? 4 : 16);
    }
    out.push_back(e);
  });
  if (!st.ok()) return st.error();
  return out;
}

namespace {

// Asks for the route to one host, hence a prefix of 4 * 8 = 32 or 16 * 8 = 128 bits. The socket is
// the caller's, so it can serve again for the interface name.
util::Result<RouteChoice> AskRoute(Socket& s, const IPAddr& dst, std::chrono::milliseconds limit) {
  if (!dst.valid()) return MakeSysError(EINVAL);
  Msg m(RTM_GETROUTE, NLM_F_ACK);
  rtmsg rt{};
  rt.rtm_family = static_cast<uint8_t>(dst.af());
  rt.rtm_dst_len = static_cast<uint8_t>(dst.size() * 8);
  m.Put(rt);
  PutAddr(m, RTA_DST, dst);
  // Stays empty until the first route arrives, which tells an ack without a route (ENOENT below)
  // from a route whose fields are unset.
  std::optional<RouteChoice> got;
  util::Status st = s.Transact(m, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE || got) return;
    const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
    RouteChoice c;
    c.kind = KindOf(r->rtm_type);
    ForEachAttr(RTM_RTA(r), RTM_PAYLOAD(h), [&](const rtattr* at) {
      switch (at->rta_type) {
        case RTA_GATEWAY: c.gateway = AddrFromAttr(at); break;
        case RTA_PREFSRC: c.preferred_source = AddrFromAttr(at); break;
        case RTA_OIF:
          if (RTA_PAYLOAD(at) >= sizeof(uint32_t))
            c.oif = static_cast<int>(*static_cast<const uint32_t*>(RTA_DATA(at)));
          break;
        default: break;
      }
    });
    got = c;
  }, limit);
  if (!st.ok()) return st.error();
  if (!got) return MakeSysError(ENOENT, "the kernel answered without a route");
  return *got;
}

}  // namespace

util::Result<RouteChoice> LookupRoute(const IPAddr& dst, std::chrono::milliseconds limit) {
  Socket s;
  return AskRoute(s, dst, limit);
}

util::Result<RouteDevice> LookupRouteDevice(const IPAddr& dst, std::chrono::milliseconds limit) {
  Socket s;
  auto route = AskRoute(s, dst, limit);
  if (!route.ok()) return route.error();
  RouteDevice d{*route, "", 0};
  // Here the name stays empty with name_errno 0. A failed name query below also returns the route,
  // but with name_errno set.
  if (route->oif <= 0) return d;
  // SIOCGIFNAME works on any socket and answers for the socket's namespace, the one
  // the route came from: no second socket.
  ifreq ifr{};
  ifr.ifr_ifindex = route->oif;
  if (::ioctl(s.fd(), SIOCGIFNAME, &ifr) != 0) {
    d.name_errno = errno;
    return d;
  }
  d.name.assign(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  return d;
}

util::Status AddRoute(const Route& r) {
  if (!r.dst.ip.valid()) return MakeSysError(EINVAL);
  Msg m = RouteMsg(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, r);
  return Request(m);
}

util::Status DeleteRoute(const Route& r) {
  if (!r.dst.ip.valid()) return MakeSysError(EINVAL);
  Msg m = RouteMsg(RTM_DELROUTE, NLM_F_ACK, r);
  return Request(m);
}

}  // namespace vantle::platform
