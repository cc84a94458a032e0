// Test support: a NAT testbed in network namespaces that hole-punching tests (and the
// overlay's) share. Nodes A and B each sit behind a router namespace that masquerades
// them with nftables; the two routers and a relay namespace R hang off a "public"
// segment (a bridge in a namespace of its own). Nothing has a route out of the testbed.
//
//   A 10.0.1.2 --- 10.0.1.1 routerA 11.0.0.1 --+
//                                               +-- bridge -- 11.0.0.10 R
//   B 10.0.2.2 --- 10.0.2.1 routerB 11.0.0.2 --+
//
// Each router drops new inbound packets addressed to itself: a punch packet that comes
// before the other side's own packet has opened the mapping would otherwise leave a
// conntrack entry on that tuple and push the later mapping to another port. A router
// made Symmetric masquerades with a random port per destination ("masquerade random"),
// so the address a node announces is not the one its peers see. Nodes learn their
// router's public address from the test (no observers needed).
//
// Everything is removed when the testbed is destroyed. Needs root (HaveNetAdmin).
#pragma once

#include <memory>
#include <string>

#include "util/result.h"
#include "platform/testing/netns.h"

namespace p2p::holepunch::testing {

enum class NATKind { PortPreserving, Symmetric };

struct NATTestbedOptions {
  NATKind natA = NATKind::PortPreserving;
  NATKind natB = NATKind::PortPreserving;
};

class NATTestbed {
 public:
  static constexpr const char* kAddrA = "10.0.1.2";
  static constexpr const char* kAddrB = "10.0.2.2";
  static constexpr const char* kPublicA = "11.0.0.1";  // routerA on the public segment
  static constexpr const char* kPublicB = "11.0.0.2";
  static constexpr const char* kAddrR = "11.0.0.10";

  // Builds the testbed; check the result before use.
  static vantle::util::Result<std::unique_ptr<NATTestbed>> New(NATTestbedOptions opts = {});
  NATTestbed(const NATTestbed&) = delete;
  NATTestbed& operator=(const NATTestbed&) = delete;

  const vantle::platform::testing::NetNamespace& A() const { return a_; }
  const vantle::platform::testing::NetNamespace& B() const { return b_; }
  const vantle::platform::testing::NetNamespace& R() const { return r_; }
  const vantle::platform::testing::NetNamespace& RouterA() const { return ra_; }
  const vantle::platform::testing::NetNamespace& RouterB() const { return rb_; }
  // The public segment's namespace (its bridge "br0" joins the routers and R).
  const vantle::platform::testing::NetNamespace& Public() const { return pub_; }

 private:
  NATTestbed() : pub_("hpp"), ra_("hpra"), rb_("hprb"), r_("hpr"), a_("hpa"), b_("hpb") {}
  vantle::util::Status Build(const NATTestbedOptions& opts);

  vantle::platform::testing::NetNamespace pub_, ra_, rb_, r_, a_, b_;
};

}  // namespace p2p::holepunch::testing
