/*
 * Carries peers' UDP datagrams to outside hosts over one connected socket per flow and turns the
 * answers into IPv4 packets for the peer. handleUDPPacket finds or registers the flow, and Enqueue
 * sends the payload or queues it; for a new flow Create then opens the socket, registers it with
 * the loop and flushes the queue. The loop calls OnReady to flush and to read answers. A failed
 * open, a hard read error, the flow's idle timer and the periodic sweep all end a flow through
 * Remove. Where locks nest, the order is shard, index_mu_, flow.
 */
#include "internal/dataPlane/forwarding/exit_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <functional>

#include "internal/dataPlane/forwarding/ipv4.h"
#include "util/errno_text.h"

namespace vantle::dataplane::forwarding {

// Reads per readiness of one flow before the loop serves the others; the socket stays
// readable, so the rest comes at the next turn.
constexpr int kUDPReadsPerTurn = 1024;  // NOLINT

// The shard table and the local port index share ownership of a flow, while loop and timer
// callbacks hold weak pointers. A strong one in `idle`, which is a member, would keep the flow
// alive for good.
struct UDPFlow {
  UDPFlowKey key;
  std::string name;  // "udp:client:port->dst:port", for the log
  std::atomic<int64_t> last_seen{0};  // clock nanoseconds of the last activity
  // Set under mu, but atomic so that the read loop can test it without the lock.
  std::atomic<bool> closed{false};
  util::Timer idle;

