/*
 * Sends STUN binding requests over UDP and derives NAT behaviour from the answers.
 * StunSocket::Binding does one exchange with resends, until an answer, the deadline or a
 * cancellation, which wakes its poll through an eventfd. MappingTest compares the mapped addresses
 * seen by different destinations; FilteringTest asks the server to answer from elsewhere and sees
 * what arrives; ClassicTest does both on one socket. Within a test the socket must stay the same,
 * since mappings belong to a local port, and the order of requests matters, since sending to an
 * address can open the NAT for its answers.
 */
#include "internal/network/nat/stun_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "platform/net_config.h"

namespace vantle::network {

// Kept apart from other errors because ChangeAnswered takes silence as a finding, not as a
// failure.
const util::Error& ErrNoSTUNResponse = util::Error::Sentinel("stun: no response", true, true);

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kInitialRTO{500};
// recvfrom cuts a longer datagram to this size.
constexpr size_t kMaxDatagram = 1500;

// Endpoint is in host byte order, sockaddr_in in network order; this and FromSockaddr are where
// they are converted.
sockaddr_in ToSockaddr(stun::Endpoint e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(e.ip);
  a.sin_port = htons(e.port);
  return a;
}

stun::Endpoint FromSockaddr(const sockaddr_in& a) {
  return stun::Endpoint{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

// Runs when the context ends. The descriptor's number travels inside the pointer, so there is
// nothing to allocate or free. The write makes the eventfd readable, which wakes poll.
void SignalFd(void* arg) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n =
      ::write(static_cast<int>(reinterpret_cast<intptr_t>(arg)), &one, sizeof one);
}

// Rounds up, so 0.4 ms becomes 1: rounding down would make poll return early and the loop spin
// until the time is reached. The cap keeps the value within int.
int MillisUntil(SteadyClock::time_point t) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

util::Result<stun::Endpoint> MappedOf(const StunSocket::Response& r) {
  auto m = r.message.Mapped();
  if (!m) return util::Error::New("stun: response without a mapped address");
  return *m;
}

util::Result<stun::Endpoint> OtherOf(const StunSocket::Response& r, stun::Endpoint server) {
  if (!r.message.other) {
    return util::Error::New("stun: server does not support NAT behaviour discovery (no OTHER-ADDRESS)");
  }
  const stun::Endpoint o = *r.message.other;
  if (o.ip == server.ip || o.port == server.port) {
    return util::Errorf("stun: OTHER-ADDRESS {} does not differ from {} in address and port",
                        o.ToString(), server.ToString());
  }
  return o;
}

// A change request answered from where it had to come from; a response from
// elsewhere means the server ignored the request, which proves nothing.
util::Result<bool> ChangeAnswered(StunSocket& sock, stun::Endpoint server, bool rfc5389,
                                  uint32_t change, stun::Endpoint expected_from) {
  auto r = sock.Binding(server, rfc5389, change);
  if (!r) {
    // Silence after the resends counts as filtered; any other error says nothing about the NAT and
    // is passed on.
    if (util::Is(r.error(), ErrNoSTUNResponse)) return false;
    return r.error();
  }
  if (r->from != expected_from) {
    return util::Errorf("stun: change request answered from {} instead of {}", r->from.ToString(),
                        expected_from.ToString());
  }
  return true;
}

}  // namespace

// ---- StunSocket ------------------------------------------------------------------

StunSocket::StunSocket(util::UniqueFd fd, util::UniqueFd cancel_fd, util::Duration timeout,
                       util::ContextPtr ctx)
    : fd_(std::move(fd)), cancel_fd_(std::move(cancel_fd)), timeout_(timeout), ctx_(std::move(ctx)) {
  // The callback holds the descriptor's number and not `this`, so it stays right when the socket
  // object is moved. cancel_fd_ must stay open as long as the callback is registered.
  if (ctx_ && cancel_fd_) {
    on_done_ = std::make_unique<util::ScopedDoneCallback>(
        ctx_, &SignalFd, reinterpret_cast<void*>(static_cast<intptr_t>(cancel_fd_.get())));
  }
}

util::Result<StunSocket> StunSocket::Open(util::Duration request_timeout, util::ContextPtr ctx) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return util::Errorf("stun: socket: {}", platform::MakeSysError(errno));
  // Address and port 0: the system picks the port now, so later requests share it and LocalFor can
  // read it.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return util::Errorf("stun: bind: {}", platform::MakeSysError(errno));
  }
  util::UniqueFd cfd;
  // Without a context there is no eventfd, and Binding polls the socket alone.
  if (ctx) {
    cfd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cfd) return util::Errorf("stun: eventfd: {}", platform::MakeSysError(errno));
  }
  return StunSocket(std::move(fd), std::move(cfd), request_timeout, std::move(ctx));
}

