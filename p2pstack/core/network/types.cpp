/*
 * Turns each network enumeration into text by using the value's number as an index into a fixed
 * table of names. Each table must follow the numeric order of its enumerators in the header, which
 * start at 0 without gaps, so adding or renumbering an enumerator means changing its table too.
 */
#include "p2pstack/core/network/types.h"

#include <array>
#include <string_view>

namespace p2p::network {
namespace {

// N is deduced from the table, so the bound follows its length. With three names, 0 to 2 select a
// name, while 3 or -1 return the fallback.
template <size_t N>
std::string Text(intptr_t v, const std::array<std::string_view, N>& names, std::string_view other) {
  if (v >= 0 && static_cast<size_t>(v) < N) return std::string(names[static_cast<size_t>(v)]);
  return std::string(other);
}

constexpr std::string_view kUnrecognizedParen = "(unrecognized)";
constexpr std::string_view kUnrecognized = "unrecognized";

}  // namespace

std::string String(Direction d) {
  static constexpr std::array<std::string_view, 3> kNames = {"Unknown", "Inbound", "Outbound"};
  return Text(static_cast<intptr_t>(d), kNames, kUnrecognizedParen);
}

std::string String(Connectedness c) {
  // Limited is 4, hence last, after the two values that are never reported.
  static constexpr std::array<std::string_view, 5> kNames = {
      "NotConnected", "Connected", "CanConnect", "CannotConnect", "Limited"};
  return Text(static_cast<intptr_t>(c), kNames, kUnrecognizedParen);
}

std::string String(Reachability r) {
  static constexpr std::array<std::string_view, 3> kNames = {"Unknown", "Public", "Private"};
  return Text(static_cast<intptr_t>(r), kNames, kUnrecognizedParen);
}

std::string String(NATDeviceType t) {
  static constexpr std::array<std::string_view, 3> kNames = {"Unknown", "Cone", "Symmetric"};
  return Text(static_cast<intptr_t>(t), kNames, kUnrecognized);
}

std::string String(NATTransportProtocol p) {
  static constexpr std::array<std::string_view, 2> kNames = {"UDP", "TCP"};
  return Text(static_cast<intptr_t>(p), kNames, kUnrecognized);
}

}  // namespace p2p::network