  std::mutex mu;
  util::UniqueFd fd;           // set once before `ready`; closed with the flow object
  uint16_t local_port = 0;     // guarded by mu
  // Zero until Create stores it; Close takes zero to mean there is nothing to remove from the
  // loop.
  uint64_t watch = 0;          // guarded by mu
  bool ready = false;          // guarded by mu: the socket is open and registered
  bool out_armed = false;      // guarded by mu: waiting for the socket to take writes
  // Rarely used (a flow being opened, a full send buffer): a list costs nothing empty.
  std::list<std::vector<uint8_t>> queue;   // guarded by mu
  std::size_t queued_bytes = 0;            // guarded by mu
};

namespace {

int64_t Ns(util::MonoTime t) { return t.time_since_epoch().count(); }

// Whole seconds between a stored activity time and now.
int64_t IdleSeconds(const UDPFlow& f, util::MonoTime now) {
  // The cast drops fractions: 60.9 seconds idle counts as 60, so a test for more than 60 passes
  // only from 61 full seconds on.
  return std::chrono::duration_cast<std::chrono::seconds>(util::Duration(Ns(now) - f.last_seen.load()))
      .count();
}

std::string FlowName(const UDPFlowKey& k) {
  return fmt::format("udp:{}:{}->{}:{}", ipv4RouteString(k.client), k.client_port,
                     ipv4RouteString(k.dst), k.dst_port);
}

// Errors that an ICMP message left on a connected socket: the destination or a router
// answered a datagram; the flow goes on (the ICMP relay tells the client).
bool SoftError(int e) {
  return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN ||
         e == ENETDOWN || e == EMSGSIZE || e == EPROTO;
}

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Takes the low 16 bits of the wall clock's tick count, which needs no counter shared between
// flows.
uint16_t PacketId(util::Clock& clock) {
  return static_cast<uint16_t>(clock.WallNow().time_since_epoch().count());
}

}  // namespace

// The payload in the result points into `p`, so it is valid only as long as those bytes are. Byte
// 9 is not looked at: the caller must know that the packet is UDP.
std::optional<ExitUDPDatagram> parseUDPPacket(std::span<const uint8_t> p) {
  if (p.size() < kIPv4MinHeader + 8 || p[0] >> 4 != 4) return std::nullopt;
  // The low four bits count 32-bit words, so 0x46 means a 24-byte header and the UDP header starts
  // at byte 24.
  const std::size_t h = std::size_t{p[0] & 0x0fu} * 4;
  if (h < kIPv4MinHeader || p.size() < h + 8) return std::nullopt;
  if (Load16(p.data() + 6) & 0x1fff) return std::nullopt;  // a later fragment has no UDP header
  const std::size_t len = Load16(p.data() + h + 4);
  // Bytes after the UDP length are ignored, and a length of 8 gives an empty payload. A first
  // fragment passes the offset test above but fails here: a UDP length of 2008 does not fit in the
  // 1480 bytes it carries.
  if (len < 8 || len > p.size() - h) return std::nullopt;
  return ExitUDPDatagram{.src = Load32(p.data() + 12),
                         .dst = Load32(p.data() + 16),
                         .src_port = Load16(p.data() + h),
                         .dst_port = Load16(p.data() + h + 2),
                         .ttl = p[8],
                         .payload = p.subspan(h + 8, len - 8)};
}

// One read buffer serves all flows because only the loop thread reads. It holds the largest
// possible UDP payload, so recv cuts nothing off.
UDPRelay::UDPRelay(ExitContext& ctx)
    : ctx_(ctx), read_buf_(kExitUDPReadBuffer), sweep_(ctx.timers, ctx.loop, [this] { SweepAt(ctx_.clock.Now()); }) {
  sweep_.ResetPeriodic(ctx_.clock.Now() + kExitUDPSweepEvery, kExitUDPSweepEvery);
}

UDPRelay::~UDPRelay() {
  sweep_.Stop();
  // Flows are gathered first and closed after the shard locks are released, so no table lock is
  // held while Close takes a flow's lock and calls into the loop.
  std::vector<std::shared_ptr<UDPFlow>> all;
  for (Shard& s : shards_) {
    std::lock_guard lk(s.mu);
    for (auto& [k, f] : s.entries) all.push_back(f);
    s.entries.clear();
  }
  {
    std::lock_guard lk(index_mu_);
    by_local_port_.clear();
  }
  for (auto& f : all) Close(*f);
  // The callbacks capture a bare `this`, and their weak pointers protect only the flow, so the
  // loop has to be past them before the members go.
  ctx_.loop.Sync();  // no handler of ours runs past this point
}

UDPRelay::Shard& UDPRelay::ShardOf(const UDPFlowKey& key) {
  // The peer is part of the key, so one peer's flows spread over many shards. That is why the
  // per-peer counts sit under index_mu_ and not in a shard.
  return shards_[UDPFlowKeyHash{}(key) % kExitUDPShards];
}

void UDPRelay::handleUDPPacket(const ExitUDPDatagram& d, const std::string& peer,
                               const std::optional<platform::IPNet>& tunnel_network) {
  UDPFlowKey key{peer, d.src, d.src_port, d.dst, d.dst_port};
  Shard& shard = ShardOf(key);
  const int64_t now = Ns(ctx_.clock.Now());
  std::shared_ptr<UDPFlow> flow;
  {
    std::lock_guard lk(shard.mu);
    // The copied pointer keeps the flow alive after the lock is released, even if another thread
    // removes it meanwhile.
    if (auto it = shard.entries.find(key); it != shard.entries.end()) flow = it->second;
  }
  if (!flow) {
    // Asked only when there is no flow yet; datagrams of an existing flow do not pass through this
    // check.
    if (ctx_.Refuses(d.dst, tunnel_network)) {
      // The 28 adds a 20-byte IPv4 header and the 8-byte UDP header, so a payload of 100 bytes is
      // logged as 128.
      ctx_.drops.logTunDrop(kDropExitRefused, ipv4RouteString(d.dst), peer, d.payload.size() + 28);
      return;
    }
    bool creator = false, over_limit = false;
    const std::size_t per_peer_cap = ctx_.Settings()->udp_flows_per_peer;
    {
      std::lock_guard lk(shard.mu);
      // Looks again, since another thread may have added the flow while the lock was free. Whoever
      // finds it here is not the creator, so a flow gets only one Create call.
      if (auto it = shard.entries.find(key); it != shard.entries.end()) {
        flow = it->second;
      } else {
        std::lock_guard ik(index_mu_);
        std::size_t& mine = per_peer_[peer];
        if (mine >= per_peer_cap || total_ >= kExitUDPFlowsTotal) {
          over_limit = true;
          // The lookup above made an entry with count 0; erasing it keeps the map to peers that
          // have flows.
          if (mine == 0) per_peer_.erase(peer);
        } else {
          ++mine;
          ++total_;
          flow = std::make_shared<UDPFlow>();
          flow->key = key;
          flow->name = FlowName(key);
          // Set before the flow enters the table, because a sweep that saw the initial 0 could
          // take the flow for long idle.
          flow->last_seen = now;
          std::weak_ptr<UDPFlow> weak = flow;
          flow->idle = util::Timer(ctx_.timers, ctx_.loop, [this, weak] {
            if (auto f = weak.lock()) IdleCheck(f);
          });
          shard.entries.emplace(key, flow);
          creator = true;
        }
      }
    }
    if (over_limit) {
      ctx_.drops.logTunDrop(kDropExitFlowLimit, ipv4RouteString(d.dst), peer, d.payload.size() + 28);
      return;
    }
    if (creator) {
      // Datagrams that arrive while the socket opens wait in the queue behind this one.
      Enqueue(*flow, d.payload);
      // Runs outside the table locks, so opening a socket does not hold up other flows. The first
      // datagram is already queued, as Enqueue found `ready` false.
      Create(flow, d.ttl);
      return;
    }
  }
  flow->last_seen = now;
  Enqueue(*flow, d.payload);
}

void UDPRelay::Create(const std::shared_ptr<UDPFlow>& flow, uint8_t ttl) {
  const UDPFlowKey& k = flow->key;
  // Removing the flow gives back its place in the limits and drops what was queued. The client's
  // next datagram then starts over with a new flow.
  auto fail = [&](int e) {
    ExitLog().Debugf("UDP connect failed to {}:{}: {}", ipv4RouteString(k.dst), k.dst_port, util::ErrnoText(e));
    Remove(flow, nullptr);
  };
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno);
  const int buf = kExitUDPSocketBuffer;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // The first datagram's time to live stays the flow's, so a probe with a small one
  // expires on the outside path; a refused value (0) leaves the system's.
  const int t = ttl;
  ::setsockopt(fd.get(), IPPROTO_IP, IP_TTL, &t, sizeof t);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(k.dst);
  to.sin_port = htons(k.dst_port);
  // Connecting a UDP socket sends nothing. It makes the kernel pass up only this destination's
  // datagrams, report ICMP errors on the socket and pick the local port that getsockname reads
  // next.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return fail(errno);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return fail(errno);
  const uint16_t local_port = ntohs(local.sin_port);

