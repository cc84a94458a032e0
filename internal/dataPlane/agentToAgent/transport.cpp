// The two senders: one request with its reply, and a one-way message.
#include <algorithm>

#include "internal/dataPlane/agentToAgent/agent.h"
#include "internal/dataPlane/agentToAgent/messages.h"
#include "internal/dataPlane/agentToAgent/stream_io.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/peer/peer_id.h"

namespace vantle::dataplane::agenttoagent {
namespace {

// The context limits only the opening of the stream and is cancelled once NewStream returns, so
// callers must set the deadline on the stream itself as well. Limited connections, such as relayed
// ones, are explicitly allowed.
util::Result<std::shared_ptr<p2p::network::Stream>> Open(const util::ContextPtr& parent, p2p::host::Host& host,
                                                        const p2p::peer::ID& peer, util::MonoTime deadline) {
  auto [ctx, cancel] = util::WithDeadline(parent, deadline);
  const p2p::network::ProtocolID proto(kProtocol);
  auto s = host.NewStream(p2p::network::WithAllowLimitedConn(ctx, std::string(kProtocol)), peer,
                          std::span<const p2p::network::ProtocolID>(&proto, 1));
  cancel();
  return s;
}

// Closing the write side marks the end of the message, since ReadMessage reads until EOF. The read
// side stays open for a reply.
util::Status WriteMessage(p2p::network::Stream& s, std::string_view msg) {
  auto w = s.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  if (w.Err) return w.Err;
  return s.CloseWrite();
}

}  // namespace

util::Result<std::string> ReadMessage(p2p::network::Stream& s, size_t cap) {
  std::string text;
  uint8_t buf[4096];
  for (;;) {
    auto r = s.Read(buf);
    // The bytes are taken before the error is looked at, because a read may return its last data
    // together with EOF.
    text.append(reinterpret_cast<const char*>(buf), r.N);
    // A message of exactly `cap` bytes passes. Testing before EOF is handled refuses an oversized
    // message even when it ends in this same read.
    if (text.size() > cap) return util::Error::New("control message too large");
    if (r.Err) {
      if (util::Is(r.Err, p2p::manet::ErrEOF)) return text;
      return r.Err;
    }
  }
}

std::chrono::seconds ExchangeLimitOf(std::string_view type) {
  return type == "GetNATType" ? kNATExchangeLimit : kExchangeLimit;
}

util::Result<std::string> SendCtlMsgWithResponse(p2p::host::Host* host, std::string_view type, std::string_view data,
                                                 const std::string& peer) {
  if (!host) return util::Errorf("node is nil, cannot send control message to peer {}", peer);
  VTRY_ASSIGN(p2p::peer::ID id, p2p::peer::Decode(peer));
  // One fixed instant covers opening, writing and reading, so time spent connecting is taken from
  // the time left for the reply.
  const util::MonoTime deadline = util::SystemClock().Now() + ExchangeLimitOf(type);
  VTRY_ASSIGN(auto s, Open(util::Background(), *host, id, deadline));
  // One limit for the whole exchange: a neighbour that trickles or never closes is cut off.
  (void)s->SetDeadline(deadline);
  util::Result<std::string> reply = util::Error::New("not sent");
  if (auto st = WriteMessage(*s, EncodeCtlMsg(type, data, "")); !st) {
    reply = st.error();
  } else {
    reply = ReadMessage(*s, kMessageCap);
  }
  // A failed exchange resets the stream, which abandons both directions at once; a complete one is
  // closed normally.
  if (!reply) {
    (void)s->Reset();
    return reply.error();
  }
  (void)s->Close();
  return reply;
}

// `ctx` is used only for opening; after that the stream's deadline is the limit. Success means
// that the message was written and the write side closed, not that the peer has acted on it.
util::Status SendCtlMsg(const util::ContextPtr& ctx, p2p::host::Host& host, std::string_view type,
                        std::string_view data, const std::string& peer) {
  VTRY_ASSIGN(p2p::peer::ID id, p2p::peer::Decode(peer));
  const util::MonoTime deadline = util::SystemClock().Now() + kExchangeLimit;
  VTRY_ASSIGN(auto s, Open(ctx, host, id, deadline));
  (void)s->SetDeadline(deadline);
  if (auto st = WriteMessage(*s, EncodeCtlMsg(type, data, "")); !st) {
    (void)s->Reset();
    (void)s->Close();
    return st;
  }
  (void)s->Close();
  return {};
}

}  // namespace vantle::dataplane::agenttoagent
