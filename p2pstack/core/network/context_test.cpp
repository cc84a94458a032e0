/*
 * Checks the dial options by building contexts with the setters and reading them with the getters.
 * The table runs each chain of setters and then calls all the getters, so an option that leaks
 * into another one's key shows up as well. A second test covers the relation between a parent
 * context and one derived from it.
 */
#include "p2pstack/core/network/context.h"

#include <gtest/gtest.h>

#include <functional>

namespace p2p::network {
namespace {

using std::chrono::seconds;
using vantle::util::Background;
using vantle::util::ContextPtr;

// What each reader gives for a context built by a chain of setters.
TEST(DialOptions, Table) {
  // A row holds a chain of setters and the expected result of each getter. An empty optional means
  // not set, and a default SimultaneousConnect means no mark.
  struct Case {
    const char* name;
    std::function<ContextPtr(ContextPtr)> build;
    std::optional<std::string> noDial, forceDirect, allowLimited;
    vantle::util::Duration timeout;
    SimultaneousConnect sim;
  } cases[] = {
      {"nothing set", [](ContextPtr c) { return c; }, {}, {}, {}, seconds(60), {}},
      {"no dial", [](ContextPtr c) { return WithNoDial(c, "relay connect"); }, "relay connect", {}, {},
       seconds(60), {}},
      {"force direct", [](ContextPtr c) { return WithForceDirectDial(c, "autonatv2"); }, {},
       "autonatv2", {}, seconds(60), {}},
      {"allow limited", [](ContextPtr c) { return WithAllowLimitedConn(c, "ping"); }, {}, {}, "ping",
       seconds(60), {}},
      {"dial timeout", [](ContextPtr c) { return WithDialPeerTimeout(c, seconds(15)); }, {}, {}, {},
       seconds(15), {}},
      {"zero dial timeout is kept",
       [](ContextPtr c) { return WithDialPeerTimeout(c, vantle::util::Duration(0)); }, {}, {}, {},
       vantle::util::Duration(0), {}},
      {"server mark", [](ContextPtr c) { return WithSimultaneousConnect(c, false, "r"); }, {}, {}, {},
       seconds(60), {true, false, "r"}},
      {"client mark", [](ContextPtr c) { return WithSimultaneousConnect(c, true, "hole-punching"); },
       {}, {}, {}, seconds(60), {true, true, "hole-punching"}},
      {"both marks read as the client's",
       [](ContextPtr c) {
         // The inner call runs first, so the client mark is the older one. It still wins, which
         // shows that the role decides and not the order of setting.
         return WithSimultaneousConnect(WithSimultaneousConnect(c, true, "client"), false, "server");
       },
       {}, {}, {}, seconds(60), {true, true, "client"}},
      {"the overlay's direct-path attempt",
       [](ContextPtr c) {
         // Four options stacked on one context: each must stay readable below the ones added after
         // it, while no-dial stays unset.
         c = WithSimultaneousConnect(c, true, "dpdt-hole-punch");
         c = WithForceDirectDial(c, "force-direct");
         c = WithAllowLimitedConn(c, "/dataplane/v1");
         return WithDialPeerTimeout(c, seconds(15));
       },
       {}, "force-direct", "/dataplane/v1", seconds(15), {true, true, "dpdt-hole-punch"}},
      {"a later setter shadows an earlier one",
       [](ContextPtr c) { return WithNoDial(WithNoDial(c, "hole-punch"), "already dialed"); },
       "already dialed", {}, {}, seconds(60), {}},
  };
  for (const auto& c : cases) {
    // The null base runs the same rows again, so the setters must accept a null parent, and in the
    // first row the getters receive a null context itself.
    for (ContextPtr base : {Background(), ContextPtr()}) {
      ContextPtr ctx = c.build(base);
      EXPECT_EQ(GetNoDial(ctx), c.noDial) << c.name;
      EXPECT_EQ(GetForceDirectDial(ctx), c.forceDirect) << c.name;
      EXPECT_EQ(GetAllowLimitedConn(ctx), c.allowLimited) << c.name;
      EXPECT_EQ(GetDialPeerTimeout(ctx), c.timeout) << c.name;
      // Compared field by field because SimultaneousConnect defines no equality operator.
      auto sim = GetSimultaneousConnect(ctx);
      EXPECT_EQ(sim.Set, c.sim.Set) << c.name;
      EXPECT_EQ(sim.IsClient, c.sim.IsClient) << c.name;
      EXPECT_EQ(sim.Reason, c.sim.Reason) << c.name;
    }
  }
}

TEST(DialOptions, DerivedContextLeavesParentAndKeepsCancellation) {
  auto [parent, cancel] = vantle::util::WithCancel(Background());
  ContextPtr child = WithNoDial(parent, "x");
  // The option lives in the derived context only, so code still holding the parent is unaffected.
  EXPECT_FALSE(GetNoDial(parent));
  EXPECT_TRUE(GetNoDial(child));
  cancel();
  // Cancelling the parent must reach the child, or adding an option would detach a dial from its
  // caller's cancellation.
  EXPECT_TRUE(child->Done());
}

}  // namespace
}  // namespace p2p::network
