// Test helper for the exit node: a plane that records what the exit sends to peers,
// and an Internet checksum written apart from ipv4.cpp, to check the exit's packets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/dataPlane/forwarding/exit_node.h"
#include "internal/dataPlane/forwarding/ipv4.h"

namespace vantle::dataplane::forwarding::exittest {

// The exit sends from its own threads while the test thread reads, so the list of sent packets and
// the batch counter stay under mu_. The public settings are read without that lock, so a test
// fills them in before the exit starts using the plane.
class FakePlane final : public ExitPlane {
 public:
  struct Sent {
    std::string peer;
    std::vector<uint8_t> packet;
    std::size_t batch = 0;  // packets handed over together share it
  };

  bool exit_node = true;
  std::string tunnel_address = "10.0.0.1/24";
  std::map<uint32_t, std::string> peers;                    // tunnel address -> peer
  std::map<std::string, platform::IPNet> shared_subnets;    // peer -> a subnet it shares
  int tun_mtu = 1420;

  bool IsExitNode() const override { return exit_node; }
  std::string TunnelAddress() const override { return tunnel_address; }
  std::optional<std::string> PeerOfTunnelAddress(uint32_t a) const override {
    auto it = peers.find(a);
    if (it == peers.end()) return std::nullopt;
    return it->second;
  }
  // A peer without an entry shares nothing. The map holds one subnet for each peer.
  bool PeerSharesSubnet(const std::string& peer, uint32_t a) const override {
    auto it = shared_subnets.find(peer);
    return it != shared_subnets.end() && it->second.Contains(platform::IPAddr::V4FromUint(a));
  }
  void SendToPeer(const std::string& peer, std::vector<uint8_t> packet) override {
    std::lock_guard lk(mu_);
    // A single packet takes a batch number of its own, so two entries with the same number came
    // through one SendBatchToPeer call.
    sent_.push_back({peer, std::move(packet), ++batches_});
    cv_.notify_all();
  }
  void SendBatchToPeer(const std::string& peer, std::vector<std::vector<uint8_t>> packets) override {
    std::lock_guard lk(mu_);
    // Raised once per call, before the loop, so the whole batch shares the new value. Numbers
    // start at 1; the 0 in Sent is only the unset default.
    ++batches_;
    for (auto& p : packets) sent_.push_back({peer, std::move(p), batches_});
    cv_.notify_all();
  }
  int TunMTU() const override { return tun_mtu; }

  // The first packet sent at index `from` or later, waiting up to `within`.
  std::optional<Sent> WaitSent(std::size_t from = 0, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    // The wait releases mu_ so that a sender can append, and tests the condition first, so a
    // packet that is already there returns at once. The timeout runs in real time, even when the
    // test drives the exit with a manual clock.
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, within, [&] { return sent_.size() > from; })) return std::nullopt;
    return sent_[from];
  }
  std::size_t SentCount() const {
    std::lock_guard lk(mu_);
    return sent_.size();
  }
  std::vector<Sent> SentFrom(std::size_t from) const {
    std::lock_guard lk(mu_);
    // Without this test an index past the end would form an iterator outside the vector.
    if (from >= sent_.size()) return {};
    return std::vector<Sent>(sent_.begin() + static_cast<std::ptrdiff_t>(from), sent_.end());
  }
  // Indexes start again at 0 after this, but batches_ keeps its value, so later batch numbers
  // never repeat earlier ones.
  void Clear() {
    std::lock_guard lk(mu_);
    sent_.clear();
  }
  std::vector<Sent> AllSent() const {
    std::lock_guard lk(mu_);
    // Returns a copy made under the lock, so the caller can walk it while the exit goes on
    // sending.
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  std::size_t batches_ = 0;
};

// RFC 1071 over `data`, plus `extra` already summed: 0 when a checksummed range is valid.
inline uint16_t RefChecksum(std::span<const uint8_t> data, uint32_t extra = 0) {
  // The sum is 64 bits wide, so carries gather in the upper bits and are folded back in only at
  // the end.
  uint64_t sum = extra;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    uint32_t word = uint32_t{data[i]} << 8;
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (i + 1 < data.size()) word |= data[i + 1];
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // For the bytes ff ff 00 02 the sum is 0x10001, which folds to 0x0002 and gives 0xfffd. Over a
  // range that already holds its right checksum the folded sum is 0xffff, hence the result 0.
  return static_cast<uint16_t>(~sum & 0xffff);
}

