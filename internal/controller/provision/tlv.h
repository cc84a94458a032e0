// The tag-length-value form of the discovery records: a plain run of elements, each a
// 2-byte tag, a 2-byte value length (both big-endian) and the value: a text's bytes,
// or a 32-bit number as 4 big-endian bytes. No header, count or padding.
//
// The tags are the records' kTlv constants (model/controller.h). Pure functions; safe
// from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "model/controller.h"
#include "util/result.h"

namespace vantle::provision {

using Bytes = std::vector<std::uint8_t>;

// Appends elements. A text longer than a length field holds fails Take().
class TlvWriter {
 public:
  void Text(int tag, std::string_view value);
  void U32(int tag, std::uint32_t value);
  util::Result<Bytes> Take();

 private:
  void Header(int tag, std::size_t length);
  Bytes out_;
  bool tooLong_ = false;
};

// The ten elements of the agent's description, in the record's tag order.
util::Result<Bytes> EncodeDiscoverResponse(const model::controller::DiscoverResponse& r);

// A controller's request. Elements in any order, unknown tags skipped, a repeated tag
// read from its last element. Fails on an element whose header or value runs past the
// end, and on an IP value shorter than 4 bytes (a longer one is read from its first 4).
util::Result<model::controller::ControllerDiscover> DecodeControllerDiscover(std::span<const std::uint8_t> data);

}  // namespace vantle::provision
