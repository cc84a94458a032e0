#include "quic/sys/raw_conn.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "util/log_sink.h"
#include "quic/internal/utils/invariant.h"
#include "quic/internal/utils/log.h"
#include "quic/sys/addr.h"

namespace quic {

using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::MonoTime;
using vantle::util::Result;
using vantle::util::Status;

namespace {

constexpr int kDesiredBufferSize = 32 << 20;  // 32 MiB
constexpr size_t kControlBufferSize = 128;

std::atomic<bool> bufferWarningIssued{false};

void issueBufferWarning(const Error& err) {
  if (envBool("CORVANE_DISABLE_RECEIVE_BUFFER_WARNING")) return;
  if (bufferWarningIssued.exchange(true)) return;
  vantle::util::Log(vantle::util::LogLevel::Warn, "quic",
                    fmt::format("{}. See socket(7) on SO_RCVBUF and SO_SNDBUF, and raise the net.core.rmem_max "
                                "and net.core.wmem_max sysctls to at least {} for UDP buffers of this size.",
                                err.Message(), kDesiredBufferSize));
}

struct bufferDirection {
  int opt;  // read back with SOL_SOCKET / opt
  Status (packetSocket::*set)(int);
  std::string_view name;  // "receive" or "send"
};
constexpr bufferDirection kReceiveBuffer{SO_RCVBUF, &packetSocket::SetReadBuffer, "receive"};
constexpr bufferDirection kSendBuffer{SO_SNDBUF, &packetSocket::SetWriteBuffer, "send"};

Result<int> readBufferSize(packetSocket& s, const bufferDirection& d) {
  int size = 0;
  Status st = s.Control([&](int fd) -> Status {
    socklen_t len = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, d.opt, &size, &len) != 0) return makeSyscallError("getsockopt", errno);
    return {};
  });
  if (!st) return Errorf("failed to determine {} buffer size: {}", d.name, st.error());
  return size;
}

// Grows one kernel buffer to 32 MiB; the error says why it stayed smaller.
Status setBufferSize(packetSocket& s, const bufferDirection& d) {
  auto& log = utils::DefaultLogger();
  VTRY_ASSIGN(int before, readBufferSize(s, d));
  if (before >= kDesiredBufferSize) {
    log.Debugf("Conn has {} buffer of {} kiB (wanted: at least {} kiB)", d.name, before / 1024,
               kDesiredBufferSize / 1024);
    return {};
  }
  (void)(s.*d.set)(kDesiredBufferSize);  // the outcome is read back below
  VTRY_ASSIGN(int after, readBufferSize(s, d));
  if (after == before) {
    return Errorf("failed to increase {} buffer size (wanted: {} kiB, got {} kiB)", d.name, kDesiredBufferSize / 1024,
                  after / 1024);
  }
  if (after < kDesiredBufferSize) {
    return Errorf("failed to sufficiently increase {} buffer size (was: {} kiB, wanted: {} kiB, got: {} kiB)", d.name,
                  before / 1024, kDesiredBufferSize / 1024, after / 1024);
  }
  log.Debugf("Increased {} buffer size to {} kiB", d.name, after / 1024);
  return {};
}

Status setSockOptInt(int fd, int level, int opt, int value) {
  if (::setsockopt(fd, level, opt, &value, sizeof value) != 0) return makeSyscallError("setsockopt", errno);
  return {};
}

// Don't-fragment bit: path-MTU discovery with DF set, so that over-large datagrams fail
// (EMSGSIZE) or are lost instead of being fragmented. A dual-stack IPv6 socket claims DF
// only when the IPv4 option took too.
Result<bool> setDF(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return Errorf("getsockname: {}", makeSyscallError("getsockname", errno));
  }
  if (local.ss_family == AF_INET) {
    VTRY(setSockOptInt(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO));
    return true;
  }
  if (local.ss_family == AF_INET6) {
    VTRY(setSockOptInt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO));
    int v6only = 0;
    socklen_t vlen = sizeof v6only;
    if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &vlen) != 0) {
      return Errorf("getting IPV6_V6ONLY: {}", makeSyscallError("getsockopt", errno));
    }
    if (v6only) return true;
    return setSockOptInt(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO).ok();
  }
  return Errorf("unknown address type: address family {}", local.ss_family);
}