  const int raw_fd = fd.get();
  {
    std::lock_guard lk(flow->mu);
    flow->fd = std::move(fd);  // before the loop can call the handler
    flow->local_port = local_port;
  }
  std::weak_ptr<UDPFlow> weak = flow;
  auto watch = ctx_.loop.Add(raw_fd, EPOLLIN, [this, weak](uint32_t events) {
    if (auto f = weak.lock()) OnReady(f, events);
  });
  if (!watch.ok()) return fail(EBADF);
  {
    // Indexed before the queue is flushed, so an ICMP error caused by the first datagram can
    // already be matched to its flow.
    std::lock_guard ik(index_mu_);
    by_local_port_[local_port] = flow;
  }
  flow->idle.ResetPeriodic(ctx_.clock.Now() + kExitUDPReadIdle, kExitUDPReadIdle);
  bool removed = false;
  {
    std::lock_guard lk(flow->mu);
    flow->watch = *watch;
    // Close sets `closed` under the same lock. Either it ran first and the cleanup below follows,
    // or it runs later and finds the stored watch to remove.
    removed = flow->closed;
    if (!removed) {
      // Becoming ready and flushing under one lock keeps the order: a later datagram cannot be
      // sent directly ahead of those queued.
      flow->ready = true;
      Flush(*flow);
    }
  }
  if (removed) {  // swept or replaced while opening: undo what this call registered
    ctx_.loop.Remove(*watch);
    flow->idle.Stop();
    std::lock_guard ik(index_mu_);
    // The system may have given the port to another flow by now, so the entry goes only if it is
    // still this one.
    if (auto it = by_local_port_.find(local_port); it != by_local_port_.end() && it->second == flow) {
      by_local_port_.erase(it);
    }
    return;
  }
  ExitLog().Debugf("UDP new connection: {} (local port: {})", flow->name, local_port);
}

