// The five-tuple of an IPv4 packet as text: what the forwarding rules look packets up
// by. A pure function of the packet, callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vantle::dataplane::packet {

struct FiveTuple {
  std::string srcIP;
  std::string dstIP;
  std::string srcPort;   // decimal, "" unless TCP or UDP
  std::string dstPort;
  std::string protocol;  // "TCP", "UDP" or ""
  friend bool operator==(const FiveTuple&, const FiveTuple&) = default;
};

// The addresses, ports and protocol of an IPv4 packet. Never reads past the packet:
// shorter than 20 bytes gives an empty tuple; a TCP or UDP packet too short for its
// ports keeps the protocol name with empty ports.
FiveTuple GetFiveTuple(std::span<const uint8_t> packet);

}  // namespace vantle::dataplane::packet
