// What a host asks of AutoNAT v1: the node's reachability as it last concluded, and
// closing it with the host. The AutoNAT service implements it (p2p/host/autonat).
// Both operations are safe from any thread.
#pragma once

#include "util/result.h"
#include "p2pstack/core/network/types.h"

namespace p2p::host {

class AutoNAT {
 public:
  virtual ~AutoNAT() = default;
  virtual vantle::util::Status Close() = 0;
  virtual network::Reachability Status() const = 0;
};

}  // namespace p2p::host
