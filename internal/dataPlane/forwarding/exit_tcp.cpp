/*
 * Ends peers' TCP connections in user space and carries their bytes over non-blocking kernel
 * sockets. Client segments enter through handleTCPPacket and socket events through OnReady; both
 * work under the connection's `mu`, and both finish by calling UpdateWatch and MaybeFinish. A SYN
 * is answered only after the destination has accepted, so a connection goes from dialling to SYN
 * received to established. The relay's `mu_` guards the connection table and the counts. It is
 * taken while a connection's `mu` is held but not the other way round, and new code must keep that
 * order to avoid a deadlock.
 */
#include "internal/dataPlane/forwarding/exit_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "internal/dataPlane/forwarding/ipv4.h"
#include "util/errno_text.h"

namespace vantle::dataplane::forwarding {
namespace {

// Reads per readiness of one connection before the loop serves the others.
constexpr int kTCPReadsPerTurn = 8;

// Raw tick count, kept in `last_seen`. SweepAt turns the difference of two such values back into a
// util::Duration, so both must come from here.
int64_t TcpNs(util::MonoTime t) { return t.time_since_epoch().count(); }

bool TcpWouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

std::string ConnName(const TCPFlowKey& k) {
  return fmt::format("tcp:{}:{}->{}:{}", ipv4RouteString(k.client), k.client_port, ipv4RouteString(k.dst),
                     k.dst_port);
}

// An initial sequence number nobody on the path can guess (RFC 6528).
uint32_t RandomISN() {
  uint32_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != sizeof v) {
    v = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return v;
}

// Results are ignored: an option the kernel refuses leaves its default in place and the dial goes
// on.
void SetSocketOptions(int fd) {
  const int on = 1, idle = kExitTCPKeepAliveSeconds, buf = kExitTCPSocketBuffer;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  // The kernel caps these at rmem_max / wmem_max; set before connect, so that the
  // window scale it offers fits them.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
}

}  // namespace

std::optional<ExitTCPSegment> parseTCPPacket(std::span<const uint8_t> p) {
  // 40 bytes is the smallest IPv4 header plus the smallest TCP header.
  if (p.size() < 40 || p[0] >> 4 != 4) return std::nullopt;
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t h = std::size_t{p[0] & 0x0fu} * 4;
  const std::size_t total = Load16(p.data() + 2);
  // With `total` inside the packet and at least `h + 20`, the subspan below stays in bounds and
  // holds the fixed TCP header that is read from it.
  if (h < kIPv4MinHeader || total > p.size() || total < h + 20) return std::nullopt;
  // The mask takes the more-fragments bit and the 13-bit offset but leaves out don't-fragment:
  // 0x4000 passes, 0x2000 does not.
  if (Load16(p.data() + 6) & 0x3fff) return std::nullopt;  // a fragment: no whole segment
  const std::span<const uint8_t> t = p.subspan(h, total - h);
  const std::size_t off = static_cast<std::size_t>(t[12] >> 4) * 4;
  if (off < 20 || off > t.size()) return std::nullopt;
  ExitTCPSegment s{.src = Load32(p.data() + 12),
                   .dst = Load32(p.data() + 16),
                   .src_port = Load16(t.data()),
                   .dst_port = Load16(t.data() + 2),
                   .seq = Load32(t.data() + 4),
                   .ack = Load32(t.data() + 8),
                   .flags = t[13],
                   .window = Load16(t.data() + 14),
                   .payload = t.subspan(off),
                   .mss = std::nullopt,
                   .wscale = std::nullopt};
  // Options matter only on a SYN, so other segments skip the walk.
  if (!(s.flags & kTCPSyn)) return s;
  for (std::size_t i = 20; i < off;) {
    const uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    // A length under 2 would not even cover the kind and length bytes, and 0 would keep the loop
    // on the same option forever. Values read before this point are kept.
    if (i + 1 >= off || t[i + 1] < 2 || i + t[i + 1] > off) break;  // malformed: stop reading
    const uint8_t len = t[i + 1];
    // The bytes 02 04 05 b4 give 0x05b4 = 1460 and move `i` on by 4.
    if (kind == 2 && len == 4) s.mss = Load16(t.data() + i + 2);
    if (kind == 3 && len == 3) s.wscale = std::min<uint8_t>(t[i + 2], 14);
    i += len;
  }
  return s;
}

// Takes 20 bytes of IPv4 and 20 of TCP header off the MTU: 1420 gives 1380, if kExitTCPMinMSS is
// no larger. The arithmetic stays in int until it is clamped, so an MTU under 40 ends at the
// minimum instead of wrapping.
uint16_t ExitTCPMSS(int tun_mtu) {
  const int m = std::min(tun_mtu - 40, 65535);
  return static_cast<uint16_t>(std::max<int>(m, kExitTCPMinMSS));
}

TCPRelay::TCPRelay(ExitContext& ctx)
    : ctx_(ctx), read_buf_(kExitTCPReadBuffer), sweep_(ctx.timers, ctx.loop, [this] { SweepAt(ctx_.clock.Now()); }) {
  sweep_.ResetPeriodic(ctx_.clock.Now() + kExitTCPSweepEvery, kExitTCPSweepEvery);
}

// Stops the sweep, then ends each connection without a reset to its client, and last waits for the
// loop, because timer and socket callbacks hold a bare `this`.
TCPRelay::~TCPRelay() {
  sweep_.Stop();
  std::vector<std::shared_ptr<TCPConn>> all;
  {
    std::lock_guard lk(mu_);
    // Copied out because End takes `mu_` itself and would deadlock under it.
    for (auto& [k, c] : conns_) all.push_back(c);
  }
  for (auto& c : all) {
    std::lock_guard lk(c->mu);
    End(c, false, true, nullptr);
  }
  ctx_.loop.Sync();  // no handler of ours runs past this point
}

// Hands back shared ownership with `mu_` already released. The connection can end before the
// caller locks it, so callers that act on it must check `closed` under its `mu`.
std::shared_ptr<TCPConn> TCPRelay::Find(const TCPFlowKey& key) const {
  std::lock_guard lk(mu_);
  auto it = conns_.find(key);
  return it == conns_.end() ? nullptr : it->second;
}

std::size_t TCPRelay::ConnCount() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

std::size_t TCPRelay::DialCount() const {
  std::lock_guard lk(mu_);
  return dials_;
}

std::optional<uint32_t> TCPRelay::ServerISN(const TCPFlowKey& key) const {
  auto c = Find(key);
  if (!c) return std::nullopt;
  std::lock_guard lk(c->mu);
  return c->server_isn;
}

// Resets come first, then segments of a live connection, then those that match none.
void TCPRelay::handleTCPPacket(const ExitTCPSegment& s, const std::string& peer, int tun_mtu,
                               const std::optional<platform::IPNet>& tunnel_network) {
  const TCPFlowKey key{peer, s.src, s.src_port, s.dst, s.dst_port};
  std::shared_ptr<TCPConn> c = Find(key);
  if (s.flags & kTCPRst) {
    // The peer is part of the key: a reset reaches only its own sender's connection.
    if (c) {
      std::lock_guard lk(c->mu);
      if (!c->closed) End(c, false, true, "TCP RST received: ");
    }
    // A reset without a connection gets no answer; TCP never answers a reset with another.
    return;
  }
  if (c) {
    std::lock_guard lk(c->mu);
    // End marks the connection closed and takes it out of `conns_` in one hold of its `mu`. If it
    // is seen closed here, the key is already free and the segment is treated as one without a
    // connection, so a SYN can open a new one.
    if (!c->closed) {
      c->last_seen = TcpNs(ctx_.clock.Now());
      OnSegment(c, s);
      return;
    }
  }
  // Tested before the SYN, so a segment with both flags opens nothing.
  if (s.flags & kTCPFin) return;  // nothing to end
  if ((s.flags & (kTCPSyn | kTCPAck)) == kTCPSyn) {
    Open(s, peer, tun_mtu, tunnel_network);
    return;
  }
  ExitLog().Debugf("TCP packet without SYN and no connection, sending RST: {}", ConnName(key));
  SendRstFor(s, peer);
}

// Prepares the connection fully before putting it in `conns_`, where other threads can find it.
// Limits are checked and counted in the same hold of `mu_` as the insertion, so parallel SYNs
// cannot pass them together. The dial then runs under the connection's `mu`, which makes an early
// readiness event wait until the setup is done.
void TCPRelay::Open(const ExitTCPSegment& s, const std::string& peer, int tun_mtu,
                    const std::optional<platform::IPNet>& tunnel_network) {
  const TCPFlowKey key{peer, s.src, s.src_port, s.dst, s.dst_port};
  if (ctx_.Refuses(s.dst, tunnel_network)) {
    ctx_.drops.logTunDrop(kDropExitRefused, ipv4RouteString(s.dst), peer, 40);
    SendRstFor(s, peer);
    return;
  }
  auto c = std::make_shared<TCPConn>();
  c->key = key;
  c->name = ConnName(key);
  c->last_seen = TcpNs(ctx_.clock.Now());
  c->client_isn = s.seq;
  // A SYN takes up one sequence number: a client ISN of 1000 makes 1001 the first byte expected.
  // The same holds for our own SYN below.
  c->rcv_nxt = s.seq + 1;
  c->server_isn = RandomISN();
  c->snd_una = c->snd_nxt = c->server_isn + 1;
  c->own_mss = ExitTCPMSS(tun_mtu);
  // An offer of 1460 against an own MSS of 1380 gives 1380. An offer of 10 is raised to 64, which
  // keeps a tiny or zero value from cutting the stream into useless segments.
  c->mss = std::min<uint16_t>(c->own_mss, std::max<uint16_t>(s.mss.value_or(kExitTCPMinMSS), 64));
  if (s.wscale) {  // scaling is agreed only when the client offered it
    c->snd_shift = *s.wscale;
    c->rcv_shift = kExitTCPWindowShift;
  }
  c->snd_wnd = s.window;  // a SYN's window is never scaled
  // The timers live in the connection, so a shared pointer in their callbacks would keep it alive
  // forever.
  std::weak_ptr<TCPConn> weak = c;
  c->dial_timer = util::Timer(ctx_.timers, ctx_.loop, [this, weak] {
    auto conn = weak.lock();
    if (!conn) return;
    std::lock_guard lk(conn->mu);
    // The connect may have completed while this callback waited for the lock; then the timeout no
    // longer applies.
    if (conn->closed || conn->state != TCPState::kDialling) return;
    ExitLog().Debugf("TCP connect failed to {}:{}: timed out", ipv4RouteString(conn->key.dst), conn->key.dst_port);
    End(conn, true, true, nullptr);
  });
  c->rto_timer = util::Timer(ctx_.timers, ctx_.loop, [this, weak] {
    if (auto conn = weak.lock()) OnRetransmitTimer(conn);
  });

  bool over = false;
  {
    const std::size_t dials_per_peer = ctx_.Settings()->tcp_dials_per_peer;
    std::lock_guard lk(mu_);
    if (conns_.contains(key)) return;  // another task opened it a moment ago
    PeerCount& mine = per_peer_[peer];
    if (mine.dials >= dials_per_peer || dials_ >= kExitTCPDialsTotal || mine.conns >= kExitTCPConnsPerPeer ||
        conns_.size() >= kExitTCPConnsTotal) {
      over = true;
      // The lookup above creates an entry for a peer that had none. One without connections is
      // removed, so refused SYNs leave nothing behind.
      if (mine.conns == 0) per_peer_.erase(peer);
    } else {
      ++mine.conns;
      ++mine.dials;
      ++dials_;
      conns_.emplace(key, c);
    }
  }
  if (over) {
    ctx_.drops.logTunDrop(kDropExitFlowLimit, ipv4RouteString(s.dst), peer, 40);
    SendRstFor(s, peer);
    return;
  }
  ExitLog().Debugf("TCP SYN received, establishing connection: {} (clientISN={})", c->name, s.seq);

  std::lock_guard lk(c->mu);
  // Needs the connection's `mu` held, as End does. End also gives back the dial and connection
  // counts taken above.
  auto fail = [&](int e) {
    ExitLog().Debugf("TCP connect failed to {}:{}: {}", ipv4RouteString(key.dst), key.dst_port, util::ErrnoText(e));
    End(c, true, true, nullptr);
  };
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno);
  SetSocketOptions(fd.get());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(key.dst);
  to.sin_port = htons(key.dst_port);
  // EINPROGRESS is the normal result on a non-blocking socket. A connect that succeeds at once
  // takes the same path: the socket is writable, and OnReady finishes it.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    return fail(errno);
  }
  c->fd = std::move(fd);
  c->dial_timer.Reset(ctx_.clock.Now() + kExitTCPDialTimeout);
  UpdateWatch(c);
  // Without a watch nothing would report the outcome of the connect, so the dial fails now instead
  // of waiting for its timer.
  if (!c->watch) fail(EBADF);
}

