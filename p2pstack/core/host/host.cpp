/*
 * Copies a range of plain strings into protocol IDs or back, keeping order and duplicates.
 */
#include "p2pstack/core/host/host.h"

namespace p2p::host {

std::vector<ProtocolID> ConvertFromStrings(std::span<const std::string> ids) {
  return {ids.begin(), ids.end()};
}

std::vector<std::string> ConvertToStrings(std::span<const ProtocolID> ids) {
  return {ids.begin(), ids.end()};
}

}  // namespace p2p::host
