/*
 * Moves packets from the TUN device to their peers in two phases per round: ReadRound first fills
 * bufs_, charges_ and sizes_, three vectors kept in step by index, then passes their entries to
 * Hand. Hand classifies a packet, offers it to the fast path or the lanes and, once it is
 * accepted, has CountTx add its bytes. Run calls MaybeReport after a round, so reports go out
 * between rounds and not in the middle of one. The state carries no lock because one thread owns
 * it.
 */
#include "internal/dataPlane/forwarding/tun_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "internal/dataPlane/forwarding/ipv4.h"
#include "internal/dataPlane/forwarding/outbound_constants.h"
#include "util/log_sink.h"

namespace vantle::dataplane::forwarding {

TunReader::TunReader(TunReaderEnv env) : env_(std::move(env)) {
  bufs_.reserve(kOutboundBatchSize);
  charges_.reserve(kOutboundBatchSize);
  sizes_.reserve(kOutboundBatchSize);
  if (env_.packet_pool) spare_ = util::DefaultBufferPool().Get(env_.mtu);
  // Dated one period back, so the first accepted bytes are due for a report at once.
  last_report_ = env_.clock->Now() - kTxReportPeriod;
}

bool TunReader::Hand(util::Buffer buf, std::size_t len, PoolCharge charge, const util::ContextPtr* alone) {
  if (!buf.SetLen(len)) return false;
  ClassifyResult c = env_.classifier->Classify(buf.Bytes());
  if (!c.peer) return false;  // dropped and logged by the classifier
  PktData p(std::move(buf), static_cast<uint32_t>(len), std::move(c.peer));
  p.charge = std::move(charge);
  // Copied before p is moved into Offer, since CountTx needs the peer afterwards.
  PeerRef peer = p.peer;
  if (!(env_.fast_path && env_.fast_path->TryTake(p))) {
    const Offered o = env_.lanes->Offer(std::move(p));
    if (o == Offered::kNotJoined) return false;
    // The pass runs after the stage's lock is gone, and only try-locks its own.
    if (o == Offered::kFiled && env_.scheduler && !(alone && env_.scheduler->TryPassHere(*alone))) {
      // Reached for a packet filed in a round of several, or when TryPassHere did not run the
      // pass; without it the packet could sit in its queue.
      env_.scheduler->Wake();
    }
  }
  CountTx(peer, len);
  return true;
}

// Adds up a run of packets to one peer in last_bytes_ and touches the map only when the peer
// changes. Packets of 100 and 200 bytes to A, then 50 to B, leave 300 in pending_ for A, 50 in
// last_bytes_ and 350 in pending_sum_.
void TunReader::CountTx(const PeerRef& peer, std::size_t bytes) {
  if (peer != last_peer_) {
    if (last_peer_ && last_bytes_) pending_[*last_peer_] += last_bytes_;
    last_peer_ = peer;
    last_bytes_ = 0;
  }
  last_bytes_ += static_cast<int64_t>(bytes);
  pending_sum_ += static_cast<int64_t>(bytes);
}

void TunReader::MaybeReport(bool force) {
  const util::MonoTime now = env_.clock->Now();
  if (pending_sum_ == 0) return;
  if (!force && pending_sum_ < kTxReportBytes && now - last_report_ < kTxReportPeriod) return;
  // The open run is not in pending_ yet. It is folded in and zeroed, so it is neither missed now
  // nor counted twice later.
  if (last_peer_ && last_bytes_) pending_[*last_peer_] += last_bytes_;
  last_bytes_ = 0;
  for (auto& [peer, bytes] : pending_) {
    if (bytes > 0 && env_.report_tx) env_.report_tx(peer, bytes);
    bytes = 0;
  }
  // Entries stay for the next report (no allocation per round); peers that left go
  // once there are many.
  if (pending_.size() > 1024) pending_.clear();
  pending_sum_ = 0;
  last_report_ = now;
}

util::Buffer TunReader::TakeBuffer(PoolCharge& charge, bool& exhausted) {
  exhausted = false;
  if (!env_.packet_pool) return env_.pool->Get(env_.mtu);
  PoolBuffer b = env_.packet_pool->Get();
  if (!b) {
    exhausted = true;
    return spare_;  // the reader's own; nothing read into it is handed on
  }
  charge = b.TakeCharge();
  return b.TakeBuffer();
}

bool TunReader::TakeLateRoom(util::Buffer& b, PoolCharge& charge, std::size_t len) {
  PoolBuffer late = env_.packet_pool->Get();
  if (!late) return false;
  len = std::min({len, b.Cap(), late.Size()});
  // The copy must come before b is replaced below, while b still refers to the spare buffer.
  std::memcpy(late.Data(), b.Data(), len);
  charge = late.TakeCharge();
  b = late.TakeBuffer();
  return true;
}

void TunReader::DropExhausted(std::span<const uint8_t> packet) {
  if (!env_.drops) return;
  // An IPv4 header holds the destination in bytes 16 to 19, so the length is checked before
  // loading it; a first byte of 0x45 shifts down to version 4. Other packets are logged without a
  // destination.
  const bool ipv4 = packet.size() >= kIPv4MinHeader && (packet[0] >> 4) == 4;
  env_.drops->logTunDrop(kDropPoolExhausted, ipv4 ? ipv4RouteString(Load32(&packet[16])) : "", "",
                         packet.size());
}

bool TunReader::ReadRound(const util::ContextPtr& ctx) {
  bufs_.clear();
  charges_.clear();
  sizes_.clear();
  bool closed = false;
  for (std::size_t i = 0; i < kOutboundBatchSize; ++i) {
    PoolCharge charge;
    bool exhausted = false;
    util::Buffer b = TakeBuffer(charge, exhausted);
    std::span<uint8_t> view =
        b ? b.Capacity().first(std::min(env_.mtu, b.Cap())) : std::span<uint8_t>();
    util::Result<std::optional<size_t>> got = std::optional<size_t>();
    if (i == 0) {
      auto r = env_.device->Read(view);
      if (r) {
        got = std::optional<size_t>(*r);
      } else {
        got = r.error();
      }
    } else {
      got = env_.device->TryRead(view);
    }
    if (!got) {
      if (util::Is(got.error(), util::ErrClosed)) {
        closed = true;
      } else if (!ctx->Done()) {
        const util::MonoTime now = env_.clock->Now();
        // warned_ lets the first error through whatever the clock reads, as last_warning_ starts
        // at zero.
        if (!warned_ || now - last_warning_ > kReadWarnPeriod) {
          warned_ = true;
          last_warning_ = now;
          const util::LogField fields[] = {{"module", "dataplane"}, {"fn", "pkt_handler"},
                                           {"error", got.error().Message()}};
          util::Log(util::LogLevel::Warn, "dataplane",
                    fmt::format("failed reading TUN packets: count={}", bufs_.size()), fields);
        }
      }
      // Ends the reading only: packets gathered before the error, or before the close, are still
      // handed on below.
      break;
    }
    if (!*got) break;  // nothing more waits
    if (exhausted && !TakeLateRoom(b, charge, **got)) {
      DropExhausted(view.first(std::min(**got, view.size())));
      // A dropped packet still uses up one of the round's reads, so a long run of drops cannot
      // hold back the packets already gathered.
      continue;
    }
    bufs_.push_back(std::move(b));
    charges_.push_back(std::move(charge));
    sizes_.push_back(**got);
  }
  const util::ContextPtr* alone = bufs_.size() == 1 ? &ctx : nullptr;
  for (std::size_t i = 0; i < bufs_.size(); ++i) {
    if (sizes_[i] > 0 && sizes_[i] <= env_.mtu) Hand(std::move(bufs_[i]), sizes_[i], std::move(charges_[i]), alone);
  }
  // Buffers not handed on go back to the pool, and their charges with them.
  bufs_.clear();
  charges_.clear();
  return !closed;
}

void TunReader::Run(const util::ContextPtr& ctx) {
  while (!ctx->Done()) {
    // Checked between rounds, so a block set while a read is waiting takes effect after that
    // round.
    if (env_.device_auth_block && env_.device_auth_block->load(std::memory_order_relaxed)) {
      ctx->Wait(std::chrono::steady_clock::now() + kDeviceAuthRecheck);
      continue;
    }
    const bool open = ReadRound(ctx);
    MaybeReport(false);
    if (!open) break;
  }
  // Forced, so that bytes below both report thresholds are not lost when the loop ends.
  MaybeReport(true);
}

}  // namespace vantle::dataplane::forwarding