// The pseudo-header sum of a UDP segment between two addresses.
inline uint32_t RefPseudo(uint32_t src, uint32_t dst, std::size_t udp_len) {
  // Protocol 17 and the UDP length complete the pseudo-header. The sum is left unfolded, because
  // RefChecksum takes it as `extra` and folds everything together.
  return (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + 17 + static_cast<uint32_t>(udp_len);
}

// The first octet goes to the top, so Addr(10, 0, 0, 2) is 0x0a000002, whatever the byte order of
// the machine.
inline uint32_t Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

// An IPv4 packet of `protocol` with a header of `ihl` words (options NOP-filled).
inline std::vector<uint8_t> Packet(uint32_t src, uint32_t dst, uint8_t protocol, std::span<const uint8_t> body,
                                   uint8_t ttl = 64, int ihl = 5) {
  // ihl must lie between 5 and 15: 5 gives 20 bytes and no options, 6 gives 24. A larger value
  // would spill into the version bits of the first byte.
  const std::size_t h = static_cast<std::size_t>(ihl) * 4;
  std::vector<uint8_t> p(h + body.size(), 0);
  p[0] = static_cast<uint8_t>(0x40 | ihl);
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  // The length field has 16 bits, so header and body together must stay within 65535 bytes.
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = ttl;
  p[9] = protocol;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  for (std::size_t i = 20; i < h; ++i) p[i] = 1;  // NOP options
  // With ihl 6 the bytes 20 to 22 are NOPs and byte 23 ends the list.
  if (h > 20) p[h - 1] = 0;                      // end of options
  // The sum covers the header and its options while bytes 10 and 11 are still zero, as the
  // checksum's definition requires.
  const uint16_t c = RefChecksum(std::span<const uint8_t>(p.data(), h));
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  std::copy(body.begin(), body.end(), p.begin() + static_cast<std::ptrdiff_t>(h));
  return p;
}

// A UDP datagram (header and payload) with its checksum under the two addresses.
inline std::vector<uint8_t> UdpSegment(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                                       std::span<const uint8_t> payload) {
  std::vector<uint8_t> u(8 + payload.size());
  u[0] = static_cast<uint8_t>(sport >> 8), u[1] = static_cast<uint8_t>(sport);
  u[2] = static_cast<uint8_t>(dport >> 8), u[3] = static_cast<uint8_t>(dport);
  u[4] = static_cast<uint8_t>(u.size() >> 8), u[5] = static_cast<uint8_t>(u.size());
  std::copy(payload.begin(), payload.end(), u.begin() + 8);
  // Bytes 6 and 7 are still zero here, and the payload must already be in place because this sum
  // covers it.
  uint16_t c = RefChecksum(u, RefPseudo(src, dst, u.size()));
  // In UDP over IPv4 a zero field means that no checksum was computed, so a computed zero is sent
  // as 0xffff, which is equal to it in ones' complement.
  if (c == 0) c = 0xffff;
  u[6] = static_cast<uint8_t>(c >> 8), u[7] = static_cast<uint8_t>(c);
  return u;
}

// Builds an ICMP echo message: type 8 is a request, type 0 a reply. Its checksum has no
// pseudo-header, so no addresses are needed.
inline std::vector<uint8_t> Echo(uint16_t id, uint16_t seq, std::size_t payload = 16, uint8_t type = 8) {
  std::vector<uint8_t> m(8 + payload, 0x61);
  // Clears the fill byte out of the checksum field before the sum is taken.
  m[0] = type, m[1] = 0, m[2] = 0, m[3] = 0;
  m[4] = static_cast<uint8_t>(id >> 8), m[5] = static_cast<uint8_t>(id);
  m[6] = static_cast<uint8_t>(seq >> 8), m[7] = static_cast<uint8_t>(seq);
  const uint16_t c = RefChecksum(m);
  m[2] = static_cast<uint8_t>(c >> 8), m[3] = static_cast<uint8_t>(c);
  return m;
}

// Reads in network byte order without a bounds check: the caller ensures that `at` + 1 lies within
// the span, and for Quad `at` + 3.
inline uint16_t Word(std::span<const uint8_t> p, std::size_t at) {
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}
inline uint32_t Quad(std::span<const uint8_t> p, std::size_t at) {
  return uint32_t{Word(p, at)} << 16 | Word(p, at + 2);
}

// The plane the exit's replies go to, switchable as the running plane is.
class Running {
 public:
  // A null plane stands for no plane running.
  void Set(std::shared_ptr<FakePlane> p) {
    std::lock_guard lk(mu_);
    plane_ = std::move(p);
  }
  // The function captures this object by pointer, so Running must outlive whoever calls it. Each
  // call returns the plane set at that moment, and the shared pointer keeps that plane alive if
  // Set replaces it during use.
  std::function<std::shared_ptr<ExitPlane>()> Fn() {
    return [this]() -> std::shared_ptr<ExitPlane> {
      std::lock_guard lk(mu_);
      return plane_;
    };
  }

 private:
  std::mutex mu_;
  std::shared_ptr<FakePlane> plane_;
};

// A plane whose peers are peerA (10.0.0.2) and peerB (10.0.0.3).
inline std::shared_ptr<FakePlane> TwoPeerPlane() {
  auto p = std::make_shared<FakePlane>();
  p->peers[Addr(10, 0, 0, 2)] = "peerA";
  p->peers[Addr(10, 0, 0, 3)] = "peerB";
  return p;
}

// A TCP segment of the client's making, as an IPv4 packet.
struct TcpOut {
  uint32_t src = 0, dst = 0;
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 65535;
  std::vector<uint8_t> options;  // a multiple of 4 bytes
  std::vector<uint8_t> payload;

  // The setters use the comma operator to assign and then return the object, so calls can be
  // chained.
  TcpOut& From(uint32_t a, uint16_t port) { return src = a, sport = port, *this; }
  TcpOut& To(uint32_t a, uint16_t port) { return dst = a, dport = port, *this; }
  TcpOut& Seq(uint32_t v) { return seq = v, *this; }
  TcpOut& Ack(uint32_t v) { return ack = v, *this; }
  TcpOut& Flags(uint8_t v) { return flags = v, *this; }
  TcpOut& Window(uint16_t v) { return window = v, *this; }
  TcpOut& Options(std::vector<uint8_t> v) { return options = std::move(v), *this; }
  TcpOut& Payload(std::vector<uint8_t> v) { return payload = std::move(v), *this; }
};
inline std::vector<uint8_t> TcpPacket(const TcpOut& s) {
  // Room for 20 bytes of IPv4 header and 20 of TCP header, then the options and the payload; the
  // length the builder returns sets the final size.
  std::vector<uint8_t> p(40 + s.options.size() + s.payload.size());
  IPv4Fields ip{.src = s.src, .dst = s.dst, .protocol = 0, .ttl = 64, .tos = 0, .id = 1, .dont_fragment = true};
  TCPFields t{.src_port = s.sport, .dst_port = s.dport, .seq = s.seq, .ack = s.ack, .flags = s.flags,
              .window = s.window, .options = s.options};
  p.resize(BuildTCPPacket(p, ip, t, s.payload));
  return p;
}

// A TCP packet the exit sent, read back; `sums_ok` when both checksums hold.
struct TcpIn {
  uint32_t src = 0, dst = 0;
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  std::vector<uint8_t> options, payload;
  bool sums_ok = false;
  std::size_t batch = 0;
};
inline std::optional<TcpIn> ReadTcp(std::span<const uint8_t> p, std::size_t batch = 0) {
  // Accepts only a 20-byte IPv4 header (0x45) carrying TCP (6) whose total length equals the bytes
  // given. Anything else is nullopt, while a wrong checksum still returns the segment with sums_ok
  // false.
  if (p.size() < 40 || p[0] != 0x45 || p[9] != 6 || Word(p, 2) != p.size()) return std::nullopt;
  std::span<const uint8_t> t = p.subspan(20);
  // The upper four bits count 32-bit words: 0x50 gives 20 bytes, no options, and 0x80 gives 32, so
  // 12 bytes of options.
  const std::size_t off = std::size_t{static_cast<uint8_t>(t[12] >> 4)} * 4;
  if (off < 20 || off > t.size()) return std::nullopt;
  TcpIn r;
  r.src = Quad(p, 12), r.dst = Quad(p, 16), r.sport = Word(t, 0), r.dport = Word(t, 2);
  r.seq = Quad(t, 4), r.ack = Quad(t, 8), r.flags = t[13], r.window = Word(t, 14);
  r.options.assign(t.begin() + 20, t.begin() + static_cast<std::ptrdiff_t>(off));
  r.payload.assign(t.begin() + static_cast<std::ptrdiff_t>(off), t.end());
  const uint32_t pseudo = (r.src >> 16) + (r.src & 0xffff) + (r.dst >> 16) + (r.dst & 0xffff) + 6 +
                          static_cast<uint32_t>(t.size());
  // The stored checksums are part of both sums, so each must come out as 0. The TCP sum also needs
  // the pseudo-header, with protocol 6 and the segment length.
  r.sums_ok = RefChecksum(p.subspan(0, 20)) == 0 && RefChecksum(t, pseudo) == 0;
  r.batch = batch;
  return r;
}

}  // namespace vantle::dataplane::forwarding::exittest
