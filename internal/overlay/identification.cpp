/*
 * Asks identification servers one after the other for the address they see this node at, and
 * returns the first usable answer. GetPublicMultiAddress walks the servers, connects where no full
 * connection exists, and leaves each question to IdentificationExchange, which sends one request
 * and reads one reply on a fresh stream. The reply comes back as raw text and is decoded only in
 * the loop, so a bad answer moves on to the next server. A connection opened here is released on
 * each path after a successful connect, and one that was held is left alone.
 */
#include <algorithm>
#include <set>

#include "internal/logger/logger.h"
#include "internal/overlay/overlay.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/p2p/net/swarm/swarm.h"

namespace vantle::overlay {
namespace {

constexpr std::string_view kGetPublicMultiAddress = "GetPublicMultiAddress";

logger::Entry IdentLog(const PlaneTable& plane) {
  return logger::With({{"module", plane.module}, {"fn", "get_public_multiaddress"}});
}

void ClearBackoff(p2p::host::Host& host, const p2p::peer::ID& id) {
  if (auto* sw = dynamic_cast<p2p::swarm::Swarm*>(host.Network().get())) sw->Backoff().Clear(id);
}

std::set<std::string> ConnIDs(p2p::host::Host& host, const p2p::peer::ID& id) {
  std::set<std::string> ids;
  for (const auto& c : host.Network()->ConnsToPeer(id)) ids.insert(c->ID());
  return ids;
}

// Closes the connections to the server that this call opened (those not in `kept`),
// so that the next ask dials afresh; a relayed link that was there stays.
void Release(p2p::host::Host& host, const p2p::peer::ID& id, const std::set<std::string>& kept) {
  for (const auto& c : host.Network()->ConnsToPeer(id)) {
    if (!kept.contains(c->ID())) (void)c->Close();
  }
  ClearBackoff(host, id);
}

util::Result<std::string> ReadReply(p2p::network::Stream& s) {
  std::string reply;
  uint8_t buf[4096];
  for (;;) {
    auto r = s.Read(buf);
    reply.append(reinterpret_cast<const char*>(buf), r.N);
    // The cap is tested after the append, and before the read's error: 65536 bytes pass, one more
    // fails even if it arrives together with the end of the stream.
    if (reply.size() > kIdentReplyCap) return util::Error::New("identification reply too large");
    if (r.Err) {
      if (util::Is(r.Err, p2p::manet::ErrEOF)) return reply;
      return r.Err;
    }
  }
}

}  // namespace

util::Result<std::string> IdentificationExchange(const util::ContextPtr& ctx, p2p::host::Host& host,
                                                 const p2p::peer::ID& relay) {
  auto [limited, cancel] = util::WithTimeout(ctx, kIdentExchangeLimit);
  util::MonoTime deadline = util::SystemClock().Now() + kIdentExchangeLimit;
  // The earlier limit wins: a caller with 300 ms left gives the stream 300 ms, not 10 s. The
  // stream needs its own deadline because the limited context covers only the opening.
  if (ctx && ctx->Deadline()) deadline = std::min(deadline, *ctx->Deadline());
  const p2p::network::ProtocolID proto(kIdentificationProtocol);
  auto opened = host.NewStream(p2p::network::WithAllowLimitedConn(limited, std::string(kIdentificationProtocol)), relay,
                               std::span<const p2p::network::ProtocolID>(&proto, 1));
  cancel();
  if (!opened.ok()) return opened.error();
  auto& s = **opened;
  // One limit for the whole exchange: a server that trickles or never closes is cut off.
  (void)s.SetDeadline(deadline);
  // The caller's end (a plane being disabled) ends the exchange at once.
  util::AfterDoneHandle onDone;
  // The callback holds its own reference to the stream, so Reset has a live object whenever the
  // context ends.
  if (ctx) onDone = ctx->AfterDone([st = *opened] { (void)st->Reset(); });
  const std::string req = MarshalIdentMsg({std::string(kGetPublicMultiAddress), "", ""});
  auto w = s.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  // The half-close marks the end of the request and leaves the reading side open for the reply.
  util::Status st = w.Err ? util::Status(w.Err) : s.CloseWrite();
  util::Result<std::string> reply = st.ok() ? ReadReply(s) : util::Result<std::string>(st.error());
  if (!reply.ok()) {
    (void)s.Reset();
    return reply.error();
  }
  (void)s.Close();
  return reply;
}

util::Result<std::string> GetPublicMultiAddress(const PlaneTable& plane, const util::ContextPtr& ctx,
                                                p2p::host::Host& host, const std::vector<std::string>& relayAddrs) {
  // The table is ordered by peer identity, so servers are asked in that order and not in the order
  // of the list.
  const PeerTable relays = GenUsableAddress(relayAddrs.empty() ? DefaultIdentificationRelayAddrs() : relayAddrs);
  auto net = host.Network();
  for (const auto& [id, info] : relays) {
    if (ctx && ctx->Done()) break;
    // A connection that exists (a relay holding this node's reservation) is used and
    // kept: closing it would tear the reservation down.
    const bool held = net->Connectedness(id) == p2p::network::Connectedness::Connected;
    // A peer that is not Connected may still have a relayed link; its id is noted here so that
    // Release spares it.
    const std::set<std::string> before = held ? std::set<std::string>{} : ConnIDs(host, id);
    if (!held) {
      ClearBackoff(host, id);
      auto [dial, cancel] = util::WithTimeout(ctx, kIdentConnectLimit);
      auto st = host.Connect(dial, info);
      cancel();
      if (!st.ok()) continue;
    }
    // One TCP address is enough to pass a server over, even when it is listed with a QUIC address
    // too.
    if (std::any_of(info.Addrs.begin(), info.Addrs.end(), HasTCP)) {
      if (!held) Release(host, id, before);
      continue;
    }
    auto reply = IdentificationExchange(ctx, host, id);
    if (!held) Release(host, id, before);
    if (!reply.ok()) {
      IdentLog(plane).WithField({"peer_id", id.String()}).WithError(reply.error()).Debug("identification failed");
      continue;
    }
    auto msg = UnmarshalIdentMsg(*reply);
    if (!msg.ok() || !msg->Error.empty()) continue;
    IdentLog(plane).Debugf("Successfully obtained public multiaddress from relay peer {}: {}", id.String(), msg->Data);
    return msg->Data;
  }
  IdentLog(plane).Debug("failed to get public multiaddress from relay peers");
  return util::Error::New("failed to get public multiaddress from relay peers");
}

}  // namespace vantle::overlay
