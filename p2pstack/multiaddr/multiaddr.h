// Multiaddresses: self-describing, composable network addresses, in their binary form
// (<varint code>[<varint length>]<value> per component) and their text form
// ("/ip4/127.0.0.1/udp/4001/quic-v1"), with the protocol table of the published
// multiaddr protocols list.
//
// A Multiaddr is an immutable value holding its validated binary form: every
// Multiaddr parsed by this module prints and re-parses to the same bytes (String()
// always yields text that FromString accepts). The default Multiaddr has no
// components and stands for "no address"; parsing never yields it. Values may be
// copied and read from any number of threads.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "p2pstack/multiformats/bytes.h"

namespace p2p::multiaddr {

// Protocol codes of the table.
inline constexpr uint64_t P_IP4 = 4;
inline constexpr uint64_t P_TCP = 6;
inline constexpr uint64_t P_DCCP = 33;
inline constexpr uint64_t P_IP6 = 41;
inline constexpr uint64_t P_IP6ZONE = 42;
inline constexpr uint64_t P_IPCIDR = 43;
inline constexpr uint64_t P_DNS = 53;
inline constexpr uint64_t P_DNS4 = 54;
inline constexpr uint64_t P_DNS6 = 55;
inline constexpr uint64_t P_DNSADDR = 56;
inline constexpr uint64_t P_SCTP = 132;
inline constexpr uint64_t P_UDP = 273;
inline constexpr uint64_t P_P2P_WEBRTC_STAR = 275;
inline constexpr uint64_t P_P2P_WEBRTC_DIRECT = 276;
inline constexpr uint64_t P_P2P_STARDUST = 277;
inline constexpr uint64_t P_WEBRTC_DIRECT = 280;
inline constexpr uint64_t P_WEBRTC = 281;
inline constexpr uint64_t P_CIRCUIT = 290;
inline constexpr uint64_t P_UDT = 301;
inline constexpr uint64_t P_UTP = 302;
inline constexpr uint64_t P_UNIX = 400;
inline constexpr uint64_t P_P2P = 421;  // also named "ipfs"
inline constexpr uint64_t P_HTTPS = 443;
inline constexpr uint64_t P_ONION = 444;
inline constexpr uint64_t P_ONION3 = 445;
inline constexpr uint64_t P_GARLIC64 = 446;
inline constexpr uint64_t P_GARLIC32 = 447;
inline constexpr uint64_t P_TLS = 448;
inline constexpr uint64_t P_SNI = 449;
inline constexpr uint64_t P_NOISE = 454;
inline constexpr uint64_t P_QUIC = 460;
inline constexpr uint64_t P_QUIC_V1 = 461;
inline constexpr uint64_t P_WEBTRANSPORT = 465;
inline constexpr uint64_t P_CERTHASH = 466;
inline constexpr uint64_t P_WS = 477;
inline constexpr uint64_t P_WSS = 478;
inline constexpr uint64_t P_P2P_WEBSOCKET_STAR = 479;
inline constexpr uint64_t P_HTTP = 480;
inline constexpr uint64_t P_HTTP_PATH = 481;
inline constexpr uint64_t P_MEMORY = 777;

// Size of a value whose length is written before it.
inline constexpr int kLengthPrefixedVarSize = -1;

enum class Transcoder : uint8_t {
  None, IP4, IP6, IP6Zone, IPCidr, Port, DNS, Unix, P2P, Onion, Onion3, Garlic64, Garlic32,
  Certhash, HTTPPath, Memory,
};

struct Protocol {
  std::string_view name;
  uint64_t code;
  int size;   // value size in bits: 0 none, > 0 fixed, kLengthPrefixedVarSize
  bool path;  // the value is the rest of the text form ("/unix/tmp/a.sock")
  Transcoder transcoder;
};

// The table, in the order of the published list (without the "ipfs" alias).
std::span<const Protocol> Protocols();
// By name; "ipfs" gives the "p2p" protocol. nullptr when unknown.
const Protocol* ProtocolWithName(std::string_view name);
const Protocol* ProtocolWithCode(uint64_t code);

extern const vantle::util::Error& ErrProtocolNotFound;  // "protocol not found in multiaddr"

// One component: a protocol and its value (validated raw bytes).
class Component {
 public:
  // From a protocol name and the value's text form ("" for protocols without value).
  static vantle::util::Result<Component> New(std::string_view name, std::string_view value);
  // From a protocol code and the value's raw bytes.
  static vantle::util::Result<Component> FromRaw(uint64_t code, ByteView raw_value);

