// What the exit's TCP sends to the client: its segments, the send buffer of bytes not
// yet acknowledged, and their retransmission (RFC 6298 timer, RFC 5681 fast
// retransmit), within the client's window.
#include <algorithm>

#include "internal/dataPlane/forwarding/exit_tcp.h"
#include "internal/dataPlane/forwarding/ipv4.h"

namespace vantle::dataplane::forwarding {
namespace {

uint16_t TcpPacketId(util::Clock& clock) {
  return static_cast<uint16_t>(clock.WallNow().time_since_epoch().count());
}

std::vector<uint8_t> Build(util::Clock& clock, uint32_t from, uint16_t from_port, uint32_t to, uint16_t to_port,
                           uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window,
                           std::span<const uint8_t> options, std::span<const uint8_t> payload) {
  std::vector<uint8_t> p(40 + options.size() + payload.size());
  const IPv4Fields ip{.src = from, .dst = to, .ttl = 64, .id = TcpPacketId(clock), .dont_fragment = false};
  const TCPFields tcp{.src_port = from_port, .dst_port = to_port, .seq = seq, .ack = ack, .flags = flags,
                      .window = window, .options = options};
  p.resize(BuildTCPPacket(p, ip, tcp, payload));
  return p;
}

}  // namespace

std::size_t TCPRelay::ReceiveWindow(const TCPConn& c) const {
  if (c.queue.size() >= kExitTCPQueueChunks) return 0;
  return std::min(kExitTCPQueueBytes - std::min(c.queued_bytes, kExitTCPQueueBytes),
                  std::size_t{65535} << c.rcv_shift);
}

std::vector<uint8_t> TCPRelay::Segment(const TCPConn& c, uint32_t seq, uint8_t flags,
                                       std::span<const uint8_t> payload) const {
  const auto window = static_cast<uint16_t>(std::min<std::size_t>(ReceiveWindow(c) >> c.rcv_shift, 65535));
  return Build(ctx_.clock, c.key.dst, c.key.dst_port, c.key.client, c.key.client_port, seq, c.rcv_nxt, flags,
               window, {}, payload);
}

void TCPRelay::SendSynAck(TCPConn& c) {
  uint8_t options[8] = {2, 4, static_cast<uint8_t>(c.own_mss >> 8), static_cast<uint8_t>(c.own_mss), 1, 3, 3,
                        c.rcv_shift};
  // Window scale only in answer to a SYN that offered it (RFC 7323).
  const std::span<const uint8_t> opts(options, c.snd_shift || c.rcv_shift ? 8 : 4);
  const auto window = static_cast<uint16_t>(std::min<std::size_t>(ReceiveWindow(c), 65535));
  c.advertised = window;
  ExitLog().Debugf("TCP sending SYN-ACK with MSS={} WScale={}: {} seq={} ack={}", c.own_mss,
                   opts.size() == 8 ? int{c.rcv_shift} : -1, c.name, c.server_isn, c.client_isn + 1);
  ctx_.Reply(c.key.peer, Build(ctx_.clock, c.key.dst, c.key.dst_port, c.key.client, c.key.client_port,
                               c.server_isn, c.client_isn + 1, kTCPSyn | kTCPAck, window, opts, {}));
}

void TCPRelay::SendAck(TCPConn& c) {
  c.advertised = ReceiveWindow(c);
  ctx_.Reply(c.key.peer, Segment(c, c.snd_nxt, kTCPAck, {}));
}

void TCPRelay::SendRstFor(const ExitTCPSegment& s, const std::string& peer) {
  // RFC 793: a reset takes its sequence number from the segment's acknowledgement, so
  // that a synchronised client accepts it; without one it is 0 and acknowledges the
  // segment (a SYN counts one).
  const uint32_t seq = (s.flags & kTCPAck) ? s.ack : 0;
  const uint32_t ack = s.seq + static_cast<uint32_t>(s.payload.size()) + ((s.flags & kTCPSyn) ? 1 : 0) +
                       ((s.flags & kTCPFin) ? 1 : 0);
  ctx_.Reply(peer, Build(ctx_.clock, s.dst, s.dst_port, s.src, s.src_port, seq, ack, kTCPRst | kTCPAck, 0, {}, {}));
}

void TCPRelay::SendNew(TCPConn& c, std::span<const uint8_t> bytes) {
  c.unacked.insert(c.unacked.end(), bytes.begin(), bytes.end());
  if (!c.timing) {
    c.timing = true;
    c.timed_seq = c.snd_nxt + static_cast<uint32_t>(std::min<std::size_t>(bytes.size(), c.mss));
    c.timed_at = ctx_.clock.Now();
  }
  std::vector<std::vector<uint8_t>> batch;
  batch.reserve(std::min(kExitTCPBatch, (bytes.size() + c.mss - 1) / c.mss));
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min<std::size_t>(c.mss, bytes.size() - at);
    batch.push_back(Segment(c, c.snd_nxt, kTCPPsh | kTCPAck, bytes.subspan(at, n)));
    c.snd_nxt += static_cast<uint32_t>(n);
    at += n;
    if (batch.size() == kExitTCPBatch) {
      ctx_.ReplyBatch(c.key.peer, std::move(batch));
      batch.clear();
    }
  }
  c.advertised = ReceiveWindow(c);
  if (!batch.empty()) ctx_.ReplyBatch(c.key.peer, std::move(batch));
  ArmRetransmit(c);
}