bool isIPv4Mapped(const uint8_t* a) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, prefix, 12) == 0;
}

bool isIPv4Remote(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return true;
  return a.ss_family == AF_INET6 && isIPv4Mapped(reinterpret_cast<const sockaddr_in6&>(a).sin6_addr.s6_addr);
}

// A remote for sendmsg on a socket of `family`: IPv4 addresses become IPv4-mapped on an
// IPv6 socket.
const sockaddr_storage& destFor(int family, const sockaddr_storage& addr, sockaddr_storage& mapped) {
  if (family != AF_INET6 || addr.ss_family != AF_INET) return addr;
  const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
  uint8_t ip[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::memcpy(ip + 12, &in.sin_addr, 4);
  mapped = makeAddr(ip, ntohs(in.sin_port));
  return mapped;
}

std::string hexBytes(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
  return s;
}

std::once_flag invalidIPv4InfoOnce, invalidIPv6InfoOnce;

void complainOnce(std::once_flag& flag, std::string_view family, const uint8_t* data, size_t n) {
  std::call_once(flag, [&] {
    vantle::util::Log(vantle::util::LogLevel::Warn, "quic",
                      fmt::format("Received invalid {} packet info control message: {}. This should never occur, "
                                  "please open a new issue and include details about the architecture.",
                                  family, hexBytes(data, n)));
  });
}

// Reads the ECN codepoint and packet info of a received datagram from its control
// messages. A message that does not fit the buffer is an error.
Status parseControl(const msghdr& msg, receivedPacket& p, uint16_t& groSize) {
  groSize = 0;
  if (msg.msg_controllen == 0) return {};
  const auto* base = static_cast<const uint8_t*>(msg.msg_control);
  for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
    size_t offset = reinterpret_cast<const uint8_t*>(c) - base;
    if (c->cmsg_len < CMSG_LEN(0) || c->cmsg_len > msg.msg_controllen - offset) {
      return Error::New("invalid control message header");
    }
    const uint8_t* data = CMSG_DATA(c);
    size_t n = c->cmsg_len - CMSG_LEN(0);
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      if (n >= sizeof size) std::memcpy(&size, data, sizeof size);
      if (size > 0 && size <= 0xffff) groSize = static_cast<uint16_t>(size);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
      if (n >= 1) p.ecn = protocol::ParseECNHeaderBits(data[0] & 0x3);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      if (n != sizeof(in_pktinfo)) {
        complainOnce(invalidIPv4InfoOnce, "IPv4", data, n);
        continue;
      }
      in_pktinfo info;
      std::memcpy(&info, data, sizeof info);
      p.info = packetInfo{};
      p.info.family = AF_INET;
      std::memcpy(p.info.addr.data(), &info.ipi_addr, 4);
      p.info.ifIndex = static_cast<uint32_t>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
      if (n >= sizeof(int)) {
        int tclass;
        std::memcpy(&tclass, data, sizeof tclass);
        p.ecn = protocol::ParseECNHeaderBits(static_cast<uint8_t>(tclass & 0x3));
      } else if (n >= 1) {
        p.ecn = protocol::ParseECNHeaderBits(data[0] & 0x3);
      }
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      if (n != sizeof(in6_pktinfo)) {
        complainOnce(invalidIPv6InfoOnce, "IPv6", data, n);
        continue;
      }
      in6_pktinfo info;
      std::memcpy(&info, data, sizeof info);
      p.info = packetInfo{};
      if (isIPv4Mapped(info.ipi6_addr.s6_addr)) {
        p.info.family = AF_INET;
        std::memcpy(p.info.addr.data(), info.ipi6_addr.s6_addr + 12, 4);
      } else {
        p.info.family = AF_INET6;
        std::memcpy(p.info.addr.data(), info.ipi6_addr.s6_addr, 16);
      }
      p.info.ifIndex = info.ipi6_ifindex;
    }
  }
  return {};
}

