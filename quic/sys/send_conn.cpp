#include "quic/sys/send_conn.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "quic/sys/addr.h"

namespace quic {

using vantle::util::MonoTime;
using vantle::util::Status;

namespace {

struct remoteAddrInfo {
  sockaddr_storage addr;
  std::vector<uint8_t> oob;  // packet-info control bytes choosing the source
};

// Room reserved behind the packet-info bytes so the ECN control message fits without
// growing the buffer.
constexpr size_t kSpareControlBytes = 64;

class sconn final : public sendConn {
 public:
  sconn(std::shared_ptr<rawConn> c, sockaddr_storage local, std::shared_ptr<const remoteAddrInfo> info,
        utils::Logger logger)
      : conn_(std::move(c)), localAddr_(local), remoteAddrInfo_(std::move(info)), logger_(std::move(logger)) {}

  void ChangeRemoteAddr(const sockaddr_storage& addr, const packetInfo& info) override {
    auto next = std::make_shared<const remoteAddrInfo>(remoteAddrInfo{addr, OOB(info)});
    std::lock_guard<std::mutex> lk(mu_);
    remoteAddrInfo_ = std::move(next);
  }

  Status Close() override { return conn_->Close(); }
  sockaddr_storage LocalAddr() const override { return localAddr_; }
  sockaddr_storage RemoteAddr() const override { return snapshot()->addr; }

  Status Write(std::span<const uint8_t> b, uint16_t gsoSize, protocol::ECN ecn) override {
    auto info = snapshot();
    auto r = conn_->WritePacket(b, info->addr, info->oob, gsoSize, ecn);
    if (r) return {};
    // A datagram lost to a passing local condition: loss recovery resends what it
    // carried, and a path that stays dead ends on the idle time-out.
    if (isTransientSendError(r.error())) {
      if (logger_.Debug()) {
        logger_.Debugf("Ignoring transient error when sending to {}: {}", addrString(info->addr), r.error());
      }
      return {};
    }
    noteRefused(r.error(), b.size(), info->addr);
    return r.error();
  }

  batchResult WriteBatch(std::span<const outDatagram> d) override {
    auto info = snapshot();
    batchResult out;
    while (out.taken < d.size()) {
      auto r = conn_->WritePackets(d.subspan(out.taken), info->addr, info->oob);
      if (r) {
        out.taken += *r;
        continue;
      }
      if (isTransientSendError(r.error())) {  // that datagram is lost, as with Write
        if (logger_.Debug()) {
          logger_.Debugf("Ignoring transient error when sending to {}: {}", addrString(info->addr), r.error());
        }
        ++out.taken;
        continue;
      }
      noteRefused(r.error(), d[out.taken].b.size(), info->addr);
      out.err = r.error();
      break;
    }
    return out;
  }

  Status WriteTo(std::span<const uint8_t> b, const sockaddr_storage& addr) override {
    auto r = conn_->WritePacket(b, addr, {}, 0, protocol::ECN::Unsupported);
    if (r) return {};
    noteRefused(r.error(), b.size(), addr);
    return r.error();
  }

  connCapabilities capabilities() const override { return conn_->capabilities(); }

  void NotifyWritable(MonoTime deadline, std::function<void(Status)> cb) override {
    conn_->NotifyWritable(deadline, std::move(cb));
  }

 private:
  // A datagram larger than the local interface (or a path the kernel learned) takes:
  // dropped like a lost one, but logged once per connection, since a connection
  // whose first flight dies so would otherwise just time out without a word. Path-MTU
  // probes end so too, which is why only the first is logged.
  void noteRefused(const vantle::util::Error& err, size_t size, const sockaddr_storage& to) {
    if (!isMsgSizeError(err) || msgSizeLogged_.exchange(true)) return;
    logger_.Infof("Datagram of {} bytes to {} refused as too large for the path: {} (not logged again for this "
                  "connection)",
                  size, addrString(to), err);
  }

  std::shared_ptr<const remoteAddrInfo> snapshot() const {
    std::lock_guard<std::mutex> lk(mu_);
    return remoteAddrInfo_;
  }

  const std::shared_ptr<rawConn> conn_;
  const sockaddr_storage localAddr_;
  mutable std::mutex mu_;  // guards the slot only; a record never changes once installed
  std::shared_ptr<const remoteAddrInfo> remoteAddrInfo_;
  const utils::Logger logger_;
  std::atomic<bool> msgSizeLogged_{false};
};

}  // namespace

std::shared_ptr<sendConn> newSendConn(std::shared_ptr<rawConn> c, const sockaddr_storage& remote,
                                      const packetInfo& info, utils::Logger logger) {
  sockaddr_storage local = c->LocalAddr();
  if (info.hasAddr() && (local.ss_family == AF_INET || local.ss_family == AF_INET6)) {
    size_t n = info.family == AF_INET ? 4 : 16;
    local = makeAddr(std::span<const uint8_t>(info.addr.data(), n), addrPort(local));
  }
  std::vector<uint8_t> oob = OOB(info);
  oob.reserve(oob.size() + kSpareControlBytes);
  auto rec = std::make_shared<const remoteAddrInfo>(remoteAddrInfo{remote, std::move(oob)});
  return std::make_shared<sconn>(std::move(c), local, std::move(rec), std::move(logger));
}

}  // namespace quic