void TCPRelay::SendFinIfDue(TCPConn& c) {
  if (!c.dest_eof || c.fin_sent || c.state != TCPState::kEstablished) return;
  ctx_.Reply(c.key.peer, Segment(c, c.snd_nxt, kTCPFin | kTCPAck, {}));
  c.snd_nxt += 1;
  c.fin_sent = true;
  ArmRetransmit(c);
}

void TCPRelay::ArmRetransmit(TCPConn& c) {
  if (!c.rto_timer.Armed()) c.rto_timer.Reset(ctx_.clock.Now() + c.rto);
}

void TCPRelay::Retransmit(TCPConn& c) {
  c.timing = false;  // Karn: no sample from a segment sent twice
  if (c.state == TCPState::kSynReceived) {
    SendSynAck(c);
    return;
  }
  if (!c.unacked.empty()) {
    const std::size_t n = std::min<std::size_t>(c.mss, c.unacked.size());
    const std::vector<uint8_t> first(c.unacked.begin(), c.unacked.begin() + static_cast<std::ptrdiff_t>(n));
    ctx_.Reply(c.key.peer, Segment(c, c.snd_una, kTCPPsh | kTCPAck, first));
  } else if (c.fin_sent && c.snd_una != c.snd_nxt) {
    ctx_.Reply(c.key.peer, Segment(c, c.snd_nxt - 1, kTCPFin | kTCPAck, {}));
  }
}

void TCPRelay::OnAck(const std::shared_ptr<TCPConn>& c, const ExitTCPSegment& s) {
  if (SeqGT(s.ack, c->snd_nxt)) {  // acknowledges what was never sent
    SendAck(*c);
    return;
  }
  const uint32_t wnd = uint32_t{s.window} << c->snd_shift;
  const util::MonoTime now = ctx_.clock.Now();
  if (SeqGT(s.ack, c->snd_una)) {
    const uint32_t acked = s.ack - c->snd_una;
    const std::size_t data = std::min<std::size_t>(acked, c->unacked.size());
    c->unacked.erase(c->unacked.begin(), c->unacked.begin() + static_cast<std::ptrdiff_t>(data));
    c->snd_una = s.ack;
    c->dupacks = 0;
    c->backoffs = 0;
    if (c->recovering) {
      // A partial acknowledgement: the next hole of the same window goes at once
      // rather than at the timer (RFC 6582).
      if (SeqLT(s.ack, c->recover)) {
        Retransmit(*c);
      } else {
        c->recovering = false;
      }
    }
    if (c->timing && SeqGE(s.ack, c->timed_seq)) {  // RFC 6298 section 2
      const util::Duration r = now - c->timed_at;
      if (!c->have_rtt) {
        c->srtt = r;
        c->rttvar = r / 2;
        c->have_rtt = true;
      } else {
        const util::Duration d = c->srtt > r ? c->srtt - r : r - c->srtt;
        c->rttvar = (3 * c->rttvar + d) / 4;
        c->srtt = (7 * c->srtt + r) / 8;
      }
      c->timing = false;
    }
    c->rto = c->have_rtt ? std::clamp<util::Duration>(c->srtt + 4 * c->rttvar, kExitTCPRTOMin, kExitTCPRTOMax)
                         : util::Duration(kExitTCPRTOInitial);
    if (c->InFlight()) {
      c->rto_timer.Reset(now + c->rto);
    } else {
      c->rto_timer.Stop();
    }
  } else if (s.ack == c->snd_una && c->InFlight() > 0 && s.payload.empty() && !(s.flags & kTCPFin) &&
             wnd == c->snd_wnd) {
    if (++c->dupacks == 3 && !c->recovering) {  // RFC 5681 fast retransmit
      c->recovering = true;
      c->recover = c->snd_nxt;
      Retransmit(*c);
    }
  }
  if (SeqGE(s.ack, c->snd_una)) c->snd_wnd = wnd;
  // A closed window with nothing in flight: the timer probes it, so that a lost window
  // update does not leave both sides waiting.
  if (c->snd_wnd == 0 && c->InFlight() == 0 && !c->dest_eof) ArmRetransmit(*c);
  SendFinIfDue(*c);
}

void TCPRelay::OnRetransmitTimer(const std::shared_ptr<TCPConn>& c) {
  std::lock_guard lk(c->mu);
  if (c->closed || c->state == TCPState::kDialling) return;
  const util::MonoTime now = ctx_.clock.Now();
  if (c->state == TCPState::kSynReceived || c->InFlight() > 0) {
    if (c->backoffs >= kExitTCPMaxBackoffs) {
      End(c, true, true, "TCP retransmissions unanswered, reset: ");
      return;
    }
    ++c->backoffs;
    c->recovering = false;
    c->rto = std::min<util::Duration>(2 * c->rto, kExitTCPRTOMax);
    Retransmit(*c);
    c->rto_timer.Reset(now + c->rto);
  } else if (c->snd_wnd == 0 && !c->dest_eof) {
    // Window probe: a segment just before the next sequence number makes the client
    // answer with its current window.
    ctx_.Reply(c->key.peer, Segment(*c, c->snd_nxt - 1, kTCPAck, {}));
    c->rto = std::min<util::Duration>(2 * c->rto, kExitTCPRTOMax);
    c->rto_timer.Reset(now + c->rto);
  }
}

}  // namespace vantle::dataplane::forwarding