// Shared by both modes: what passes straight through to the socket.
class connBase : public rawConn {
 public:
  connBase(std::shared_ptr<packetSocket> s, connCapabilities caps)
      : sock_(std::move(s)), caps_(caps), gsoOffered_(caps.GSO), gso_(caps.GSO) {}
  Status Close() override { return sock_->Close(); }
  sockaddr_storage LocalAddr() const override { return sock_->LocalAddr(); }
  Status SetReadDeadline(MonoTime t) override { return sock_->SetReadDeadline(t); }
  connCapabilities capabilities() const override {
    connCapabilities c = caps_;
    c.GSO = gso_.load(std::memory_order_relaxed);
    return c;
  }
  Status WaitWritable(MonoTime deadline) override { return sock_->WaitWritable(deadline); }
  void NotifyWritable(MonoTime deadline, std::function<void(Status)> cb) override {
    sock_->NotifyWritable(deadline, std::move(cb));
  }

 protected:
  // The buffer for the next read: kept across failed reads, handed out with a datagram.
  packetBuffer& nextBuffer() {
    if (!next_) {
      next_ = getPacketBuffer();
      (void)next_.SetLen(next_.Cap());
    }
    return next_;
  }

  std::shared_ptr<packetSocket> sock_;
  const connCapabilities caps_;
  const bool gsoOffered_;       // the kernel took UDP_SEGMENT when the socket was wrapped
  std::atomic<bool> gso_;       // still used: an EIO for a segmented send ends it for good
  packetBuffer next_;  // used by the one reading thread only
};

// Full mode: ECN and packet info through control messages.
class oobConn final : public connBase {
 public:
  using connBase::connBase;

  Result<size_t> WritePacket(std::span<const uint8_t> b, const sockaddr_storage& addr, std::span<const uint8_t> oob,
                             uint16_t gsoSize, protocol::ECN ecn) override {
    if (gsoSize != 0) {
      if (!gsoOffered_) Fatal("oobConn", "GSO disabled");
      // Turned off since the caller looked: it sends the segments singly instead.
      if (!gso_.load(std::memory_order_relaxed)) return makeSyscallError("sendmsg", EIO);
    }
    if (oob.size() > kControlBufferSize) return Error::New("packet info control bytes too long");
    outControl control;
    sockaddr_storage mapped;
    const sockaddr_storage& dest = destFor(sock_->Family(), addr, mapped);
    iovec iov{const_cast<uint8_t*>(b.data()), b.size()};
    msghdr msg{};
    fillMsg(msg, iov, dest, oob, ecn, addr, control, b.size() > gsoSize ? gsoSize : 0);
    auto r = sock_->WriteMsg(msg);
    if (!r && gsoSize != 0 && errnoOf(r.error()) == EIO) offloadRefused(r.error());
    return r;
  }

  Result<size_t> WritePackets(std::span<const outDatagram> d, const sockaddr_storage& addr,
                              std::span<const uint8_t> oob) override {
    if (d.empty()) return size_t{0};
    if (d.size() == 1) {
      VTRY(WritePacket(d[0].b, addr, oob, 0, d[0].ecn));
      return size_t{1};
    }
    if (oob.size() > kControlBufferSize) return Error::New("packet info control bytes too long");
    const size_t n = std::min(d.size(), kMaxWriteBatch);
    sockaddr_storage mapped;
    const sockaddr_storage& dest = destFor(sock_->Family(), addr, mapped);
    std::array<outControl, kMaxWriteBatch> controls;
    std::array<iovec, kMaxWriteBatch> iovs;
    std::array<mmsghdr, kMaxWriteBatch> msgs{};
    for (size_t i = 0; i < n; ++i) {
      iovs[i] = iovec{const_cast<uint8_t*>(d[i].b.data()), d[i].b.size()};
      fillMsg(msgs[i].msg_hdr, iovs[i], dest, oob, d[i].ecn, addr, controls[i]);
    }
    return sock_->WriteMsgs(msgs.data(), n);
  }

