/*
 * Builds two NATed private networks and a shared public segment by running ip, sysctl and nft
 * inside namespaces. New creates the object, and Build then checks the namespaces, lays the
 * bridge, plugs in the routers and the relay, and sets up the private sides, finishing with the
 * NAT rules. The order matters, since later commands name interfaces that earlier ones made. The
 * first failing command ends the build and its error goes back to the caller.
 */
#include "p2pstack/p2p/protocol/holepunch/testing/nat_testbed.h"

namespace p2p::holepunch::testing {

namespace util = vantle::util;
using vantle::platform::testing::NetNamespace;

namespace {

util::Status Ip(const NetNamespace& ns, std::vector<std::string> args) {
  auto r = ns.Ip(std::move(args));
  if (!r) return util::Errorf("{}: {}", ns.name(), r.error());
  return {};
}

util::Status Exec(const NetNamespace& ns, std::vector<std::string> argv) {
  auto r = ns.Exec(std::move(argv));
  if (!r) return util::Errorf("{}: {}", ns.name(), r.error());
  return {};
}

// A veth pair from `from` (named `fromIf`) to `to` (named `toIf`), both up.
util::Status Veth(const NetNamespace& from, const std::string& fromIf, const NetNamespace& to,
                  const std::string& toIf) {
  // The peer end is created directly inside `to`, so both routers can have a "wan0" without the
  // names meeting in the public namespace. New links start down, hence the two "up" commands.
  VTRY(Ip(from, {"link", "add", fromIf, "type", "veth", "peer", "name", toIf, "netns", to.name()}));
  VTRY(Ip(from, {"link", "set", fromIf, "up"}));
  return Ip(to, {"link", "set", toIf, "up"});
}

// The router's NAT on its public interface "wan0", and the drop of new inbound
// packets to the router itself.
util::Status Router(const NetNamespace& r, NATKind kind) {
  VTRY(Exec(r, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));
  VTRY(Exec(r, {"nft", "add", "table", "ip", "nat"}));
  VTRY(Exec(r, {"nft", "add", "chain", "ip", "nat", "post", "{ type nat hook postrouting priority 100 ; }"}));
  // Matching on the outgoing interface leaves traffic towards "lan0" with its own source address.
  std::vector<std::string> masq = {"nft", "add", "rule", "ip", "nat", "post", "oifname", "wan0", "masquerade"};
  if (kind == NATKind::Symmetric) masq.push_back("random");
  VTRY(Exec(r, masq));
  VTRY(Exec(r, {"nft", "add", "table", "ip", "filter"}));
  VTRY(Exec(r, {"nft", "add", "chain", "ip", "filter", "input", "{ type filter hook input priority 0 ; }"}));
  // Replies on an existing mapping are translated back to the node's address and forwarded, so
  // they do not pass this input chain.
  return Exec(r, {"nft", "add", "rule", "ip", "filter", "input", "iifname", "wan0", "ct", "state", "new", "drop"});
}

}  // namespace

util::Result<std::unique_ptr<NATTestbed>> NATTestbed::New(NATTestbedOptions opts) {
  // The constructor is private, which rules out make_unique. If Build fails, `t` destroys the
  // partly built testbed on return.
  std::unique_ptr<NATTestbed> t(new NATTestbed());
  VTRY(t->Build(opts));
  return t;
}

util::Status NATTestbed::Build(const NATTestbedOptions& opts) {
  for (const NetNamespace* ns : {&pub_, &ra_, &rb_, &r_, &a_, &b_}) {
    if (!ns->ok()) return ns->error();
  }
  // The public segment: a bridge with a port for each router and the relay.
  VTRY(Ip(pub_, {"link", "add", "br0", "type", "bridge"}));
  VTRY(Ip(pub_, {"link", "set", "br0", "up"}));
  struct Port {
    const NetNamespace& ns;
    std::string bridgeIf, nsIf, addr;
  };
  const Port ports[] = {{ra_, "p-ra", "wan0", std::string(kPublicA) + "/24"},
                        {rb_, "p-rb", "wan0", std::string(kPublicB) + "/24"},
                        {r_, "p-r", "eth0", std::string(kAddrR) + "/24"}};
  for (const auto& p : ports) {
    VTRY(Veth(pub_, p.bridgeIf, p.ns, p.nsIf));
    VTRY(Ip(pub_, {"link", "set", p.bridgeIf, "master", "br0"}));
    VTRY(Ip(p.ns, {"addr", "add", p.addr, "dev", p.nsIf}));
  }
  // The private sides.
  struct Side {
    const NetNamespace& router;
    const NetNamespace& node;
    std::string routerAddr, nodeAddr, gateway;
    NATKind kind;
  };
  const Side sides[] = {{ra_, a_, "10.0.1.1/24", std::string(kAddrA) + "/24", "10.0.1.1", opts.natA},
                        {rb_, b_, "10.0.2.1/24", std::string(kAddrB) + "/24", "10.0.2.1", opts.natB}};
  for (const auto& s : sides) {
    VTRY(Veth(s.router, "lan0", s.node, "eth0"));
    VTRY(Ip(s.router, {"addr", "add", s.routerAddr, "dev", "lan0"}));
    VTRY(Ip(s.node, {"addr", "add", s.nodeAddr, "dev", "eth0"}));
    // The kernel accepts a gateway it can reach directly, so the node's address and link must be
    // in place first.
    VTRY(Ip(s.node, {"route", "add", "default", "via", s.gateway}));
    VTRY(Router(s.router, s.kind));
  }
  return {};
}

}  // namespace p2p::holepunch::testing