  const Protocol& protocol() const { return *protocol_; }
  uint64_t Code() const { return protocol_->code; }
  // The value's raw bytes (empty for protocols without value).
  ByteView RawValue() const { return AsBytes(value_); }
  // The value's text form ("127.0.0.1", "4001", the peer ID text...).
  std::string Value() const;
  // "/<name>[/<value>]".
  std::string String() const;

  friend bool operator==(const Component& a, const Component& b) {
    return a.protocol_->code == b.protocol_->code && a.value_ == b.value_;
  }

 private:
  friend class Multiaddr;
  Component(const Protocol* p, std::string v) : protocol_(p), value_(std::move(v)) {}
  const Protocol* protocol_;
  std::string value_;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  Multiaddr(const Component& c);  // NOLINT: a component is a one-component address

  // Parses the text form. Trailing slashes are ignored.
  static vantle::util::Result<Multiaddr> FromString(std::string_view text);
  // Parses and validates the binary form.
  static vantle::util::Result<Multiaddr> FromBytes(ByteView bytes);
  // The concatenation of `parts` (empty parts are skipped).
  static Multiaddr Join(std::span<const Multiaddr> parts);

  bool empty() const { return bytes_.empty(); }
  // The binary form.
  ByteView bytes() const { return AsBytes(bytes_); }
  p2p::Bytes ToBytes() const { return p2p::Bytes(bytes_.begin(), bytes_.end()); }
  // The text form; "" for the empty address.
  std::string String() const;

  std::vector<Component> Components() const;
  std::vector<const Protocol*> ProtocolList() const;
  size_t NumComponents() const;
  std::optional<Component> First() const;
  std::optional<Component> Last() const;
  // Calls f(component) for each component in order while f returns true.
  void ForEach(const std::function<bool(const Component&)>& f) const;

  // This address followed by `other`. Nothing may follow a path component ("unix"):
  // its text form would read the rest as part of the path, so the binary parser
  // refuses such addresses.
  Multiaddr Encapsulate(const Multiaddr& other) const;
  // Everything before the last occurrence of `other`'s components; this address
  // unchanged when `other` does not occur (or is empty).
  Multiaddr Decapsulate(const Multiaddr& other) const;
  // The first component and the rest / everything before the last and the last.
  std::pair<std::optional<Component>, Multiaddr> SplitFirst() const;
  std::pair<Multiaddr, std::optional<Component>> SplitLast() const;

  // The text value of the first component with `code`, or ErrProtocolNotFound.
  vantle::util::Result<std::string> ValueForProtocol(uint64_t code) const;
  bool HasProtocol(uint64_t code) const;

  friend bool operator==(const Multiaddr& a, const Multiaddr& b) { return a.bytes_ == b.bytes_; }
  friend auto operator<=>(const Multiaddr& a, const Multiaddr& b) { return a.bytes_ <=> b.bytes_; }
  size_t Hash() const { return std::hash<std::string>{}(bytes_); }

 private:
  explicit Multiaddr(std::string validated) : bytes_(std::move(validated)) {}
  std::string bytes_;
};

// Go-style spellings used throughout the stack.
inline vantle::util::Result<Multiaddr> NewMultiaddr(std::string_view text) {
  return Multiaddr::FromString(text);
}
inline vantle::util::Result<Multiaddr> NewMultiaddrBytes(ByteView bytes) {
  return Multiaddr::FromBytes(bytes);
}
inline vantle::util::Result<Component> NewComponent(std::string_view name, std::string_view value) {
  return Component::New(name, value);
}
// The components of `m`, each as its own address.
std::vector<Multiaddr> Split(const Multiaddr& m);

// "[a b c]": the text forms separated by single spaces.
std::string ListString(std::span<const Multiaddr> addrs);

}  // namespace p2p::multiaddr

template <>
struct std::hash<p2p::multiaddr::Multiaddr> {
  size_t operator()(const p2p::multiaddr::Multiaddr& m) const { return m.Hash(); }
};

template <>
struct fmt::formatter<p2p::multiaddr::Multiaddr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const p2p::multiaddr::Multiaddr& m, Ctx& ctx) const {
    std::string s = m.String();
    return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);
  }
};