  size_t Buffered() const override { return (count_ - readPos_) + (segOff_ < segEnd_ ? 1 : 0); }

  Result<receivedPacket> ReadPacket() override {
    if (segOff_ < segEnd_) return nextSegment();
    if (readPos_ == count_) VTRY(readBatch());
    const size_t i = readPos_++;
    slot& s = slots_[i];
    const mmsghdr& m = msgs_[i];
    receivedPacket p;
    p.remoteAddr = s.addr;
    p.rcvTime = batchTime_;
    uint16_t groSize = 0;
    VTRY(parseControl(m.msg_hdr, p, groSize));
    const size_t len = std::min<size_t>(m.msg_len, s.buf.Cap());
    if (groSize != 0 && len > groSize) {
      // Datagrams the kernel coalesced: handed out one by one, each with the read's
      // ECN, packet info and receive time. A large read lends its buffer to all of
      // them; a small one is copied, so a few small datagrams never pin a 64-KiB buffer.
      segTmpl_ = std::move(p);
      segShared_ = len >= kShareReadBytes;
      if (segShared_) {
        segTmpl_.buffer = std::move(s.buf);
        (void)segTmpl_.buffer.SetLen(len);
        segBytes_ = segTmpl_.buffer.Data();
      } else {
        segBytes_ = s.buf.Data();  // the slot keeps it until every segment is handed out
      }
      segSize_ = groSize;
      segOff_ = 0;
      segEnd_ = len;
      return nextSegment();
    }
    if (!largeSlots_) {
      p.buffer = std::move(s.buf);
    } else {  // a lone datagram: copied out of the 64-KiB slot, which stays for the next read
      p.buffer = getPacketBuffer();
      std::memcpy(p.buffer.Data(), s.buf.Data(), std::min(len, p.buffer.Cap()));
    }
    // Longer than any packet of ours: cut, as a datagram read into a 1452-byte buffer is.
    const size_t kept = std::min(len, p.buffer.Cap());
    (void)p.buffer.SetLen(kept);
    p.data = std::span<const uint8_t>(p.buffer.Data(), kept);
    return p;
  }

 private:
  static constexpr size_t kMaxWriteBatch = kWriteBatchSize;
  static constexpr size_t kCoalescedReadSize = 65536;
  // A coalesced read at least this long lends its buffer to its datagrams.
  static constexpr size_t kShareReadBytes = 16384;

