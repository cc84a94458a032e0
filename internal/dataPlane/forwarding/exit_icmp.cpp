/*
 * Relays the peers' ICMP messages to outside hosts over one raw socket and brings the answers
 * back. An echo request gets an identifier of the exit's own, held in a binding, and each sequence
 * number stays pending until it is answered or expires. Messages read on the I/O loop are matched
 * against the pending requests or, for errors quoting a datagram, against the UDP relay's flows;
 * then they are rewritten for the client and handed to the running plane. The tables are shared
 * between senders, loop and timer under mu_.
 */
#include "internal/dataPlane/forwarding/exit_icmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "internal/dataPlane/forwarding/ipv4.h"
#include "util/errno_text.h"

namespace vantle::dataplane::forwarding {
namespace {

constexpr uint8_t kEchoReply = 0, kUnreachable = 3, kEchoRequest = 8, kTimeExceeded = 11;
constexpr std::size_t kErrorMin = 36;  // 8 bytes of ICMP, 20 of quoted header, 8 of its transport
// Bounds one turn of the receive handler, so a flood of ICMP cannot keep the shared loop from its
// other work.
constexpr int kICMPReadsPerTurn = 1024;

// RFC 1624: the checksum after one 16-bit word of the range changed.
uint16_t AdjustChecksum(uint16_t checksum, uint16_t old_word, uint16_t new_word) {
  // The casts cut the complements back to 16 bits after integer promotion. With checksum 0xfffe,
  // old word 1 and new word 3 the sum is 0x0001 + 0xfffe + 0x0003 = 0x10002, which folds to 3, and
  // the result is 0xfffc.
  uint32_t s = uint32_t{static_cast<uint16_t>(~checksum)} + static_cast<uint16_t>(~old_word) + new_word;
  s = (s & 0xffff) + (s >> 16);
  // The first fold can carry again: 0x1ffff becomes 0x10000, and only this second fold brings it
  // to 1.
  s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// The IPv4 header length of an IPv4 packet, or 0 when it is not one.
std::size_t HeaderLength(std::span<const uint8_t> p) {
  // The size is tested first, so the version byte is read only when it exists.
  if (p.size() < kIPv4MinHeader || p[0] >> 4 != 4) return 0;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t h = std::size_t{p[0] & 0x0fu} * 4;
  return h >= kIPv4MinHeader && h <= p.size() ? h : 0;
}

// The identifier takes the upper half and the sequence the lower; ExpireAt relies on this to get
// the identifier back by shifting.
uint32_t PendingKey(uint16_t id, uint16_t seq) { return uint32_t{id} << 16 | seq; }

// Wraps a message in an IPv4 header from src, the host that answered, so the client sees the
// answer come from there. The buffer is cut to the length the builder returns; a length of 0
// leaves it empty, which callers take as "nothing to send".
std::vector<uint8_t> ToClient(util::Clock& clock, uint32_t src, uint32_t client,
                              std::span<const uint8_t> message, bool with_id) {
  std::vector<uint8_t> packet(kIPv4MinHeader + message.size());
  IPv4Fields ip{.src = src, .dst = client, .ttl = 64,
                .id = with_id ? static_cast<uint16_t>(clock.WallNow().time_since_epoch().count()) : uint16_t{0},
                .dont_fragment = false};
  packet.resize(BuildICMPPacket(packet, ip, message));
  return packet;
}

}  // namespace

// The fixed minimum of 28 bytes is tested first, then the real header length, which may include
// options. The returned message is a view into p and lives no longer than p does.
std::optional<ExitICMPRequest> parseICMPPacket(std::span<const uint8_t> p) {
  if (p.size() < kIPv4MinHeader + 8) return std::nullopt;
  const std::size_t h = HeaderLength(p);
  if (h == 0 || p.size() < h + 8) return std::nullopt;
  if (Load16(p.data() + 6) & 0x1fff) return std::nullopt;  // a later fragment carries no ICMP header
  return ExitICMPRequest{.src = Load32(p.data() + 12), .dst = Load32(p.data() + 16), .ttl = p[8],
                         .message = p.subspan(h)};
}

// The message is a view into the caller's buffer, so it must be used before the next read
// overwrites it.
std::optional<HostICMPMessage> parseHostICMP(std::span<const uint8_t> raw) {
  const std::size_t h = HeaderLength(raw);
  if (h == 0 || raw.size() < h + 8) return std::nullopt;
  std::span<const uint8_t> m = raw.subspan(h);
  if (m.size() > kICMPReadBuffer) m = m.first(kICMPReadBuffer);
  return HostICMPMessage{.sender = Load32(raw.data() + 12), .message = m};
}

std::optional<ICMPErrorView> parseICMPError(std::span<const uint8_t> m) {
  if (m.size() < kErrorMin || (m[0] != kUnreachable && m[0] != kTimeExceeded)) return std::nullopt;
  // Byte 8 is the first of the quoted IPv4 header. A quote with 24 header bytes needs 8 + 24 + 8 =
  // 40 bytes in all, more than the minimum tested above.
  const std::size_t h = std::size_t{m[8] & 0x0fu} * 4;
  if (h < kIPv4MinHeader || m.size() < 8 + h + 8) return std::nullopt;
  return ICMPErrorView{.inner_header = h, .inner_protocol = m[8 + 9], .inner_src = Load32(m.data() + 8 + 12),
                       .inner_dst = Load32(m.data() + 8 + 16), .inner_transport = 8 + h};
}

// Works only for a word that the checksum covers. Neither offset is checked, so the caller must
// make sure that both words lie inside data. The old value is read before it is overwritten, as
// the adjustment needs it.
void ReplaceWord(std::span<uint8_t> data, std::size_t offset, uint16_t value, std::size_t checksum_offset) {
  const uint16_t old = Load16(data.data() + offset);
  Store16(data.data() + offset, value);
  Store16(data.data() + checksum_offset, AdjustChecksum(Load16(data.data() + checksum_offset), old, value));
}

// Makes the quoted packet look like the one the client sent. The view must come from
// parseICMPError on this same message, because its offsets are used unchecked. The changes go from
// the inside out: each enclosing checksum is computed after the bytes it covers are final.
std::vector<uint8_t> RewriteErrorForClient(std::span<const uint8_t> message, const ICMPErrorView& v,
                                           uint32_t client, uint16_t client_port_or_id) {
  std::vector<uint8_t> out(message.begin(), message.end());
  uint8_t* inner = out.data() + 8;
  const uint32_t old_src = Load32(inner + 12);
  Store32(inner + 12, client);
  // The field must be zero while the header is summed, or the old checksum would enter the new
  // one.
  Store16(inner + 10, 0);
  Store16(inner + 10, InternetChecksum(std::span<const uint8_t>(inner, v.inner_header)));
  uint8_t* t = out.data() + v.inner_transport;
  // The UDP checksum is adjusted, not recomputed, since an error may quote only the first 8 bytes
  // of the datagram. A stored 0 means that the sender used no checksum, so it stays 0.
  if (v.inner_protocol == kProtoUDP) {
    const uint16_t old_port = Load16(t);
    Store16(t, client_port_or_id);
    // The quoted checksum covers the pseudo-header, so it follows the address too.
    if (uint16_t sum = Load16(t + 6); sum != 0) {
      // Three words changed, the two halves of the address and the port, and each takes its own
      // adjustment.
      sum = AdjustChecksum(sum, static_cast<uint16_t>(old_src >> 16), static_cast<uint16_t>(client >> 16));
      sum = AdjustChecksum(sum, static_cast<uint16_t>(old_src), static_cast<uint16_t>(client));
      sum = AdjustChecksum(sum, old_port, client_port_or_id);
      // A computed 0 is stored as 0xffff, because 0 would say that there is no checksum.
      Store16(t + 6, sum == 0 ? 0xffff : sum);
    }
  } else if (v.inner_protocol == kProtoICMP) {
    // Only 8 bytes of the quoted message are sure to be there; the identifier at 4 and the
    // checksum at 2 both lie within them.
    ReplaceWord(std::span<uint8_t>(t, 8), 4, client_port_or_id, 2);
  }
  Store16(out.data() + 2, 0);
  Store16(out.data() + 2, InternetChecksum(out));
  return out;
}

std::size_t ICMPRelay::EchoKeyHash::operator()(const EchoKey& k) const {
  std::size_t h = std::hash<std::string>{}(k.peer);
  const uint64_t a = uint64_t{k.client} << 32 | k.dst;
  h ^= std::hash<uint64_t>{}(a) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<uint32_t>{}(k.id) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

// The read buffer has 60 extra bytes, the longest IPv4 header (15 words), so a message of
// kICMPReadBuffer bytes fits behind any header. The expiry timer runs from the start, whether or
// not the socket is ever opened.
ICMPRelay::ICMPRelay(ExitContext& ctx, UDPRelay& udp)
    : ctx_(ctx), udp_(udp), read_buf_(kICMPReadBuffer + 60),
      expire_(ctx.timers, ctx.loop, [this] { ExpireAt(ctx_.clock.Now()); }) {
  expire_.ResetPeriodic(ctx_.clock.Now() + kICMPExpireEvery, kICMPExpireEvery);
}

// The timer and the watch call back into this object, so both are taken off before its members go.
// Sync comes last, when neither can start new work. Without a socket there is no watch to remove.
ICMPRelay::~ICMPRelay() {
  expire_.Stop();
  if (watch_) ctx_.loop.Remove(watch_);
  ctx_.loop.Sync();
}

bool ICMPRelay::SocketOpen() const { return sock_.valid(); }

// Runs once for the life of the relay. A failure is not retried: sock_ stays empty and later sends
// return early.
void ICMPRelay::initGlobalICMPConn() {
  std::call_once(open_once_, [this] {
    util::UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!fd) {
      ExitLog().Debugf("ICMP initGlobalICMPConn: ListenPacket failed: {}", util::ErrnoText(errno));
      return;
    }
    ExitLog().Debugf("ICMP initGlobalICMPConn: enabled per-packet TTL control");
    sock_ = std::move(fd);  // before the loop can call the handler
    auto watch = ctx_.loop.Add(sock_.get(), EPOLLIN, [this](uint32_t) { globalICMPReceiveLoop(); });
    if (!watch.ok()) {
      ExitLog().Debugf("ICMP initGlobalICMPConn: ListenPacket failed: {}", watch.error().Message());
      // Without the watch no answer could be read, so the socket is given up and sending stops
      // too.
      sock_.reset();
      return;
    }
    watch_ = *watch;
    ExitLog().Debugf("ICMP globalICMPReceiveLoop: started");
  });
}

void ICMPRelay::sendICMPWithTTL(uint32_t dst, std::span<const uint8_t> message, int ttl) {
  if (!sock_) {
    ExitLog().Debugf("ICMP sendICMPWithTTL: global ICMP connection not initialized");
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(dst);
  // The time to live is a setting of the shared socket, so setting it and sending must be one
  // step. Otherwise a packet meant to go out with 1 could leave with the 64 another thread had
  // just set.
  std::lock_guard lk(icmpSendMu);
  ::setsockopt(sock_.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  // Never waits: when the socket cannot take the message, it is logged and lost, not queued.
  const ssize_t n = ::sendto(sock_.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n < 0) {
    ExitLog().Debugf("ICMP sendICMPWithTTL: WriteTo failed dst={} ttl={}: {}", ipv4RouteString(dst), ttl,
                     util::ErrnoText(errno));
    return;
  }
  ExitLog().Debugf("ICMP sendICMPWithTTL: sent {} bytes to {} with TTL={}", n, ipv4RouteString(dst), ttl);
}

// Expects a message of at least 8 bytes, which parseICMPPacket ensures. The policy is asked before
// the socket is opened or a table entry made, so a refused packet leaves neither behind. Messages
// other than echo requests go out unchanged and are not remembered.
void ICMPRelay::handleICMPPacket(const ExitICMPRequest& r, const std::string& peer,
                                 const std::optional<platform::IPNet>& tunnel_network) {
  if (ctx_.Refuses(r.dst, tunnel_network)) {
    ctx_.drops.logTunDrop(kDropExitRefused, ipv4RouteString(r.dst), peer, r.message.size() + kIPv4MinHeader);
    return;
  }
  initGlobalICMPConn();
  // The exit is not counted as a hop: the client's time to live goes out as it came.
  const int ttl = r.ttl ? r.ttl : kICMPDefaultTTL;
  // A copy, because the request is a read-only view and its identifier may have to be replaced.
  std::vector<uint8_t> message(r.message.begin(), r.message.end());
  if (message[0] == kEchoRequest) {
    uint16_t exit_id = 0;
    if (!Remember(peer, r.src, r.dst, EchoIdentifier(message), EchoSequence(message), exit_id)) {
      ctx_.drops.logTunDrop(kDropExitFlowLimit, ipv4RouteString(r.dst), peer, message.size() + kIPv4MinHeader);
      return;
    }
    // All peers share one socket, so two clients pinging the same host with identifier 1 could not
    // be told apart without an identifier of the exit's own.
    ReplaceWord(message, 4, exit_id, 2);
  }
  sendICMPWithTTL(r.dst, message, ttl);
}

// Finds or makes the binding for this client, destination and identifier, then records the
// sequence as pending. False means that a limit was reached and the request must not be sent. The
// key includes the peer, so equal addresses behind different peers get separate identifiers.
bool ICMPRelay::Remember(const std::string& peer, uint32_t client, uint32_t dst, uint16_t id, uint16_t seq,
                         uint16_t& exit_id) {
  const util::MonoTime now = ctx_.clock.Now();
  std::unique_lock lk(mu_);
  EchoKey key{peer, client, dst, id};
  auto it = ids_.find(key);
  if (it == ids_.end()) {
    if (bindings_.size() >= kICMPPendingTotal) return false;
    while (bindings_.count(next_id_)) ++next_id_;  // ends: fewer bindings than identifiers
    exit_id = next_id_++;
    ids_.emplace(key, exit_id);
    // The new binding has no pending request yet. If a limit below turns the request down, the
    // binding stays until ExpireAt removes it.
    bindings_.emplace(exit_id, Binding{key, now, 0});
  } else {
    exit_id = it->second;
  }
  Binding& b = bindings_.at(exit_id);
  b.last_used = now;
  auto [p, fresh] = pending_.try_emplace(PendingKey(exit_id, seq), now);
  // An entry that was already there has been counted, so only its time is renewed and the counters
  // stay.
  if (!fresh) {
    p->second = now;  // the client asked again under the same sequence
    return true;
  }
  std::size_t& mine = pending_per_peer_[peer];
  // The two comparisons differ because the new entry is already in pending_ but not yet in the
  // peer's count.
  if (mine >= kICMPPendingPerPeer || pending_.size() > kICMPPendingTotal) {
    pending_.erase(p);
    // The lookup above may have just created this counter; an unused one is not kept.
    if (mine == 0) pending_per_peer_.erase(peer);
    return false;
  }
  ++mine;
  ++b.pending;
  return true;
}

// Returns copies, so the caller can go on without the lock. The at() cannot miss while the request
// is pending: ExpireAt removes a binding only when its pending count is 0.
std::optional<ICMPRelay::Answer> ICMPRelay::Lookup(uint16_t exit_id, uint16_t seq) const {
  std::shared_lock lk(mu_);
  if (!pending_.count(PendingKey(exit_id, seq))) return std::nullopt;
  const Binding& b = bindings_.at(exit_id);
  return Answer{b.key.peer, b.key.client, b.key.dst, b.key.id};
}

// A second call for the same request finds nothing and leaves the counters alone. The binding
// outlives its last request, so the client's next echo keeps the same outside identifier until
// ExpireAt drops it.
void ICMPRelay::Forget(uint16_t exit_id, uint16_t seq) {
  std::unique_lock lk(mu_);
  if (!pending_.erase(PendingKey(exit_id, seq))) return;
  Binding& b = bindings_.at(exit_id);
  --b.pending;
  auto p = pending_per_peer_.find(b.key.peer);
  if (p != pending_per_peer_.end() && --p->second == 0) pending_per_peer_.erase(p);
}

// Old requests go first, since removing them lowers the pending counts that decide which bindings
// may go. An entry exactly kICMPRequestLife old is still kept.
void ICMPRelay::ExpireAt(util::MonoTime now) {
  std::unique_lock lk(mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second <= kICMPRequestLife) {
      ++it;
      continue;
    }
    Binding& b = bindings_.at(static_cast<uint16_t>(it->first >> 16));
    --b.pending;
    auto p = pending_per_peer_.find(b.key.peer);
    if (p != pending_per_peer_.end() && --p->second == 0) pending_per_peer_.erase(p);
    it = pending_.erase(it);
  }
  for (auto it = bindings_.begin(); it != bindings_.end();) {
    if (it->second.pending == 0 && now - it->second.last_used > kICMPRequestLife) {
      // The two maps mirror each other, so both entries go together. ids_ is cleared first because
      // the key lives in the binding.
      ids_.erase(it->second.key);
      it = bindings_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t ICMPRelay::PendingCount() const {
  std::shared_lock lk(mu_);
  return pending_.size();
}

// Reads until the socket is empty or the turn's limit is reached. Each message is processed before
// the next read, as it points into read_buf_.
void ICMPRelay::globalICMPReceiveLoop() {
  for (int i = 0; i < kICMPReadsPerTurn; ++i) {
    const ssize_t n = ::recv(sock_.get(), read_buf_.data(), read_buf_.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      ExitLog().Debugf("ICMP globalICMPReceiveLoop: ReadFrom error: {}", util::ErrnoText(errno));
      return;
    }
    // Linux hands raw sockets the whole IPv4 packet.
    auto m = parseHostICMP(std::span<const uint8_t>(read_buf_.data(), static_cast<std::size_t>(n)));
    // A raw ICMP socket also sees the host's own loopback traffic. The policy refuses destinations
    // there, so such a message cannot be the answer to a peer's request.
    if (!m || (m->sender >> 24) == 127) continue;
    ExitLog().Debugf("ICMP globalICMPReceiveLoop: received type={} from {} len={}", m->message[0],
                     ipv4RouteString(m->sender), m->message.size());
    processICMPReply(*m);
  }
}

// Other types, such as echo requests aimed at this host, are none of the relay's business and are
// ignored.
void ICMPRelay::processICMPReply(const HostICMPMessage& m) {
  if (m.message.size() < 8) return;
  switch (m.message[0]) {
    case kEchoReply:
      handleICMPEchoReply(m);
      break;
    case kUnreachable:
    case kTimeExceeded:
      handleICMPError(m);
      break;
    default:
      break;
  }
}

void ICMPRelay::handleICMPEchoReply(const HostICMPMessage& m) {
  const uint16_t exit_id = EchoIdentifier(m.message), seq = EchoSequence(m.message);
  auto a = Lookup(exit_id, seq);
  // Only the host the request went to answers it.
  if (!a || a->dst != m.sender) return;
  // Forgotten before the answer goes out, so a duplicate reply finds nothing pending and is not
  // passed on.
  Forget(exit_id, seq);
  std::vector<uint8_t> message(m.message.begin(), m.message.end());
  // Puts the client's own identifier back, the reverse of the change made in handleICMPPacket.
  ReplaceWord(message, 4, a->id, 2);
  std::vector<uint8_t> packet = ToClient(ctx_.clock, m.sender, a->client, message, true);
  if (!packet.empty()) ctx_.Reply(a->peer, std::move(packet));
}

void ICMPRelay::handleICMPError(const HostICMPMessage& m) {
  const std::size_t n = m.message.size();
  // This check must come first: the header length and protocol are read from bytes 8 and 17 for
  // the log before parseICMPError has tested the rest.
  if (n < kErrorMin) {
    ExitLog().Debugf("ICMP handleICMPError: packet too short n={}", n);
    return;
  }
  const std::size_t h = std::size_t{m.message[8] & 0x0fu} * 4;
  const uint8_t proto = m.message[8 + 9];
  ExitLog().Debugf("ICMP handleICMPError: from {}, embedded proto={}, IHL={}", ipv4RouteString(m.sender), proto, h);
  auto v = parseICMPError(m.message);
  if (!v) {
    ExitLog().Debugf("ICMP handleICMPError: packet too short for embedded header n={} need={}", n,
                     std::max<std::size_t>(h, kIPv4MinHeader) + 16);
    return;
  }
  if (proto == kProtoICMP) {
    handleICMPErrorForICMP(m, *v);
  } else if (proto == kProtoUDP) {
    handleICMPErrorForUDP(m, *v);
  } else {
    ExitLog().Debugf("ICMP handleICMPError: unknown embedded proto={}", proto);
  }
}

// An error may come from any router on the way, so the quoted destination is compared with the
// request, not the sender. The request stays pending afterwards and ends with an echo reply or in
// ExpireAt.
void ICMPRelay::handleICMPErrorForICMP(const HostICMPMessage& m, const ICMPErrorView& v) {
  std::span<const uint8_t> quoted = m.message.subspan(v.inner_transport);
  // Only echo requests are remembered, so an error about any other message has no client to go to.
  if (quoted[0] != kEchoRequest) {
    ExitLog().Debugf("ICMP handleICMPErrorForICMP: embedded ICMP type={} (not Echo Request)", quoted[0]);
    return;
  }
  const uint16_t exit_id = EchoIdentifier(quoted), seq = EchoSequence(quoted);
  const std::string key = fmt::format("{}:{}", exit_id, seq);
  ExitLog().Debugf("ICMP handleICMPErrorForICMP: from {}, id={} seq={} key={}", ipv4RouteString(m.sender), exit_id,
                   seq, key);
  auto a = Lookup(exit_id, seq);
  if (!a || a->dst != v.inner_dst) {
    ExitLog().Debugf("ICMP handleICMPErrorForICMP: no pending request for key={}", key);
    return;
  }
  ExitLog().Debugf("ICMP handleICMPErrorForICMP: found request, sending back to tunnel peerId={}", a->peer);
  std::vector<uint8_t> message = RewriteErrorForClient(m.message, v, a->client, a->id);
  std::vector<uint8_t> packet = ToClient(ctx_.clock, m.sender, a->client, message, false);
  if (packet.empty()) return;
  ExitLog().Debugf("ICMP handleICMPErrorForICMP: built packet len={}, outer src={} dst={}", packet.size(),
                   ipv4RouteString(m.sender), ipv4RouteString(a->client));
  ctx_.Reply(a->peer, std::move(packet));
  ExitLog().Debugf("ICMP handleICMPErrorForICMP: sent to peer {}", a->peer);
}

// The quoted source port is the local port of one of the UDP relay's sockets and leads to the
// flow. The client then gets the error quoting its own address and port, with the reporting host
// as the outer source.
void ICMPRelay::handleICMPErrorForUDP(const HostICMPMessage& m, const ICMPErrorView& v) {
  const uint8_t* quoted = m.message.data() + v.inner_transport;
  auto flow = udp_.GetByLocalPort(Load16(quoted));
  // The quote must be of a datagram this flow's socket sent.
  if (!flow || flow->dst != v.inner_dst || flow->dst_port != Load16(quoted + 2)) return;
  std::vector<uint8_t> message = RewriteErrorForClient(m.message, v, flow->client, flow->client_port);
  std::vector<uint8_t> packet = ToClient(ctx_.clock, m.sender, flow->client, message, true);
  if (!packet.empty()) ctx_.Reply(flow->peer, std::move(packet));
}

}  // namespace vantle::dataplane::forwarding
