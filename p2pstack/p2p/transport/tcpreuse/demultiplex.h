// Telling the kind of an inbound TCP connection from its first three bytes, and the
// connection that hands those bytes back to its reader before the socket's.
//
//   MultistreamSelect  0x13 '/' 'm'  (the length 19 of "/multistream/1.0.0\n", then "/m")
//   HTTP               GET HEA POS PUT DEL CON OPT TRA PAT
//   TLS                0x16 0x03 then 0x01, 0x02 or 0x03 (a handshake record of TLS 1.0-1.2
//                      framing, which every ClientHello uses)
//   0                  anything else
//
// Thread safety: the sampled connection follows conn.h (one Read and one Write at a
// time, Close from anywhere).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "util/result.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace p2p::tcpreuse {

enum class DemultiplexedConnType : int {
  None = 0,
  MultistreamSelect = 1,
  HTTP = 2,
  TLS = 3,
};
bool IsKnown(DemultiplexedConnType t);
// "MultistreamSelect", "HTTP", "TLS", "Unknown(%d)" for any other value.
std::string String(DemultiplexedConnType t);

using Prefix = std::array<uint8_t, 3>;
bool IsMultistreamSelect(const Prefix& s);
bool IsHTTP(const Prefix& s);
bool IsTLS(const Prefix& s);
// Tested in this order: multistream-select, TLS, HTTP; None when no row matches.
DemultiplexedConnType ClassifyPrefix(const Prefix& s);

// "passed conn is not a TCP connection": a connection without a socket.
extern const vantle::util::Error& ErrNotTCPConn;

struct Peeked {
  Prefix bytes{};
  // The connection that reads `bytes` first, then the socket.
  std::shared_ptr<manet::Conn> conn;
};

// Reads exactly three bytes from `c` (a connection with a socket, see
// manet::SyscallConn). The stream ending before three bytes fails with
// msgio::ErrUnexpectedEOF; other read errors come back as the read reported them (a
// read deadline: manet::ErrIOTimeout).
vantle::util::Result<Peeked> PeekBytes(std::shared_ptr<manet::Conn> c);

}  // namespace p2p::tcpreuse
