// rawConn: the QUIC implementation's view of a socket (what a Transport reads from and
// every connection's datagrams are written to), made by wrapConn from a packetSocket.
//
// wrapConn enlarges the kernel buffers to 32 MiB (one warning per process when that
// fails, unless CORVANE_DISABLE_RECEIVE_BUFFER_WARNING is true), sets the
// don't-fragment bit (IP_MTU_DISCOVER / IPV6_MTU_DISCOVER = PMTUDISC_DO), switches on
// reception of the ECN bits (IP_RECVTOS, IPV6_RECVTCLASS) and, on a socket bound to
// the unspecified address, of each datagram's local address (IP_PKTINFO,
// IPV6_RECVPKTINFO). A UDP socket (AF_INET/AF_INET6) gets the full mode ("oobConn");
// any other datagram socket the basic mode (no ECN, no packet info).
//
// ReadPacket returns one datagram at a time (longer datagrams are cut to 1452 bytes)
// with its ECN codepoint and packet info; the full mode reads them from the socket in
// batches of up to kReadBatchSize (recvmmsg) and hands them out one by one. Where the
// kernel takes UDP_GRO, reads land in 64-KiB pooled buffers and a coalesced read (one
// with a segment size) is split into its datagrams, each with the read's ECN, packet
// info and receive time: a large read's datagrams share its buffer, a small read's and
// lone datagrams are copied into 1452-byte buffers. It blocks
// like packetSocket::ReadMsg (deadline, Close) and is called by one thread only (the
// Transport's read thread). WritePacket never blocks (see packetSocket) and may be
// called from any number of threads at once, as may WritePackets, which writes a
// connection's burst in one call (sendmmsg).
// A UDP socket offers segmented sends (GSO) when the kernel knows UDP_SEGMENT, unless
// CORVANE_DISABLE_GSO is true: WritePacket with a non-zero segment size then leaves as
// datagrams of that size (the last may be shorter). A kernel that refuses one with EIO
// (an IPsec route; on older kernels a device without checksum offload) turns GSO off for
// the socket for good, logged once; later segmented writes fail with EIO too, and the
// caller sends the segments singly. That is the one capability that changes. A segment
// size on a socket that never offered GSO is a programming error that aborts ("GSO
// disabled"), as is an ECN mark when capabilities().ECN is false.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "quic/conn/received_packet.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/sys/packet_socket.h"

namespace quic {

// Fixed when the socket is wrapped, but for GSO.
struct connCapabilities {
  bool DF = false;   // datagrams leave with the don't-fragment bit (path-MTU discovery needs it)
  bool GSO = false;  // segmented sends (UDP_SEGMENT); may turn off later, never on
  bool ECN = false;  // ECN marks may be sent (off when CORVANE_DISABLE_ECN is true)
  friend bool operator==(const connCapabilities&, const connCapabilities&) = default;
};

// Datagrams read from the socket in one call, and at most written in one.
inline constexpr size_t kReadBatchSize = 8;
inline constexpr size_t kWriteBatchSize = 8;

// One datagram of a burst written in one call.
struct outDatagram {
  std::span<const uint8_t> b;
  protocol::ECN ecn = protocol::ECN::Unsupported;
};

class rawConn {
 public:
  virtual ~rawConn() = default;

  // Closes the socket; blocked reads end with ErrNetClosed.
  virtual vantle::util::Status Close() = 0;
  virtual sockaddr_storage LocalAddr() const = 0;
  // The next datagram. A packet whose data is empty and whose buffer is empty means
  // the read yielded nothing (no error). After a failed read the next call waits for
  // a new datagram.
  virtual vantle::util::Result<receivedPacket> ReadPacket() = 0;
  // Datagrams read from the socket already that the next ReadPacket calls hand out
  // without a system call (none in the basic mode).
  virtual size_t Buffered() const { return 0; }
  // The zero MonoTime clears the deadline.
  virtual vantle::util::Status SetReadDeadline(vantle::util::MonoTime t) = 0;
  // One datagram to addr. packetInfoOOB: control bytes from OOB(packetInfo) choosing the
  // source address (may be empty); gsoSize: 0, or with GSO the segment size the bytes
  // are cut into; ecn Unsupported sends no mark.
  virtual vantle::util::Result<size_t> WritePacket(std::span<const uint8_t> b, const sockaddr_storage& addr,
                                                   std::span<const uint8_t> packetInfoOOB, uint16_t gsoSize,
                                                   protocol::ECN ecn) = 0;
  // Several datagrams to addr in one call where the socket allows it, each its own
  // datagram with its own ECN mark (no segmentation offload): how many the socket took
  // (at least one), or the error of the first. Marks as for WritePacket.
  virtual vantle::util::Result<size_t> WritePackets(std::span<const outDatagram> d, const sockaddr_storage& addr,
                                                    std::span<const uint8_t> packetInfoOOB);
  virtual connCapabilities capabilities() const = 0;

  // Waiting for room in the kernel's send buffer after a write failed with
  // isWouldBlock (see packetSocket): blocking, and with a callback.
  virtual vantle::util::Status WaitWritable(vantle::util::MonoTime deadline) = 0;
  virtual void NotifyWritable(vantle::util::MonoTime deadline, std::function<void(vantle::util::Status)> cb) = 0;
};

// Wraps sock. Fails only when the system socket cannot be reached or configured (the
// don't-fragment option, getsockname, or neither family's ECN / needed packet-info
// option can be switched on); buffer failures only warn.
vantle::util::Result<std::shared_ptr<rawConn>> wrapConn(std::shared_ptr<packetSocket> sock);

// The control bytes that make a reply leave from info's address and interface: one
// IP_PKTINFO (ipi_spec_dst, ipi_ifindex) or IPV6_PKTINFO control message; empty for no
// info or info without an address.
std::vector<uint8_t> OOB(const packetInfo& info);

// Error classification (by errno, anywhere in the cause tree).
// ECONNRESET or ECONNREFUSED (an ICMP error for an earlier datagram, e.g. after a NAT
// mapping expired).
bool isConnectionResetError(const vantle::util::Error& err);
// ENETUNREACH or EHOSTUNREACH.
bool isNetworkUnreachable(const vantle::util::Error& err);
// EMSGSIZE: the datagram is larger than the path (or the local interface) allows.
bool isMsgSizeError(const vantle::util::Error& err);
// ENOBUFS: the kernel had no room for the datagram right now.
bool isNoBufferSpaceError(const vantle::util::Error& err);
// EAGAIN/EWOULDBLOCK: the socket's send buffer is full; wait for writability.
bool isWouldBlock(const vantle::util::Error& err);
// A send error that says nothing about the socket, only that this datagram went
// nowhere for now: EPERM (a local firewall rule), ENETUNREACH and EHOSTUNREACH (no
// route at the moment), ECONNREFUSED (an ICMP error for an earlier datagram) and
// ENOBUFS. The datagram counts as lost; loss recovery resends what it carried.
bool isTransientSendError(const vantle::util::Error& err);
// A read error worth reading again after: the read deadline passed (Timeout trait),
// EINTR, EMFILE, ENFILE, EAGAIN or ETIMEDOUT.
bool isTemporaryReadError(const vantle::util::Error& err);

// The boolean reading of an environment variable: "1", "t", "T", "TRUE", "true" and
// "True" are true; anything else, and unset, false. Read at each call.
bool envBool(const char* name);

}  // namespace quic
