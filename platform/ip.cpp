/*
 * Parses, classifies, masks and prints IPv4 and IPv6 addresses and CIDR networks. Text goes
 * through a strict IPv4 parser or inet_pton, and IPv6 bytes then pass through FromBytes, which
 * turns IPv4-mapped addresses into plain IPv4, so later code sees one form of them. The class
 * tests compare the leading bytes with constant prefix tables chosen by family, and the public
 * test combines them. Masked supports both ParseCIDR, which stores a network with its host bits
 * cleared, and Contains, which relies on that.
 */
#include "platform/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

namespace vantle::platform {
namespace {

// Accepts exactly four decimal parts from 0 to 255 with nothing before, between or after them but
// the dots.
std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    unsigned v = 0;
    // Takes at most three digits, so v stays below 1000. A fourth digit is left over and fails as
    // a missing dot or as trailing text.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || v > 255) return std::nullopt;
    // Some parsers read "010" as octal 8; refusing it avoids two readings of one text.
    if (len > 1 && s[start] == '0') return std::nullopt;  // no leading zeros
    out[part] = static_cast<uint8_t>(v);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A prefix of an address class: the leading bytes and the prefix length in bits.
struct Prefix {
  // Bytes not listed in a table entry are zero.
  std::array<uint8_t, 16> bytes;
  int bits;
};

// Compares whole bytes first, then the remaining high bits. For 172.16/12, one byte must equal 172
// and the mask is 0xf0: a second byte of 31 gives 16 and matches, 32 does not.
bool InPrefix(const uint8_t* a, const Prefix& p) {
  int full = p.bits / 8;
  if (std::memcmp(a, p.bytes.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = p.bits % 8;
  // Must return before a[full] is read: at 128 bits full is 16, one past the last byte.
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff00u >> rest);
  return (a[full] & mask) == (p.bytes[static_cast<size_t>(full)] & mask);
}

// Does not check the family; the caller picks a table that fits the address.
template <size_t N>
bool InAny(const uint8_t* a, const Prefix (&table)[N]) {
  for (const auto& p : table)
    if (InPrefix(a, p)) return true;
  return false;
}

constexpr Prefix kPrivate4[] = {
    {{10}, 8}, {{172, 16}, 12}, {{192, 168}, 16}, {{100, 64}, 10}};
constexpr Prefix kPrivate6[] = {{{0xfc}, 7}};
constexpr Prefix kDocumentation4[] = {{{192, 0, 2}, 24}, {{198, 51, 100}, 24}, {{203, 0, 113}, 24}};
constexpr Prefix kDocumentation6[] = {{{0x20, 0x01, 0x0d, 0xb8}, 32}};
constexpr Prefix kBenchmarking4[] = {{{198, 18}, 15}};
constexpr Prefix kBenchmarking6[] = {{{0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48}};
constexpr Prefix kReserved4[] = {{{0}, 8}, {{192, 0, 0}, 24}, {{192, 88, 99}, 24}, {{240}, 4}};
// The empty entry with 128 bits matches the all-zero address alone.
constexpr Prefix kReserved6[] = {{{}, 128}, {{0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64}, {{0x20, 0x01, 0x00, 0x10}, 28}};
constexpr Prefix kGlobalUnicast6 = {{0x20}, 3};
// These prefixes lie outside kGlobalUnicast6, so IsPublic has to test them by themselves.
constexpr Prefix kNAT64[] = {{{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96},
                             {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48}};

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr r;
  r.family_ = Family::V4;
  r.bytes_[0] = a;
  r.bytes_[1] = b;
  r.bytes_[2] = c;
  r.bytes_[3] = d;
  return r;
}

// Takes the highest byte as the first part: 0x0a000001 becomes 10.0.0.1. v4() is the reverse.
IPAddr IPAddr::V4FromUint(uint32_t v) {
  return V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
}

IPAddr IPAddr::FromBytes(const uint8_t* p, size_t len) {
  IPAddr r;
  if (len == 4) {
    r.family_ = Family::V4;
    std::memcpy(r.bytes_.data(), p, 4);
  } else if (len == 16) {
    // A mapped address keeps only its last four bytes. The inner call has length 4, so the
    // recursion ends there.
    if (std::memcmp(p, kV4MappedPrefix, 12) == 0) return FromBytes(p + 12, 4);
    r.family_ = Family::V6;
    std::memcpy(r.bytes_.data(), p, 16);
  }
  // For any length other than 4 or 16, p is not read and the default-constructed address is
  // returned.
  return r;
}

int IPAddr::af() const { return is4() ? AF_INET : is6() ? AF_INET6 : AF_UNSPEC; }

// Meaningful for IPv4 only; the family is not checked here.
uint32_t IPAddr::v4() const {
  return (uint32_t{bytes_[0]} << 24) | (uint32_t{bytes_[1]} << 16) | (uint32_t{bytes_[2]} << 8) |
         uint32_t{bytes_[3]};
}

bool IPAddr::IsUnspecified() const {
  if (!valid()) return false;
  for (size_t i = 0; i < size(); ++i)
    if (bytes_[i] != 0) return false;
  return true;
}

bool IPAddr::IsLoopback() const {
  // All of 127/8 is loopback in IPv4, but only ::1 in IPv6.
  if (is4()) return bytes_[0] == 127;
  if (!is6()) return false;
  for (int i = 0; i < 15; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[15] == 1;
}

bool IPAddr::IsMulticast() const {
  // First bytes 224 to 239.
  if (is4()) return (bytes_[0] & 0xf0) == 0xe0;
  return is6() && bytes_[0] == 0xff;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (is4()) return bytes_[0] == 169 && bytes_[1] == 254;
  // fe80::/10, so the second byte runs from 0x80 to 0xbf.
  return is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsPrivate() const {
  if (is4()) return InAny(bytes_.data(), kPrivate4);
  return is6() && InAny(bytes_.data(), kPrivate6);
}

bool IPAddr::IsDocumentation() const {
  if (is4()) return InAny(bytes_.data(), kDocumentation4);
  return is6() && InAny(bytes_.data(), kDocumentation6);
}

bool IPAddr::IsBenchmarking() const {
  if (is4()) return InAny(bytes_.data(), kBenchmarking4);
  return is6() && InAny(bytes_.data(), kBenchmarking6);
}

bool IPAddr::IsReserved() const {
  if (is4()) return InAny(bytes_.data(), kReserved4);
  return is6() && InAny(bytes_.data(), kReserved6);
}

bool IPAddr::IsPublic() const {
  if (is4()) {
    return !IsPrivate() && !IsLoopback() && !IsLinkLocalUnicast() && !IsMulticast() &&
           !IsDocumentation() && !IsBenchmarking() && !IsReserved();
  }
  if (!is6()) return false;
  if (InAny(bytes_.data(), kNAT64)) return true;
  // Requires membership of 2000::/3, which already leaves out loopback, link-local, multicast and
  // private IPv6 addresses. Only the special ranges inside it need tests of their own.
  return InPrefix(bytes_.data(), kGlobalUnicast6) && !IsDocumentation() && !IsBenchmarking() &&
         !IsReserved();
}

IPAddr IPAddr::Masked(int bits) const {
  IPAddr r = *this;
  const int bytes = static_cast<int>(size());
  for (int i = 0; i < bytes; ++i) {
    const int keep = bits - i * 8;  // bits of this byte that stay
    if (keep >= 8) continue;
    // With 20 bits on IPv4, the third byte has keep 4 and the mask 0xf0, and the fourth has keep
    // -4 and becomes 0. The test for keep <= 0 also prevents a shift by a negative count.
    r.bytes_[i] &= keep <= 0 ? uint8_t{0} : static_cast<uint8_t>(0xff00u >> keep);
  }
  return r;
}

std::string IPAddr::String() const {
  if (is4()) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  if (!is6()) return "";
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  // A colon decides the family, since no IPv4 text contains one.
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseV4(text);
    if (!v4) return std::nullopt;
    return IPAddr::V4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  }
  // Leaves room for the terminator that inet_pton needs and a string_view does not promise.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  uint8_t b[16];
  if (::inet_pton(AF_INET6, buf, b) != 1) return std::nullopt;
  return IPAddr::FromBytes(b, 16);
}

bool IPNet::Contains(const IPAddr& a) const {
  if (!a.valid() || a.family() != ip.family()) return false;
  // Works only if ip has its host bits cleared, as ParseCIDR leaves it; otherwise no address would
  // compare equal.
  return a.Masked(bits) == ip;
}

std::string IPNet::String() const { return fmt::format("{}/{}", ip.String(), bits); }

util::Result<CIDR> ParseCIDR(std::string_view text) {
  auto bad = [&] { return util::Errorf("invalid CIDR address: {}", text); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  std::optional<IPAddr> ip;
  bool v6_text = addr.find(':') != std::string_view::npos;
  if (v6_text) {
    if (addr.size() >= INET6_ADDRSTRLEN) return bad();
    char buf[INET6_ADDRSTRLEN];
    std::memcpy(buf, addr.data(), addr.size());
    buf[addr.size()] = 0;
    uint8_t b[16];
    if (::inet_pton(AF_INET6, buf, b) != 1) return bad();
    // A mapped address comes back as IPv4; its prefix is folded onto the IPv4 bits below.
    ip = IPAddr::FromBytes(b, 16);
  } else {
    ip = ParseIP(addr);
  }
  // Three digits at most keep bits at 999 or below, so the sum cannot overflow.
  if (!ip || len.empty() || len.size() > 3) return bad();
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
  }
  // "08" is refused, while a lone "0" is a valid length.
  if (len.size() > 1 && len[0] == '0') return bad();
  if (v6_text && ip->is4()) {
    // The first 96 bits are the mapped prefix, so /104 becomes /8. A shorter length reaches beyond
    // the mapped range and has no IPv4 equivalent.
    if (bits < 96) return bad();
    bits -= 96;
  }
  if (bits > static_cast<int>(ip->size()) * 8) return bad();
  return CIDR{*ip, IPNet{ip->Masked(bits), bits}};
}

}  // namespace vantle::platform
