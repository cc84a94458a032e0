#include "p2pstack/core/routing/routing.h"

#include <mutex>

namespace p2p::routing {

using vantle::util::Chan;
using vantle::util::ContextPtr;
using vantle::util::Status;

Status Options::Apply(std::span<const Option> opts) {
  for (const auto& o : opts) {
    if (auto st = o(*this); !st.ok()) return st;
  }
  return {};
}

Option Options::ToOption() const {
  Options copy = *this;  // the option keeps its own copy of Other
  return [copy](Options& target) -> Status {
    target.Expired = copy.Expired;
    target.Offline = copy.Offline;
    target.Other = copy.Other;
    return {};
  };
}

std::string KeyForPublicKey(const peer::ID& id) {
  return "/pk/" + std::string(AsString(id.bytes()));
}

namespace {

// A registration: the channel, the context that registered it, and the lock that
// lets one publisher hand over at a time.
struct QueryEventSink {
  std::shared_ptr<Chan<QueryEvent>> ch = std::make_shared<Chan<QueryEvent>>(0);
  ContextPtr owner;
  std::mutex send_mu;
};

const vantle::util::ContextKey<std::shared_ptr<QueryEventSink>> kQueryEventsKey{"routing query events"};

}  // namespace

std::pair<ContextPtr, std::shared_ptr<Chan<QueryEvent>>> RegisterForQueryEvents(const ContextPtr& ctx) {
  auto sink = std::make_shared<QueryEventSink>();
  sink->owner = ctx ? ctx : vantle::util::Background();
  std::weak_ptr<Chan<QueryEvent>> weak = sink->ch;
  sink->owner->AfterDone([weak] {
    if (auto ch = weak.lock()) ch->Close();
  }).Release();
  return {vantle::util::WithValue(ctx, kQueryEventsKey, sink), sink->ch};
}

void PublishQueryEvent(const ContextPtr& ctx, const QueryEvent& ev) {
  if (!ctx) return;
  auto* found = ctx->Value(kQueryEventsKey);
  if (!found) return;
  const auto& sink = *found;
  // Wait for whichever ends first: the reader taking the event, the registering
  // context (which closes the channel) or the publishing context.
  std::lock_guard<std::mutex> lk(sink->send_mu);
  (void)sink->ch->Send(ev, ctx);
}

}  // namespace p2p::routing