// Runs when a dialling socket reports an event. Writability alone does not mean success; SO_ERROR
// holds the real result of the connect.
void TCPRelay::OnConnected(const std::shared_ptr<TCPConn>& c) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(c->fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    ExitLog().Debugf("TCP connect failed to {}:{}: {}", ipv4RouteString(c->key.dst), c->key.dst_port,
                     util::ErrnoText(err));
    End(c, true, true, nullptr);
    return;
  }
  c->dial_timer.Stop();
  // From here on End no longer counts this connection as a dial, so the dial slot is given back
  // just below. The peer's connection count stays.
  c->state = TCPState::kSynReceived;
  {
    std::lock_guard lk(mu_);
    auto it = per_peer_.find(c->key.peer);
    if (it != per_peer_.end() && it->second.dials) --it->second.dials;
    --dials_;
  }
  // The client gets its SYN-ACK only now, so it does not see an open connection to a destination
  // that refused.
  SendSynAck(*c);
  ArmRetransmit(*c);
  ExitLog().Debugf("TCP connection established: {} (total: {})", c->name, ConnCount());
}

void TCPRelay::OnSegment(const std::shared_ptr<TCPConn>& c, const ExitTCPSegment& s) {
  if (s.flags & kTCPSyn) {
    // A repeated SYN (its SYN-ACK was lost): the same answer, once there is one.
    if (c->state != TCPState::kDialling && !(s.flags & kTCPAck) && s.seq == c->client_isn) SendSynAck(*c);
    return;
  }
  // While dialling no SYN-ACK has gone out, so there is nothing the client could validly
  // acknowledge.
  if (!(s.flags & kTCPAck) || c->state == TCPState::kDialling) return;
  if (c->state == TCPState::kSynReceived) {
    // Only an acknowledgment of exactly our SYN completes the handshake.
    if (s.ack != c->server_isn + 1) {
      SendRstFor(s, c->key.peer);
      return;
    }
    c->state = TCPState::kEstablished;
    c->rto_timer.Stop();
    c->backoffs = 0;
    c->rto = kExitTCPRTOInitial;
    ExitLog().Debugf("TCP connection established (ACK received): {}, ServerISN={}", c->name, c->server_isn);
  }
  // The ACK that completes the handshake may carry data, so it runs on through here. Each step may
  // end the connection and release its socket, hence the checks between them.
  OnAck(c, s);
  if (c->closed) return;
  OnData(c, s);
  if (c->closed) return;
  UpdateWatch(c);
  MaybeFinish(c);
}

