// DNS messages as multicast DNS uses them (RFC 1035 wire form, RFC 6762 flags): the
// header, questions, and PTR, SRV, TXT, A and AAAA records, with name compression.
//
// Decoding takes a datagram from the network and either yields the whole message or
// refuses it as a whole; it never reads outside the datagram. Compression pointers
// must point before the name segment that holds them, so a chain of pointers always
// ends (loops are refused), and a name is at most 255 bytes on the wire. Records of
// any other type or class are skipped by their length. Encoding compresses every name
// against the names written before it.
//
// Values; thread safety is that of a value type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "platform/ip.h"

namespace p2p::mdns {

// A domain name as its labels, the root left out: {"_p2p", "_udp", "local"}.
using Name = std::vector<std::string>;

// "a.b.local" (a trailing dot is allowed) into its labels; labels hold no dots.
Name ParseName(std::string_view dotted);
// The labels joined with dots, without a trailing dot.
std::string NameText(const Name& n);
// DNS names compare without regard to ASCII case.
bool SameName(const Name& a, const Name& b);

enum class RRType : uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, ANY = 255 };

inline constexpr uint16_t kFlagResponse = 0x8000;       // QR
inline constexpr uint16_t kFlagAuthoritative = 0x0400;  // AA
inline constexpr uint16_t kFlagTruncated = 0x0200;      // TC
inline constexpr uint16_t kOpcodeMask = 0x7800;
inline constexpr uint16_t kRcodeMask = 0x000F;

// The longest name on the wire, and the longest label.
inline constexpr std::size_t kMaxNameWire = 255;
inline constexpr std::size_t kMaxLabel = 63;

struct Question {
  Name name;
  RRType type = RRType::ANY;
  bool unicast_response = false;  // the QU bit (top bit of the class)
};

struct SRVData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  Name target;
};

// One resource record of class IN; the field that matches `type` holds the data.
struct Record {
  Name name;
  RRType type = RRType::A;
  bool cache_flush = false;  // the top bit of the class in responses
  uint32_t ttl = 0;
  Name ptr;                        // PTR
  SRVData srv;                     // SRV
  std::vector<std::string> txt;    // TXT: its character strings in order
  vantle::platform::IPAddr ip;     // A, AAAA
};

// A record with its owner, type, cache-flush bit and lifetime; the data is set after.
inline Record NewRecord(Name name, RRType type, bool cache_flush, uint32_t ttl) {
  Record r;
  r.name = std::move(name);
  r.type = type;
  r.cache_flush = cache_flush;
  r.ttl = ttl;
  return r;
}

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool response() const { return (flags & kFlagResponse) != 0; }
};

// The whole message, or an error naming what was wrong ("dns: truncated record", ...).
vantle::util::Result<Message> DecodeMessage(std::span<const uint8_t> wire);

// The wire form. Fails when a label is empty or longer than 63 bytes, a name longer
// than 255, a TXT string longer than 255 bytes, an A or AAAA record holds an address
// of the other family, or a section has more than 65535 entries.
vantle::util::Result<std::vector<uint8_t>> EncodeMessage(const Message& m);

}  // namespace p2p::mdns