  // A datagram's control bytes: the packet-info bytes and room for the ECN and the
  // segment-size messages.
  struct outControl {
    alignas(cmsghdr) uint8_t bytes[kControlBufferSize + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(uint16_t))];
  };

  // The kernel cannot segment on this route (an IPsec route; on older kernels a device
  // without checksum offload), and nothing says it will later: no more segmented sends.
  void offloadRefused(const Error& err) {
    if (!gso_.exchange(false)) return;
    vantle::util::Log(vantle::util::LogLevel::Warn, "quic",
                      fmt::format("UDP segmentation offload refused ({}): sending one datagram per packet on this "
                                  "socket from now on",
                                  err.Message()));
  }

  // One message: the datagram to dest with the packet-info bytes, the ECN mark and,
  // with a non-zero gsoSize, the segment size the kernel cuts the bytes into.
  void fillMsg(msghdr& msg, iovec& iov, const sockaddr_storage& dest, std::span<const uint8_t> oob, protocol::ECN ecn,
               const sockaddr_storage& addr, outControl& control, uint16_t gsoSize = 0) const {
    if (!oob.empty()) std::memcpy(control.bytes, oob.data(), oob.size());
    size_t controlLen = oob.size();
    if (gsoSize != 0) {
      auto* c = reinterpret_cast<cmsghdr*>(control.bytes + controlLen);
      std::memset(c, 0, CMSG_SPACE(sizeof(uint16_t)));
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      std::memcpy(CMSG_DATA(c), &gsoSize, sizeof gsoSize);
      controlLen += CMSG_SPACE(sizeof(uint16_t));
    }
    if (ecn != protocol::ECN::Unsupported) {
      if (!caps_.ECN) Fatal("oobConn", "tried to send an ECN-marked packet although ECN is disabled");
      if (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) {
        auto* c = reinterpret_cast<cmsghdr*>(control.bytes + controlLen);
        std::memset(c, 0, CMSG_SPACE(sizeof(int)));
        c->cmsg_len = CMSG_LEN(sizeof(int));
        bool v4 = isIPv4Remote(addr);
        c->cmsg_level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
        c->cmsg_type = v4 ? IP_TOS : IPV6_TCLASS;
        int bits = protocol::ToHeaderBits(ecn);
        std::memcpy(CMSG_DATA(c), &bits, sizeof bits);
        controlLen += CMSG_SPACE(sizeof(int));
      }
    }
    msg = msghdr{};
    msg.msg_name = const_cast<sockaddr_storage*>(&dest);
    msg.msg_namelen = addrLen(dest);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = controlLen ? control.bytes : nullptr;
    msg.msg_controllen = controlLen;
  }

  // The next datagram of a coalesced read (cut to 1452 bytes like any other).
  receivedPacket nextSegment() {
    const size_t n = std::min<size_t>(segSize_, segEnd_ - segOff_);
    const size_t kept = std::min(n, kPacketBufferSize);
    receivedPacket p = segTmpl_.Clone();
    if (segShared_) {
      p.data = std::span<const uint8_t>(segBytes_ + segOff_, kept);
    } else {
      p.buffer = getPacketBuffer();
      std::memcpy(p.buffer.Data(), segBytes_ + segOff_, kept);
      (void)p.buffer.SetLen(kept);
      p.data = std::span<const uint8_t>(p.buffer.Data(), kept);
    }
    segOff_ += n;
    if (segOff_ >= segEnd_) segTmpl_ = receivedPacket{};  // the shared buffer goes with its last datagram
    return p;
  }

  // Every slot handed out: the handed-out slots get fresh buffers and one batch is read.
  // A failed read hands nothing out, so the next call reads anew.
  Status readBatch() {
    for (size_t i = 0; i < kReadBatchSize; ++i) {
      slot& s = slots_[i];
      if (!s.buf) {
        s.buf = largeSlots_ ? standardPacketBufferPool().Get(kCoalescedReadSize) : getPacketBuffer();
        (void)s.buf.SetLen(s.buf.Cap());
      }
      s.iov = iovec{s.buf.Data(), s.buf.Cap()};
      msghdr& h = msgs_[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &s.addr;
      h.msg_namelen = sizeof s.addr;
      h.msg_iov = &s.iov;
      h.msg_iovlen = 1;
      h.msg_control = s.control;
      h.msg_controllen = sizeof s.control;
      msgs_[i].msg_len = 0;
    }
    readPos_ = count_ = 0;
    VTRY_ASSIGN(size_t n, sock_->ReadMsgs(msgs_.data(), kReadBatchSize));
    batchTime_ = std::chrono::steady_clock::now();
    count_ = n;
    return {};
  }

  // The batch, allocated with the socket; used by the one reading thread only.
  struct slot {
    packetBuffer buf;
    sockaddr_storage addr{};
    iovec iov{};
    alignas(cmsghdr) uint8_t control[kControlBufferSize];
  };
  std::array<slot, kReadBatchSize> slots_;
  std::array<mmsghdr, kReadBatchSize> msgs_{};
  size_t readPos_ = 0;
  size_t count_ = 0;
  MonoTime batchTime_{};
  // The coalesced read being handed out: bytes [segOff_, segEnd_) of segBytes_ remain.
  receivedPacket segTmpl_;  // its address, ECN, packet info, time; the buffer when shared
  const uint8_t* segBytes_ = nullptr;
  size_t segOff_ = 0, segEnd_ = 0;
  uint16_t segSize_ = 0;
  bool segShared_ = false;

 public:
  // With UDP_GRO on, reads land in 64-KiB buffers.
  bool largeSlots_ = false;
};

