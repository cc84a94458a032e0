// The control plane's hole-punch tracer: the EventTracer of the control-plane node's
// hole-punching service. It only logs each event's payload at debug level, as
// "hole punch event: map[Name:value ...]" with the members in ascending name order;
// nothing goes to the hole-punch hub.
//
// Thread safety: Trace may be called from several threads; one lock serialises them.
#pragma once

#include <mutex>
#include <string>

#include "p2pstack/p2p/protocol/holepunch/tracer.h"

namespace vantle::controlplane::overlay {

class HolePunchTracer final : public ::p2p::holepunch::EventTracer {
 public:
  void Trace(::p2p::holepunch::Event evt) override;

 private:
  std::mutex mu_;
};

// The payload's JSON members as "map[Name:value ...]": names in ascending order,
// numbers as decoded JSON numbers print (1e+09 from nine digits on), lists as "[a b]".
std::string PayloadMapText(const ::p2p::holepunch::Event& evt);

}  // namespace vantle::controlplane::overlay
