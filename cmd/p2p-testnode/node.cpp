/*
 * Builds a node from options, gathers the parts that commands use in a TestNode, and closes the
 * node when that TestNode goes.
 */
#include "cmd/p2p-testnode/node.h"

#include "p2pstack/p2p/host/peerstore/peerstore.h"

#include <cstdio>

namespace p2ptestnode {

TestNode::~TestNode() {
  // A TestNode that got no handle, or had it reset, closes nothing.
  if (handle) (void)handle->Close();
}

std::unique_ptr<TestNode> NewTestNode(const std::vector<std::string>& listen, std::vector<p2p::config::Option> opts) {
  // An empty list adds no option, which leaves the default listen set.
  if (!listen.empty()) opts.insert(opts.begin(), p2p::config::ListenAddrStrings(listen));
  auto made = p2p::config::New(std::move(opts));
  if (!made) {
    std::fprintf(stderr, "p2p-testnode: %s\n", made.error().Message().c_str());
    return nullptr;
  }
  auto n = std::make_unique<TestNode>();
  n->handle = *made;
  n->host = n->handle->BasicHost();
  n->bus = n->host->EventBus();
  n->id = n->host->ID();
  n->key = n->host->Peerstore()->PrivKey(n->id);
  return n;
}

p2p::config::Option WithoutRelayClient() {
  return [](p2p::config::Config& c) -> vantle::util::Status {
    c.RelayCustom = true;
    c.Relay = false;
    return {};
  };
}

}  // namespace p2ptestnode