// Basic mode: a datagram socket that is not UDP; no ECN, no packet info.
class basicConn final : public connBase {
 public:
  using connBase::connBase;

  Result<receivedPacket> ReadPacket() override {
    packetBuffer& buf = nextBuffer();
    iovec iov{buf.Data(), buf.Cap()};
    receivedPacket p;
    msghdr msg{};
    msg.msg_name = &p.remoteAddr;
    msg.msg_namelen = sizeof p.remoteAddr;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    VTRY_ASSIGN(size_t n, sock_->ReadMsg(msg));
    p.rcvTime = std::chrono::steady_clock::now();
    p.buffer = std::move(next_);
    size_t len = std::min(n, p.buffer.Cap());
    (void)p.buffer.SetLen(len);
    p.data = std::span<const uint8_t>(p.buffer.Data(), len);
    return p;
  }

  Result<size_t> WritePacket(std::span<const uint8_t> b, const sockaddr_storage& addr, std::span<const uint8_t>,
                             uint16_t gsoSize, protocol::ECN ecn) override {
    if (gsoSize != 0) Fatal("basicConn", "cannot use GSO with a basicConn");
    if (ecn != protocol::ECN::Unsupported) Fatal("basicConn", "cannot use ECN with a basicConn");
    iovec iov{const_cast<uint8_t*>(b.data()), b.size()};
    msghdr msg{};
    if (addr.ss_family != AF_UNSPEC) {
      msg.msg_name = const_cast<sockaddr_storage*>(&addr);
      msg.msg_namelen = addrLen(addr);
    }
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    return sock_->WriteMsg(msg);
  }
};

// Whether the kernel segments a send for this socket: it knows the UDP_SEGMENT option
// (Linux 4.18 and later).
bool kernelSegments(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

// Switches on ECN and, where needed, packet-info reception; fails only when a kind
// can be switched on for neither family.
Result<std::shared_ptr<rawConn>> newConn(std::shared_ptr<packetSocket> s, bool df) {
  auto& log = utils::DefaultLogger();
  bool needsPacketInfo = addrIsUnspecified(s->LocalAddr());
  bool ecn4 = false, ecn6 = false, info4 = false, info6 = false;
  VTRY(s->Control([&](int fd) -> Status {
    ecn4 = setSockOptInt(fd, IPPROTO_IP, IP_RECVTOS, 1).ok();
    ecn6 = setSockOptInt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1).ok();
    if (needsPacketInfo) {
      info4 = setSockOptInt(fd, IPPROTO_IP, IP_PKTINFO, 1).ok();
      info6 = setSockOptInt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1).ok();
    }
    return {};
  }));
  if (ecn4 && ecn6) {
    log.Debugf("Activating reading of ECN bits for IPv4 and IPv6.");
  } else if (ecn4) {
    log.Debugf("Activating reading of ECN bits for IPv4.");
  } else if (ecn6) {
    log.Debugf("Activating reading of ECN bits for IPv6.");
  } else {
    return Error::New("activating ECN failed for both IPv4 and IPv6");
  }
  if (needsPacketInfo) {
    if (info4 && info6) {
      log.Debugf("Activating reading of packet info for IPv4 and IPv6.");
    } else if (info4) {
      log.Debugf("Activating reading of packet info bits for IPv4.");
    } else if (info6) {
      log.Debugf("Activating reading of packet info bits for IPv6.");
    } else {
      return Error::New("activating packet info failed for both IPv4 and IPv6");
    }
  }
  bool gso = false;
  if (!envBool("CORVANE_DISABLE_GSO")) {
    VTRY(s->Control([&](int fd) -> Status {
      gso = kernelSegments(fd);
      return {};
    }));
  }
  if (gso) log.Debugf("Activating UDP segmentation offload for sending.");
  // Coalesced reads: a burst of one peer's datagrams taken in one read.
  bool gro = false;
  VTRY(s->Control([&](int fd) -> Status {
    gro = setSockOptInt(fd, SOL_UDP, UDP_GRO, 1).ok();
    return {};
  }));
  if (gro) log.Debugf("Activating coalesced reads (UDP_GRO).");
  connCapabilities caps{df, gso, !envBool("CORVANE_DISABLE_ECN")};
  auto c = std::make_shared<oobConn>(std::move(s), caps);
  c->largeSlots_ = gro;
  return std::shared_ptr<rawConn>(std::move(c));
}

