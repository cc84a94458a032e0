/*
 * Turns a Message into the bytes of a STUN datagram and back, and supplies the address text and
 * transaction IDs that go with it. Encode and Decode share the big-endian Put and Get helpers and
 * handle address attributes through PutAddress and ParseAddress. Decode settles the header and
 * total length first, then walks the attributes, and returns a Message only when the whole
 * datagram has parsed. HasCookie later tells the two message forms apart, so NewTransactionID has
 * to keep their IDs distinct.
 */
#include "internal/network/nat/stun_message.h"

#include <arpa/inet.h>

#include <cstring>
#include <random>

#include <fmt/format.h>

#include "util/random.h"

namespace vantle::network::stun {
namespace {

constexpr uint8_t kFamilyIPv4 = 0x01;
constexpr uint8_t kFamilyIPv6 = 0x02;

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t{Get16(p)} << 16 | Get16(p + 2); }

void PutAddress(std::vector<uint8_t>& b, uint16_t type, Endpoint e, bool xored) {
  Put16(b, type);
  Put16(b, 8);
  b.push_back(0);
  b.push_back(kFamilyIPv4);
  Put16(b, xored ? static_cast<uint16_t>(e.port ^ (kMagicCookie >> 16)) : e.port);
  Put32(b, xored ? e.ip ^ kMagicCookie : e.ip);
}

// An address attribute's value; nullopt for an IPv6 address (read past).
util::Result<std::optional<Endpoint>> ParseAddress(std::span<const uint8_t> v, bool xored) {
  // The family and port need these four bytes; the exact length can be judged only once the family
  // is known.
  if (v.size() < 4) return util::Error::New("address attribute too short");
  const uint8_t family = v[1];
  if (family == kFamilyIPv6) {
    if (v.size() != 20) return util::Error::New("bad IPv6 address attribute length");
    return std::optional<Endpoint>();
  }
  if (family != kFamilyIPv4) return util::Errorf("unknown address family {}", family);
  if (v.size() != 8) return util::Error::New("bad IPv4 address attribute length");
  Endpoint e{Get32(v.data() + 4), Get16(v.data() + 2)};
  if (xored) {
    e.port = static_cast<uint16_t>(e.port ^ (kMagicCookie >> 16));
    e.ip ^= kMagicCookie;
  }
  return std::optional<Endpoint>(e);
}

}  // namespace

std::string Endpoint::ToString() const {
  return fmt::format("{}.{}.{}.{}:{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff,
                     port);
}

util::Result<Endpoint> ParseEndpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return util::Errorf("missing port in address {:?}", text);
  in_addr a{};
  std::string host = text.substr(0, colon);
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) {
    return util::Errorf("not an IPv4 address: {:?}", host);
  }
  const std::string port = text.substr(colon + 1);
  // With one to five digits and nothing else, std::stoi below can neither throw nor overflow.
  // Signs and spaces are refused here, while 0 and 65536 are left to the range check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return util::Errorf("invalid port in address {:?}", text);
  }
  const int p = std::stoi(port);
  if (p < 1 || p > 65535) return util::Errorf("invalid port in address {:?}", text);
  return Endpoint{ntohl(a.s_addr), static_cast<uint16_t>(p)};
}

bool Message::HasCookie() const { return Get32(id.data()) == kMagicCookie; }

std::optional<Endpoint> Message::Mapped() const { return xor_mapped ? xor_mapped : mapped; }
std::optional<Endpoint> Message::Alternate() const { return other ? other : changed; }

TransactionID NewTransactionID(bool cookie) {
  TransactionID id{};
  if (!util::RandomBytes(id).ok()) {
    std::random_device rd;  // not expected once the kernel's source is seeded; never no id
    for (auto& b : id) b = static_cast<uint8_t>(rd());
  }
  if (cookie) {
    id[0] = 0x21, id[1] = 0x12, id[2] = 0xA4, id[3] = 0x42;
  } else if (Get32(id.data()) == kMagicCookie) {
    // Turns 0x21 into 0xde, which is enough to stop HasCookie from taking a classic ID for an RFC
    // 5389 one.
    id[0] ^= 0xff;
  }
  return id;
}

