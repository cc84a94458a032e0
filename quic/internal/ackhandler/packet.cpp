#include "quic/internal/ackhandler/packet.h"

#include <mutex>

namespace quic::ackhandler {

namespace {
// Enough records for a few busy connections; beyond this released records are freed
// so that a burst does not pin memory for good.
constexpr size_t kMaxPooledPackets = 1 << 16;

struct Pool {
  std::mutex mu;
  std::vector<packet*> free;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: records may be released during exit
  return *pool;
}

void Reset(packet& p) {
  // Dropping the frames releases STREAM frames to their own pool and the handlers.
  p.StreamFrames.clear();
  p.Frames.clear();
  p.SendTime = Time{};
  p.PacketNumber = 0;
  p.LargestAcked = protocol::kInvalidPacketNumber;
  p.Length = 0;
  p.EncryptionLevel = protocol::EncryptionLevel::Initial;
  p.IsPathMTUProbePacket = false;
  p.includedInBytesInFlight = false;
  p.skippedPacket = false;
  p.isPathProbePacket = false;
}
}  // namespace

void packetReleaser::operator()(packet* p) const {
  Reset(*p);
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mu);
    if (pool.free.size() < kMaxPooledPackets) {
      pool.free.push_back(p);
      return;
    }
  }
  delete p;
}

void releasePackets(std::vector<PacketPtr>& ps) {
  for (auto& p : ps) Reset(*p);
  Pool& pool = ThePool();
  size_t kept = 0;
  {
    std::lock_guard lock(pool.mu);
    for (; kept < ps.size() && pool.free.size() < kMaxPooledPackets; kept++) pool.free.push_back(ps[kept].release());
  }
  ps.clear();  // whatever did not fit is freed
}

PacketPtr getPacket() {
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      packet* p = pool.free.back();
      pool.free.pop_back();
      return PacketPtr(p);
    }
  }
  return PacketPtr(new packet);
}

}  // namespace quic::ackhandler
