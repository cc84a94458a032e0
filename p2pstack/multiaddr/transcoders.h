// Value codecs of the multiaddress protocols (internal to this module).
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::multiaddr::internal {

// Text value -> raw bytes (already valid).
vantle::util::Result<std::string> ValueToBytes(const Protocol& p, std::string_view text);
// Checks raw bytes from the binary form.
vantle::util::Status ValidateValue(const Protocol& p, ByteView raw);
// Raw bytes (valid) -> text value.
std::string ValueToString(const Protocol& p, ByteView raw);

}  // namespace p2p::multiaddr::internal
