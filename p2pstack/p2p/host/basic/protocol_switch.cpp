/*
 * Adapts the host's handler and match types to the multistream muxer, which does the negotiation;
 * Handle runs Negotiate and then the chosen handler on the calling thread.
 */
#include "p2pstack/p2p/host/basic/protocol_switch.h"

namespace p2p::basichost {

namespace util = vantle::util;

void MultistreamSwitch::AddHandler(const host::ProtocolID& proto, host::HandlerFunc handler) {
  mux_.AddHandler(proto, std::move(handler));
}

void MultistreamSwitch::AddHandlerWithFunc(const host::ProtocolID& proto, host::MatchFunc match,
                                           host::HandlerFunc handler) {
  multistream::MultistreamMuxer<host::HandlerFunc>::MatchFunc m;
  // An empty match is passed on as an empty function; wrapping it would give a callable that
  // throws when asked.
  if (match) m = [match = std::move(match)](std::string_view name) { return match(host::ProtocolID(name)); };
  mux_.AddHandlerWithFunc(proto, std::move(m), std::move(handler));
}

util::Result<host::ProtocolSwitch::Negotiated> MultistreamSwitch::Negotiate(
    std::shared_ptr<manet::ReadWriteCloser> rwc) {
  auto n = mux_.Negotiate(*rwc);
  if (!n) return n.error();
  return Negotiated{std::move(n->protocol), std::move(n->handler)};
}

util::Status MultistreamSwitch::Handle(std::shared_ptr<manet::ReadWriteCloser> rwc) {
  auto n = Negotiate(rwc);
  if (!n) return n.error();
  // Without a handler the negotiated stream is left as it is and the call succeeds. Otherwise the
  // handler's own status is the result.
  if (!n->Handler) return {};
  return n->Handler(n->Protocol, std::move(rwc));
}

std::vector<host::ProtocolID> MultistreamSwitch::Protocols() const { return mux_.Protocols(); }

void MultistreamSwitch::RemoveHandler(const host::ProtocolID& proto) { mux_.RemoveHandler(proto); }

}  // namespace p2p::basichost