// Takes in the client's bytes in sequence order. `rcv_nxt` moves only over bytes that Offer
// accepted, so whatever is acknowledged has been written to the socket or queued for it.
void TCPRelay::OnData(const std::shared_ptr<TCPConn>& c, const ExitTCPSegment& s) {
  std::span<const uint8_t> payload = s.payload;
  uint32_t seq = s.seq;
  bool fin = s.flags & kTCPFin;
  if (payload.empty() && !fin) {
    // A keep-alive probe carries the sequence number before the next expected one.
    if (seq == c->rcv_nxt - 1) SendAck(*c);
    return;
  }
  if (c->client_fin) {  // everything is in; a retransmission gets its ACK again
    SendAck(*c);
    return;
  }
  if (SeqLT(seq, c->rcv_nxt)) {
    // What came before is trimmed; a segment wholly received before is answered only.
    const uint32_t old = c->rcv_nxt - seq;
    // With `rcv_nxt` at 1000, a segment at 900 with 150 bytes has `old` = 100 and keeps its last
    // 50. One at 850 with 150 bytes brings nothing new, unless it carries a FIN, which still
    // counts.
    if (old > payload.size() || (old == payload.size() && !fin)) {
      SendAck(*c);
      return;
    }
    payload = payload.subspan(old);
    seq = c->rcv_nxt;
  }
  if (SeqGT(seq, c->rcv_nxt)) {
    auto it = c->early.find(seq);
    if (it != c->early.end() || c->early.size() < kExitTCPOutOfOrder) {
      // Of two segments starting at the same number the longer one is kept. Replacing an entry is
      // allowed even when the buffer is full, as it adds none.
      if (it == c->early.end() || it->second.bytes.size() < payload.size()) {
        c->early[seq] = TCPConn::Early{{payload.begin(), payload.end()}, fin};
      }
    } else {
      ExitLog().Debugf("TCP out-of-order buffer full on {}: dropping seq={} expected={}", c->name, seq, c->rcv_nxt);
    }
    SendAck(*c);  // a duplicate ACK
    return;
  }
  if (!Offer(*c, payload)) {
    if (c->failed) {
      End(c, true, true, nullptr);
      return;
    }
    // Not taken, so not acknowledged: the client sends it again.
    ExitLog().Debugf("TCP write queue full on {}, dropping data", c->name);
    SendAck(*c);
    return;
  }
  c->rcv_nxt += static_cast<uint32_t>(payload.size());
  // May set `fin` from a stored segment, so a FIN that arrived early is handled by the block below
  // like one in this segment.
  if (!fin) FlushEarly(*c, fin);
  if (c->failed) {
    End(c, true, true, nullptr);
    return;
  }
  if (fin) {
    // The FIN takes up one sequence number, so the ACK below covers it too.
    c->rcv_nxt += 1;
    c->client_fin = true;
    c->early.clear();
    ShutWhenDrained(*c);
  }
  SendAck(*c);
}

