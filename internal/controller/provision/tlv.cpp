/*
 * Encodes the agent's description as tag-length-value elements and decodes the controller's
 * discovery message from the same layout. An element is a two-byte tag, a two-byte length and the
 * value, with numbers in big-endian order. Encoding walks a table of tags and fields through
 * TlvWriter, which remembers an oversized value until Take reports it.
 */
#include "internal/controller/provision/tlv.h"

#include <limits>
#include <string>

namespace vantle::provision {

namespace ctl = model::controller;

namespace {

constexpr std::size_t kHeader = 4;

std::uint32_t BigEndian32(const std::uint8_t* p) {
  // Each byte is widened before its shift, so a high first byte cannot run into the sign bit of
  // int. The bytes 192, 168, 1, 10 give 0xC0A8010A.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint16_t BigEndian16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The description's elements in the order they go on the wire.
struct TextElement {
  int tag;
  std::string ctl::DiscoverResponse::*field;
};
constexpr TextElement kDiscoverResponse[] = {
    {ctl::DiscoverResponse::kTlvName, &ctl::DiscoverResponse::Name},
    {ctl::DiscoverResponse::kTlvSN, &ctl::DiscoverResponse::SN},
    {ctl::DiscoverResponse::kTlvModel, &ctl::DiscoverResponse::Model},
    {ctl::DiscoverResponse::kTlvVersion, &ctl::DiscoverResponse::Version},
    {ctl::DiscoverResponse::kTlvIP, &ctl::DiscoverResponse::IP},
    {ctl::DiscoverResponse::kTlvStatus, &ctl::DiscoverResponse::Status},
    {ctl::DiscoverResponse::kTlvID, &ctl::DiscoverResponse::ID},
    {ctl::DiscoverResponse::kTlvNodeID, &ctl::DiscoverResponse::NodeID},
    {ctl::DiscoverResponse::kTlvDataPlaneNodeID, &ctl::DiscoverResponse::DataPlaneNodeID},
    {ctl::DiscoverResponse::kTlvOS, &ctl::DiscoverResponse::OS},
};

}  // namespace

void TlvWriter::Header(int tag, std::size_t length) {
  // A length of 65535 still fits the two bytes, 65536 does not. The flag is not reset, so one
  // oversized value makes Take fail for the whole message.
  if (length > std::numeric_limits<std::uint16_t>::max()) {
    tooLong_ = true;
    return;
  }
  out_.push_back(static_cast<std::uint8_t>(tag >> 8));
  out_.push_back(static_cast<std::uint8_t>(tag));
  out_.push_back(static_cast<std::uint8_t>(length >> 8));
  out_.push_back(static_cast<std::uint8_t>(length));
}

void TlvWriter::Text(int tag, std::string_view value) {
  Header(tag, value.size());
  if (!tooLong_) out_.insert(out_.end(), value.begin(), value.end());
}

void TlvWriter::U32(int tag, std::uint32_t value) {
  Header(tag, 4);
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
}

util::Result<Bytes> TlvWriter::Take() {
  if (tooLong_) return util::Error::New("tlv value longer than 65535 bytes");
  return std::move(out_);
}

util::Result<Bytes> EncodeDiscoverResponse(const ctl::DiscoverResponse& r) {
  TlvWriter w;
  for (const auto& e : kDiscoverResponse) w.Text(e.tag, r.*(e.field));
  return w.Take();
}

// Empty input gives a default record. Unknown tags are skipped by their length, and when a tag is
// repeated the last value wins.
util::Result<ctl::ControllerDiscover> DecodeControllerDiscover(std::span<const std::uint8_t> data) {
  ctl::ControllerDiscover d;
  std::size_t at = 0;
  while (at < data.size()) {
    // Neither subtraction can wrap: here at is below the size, and after the header is consumed it
    // is at most equal to it.
    if (data.size() - at < kHeader) return util::Errorf("element header cut short at byte {}", at);
    const int tag = BigEndian16(&data[at]);
    const std::size_t length = BigEndian16(&data[at + 2]);
    at += kHeader;
    if (data.size() - at < length) return util::Errorf("value of tag {} cut short at byte {}", tag, at);
    const std::uint8_t* value = data.data() + at;
    if (tag == ctl::ControllerDiscover::kTlvID) {
      d.ID.assign(reinterpret_cast<const char*>(value), length);
    } else if (tag == ctl::ControllerDiscover::kTlvIP) {
      // A longer value is accepted and its first four bytes are used.
      if (length < 4) return util::Errorf("tag {} holds {} bytes, not an IPv4 address", tag, length);
      d.IP = BigEndian32(value);
    }
    at += length;
  }
  return d;
}

}  // namespace vantle::provision