void UDPRelay::Enqueue(UDPFlow& flow, std::span<const uint8_t> payload) {
  std::lock_guard lk(flow.mu);
  if (flow.closed) {
    ExitLog().Debugf("UDP write queue closed, dropping: {}", flow.name);
    return;
  }
  // Sends directly only when nothing waits, otherwise this datagram would overtake the queue.
  if (flow.ready && flow.queue.empty()) {
    const ssize_t n = ::send(flow.fd.get(), payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0 || !WouldBlock(errno)) return;  // sent, or lost as a failed write
  }
  // The newest datagram is dropped and the older ones stay. With 1200-byte payloads the byte limit
  // of 1048576 comes first: 873 fit (1047600 bytes), and the next would make 1048800.
  if (flow.queue.size() >= kExitUDPQueuePayloads || flow.queued_bytes + payload.size() > kExitUDPQueueBytes) {
    ExitLog().Debugf("UDP queue full, dropping: {} (queueLen={})", flow.name, flow.queue.size());
    return;
  }
  flow.queue.emplace_back(payload.begin(), payload.end());
  flow.queued_bytes += payload.size();
  // Before `ready` there is no watch to change; Create flushes the queue itself. If Modify fails,
  // out_armed stays false and the next queued datagram tries again.
  if (flow.ready && !flow.out_armed) {
    flow.out_armed = ctx_.loop.Modify(flow.watch, EPOLLIN | EPOLLOUT).ok();
  }
}

void UDPRelay::Flush(UDPFlow& flow) {
  while (!flow.queue.empty()) {
    const std::vector<uint8_t>& p = flow.queue.front();
    const ssize_t n = ::send(flow.fd.get(), p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // The front datagram stays in place for the next writable event. On other errors it is popped
    // like a sent one, so a bad datagram cannot block those behind it.
    if (n < 0 && WouldBlock(errno)) {
      if (!flow.out_armed) flow.out_armed = ctx_.loop.Modify(flow.watch, EPOLLIN | EPOLLOUT).ok();
      return;
    }
    flow.queued_bytes -= p.size();
    flow.queue.pop_front();
  }
  // An idle UDP socket is nearly always writable, so leaving EPOLLOUT on would wake the loop again
  // and again for nothing.
  if (flow.out_armed) {
    (void)ctx_.loop.Modify(flow.watch, EPOLLIN);
    flow.out_armed = false;
  }
}

void UDPRelay::OnReady(const std::shared_ptr<UDPFlow>& flow, uint32_t events) {
  if (events & EPOLLOUT) {
    std::lock_guard lk(flow->mu);
    if (!flow->closed) Flush(*flow);
  }
  // Error and hang-up events go to the reader too, because recv fetches the pending socket error
  // and thereby clears it.
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) DrainReads(flow);
}

void UDPRelay::DrainReads(const std::shared_ptr<UDPFlow>& flow) {
  const UDPFlowKey& k = flow->key;
  for (int i = 0; i < kUDPReadsPerTurn && !flow->closed; ++i) {
    // The descriptor is used without the lock: it was set before the loop knew the socket and
    // closes only with the flow, which the caller holds. A result of 0 is an empty datagram, not
    // an end, and is relayed as a 28-byte packet.
    const ssize_t n = ::recv(flow->fd.get(), read_buf_.data(), read_buf_.size(), MSG_DONTWAIT);
    if (n < 0) {
      const int e = errno;
      if (WouldBlock(e)) return;
      // These rounds count towards kUDPReadsPerTurn too, so a run of errors cannot hold the loop.
      if (e == EINTR || SoftError(e)) continue;
      ExitLog().Debugf("UDP read ended on {}: {}", flow->name, util::ErrnoText(e));
      Remove(flow, nullptr);
      return;
    }
    flow->last_seen = Ns(ctx_.clock.Now());
    std::vector<uint8_t> packet(28 + static_cast<std::size_t>(n));
    // Source and destination are those of the flow swapped, so the client sees the answer come
    // from the address it wrote to.
    IPv4Fields ip{.src = k.dst, .dst = k.client, .ttl = 64, .id = PacketId(ctx_.clock),
                  .dont_fragment = false};
    packet.resize(BuildUDPPacket(packet, ip, k.dst_port, k.client_port,
                                 std::span<const uint8_t>(read_buf_.data(), static_cast<std::size_t>(n))));
    if (!packet.empty()) ctx_.Reply(k.peer, std::move(packet));
  }
}

