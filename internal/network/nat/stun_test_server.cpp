/*
 * Answers STUN Binding requests on four UDP sockets, one for each pairing of two addresses with
 * two ports. Start binds them, records their addresses and only then starts the thread that runs
 * Serve, which polls the sockets and hands datagrams to Answer. Sockets, addresses and options
 * stay unchanged while the thread runs, so it reads them without a lock. The destructor wakes the
 * thread through stop_ and joins it before the members go away.
 */
#include "internal/network/nat/stun_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net_config.h"

namespace vantle::network::testing {
namespace {

util::Result<util::UniqueFd> BindUDP(uint32_t ip, uint16_t port, uint16_t* bound) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return platform::MakeSysError(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return platform::MakeSysError(errno);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  *bound = ntohs(a.sin_port);
  return fd;
}

// Binds `port` (or a port free on both addresses) on ip0 and ip1.
util::Status BindPair(uint32_t ip0, uint32_t ip1, uint16_t port, util::UniqueFd* fd0,
                      util::UniqueFd* fd1, uint16_t* bound) {
  // With port 0 the kernel picks a number on ip0 that may be taken on ip1, so the pair is given up
  // and another number drawn, up to 20 times. A fixed port has no other number to try, so its
  // error is returned at once.
  for (int attempt = 0; attempt < 20; ++attempt) {
    VTRY_ASSIGN(*fd0, BindUDP(ip0, port, bound));
    uint16_t same = 0;
    auto second = BindUDP(ip1, *bound, &same);
    if (second.ok()) {
      *fd1 = std::move(*second);
      return {};
    }
    fd0->reset();
    if (port != 0) return second.error();
  }
  return util::Error::New("no port free on both addresses");
}

}  // namespace

util::Result<std::unique_ptr<StunTestServer>> StunTestServer::Start(Options opts) {
  std::unique_ptr<StunTestServer> s(new StunTestServer());
  s->opts_ = std::move(opts);
  // ParseEndpoint insists on a port from 1 up; the 1 is discarded and just the address is used.
  VTRY_ASSIGN(auto ip0, stun::ParseEndpoint(s->opts_.primary_ip + ":1"));
  VTRY_ASSIGN(auto ip1, stun::ParseEndpoint(s->opts_.alternate_ip + ":1"));
  uint16_t p0 = 0, p1 = 0;
  VTRY(BindPair(ip0.ip, ip1.ip, s->opts_.primary_port, &s->fd_[0][0], &s->fd_[1][0], &p0));
  VTRY(BindPair(ip0.ip, ip1.ip, s->opts_.alternate_port, &s->fd_[0][1], &s->fd_[1][1], &p1));
  s->addr_[0][0] = {ip0.ip, p0};
  s->addr_[0][1] = {ip0.ip, p1};
  s->addr_[1][0] = {ip1.ip, p0};
  s->addr_[1][1] = {ip1.ip, p1};
  s->stop_.reset(::eventfd(0, EFD_CLOEXEC));
  StunTestServer* raw = s.get();
  s->thread_ = std::thread([raw] { raw->Serve(); });
  return s;
}

StunTestServer::~StunTestServer() {
  // When Start fails early no thread exists, and there is nothing to wake or join.
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
}

void StunTestServer::Serve() {
  pollfd p[5] = {{fd_[0][0].get(), POLLIN, 0}, {fd_[0][1].get(), POLLIN, 0},
                 {fd_[1][0].get(), POLLIN, 0}, {fd_[1][1].get(), POLLIN, 0},
                 {stop_.get(), POLLIN, 0}};
  uint8_t buf[1500];
  for (;;) {
    // A long bound: the owner always stops the server through the event descriptor.
    if (::poll(p, 5, 60000) <= 0 || p[4].revents) return;
    for (int k = 0; k < 4; ++k) {
      if (!p[k].revents) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(p[k].fd, buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      // The order of p makes k / 2 the address and k % 2 the port: k = 2 is fd_[1][0].
      Answer(k / 2, k % 2, buf, static_cast<size_t>(n),
             stun::Endpoint{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)});
    }
  }
}

void StunTestServer::Answer(int i, int j, const uint8_t* data, size_t len, stun::Endpoint from) {
  auto req = stun::Decode(std::span<const uint8_t>(data, len));
  if (!req || req->type != stun::kBindingRequest) return;
  // Counted before any knob can suppress the answer, so requests() includes unanswered ones.
  ++requests_;
  if (opts_.silent) return;
  const uint32_t change = req->change_request.value_or(0);
  if (opts_.answer_change && change && !opts_.answer_change(change)) return;
  // Each flag flips one index: a request to socket [0][0] with flags 0x06 is answered from [1][1],
  // with 0x02 from [0][1].
  const int oi = (change & stun::kChangeIP) ? 1 - i : i;
  const int oj = (change & stun::kChangePort) ? 1 - j : j;

  stun::Message res;
  res.type = stun::kBindingSuccess;
  res.id = req->id;
  // The callback gets the address the request reached, not the one that replies, and runs on the
  // server's thread.
  const stun::Endpoint mapped = opts_.mapped ? opts_.mapped(from, addr_[i][j]) : from;
  res.mapped = mapped;
  if (req->HasCookie()) {
    res.xor_mapped = mapped;
    res.response_origin = addr_[oi][oj];
    // The opposite corner from the receiving socket, whatever flags were sent.
    if (opts_.other_address) res.other = addr_[1 - i][1 - j];
  } else {
    res.source = addr_[oi][oj];
    if (opts_.other_address) res.changed = addr_[1 - i][1 - j];
  }
  const std::vector<uint8_t> out = stun::Encode(res);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(from.ip);
  to.sin_port = htons(from.port);
  ::sendto(fd_[oi][oj].get(), out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace vantle::network::testing