// Delivers stored segments that have become contiguous. Each delivery moves `rcv_nxt` and restarts
// the scan, because that may make an entry already passed over deliverable. It stops when a pass
// finds nothing, when Offer refuses, or at a FIN.
void TCPRelay::FlushEarly(TCPConn& c, bool& fin) {
  while (!c.early.empty() && !c.failed) {
    bool progressed = false;
    for (auto it = c.early.begin(); it != c.early.end();) {
      const uint32_t start = it->first;
      // A FIN counts as one number past the bytes, so a stored bare FIN is not mistaken for data
      // already received.
      const uint32_t end = start + static_cast<uint32_t>(it->second.bytes.size()) + (it->second.fin ? 1 : 0);
      if (SeqLE(end, c.rcv_nxt)) {  // wholly behind
        it = c.early.erase(it);
        continue;
      }
      if (SeqGT(start, c.rcv_nxt)) {
        ++it;
        continue;
      }
      // With `rcv_nxt` at 1050, a stored segment of 100 bytes from 1000 skips 50, delivers 50 and
      // moves `rcv_nxt` to 1100.
      const std::size_t skip = c.rcv_nxt - start;
      std::span<const uint8_t> rest(it->second.bytes);
      rest = rest.subspan(std::min(skip, rest.size()));
      if (!Offer(c, rest)) return;  // kept; the client's retransmission or a later drain brings it
      c.rcv_nxt += static_cast<uint32_t>(rest.size());
      const bool had_fin = it->second.fin;
      c.early.erase(it);
      progressed = true;
      if (had_fin) {
        fin = true;
        return;
      }
      break;
    }
    if (!progressed) return;
  }
}