util::Result<StunSocket::Response> StunSocket::Binding(stun::Endpoint server, bool rfc5389,
                                                       uint32_t change) {
  stun::Message req;
  req.type = stun::kBindingRequest;
  // One ID serves the request and its resends, so an answer to any of them is accepted, while late
  // answers to an earlier Binding are not.
  req.id = stun::NewTransactionID(rfc5389);
  if (change) req.change_request = change;
  const std::vector<uint8_t> bytes = stun::Encode(req);
  const sockaddr_in to = ToSockaddr(server);

  const auto deadline = SteadyClock::now() + timeout_;
  // Already due, so the first pass sends at once.
  auto next_send = SteadyClock::now();
  auto rto = std::chrono::duration_cast<SteadyClock::duration>(kInitialRTO);
  uint8_t buf[kMaxDatagram];
  for (;;) {
    if (ctx_ && ctx_->Done()) return ctx_->Err();
    const auto now = SteadyClock::now();
    if (now >= deadline) return ErrNoSTUNResponse;
    if (now >= next_send) {
      ssize_t n = ::sendto(fd_.get(), bytes.data(), bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
      // A full buffer or an interruption is treated like a lost datagram: the next resend makes up
      // for it.
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return util::Errorf("stun: send to {}: {}", server.ToString(), platform::MakeSysError(errno));
      }
      // The gap doubles from 500 ms: sends fall at 0, 500 and 1500 ms, and the next would be at
      // 3500. A time-out of 3 s thus allows three sends, one of 300 ms a single one.
      next_send += rto;
      rto *= 2;
    }
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {cancel_fd_.get(), POLLIN, 0}};
    int r = ::poll(p, cancel_fd_ ? 2 : 1, MillisUntil(std::min(deadline, next_send)));
    if (r < 0 && errno != EINTR) return util::Errorf("stun: poll: {}", platform::MakeSysError(errno));
    // A time-out or a signal: the checks at the top decide whether to resend or give up.
    if (r <= 0) continue;
    if (cancel_fd_ && p[1].revents) continue;  // the Done check above returns
    // Reads until the non-blocking socket is empty, since strays may be queued before the answer.
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) break;  // drained (or an error report of an earlier datagram)
      auto msg = stun::Decode(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (!msg || msg->id != req.id) continue;  // stray or malformed: not ours
      // The sender goes back with the message because ChangeAnswered must check where the answer
      // came from.
      if (msg->type == stun::kBindingSuccess) return Response{std::move(*msg), FromSockaddr(from)};
      if (msg->type == stun::kBindingError) {
        return util::Errorf("stun: error response {} {}", msg->error_code, msg->error_reason);
      }
    }
  }
}

// Joins two sources: the port comes from this socket, which is bound to no particular address, and
// the address from a probe socket connected to the server.
util::Result<stun::Endpoint> StunSocket::LocalFor(stun::Endpoint server) const {
  sockaddr_in self{};
  socklen_t len = sizeof self;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&self), &len) != 0) {
    return util::Errorf("stun: getsockname: {}", platform::MakeSysError(errno));
  }
  // A connected datagram socket shows the source address routing picks; connecting
  // sends nothing.
  const util::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return util::Errorf("stun: socket: {}", platform::MakeSysError(errno));
  sockaddr_in to = ToSockaddr(server);
  sockaddr_in src{};
  socklen_t sl = sizeof src;
  int rc = ::connect(probe.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (rc == 0) rc = ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&src), &sl);
  // Saved at once, because formatting the message could change errno.
  const int err = errno;
  if (rc != 0) return util::Errorf("stun: local address towards {}: {}", server.ToString(),
                                   platform::MakeSysError(err));
  return stun::Endpoint{ntohl(src.sin_addr.s_addr), ntohs(self.sin_port)};
}

// ---- the tests -------------------------------------------------------------------