bool hasErrno(const Error& err, std::initializer_list<int> codes) {
  int e = errnoOf(err);
  if (e == 0) return false;
  for (int c : codes) {
    if (e == c) return true;
  }
  return false;
}

}  // namespace

// Without a batched write: the first datagram alone.
Result<size_t> rawConn::WritePackets(std::span<const outDatagram> d, const sockaddr_storage& addr,
                                     std::span<const uint8_t> oob) {
  if (d.empty()) return size_t{0};
  VTRY(WritePacket(d[0].b, addr, oob, 0, d[0].ecn));
  return size_t{1};
}

Result<std::shared_ptr<rawConn>> wrapConn(std::shared_ptr<packetSocket> sock) {
  for (const auto* d : {&kReceiveBuffer, &kSendBuffer}) {
    Status st = setBufferSize(*sock, *d);
    if (!st && st.error().Message().find("use of closed network connection") == std::string::npos) {
      issueBufferWarning(st.error());
    }
  }
  bool udp = sock->Family() == AF_INET || sock->Family() == AF_INET6;
  bool df = false;
  if (udp) {
    VTRY(sock->Control([&](int fd) -> Status {
      VTRY_ASSIGN(df, setDF(fd));
      return {};
    }));
    return newConn(std::move(sock), df);
  }
  utils::DefaultLogger().Infof(
      "socket is not a UDP socket (address family {}): ECN, packet info and don't-fragment are disabled",
      sock->Family());
  return std::shared_ptr<rawConn>(std::make_shared<basicConn>(std::move(sock), connCapabilities{df, false, false}));
}

std::vector<uint8_t> OOB(const packetInfo& info) {
  std::vector<uint8_t> out;
  if (info.family == AF_INET) {
    out.assign(CMSG_SPACE(sizeof(in_pktinfo)), 0);
    auto* c = reinterpret_cast<cmsghdr*>(out.data());
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    in_pktinfo pi{};
    pi.ipi_ifindex = static_cast<int>(info.ifIndex);
    std::memcpy(&pi.ipi_spec_dst, info.addr.data(), 4);
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
  } else if (info.family == AF_INET6) {
    out.assign(CMSG_SPACE(sizeof(in6_pktinfo)), 0);
    auto* c = reinterpret_cast<cmsghdr*>(out.data());
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    in6_pktinfo pi{};
    std::memcpy(&pi.ipi6_addr, info.addr.data(), 16);
    pi.ipi6_ifindex = info.ifIndex;
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
  }
  return out;
}

bool isConnectionResetError(const Error& err) { return hasErrno(err, {ECONNRESET, ECONNREFUSED}); }
bool isTemporaryReadError(const Error& err) {
  return err.Timeout() || hasErrno(err, {EINTR, EMFILE, ENFILE, EAGAIN, EWOULDBLOCK, ETIMEDOUT});
}
bool isNetworkUnreachable(const Error& err) { return hasErrno(err, {ENETUNREACH, EHOSTUNREACH}); }
bool isMsgSizeError(const Error& err) { return hasErrno(err, {EMSGSIZE}); }
bool isNoBufferSpaceError(const Error& err) { return hasErrno(err, {ENOBUFS}); }
bool isWouldBlock(const Error& err) { return hasErrno(err, {EAGAIN, EWOULDBLOCK}); }
bool isTransientSendError(const Error& err) {
  return hasErrno(err, {EPERM, ENETUNREACH, EHOSTUNREACH, ECONNREFUSED, ENOBUFS});
}

bool envBool(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

}  // namespace quic