// Takes all of `bytes` or none: the part the kernel does not accept is queued. False with `failed`
// unset means there is no room and the client must resend; false with `failed` set means the
// socket broke and the caller must end the connection.
bool TCPRelay::Offer(TCPConn& c, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  if (c.queue.size() >= kExitTCPQueueChunks || c.queued_bytes + bytes.size() > kExitTCPQueueBytes) return false;
  std::size_t written = 0;
  // A direct write is allowed only with an empty queue; otherwise these bytes would overtake the
  // queued ones.
  if (c.queue.empty() && c.state != TCPState::kDialling) {
    const ssize_t n = ::send(c.fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && !TcpWouldBlock(errno) && errno != EINTR) {
      ExitLog().Debugf("TCP write error on {}: {}", c.name, util::ErrnoText(errno));
      // The destination is gone: the caller resets the client at once.
      c.failed = true;
      return false;
    }
    if (n > 0) written = static_cast<std::size_t>(n);
  }
  if (written < bytes.size()) {
    c.queue.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(written), bytes.end());
    // If the kernel takes 600 of 1000 bytes, 400 are queued and counted.
    c.queued_bytes += bytes.size() - written;
  }
  return true;
}

// Called both when the client's FIN arrives and after each drain, since either can come last.
// Shutting down with bytes still queued would make their later writes fail.
void TCPRelay::ShutWhenDrained(TCPConn& c) {
  if (c.client_fin && !c.shut_wr && c.queue.empty() && c.fd) {
    ::shutdown(c.fd.get(), SHUT_WR);  // half-close: the destination's answer still comes
    c.shut_wr = true;
  }
}