void UDPRelay::IdleCheck(const std::shared_ptr<UDPFlow>& flow) {
  // Checks come every 30 seconds from the opening. If nothing follows the first datagram, the
  // checks at 30 and 60 keep the flow and the one at 90 ends it.
  if (IdleSeconds(*flow, ctx_.clock.Now()) <= kExitUDPIdleEnd.count()) return;
  ExitLog().Debugf("UDP read loop timeout, no activity: {}", flow->name);
  Remove(flow, nullptr);
}

void UDPRelay::Remove(const std::shared_ptr<UDPFlow>& flow, const char* why) {
  Shard& shard = ShardOf(flow->key);
  {
    std::lock_guard lk(shard.mu);
    auto it = shard.entries.find(flow->key);
    // Only the call that still finds this very flow adjusts the counts, so repeated or concurrent
    // calls count once. A newer flow under the same key is left alone.
    if (it != shard.entries.end() && it->second == flow) {
      shard.entries.erase(it);
      std::lock_guard ik(index_mu_);
      auto p = per_peer_.find(flow->key.peer);
      if (p != per_peer_.end() && --p->second == 0) per_peer_.erase(p);
      --total_;
      std::lock_guard fk(flow->mu);
      if (flow->local_port) {
        auto j = by_local_port_.find(flow->local_port);
        if (j != by_local_port_.end() && j->second == flow) by_local_port_.erase(j);
      }
    }
  }
  // `why` is a prefix for the log line; callers that have logged their own reason pass null.
  if (why) ExitLog().Debugf("{}{}", why, flow->name);
  Close(*flow);
}

void UDPRelay::Close(UDPFlow& flow) {
  uint64_t watch = 0;
  {
    std::lock_guard lk(flow.mu);
    // Makes a second call harmless, as the sweep, the idle timer and a read error may all reach
    // the same flow.
    if (flow.closed) return;
    flow.closed = true;
    flow.queue.clear();
    flow.queued_bytes = 0;
    watch = flow.watch;
  }
  // Called after flow.mu is released. A zero watch means Create has not stored it yet; it will see
  // `closed` and remove the watch itself.
  if (watch) ctx_.loop.Remove(watch);
  flow.idle.Stop();
  // The descriptor closes with the flow object, once no handler holds it.
}

void UDPRelay::SweepAt(util::MonoTime now) {
  std::vector<std::shared_ptr<UDPFlow>> idle;
  for (Shard& s : shards_) {
    std::lock_guard lk(s.mu);
    for (auto& [k, f] : s.entries) {
      // Only collects here: Remove locks the shard again, and a std::mutex must not be locked
      // twice by one thread.
      if (IdleSeconds(*f, now) > kExitUDPSweepIdle.count()) idle.push_back(f);
    }
  }
  for (auto& f : idle) Remove(f, "UDP cleanup: removed idle connection ");
}

std::optional<UDPFlowKey> UDPRelay::GetByLocalPort(uint16_t local_port) const {
  std::lock_guard ik(index_mu_);
  auto it = by_local_port_.find(local_port);
  if (it == by_local_port_.end()) return std::nullopt;
  return it->second->key;
}

uint16_t UDPRelay::LocalPortOf(const UDPFlowKey& key) const {
  const Shard& shard = shards_[UDPFlowKeyHash{}(key) % kExitUDPShards];
  std::shared_ptr<UDPFlow> f;
  {
    std::lock_guard lk(shard.mu);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return 0;
    f = it->second;
  }
  std::lock_guard fk(f->mu);
  // Zero stands for no usable socket: either there is no such flow or it is still being opened.
  return f->ready ? f->local_port : 0;
}

std::size_t UDPRelay::FlowCount() const {
  std::lock_guard ik(index_mu_);
  // Includes flows whose socket is still opening, since they are counted when they enter the
  // table.
  return total_;
}

}  // namespace vantle::dataplane::forwarding