// Writes only the fields that are set, in a fixed order, and leaves out software. The header's
// length stays zero until all attributes are in and their size is known.
std::vector<uint8_t> Encode(const Message& m) {
  std::vector<uint8_t> b;
  b.reserve(128);
  Put16(b, m.type);
  Put16(b, 0);  // length, set below
  b.insert(b.end(), m.id.begin(), m.id.end());
  if (m.mapped) PutAddress(b, kAttrMappedAddress, *m.mapped, false);
  if (m.xor_mapped) PutAddress(b, kAttrXorMappedAddress, *m.xor_mapped, true);
  if (m.source) PutAddress(b, kAttrSourceAddress, *m.source, false);
  if (m.changed) PutAddress(b, kAttrChangedAddress, *m.changed, false);
  if (m.response_origin) PutAddress(b, kAttrResponseOrigin, *m.response_origin, false);
  if (m.other) PutAddress(b, kAttrOtherAddress, *m.other, false);
  if (m.change_request) {
    Put16(b, kAttrChangeRequest);
    Put16(b, 4);
    Put32(b, *m.change_request);
  }
  if (m.error_code) {
    const std::string& r = m.error_reason;
    Put16(b, kAttrErrorCode);
    // The length counts the reason without its padding: a 5-byte reason gives 9, and three zero
    // bytes follow it. Everything written earlier is a multiple of four bytes long, so padding the
    // whole buffer aligns this attribute.
    Put16(b, static_cast<uint16_t>(4 + r.size()));
    Put16(b, 0);
    b.push_back(static_cast<uint8_t>(m.error_code / 100));
    b.push_back(static_cast<uint8_t>(m.error_code % 100));
    b.insert(b.end(), r.begin(), r.end());
    while (b.size() % 4) b.push_back(0);
  }
  // The header does not count itself: a message with one address attribute is 32 bytes long and
  // says 12.
  const uint16_t len = static_cast<uint16_t>(b.size() - kHeaderSize);
  b[2] = static_cast<uint8_t>(len >> 8);
  b[3] = static_cast<uint8_t>(len);
  return b;
}

util::Result<Message> Decode(std::span<const uint8_t> data) {
  if (data.size() < kHeaderSize) return util::Error::New("stun: message shorter than its header");
  if (data[0] & 0xc0) return util::Error::New("stun: not a STUN message");
  const size_t len = Get16(data.data() + 2);
  if (len % 4 != 0) return util::Error::New("stun: length is not a multiple of 4");
  // An exact match refuses both cut-off datagrams and trailing bytes, and lets the loop below use
  // data.size() as the end of the attributes.
  if (len != data.size() - kHeaderSize) return util::Error::New("stun: length does not match the datagram");
  Message m;
  m.type = Get16(data.data());
  std::memcpy(m.id.data(), data.data() + 4, m.id.size());

  size_t off = kHeaderSize;
  while (off < data.size()) {
    if (data.size() - off < 4) return util::Error::New("stun: truncated attribute header");
    const uint16_t type = Get16(data.data() + off);
    const size_t alen = Get16(data.data() + off + 2);
    const size_t padded = (alen + 3) & ~size_t{3};
    // Compares with what is left instead of adding to off; the check above guarantees at least
    // four bytes, so the subtraction cannot wrap. A 5-byte value needs 8 bytes here, yet v below
    // spans just the 5.
    if (data.size() - off - 4 < padded) return util::Error::New("stun: attribute overruns the message");
    std::span<const uint8_t> v = data.subspan(off + 4, alen);
    // Moved on before the switch, since several cases continue straight to the next attribute.
    off += 4 + padded;

    std::optional<Endpoint>* addr = nullptr;
    bool xored = false;
    switch (type) {
      case kAttrMappedAddress: addr = &m.mapped; break;
      case kAttrXorMappedAddress:
        addr = &m.xor_mapped;
        xored = true;
        break;
      case kAttrOtherAddress: addr = &m.other; break;
      case kAttrChangedAddress: addr = &m.changed; break;
      case kAttrSourceAddress: addr = &m.source; break;
      case kAttrResponseOrigin: addr = &m.response_origin; break;
      case kAttrChangeRequest:
        if (alen != 4) return util::Error::New("stun: bad CHANGE-REQUEST length");
        m.change_request = Get32(v.data());
        continue;
      case kAttrErrorCode:
        if (alen < 4) return util::Error::New("stun: bad ERROR-CODE length");
        m.error_code = (v[2] & 0x07) * 100 + v[3];
        m.error_reason.assign(reinterpret_cast<const char*>(v.data() + 4), alen - 4);
        continue;
      case kAttrSoftware:
        m.software.assign(reinterpret_cast<const char*>(v.data()), alen);
        continue;
      default:
        continue;  // attributes we do not need, comprehension-required or not
    }
    auto a = ParseAddress(v, xored);
    if (!a) return util::Errorf("stun: attribute 0x{:04x}: {}", type, a.error());
    // An IPv6 address leaves the slot empty, so a later IPv4 attribute of the same type can still
    // fill it.
    if (*a && !*addr) *addr = **a;  // the first of a kind counts
  }
  return m;
}

}  // namespace vantle::network::stun