// Sends queued chunks oldest first. `queue_front_sent` marks how far the front chunk has gone, so
// a partial write resumes there. What remains keeps the queue non-empty, and UpdateWatch then goes
// on asking for EPOLLOUT.
void TCPRelay::DrainWrites(const std::shared_ptr<TCPConn>& c) {
  const std::size_t before = ReceiveWindow(*c);
  while (!c->queue.empty()) {
    std::vector<uint8_t>& chunk = c->queue.front();
    const ssize_t n = ::send(c->fd.get(), chunk.data() + c->queue_front_sent, chunk.size() - c->queue_front_sent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (TcpWouldBlock(errno) || errno == EINTR) break;
      ExitLog().Debugf("TCP write error on {}: {}", c->name, util::ErrnoText(errno));
      End(c, true, true, nullptr);
      return;
    }
    c->queue_front_sent += static_cast<std::size_t>(n);
    c->queued_bytes -= static_cast<std::size_t>(n);
    if (c->queue_front_sent == chunk.size()) {
      c->queue.pop_front();
      c->queue_front_sent = 0;
    }
  }
  ShutWhenDrained(*c);
  // A window that had closed down is opened to the client at once, not at its probe.
  const std::size_t now = ReceiveWindow(*c);
  // With 10000 bytes advertised and 64000 now free, 10000 < 32000 and the client is told. With
  // 40000 advertised it is not, which spares an ACK for each small gain.
  if (c->state == TCPState::kEstablished && now > before && c->advertised < now / 2) SendAck(*c);
}

// Reads no more from the destination than the client's window can take at once. The rest stays in
// the kernel's receive buffer, whose own flow control slows the destination down.
void TCPRelay::DrainReads(const std::shared_ptr<TCPConn>& c) {
  for (int i = 0; i < kTCPReadsPerTurn && !c->closed && !c->dest_eof; ++i) {
    const std::size_t window = std::min<std::size_t>(c->snd_wnd, kExitTCPSendBuffer);
    const std::size_t room = window > c->InFlight() ? window - c->InFlight() : 0;
    if (room == 0) return;  // the watch stops asking for reads until the window opens
    // `read_buf_` is shared by the relay's connections while `mu` covers just one of them, so
    // reads must not run on two threads at once.
    const ssize_t n = ::recv(c->fd.get(), read_buf_.data(), std::min(room, read_buf_.size()), MSG_DONTWAIT);
    if (n < 0) {
      const int e = errno;
      if (TcpWouldBlock(e)) return;
      if (e == EINTR) continue;
      ExitLog().Debugf("TCP read error on {}: {}", c->name, util::ErrnoText(e));
      End(c, true, true, nullptr);
      return;
    }
    c->last_seen = TcpNs(ctx_.clock.Now());
    // `room` is not zero here, so an empty read means the destination closed its side. The
    // client's direction stays open.
    if (n == 0) {
      c->dest_eof = true;
      SendFinIfDue(*c);
      return;
    }
    SendNew(*c, std::span<const uint8_t>(read_buf_.data(), static_cast<std::size_t>(n)));
  }
}

// An event may have been waiting for the lock while another thread ended the connection, hence the
// first check.
void TCPRelay::OnReady(const std::shared_ptr<TCPConn>& c, uint32_t events) {
  std::lock_guard lk(c->mu);
  if (c->closed) return;
  if (c->state == TCPState::kDialling) {
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) OnConnected(c);
  } else {
    if (events & EPOLLOUT) DrainWrites(c);
    // Errors and hang-ups also go to the read path, where recv yields the pending error or the end
    // of the stream.
    if (!c->closed && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) DrainReads(c);
  }
  if (c->closed) return;
  UpdateWatch(c);
  MaybeFinish(c);
}