util::Result<std::string> MappingTest(stun::Endpoint server, util::Duration request_timeout,
                                      util::ContextPtr ctx) {
  VTRY_ASSIGN(auto sock, StunSocket::Open(request_timeout, ctx));
  VTRY_ASSIGN(auto r1, sock.Binding(server, true));
  VTRY_ASSIGN(auto m1, MappedOf(r1));
  VTRY_ASSIGN(auto other, OtherOf(r1, server));
  VTRY_ASSIGN(auto local, sock.LocalFor(server));
  // The server sees the very address the host uses, so nothing translates it and the other
  // requests are unnecessary.
  if (m1 == local) return std::string(kEndpointIndependentNoNAT);

  VTRY_ASSIGN(auto r2, sock.Binding(stun::Endpoint{other.ip, server.port}, true));
  VTRY_ASSIGN(auto m2, MappedOf(r2));
  if (m2 == m1) return std::string(kEndpointIndependent);

  // Now only the port differs from the second request: an unchanged mapping depends on the address
  // alone, a changed one on the port too.
  VTRY_ASSIGN(auto r3, sock.Binding(other, true));
  VTRY_ASSIGN(auto m3, MappedOf(r3));
  return std::string(m3 == m2 ? kAddressDependent : kAddressAndPortDependent);
}

util::Result<std::string> FilteringTest(stun::Endpoint server, util::Duration request_timeout,
                                        util::ContextPtr ctx) {
  // A fresh socket, because MappingTest has sent to the alternate address and a NAT may let
  // answers from there through to that port.
  VTRY_ASSIGN(auto sock, StunSocket::Open(request_timeout, ctx));
  VTRY_ASSIGN(auto r1, sock.Binding(server, true));
  VTRY_ASSIGN(auto other, OtherOf(r1, server));

  // Nothing was sent to `other` from this socket, so an answer from there shows that the NAT does
  // not filter by sender.
  VTRY_ASSIGN(bool any, ChangeAnswered(sock, server, true, stun::kChangeIP | stun::kChangePort, other));
  if (any) return std::string(kEndpointIndependent);
  // Same address, other port: an answer means that only the address is filtered.
  VTRY_ASSIGN(bool port_only, ChangeAnswered(sock, server, true, stun::kChangePort,
                                             stun::Endpoint{server.ip, other.port}));
  return std::string(port_only ? kAddressDependent : kAddressAndPortDependent);
}

util::Result<BehaviorPair> ClassicTest(stun::Endpoint server, bool rfc5389,
                                       util::Duration request_timeout, util::ContextPtr ctx) {
  VTRY_ASSIGN(auto sock, StunSocket::Open(request_timeout, ctx));
  VTRY_ASSIGN(auto r1, sock.Binding(server, rfc5389));
  VTRY_ASSIGN(auto m1, MappedOf(r1));
  auto alt = rfc5389 ? r1.message.Alternate() : r1.message.changed;
  if (!alt || alt->ip == server.ip || alt->port == server.port) {
    return util::Error::New("stun: server gives no usable alternate address");
  }
  VTRY_ASSIGN(auto local, sock.LocalFor(server));
  // Must precede the request to *alt below, which would itself open the NAT for answers from
  // there.
  VTRY_ASSIGN(bool open, ChangeAnswered(sock, server, rfc5389, stun::kChangeIP | stun::kChangePort, *alt));
  if (m1 == local) {
    // Open internet, or a firewall that only lets answers from where it sent to.
    return BehaviorPair{std::string(kEndpointIndependentNoNAT),
                        std::string(open ? kEndpointIndependent : kAddressAndPortDependent)};
  }
  if (open) return BehaviorPair{std::string(kEndpointIndependent), std::string(kEndpointIndependent)};

  VTRY_ASSIGN(auto r3, sock.Binding(*alt, rfc5389));
  VTRY_ASSIGN(auto m3, MappedOf(r3));
  // A changed mapping is reported as the symmetric pair without testing whether address or port
  // caused it.
  if (m3 != m1) {
    return BehaviorPair{std::string(kAddressAndPortDependent), std::string(kAddressAndPortDependent)};
  }
  // The request to *alt does not spoil this test: the answer is expected from the server's own
  // address with the alternate port, to which nothing was sent.
  VTRY_ASSIGN(bool port_only, ChangeAnswered(sock, server, rfc5389, stun::kChangePort,
                                             stun::Endpoint{server.ip, alt->port}));
  return BehaviorPair{std::string(kEndpointIndependent),
                      std::string(port_only ? kAddressDependent : kAddressAndPortDependent)};
}

}  // namespace vantle::network