// Matches the epoll registration to the connection's state: writes while something is queued,
// reads while the client's window has room. With a window of 1000 and 1000 bytes in flight, reads
// are not asked for. It must run again after any change to these.
void TCPRelay::UpdateWatch(const std::shared_ptr<TCPConn>& c) {
  uint32_t want = 0;
  if (c->state == TCPState::kDialling) {
    want = EPOLLOUT;
  } else {
    if (!c->queue.empty()) want |= EPOLLOUT;
    const std::size_t window = std::min<std::size_t>(c->snd_wnd, kExitTCPSendBuffer);
    if (c->state == TCPState::kEstablished && !c->dest_eof && window > c->InFlight()) want |= EPOLLIN;
  }
  // An equal mask is not enough: the registration must also exist exactly when something is asked
  // for.
  if (want == c->watched && (want == 0) == (c->watch == 0)) return;
  if (want == 0) {
    // Out of epoll while it has nothing to ask for: a hung-up socket would be reported
    // again and again even with no events asked.
    ctx_.loop.Remove(c->watch);
    c->watch = 0;
  } else if (c->watch == 0) {
    std::weak_ptr<TCPConn> weak = c;
    auto w = ctx_.loop.Add(c->fd.get(), want, [this, weak](uint32_t events) {
      if (auto conn = weak.lock()) OnReady(conn, events);
    });
    // `watched` is left as it was on failure, so a later call does not take the wanted mask for
    // one already set.
    if (!w.ok()) return;
    c->watch = *w;
  } else if (!ctx_.loop.Modify(c->watch, want).ok()) {
    return;
  }
  c->watched = want;
}

void TCPRelay::MaybeFinish(const std::shared_ptr<TCPConn>& c) {
  // Both FINs acknowledged: nothing is left to carry either way.
  if (c->client_fin && c->fin_sent && c->snd_una == c->snd_nxt && c->queue.empty()) {
    End(c, false, false, "TCP connection closed: ");
  }
}

// The single way out for a connection; the caller holds its `mu`. A second call does nothing, so
// the counts go down only once. `rst` resets the client, `abort` resets the destination, and a
// null `why` logs nothing.
void TCPRelay::End(const std::shared_ptr<TCPConn>& c, bool rst, bool abort, const char* why) {
  if (c->closed) return;
  c->closed = true;
  // Tells below whether the dial slot is still held; OnConnected has already returned it for later
  // states.
  const bool dialling = c->state == TCPState::kDialling;
  if (rst) {
    // From the segment's point of view: the reset acknowledges what the client sent.
    ExitTCPSegment s;
    s.src = c->key.client, s.dst = c->key.dst, s.src_port = c->key.client_port, s.dst_port = c->key.dst_port;
    s.seq = c->rcv_nxt, s.ack = c->snd_nxt, s.flags = kTCPAck;
    // While dialling, the client has sent only its SYN, so the reset is built as the answer to
    // that SYN.
    if (dialling) {
      s.seq = c->client_isn;
      s.flags = kTCPSyn;
    }
    SendRstFor(s, c->key.peer);
  }
  // Taken out of the loop before the descriptor is closed, as the kernel may give the same number
  // to a new socket at once.
  if (c->watch) ctx_.loop.Remove(c->watch);
  c->watch = 0;
  c->dial_timer.Stop();
  c->rto_timer.Stop();
  if (abort && c->fd) {
    const linger l{1, 0};  // a reset towards the destination, not an orderly close
    ::setsockopt(c->fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  c->fd.reset();
  c->queue.clear();
  c->queued_bytes = 0;
  c->early.clear();
  c->unacked.clear();
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(c->key);
    // The entry goes only if it is this very connection, so another one under the same key keeps
    // its place and its counts.
    if (it != conns_.end() && it->second == c) {
      conns_.erase(it);
      auto p = per_peer_.find(c->key.peer);
      if (p != per_peer_.end()) {
        if (dialling && p->second.dials) --p->second.dials;
        if (p->second.conns) --p->second.conns;
        // Dropping the peer's entry with its last connection keeps the map from growing with every
        // peer ever seen.
        if (p->second.conns == 0) per_peer_.erase(p);
      }
      if (dialling) --dials_;
    }
  }
  if (why) ExitLog().Debugf("{}{}", why, c->name);
}

// Collects under `mu_`, then ends each connection under its own `mu`, since End takes `mu_` again.
// Client segments and reads from the destination both refresh `last_seen`, so traffic either way
// keeps a connection alive.
void TCPRelay::SweepAt(util::MonoTime now) {
  std::vector<std::shared_ptr<TCPConn>> idle;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, c] : conns_) {
      const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(util::Duration(TcpNs(now) - c->last_seen));
      // `quiet` is cut to whole seconds and must exceed the limit, so a connection exactly at
      // kExitTCPIdle stays.
      if (quiet > kExitTCPIdle) idle.push_back(c);
    }
  }
  for (auto& c : idle) {
    std::lock_guard lk(c->mu);
    End(c, true, true, "TCP cleanup: removed idle connection ");
  }
}

}  // namespace vantle::dataplane::forwarding
