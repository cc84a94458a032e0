// What is done with a received message: the peer's protocols, addresses, versions and
// key go into the peer store and the events go out; and the peer-store upkeep when
// the last connection to a peer closes.
#include <algorithm>
#include <set>

#include "util/log_sink.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/peer/peer_record.h"
#include "p2pstack/p2p/protocol/identify/addr_selection.h"
#include "p2pstack/p2p/protocol/identify/id_service_impl.h"
#include "p2pstack/p2p/protocol/identify/pb/identify.pb.h"

namespace p2p::identify {

namespace util = vantle::util;
using multiaddr::Multiaddr;

const util::Error& ErrTooManyParts = util::Error::Sentinel("too many parts");

namespace {

// The view borrows the string's bytes, so the string has to outlive it.
ByteView bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A limited connection counts as connected, so its peer's addresses keep the connected lifetime
// while it stays open.
bool stillConnected(network::Connectedness c) {
  return c == network::Connectedness::Connected || c == network::Connectedness::Limited;
}

}  // namespace

// Parts are merged into out: repeated fields append, and a singular field set later replaces the
// earlier value, which is how a record sent on its own joins the message before it. End of stream
// is the normal finish, even before the first part, and it has to turn up within kMaxMessages
// reads, so at most kMaxMessages - 1 parts are accepted.
util::Status readAllIDMessages(msgio::DelimitedReader& r, ::identify::pb::Identify& out) {
  ::identify::pb::Identify part;
  for (int i = 0; i < kMaxMessages; ++i) {
    auto body = r.Next();
    if (!body) {
      if (util::Is(body.error(), manet::ErrEOF)) return {};
      return body.error();
    }
    part.Clear();
    // The partial parse lets a missing required field through and IsInitialized then catches it,
    // so both kinds of bad input give the same error.
    if (!(part.ParsePartialFromArray(body->data(), static_cast<int>(body->size())) && part.IsInitialized())) return msgio::ErrInvalidMessage;
    out.MergeFrom(part);
  }
  return ErrTooManyParts;
}

void idService::consumeMessage(const ::identify::pb::Identify& mes, const std::shared_ptr<network::Conn>& c,
                               bool isPush) {
  const peer::ID p = c->RemotePeer();

  std::vector<std::string> oldProtos;
  // Read before SetProtocols replaces the list. A failed lookup leaves it empty, and a push then
  // reports every protocol as added.
  if (auto got = ps_->GetProtocols(p)) oldProtos = std::move(*got);
  std::vector<std::string> newProtos(mes.protocols().begin(), mes.protocols().end());
  // Only a push reports a difference. With a and b stored and b and c received, Added is c and
  // Removed is a. The store is updated before the event goes out, so a subscriber that looks there
  // finds the new list.
  if (isPush) {
    const std::set<std::string> before(oldProtos.begin(), oldProtos.end());
    const std::set<std::string> now(newProtos.begin(), newProtos.end());
    event::EvtPeerProtocolsUpdated evt{p, {}, {}};
    for (const auto& n : newProtos) {
      if (!before.count(n)) evt.Added.push_back(n);
    }
    for (const auto& o : oldProtos) {
      if (!now.count(o)) evt.Removed.push_back(o);
    }
    (void)ps_->SetProtocols(p, newProtos);
    emit(emitters_.evtPeerProtocolsUpdated.get(), std::move(evt));
  } else {
    (void)ps_->SetProtocols(p, newProtos);
  }

  // Stays empty when the field is absent or does not parse; nothing is recorded then, and the rest
  // of the message is still used.
  Multiaddr observed;
  if (!mes.observedaddr().empty()) {
    if (auto m = Multiaddr::FromBytes(bytesOf(mes.observedaddr()))) {
      observed = *m;
    } else {
      identifyLog().Debugf("error parsing received observed addr for {}: {}", c->ID(), m.error().Message());
    }
  }
  if (!observed.empty()) recordObservation(c, observed);

  std::vector<Multiaddr> listenAddrs;
  for (const auto& raw : mes.listenaddrs()) {
    if (auto m = Multiaddr::FromBytes(bytesOf(raw))) {
      listenAddrs.push_back(std::move(*m));
    } else {
      identifyLog().Debugf("{} failed to parse multiaddr from {} {}", ID, p.String(), c->RemoteMultiaddr().String());
    }
  }

  record::VerifiedEnvelopePtr envelope;
  if (!mes.signedpeerrecord().empty()) {
    if (auto got = record::ConsumeEnvelope(bytesOf(mes.signedpeerrecord()), peer::kPeerRecordEnvelopeDomain)) {
      envelope = got->envelope;
    } else {
      identifyLog().Debugf("error getting peer record from Identify message: {}", got.error().Message());
    }
  }

  std::vector<Multiaddr> addrs;
  {
    // Shared with updatePeerAddrsOnDisconnect. Without it the peer could disconnect between the
    // connectedness check and the adds, and its addresses would keep the connected lifetime with
    // no connection left to end it.
    std::lock_guard lk(addrMu_);
    const auto ttl = stillConnected(network_->Connectedness(p)) ? peerstore::TTLConnected
                                                                 : peerstore::RecentlyConnectedAddrTTL;
    // Demote what we knew, re-add what the peer says now, then drop what it no
    // longer says: the add never shortens a lifetime, so named addresses come back up.
    ps_->UpdateAddrs(p, peerstore::RecentlyConnectedAddrTTL, peerstore::TempAddrTTL);
    ps_->UpdateAddrs(p, peerstore::TTLConnected, peerstore::TempAddrTTL);
    // A usable envelope decides the addresses alone. If its record is rejected, addrs stays empty
    // instead of falling back to the unsigned list, and clearing envelope keeps the rejected
    // record out of the event below.
    if (envelope) {
      if (auto fromRecord = consumeSignedPeerRecord(p, envelope)) {
        addrs = std::move(*fromRecord);
      } else {
        identifyLog().Debugf("failed to consume signed peer record: {}", fromRecord.error().Message());
        envelope = nullptr;
      }
    } else {
      addrs = listenAddrs;
    }
    addrs = filterAddrs(addrs, c->RemoteMultiaddr());
    // Cut after filtering, so addresses the filter removes do not use up the limit.
    if (addrs.size() > kRecvAddrsLimit) addrs.resize(kRecvAddrsLimit);
    ps_->AddAddrs(p, addrs, ttl);
    ps_->UpdateAddrs(p, peerstore::TempAddrTTL, util::Duration::zero());
  }
  identifyLog().Debugf("{} received listen addrs for {}: {}", c->LocalPeer().String(), p.String(), multiaddr::ListString(addrs));

  (void)ps_->Put(p, "ProtocolVersion", std::string(mes.protocolversion()));
  (void)ps_->Put(p, "AgentVersion", std::string(mes.agentversion()));
  consumeReceivedPubKey(*c, mes.has_publickey() ? &mes.publickey() : nullptr);

  // Sent with addrMu_ released. It carries the unsigned listen addresses as parsed, which can
  // differ from the filtered and capped ones stored above.
  emit(emitters_.evtPeerIdentificationCompleted.get(),
       event::EvtPeerIdentificationCompleted{p, c, std::move(listenAddrs), std::move(newProtos), envelope,
                                             mes.agentversion(), mes.protocolversion(), observed});
}

// Both the envelope's key and the ID written in the record have to belong to p. A record naming p
// under another peer's key fails the first check; p's key over a record naming someone else fails
// the second.
util::Result<std::vector<Multiaddr>> idService::consumeSignedPeerRecord(const peer::ID& p,
                                                                        const record::VerifiedEnvelopePtr& envelope) {
  if (!envelope->PublicKey()) return util::Error::New("missing pubkey");
  auto id = peer::IDFromPublicKey(*envelope->PublicKey());
  if (!id) return util::Errorf("failed to derive peer ID: {}", id.error().Message());
  if (*id != p) {
    return util::Errorf("received signed peer record envelope for unexpected peer ID. expected {}, got {}",
                        p.String(), id->String());
  }
  auto rec = envelope->Record();
  if (!rec) return util::Error::Wrap("failed to obtain record", rec.error());
  auto pr = std::dynamic_pointer_cast<const peer::PeerRecord>(*rec);
  if (!pr) return util::Error::New("not a peer record");
  if (pr->PeerID != p) {
    return util::Errorf("received signed peer record for unexpected peer ID. expected {}, got {}", p.String(),
                        pr->PeerID.String());
  }
  return pr->Addrs;
}

void idService::consumeReceivedPubKey(const network::Conn& c, const std::string* keyBytes) {
  const std::string lp = c.LocalPeer().String();
  const peer::ID rp = c.RemotePeer();
  if (!keyBytes) {
    identifyLog().Debugf("{} did not receive public key for remote peer: {}", lp, rp.String());
    return;
  }
  auto key = crypto::UnmarshalPublicKey(bytesOf(*keyBytes));
  if (!key) {
    identifyLog().Warnf("{} cannot unmarshal key from remote peer: {}, {}", lp, rp.String(), key.error().Message());
    return;
  }
  auto np = peer::IDFromPublicKey(**key);
  if (!np) {
    identifyLog().Debugf("{} cannot get peer.ID from key of remote peer: {}, {}", lp, rp.String(), np.error().Message());
    return;
  }
  if (*np != rp) {
    if (rp.empty() && !np->empty()) {
      if (auto st = ps_->AddPubKey(rp, *key); !st.ok()) {
        identifyLog().Debugf("{} could not add key for {} to peerstore: {}", lp, rp.String(), st.error().Message());
      }
      return;
    }
    identifyLog().Errorf("{} received key for remote peer {} mismatch: {}", lp, rp.String(), np->String());
    return;
  }
  // From here on the received key is known to derive to rp. It is stored only if the peer store
  // has none; a stored key is never replaced, and when the two differ the remaining checks only
  // choose which error to log.
  auto current = ps_->PubKey(rp);
  if (!current) {
    if (auto st = ps_->AddPubKey(rp, *key); !st.ok()) {
      identifyLog().Debugf("{} could not add key for {} to peerstore: {}", lp, rp.String(), st.error().Message());
    }
    return;
  }
  if (current->Equals(**key)) return;
  identifyLog().Errorf("{} identify got a different key for: {}", lp, rp.String());
  auto cp = peer::IDFromPublicKey(*current);
  if (!cp) {
    identifyLog().Errorf("{} cannot get peer.ID from local key of remote peer: {}, {}", lp, rp.String(), cp.error().Message());
    return;
  }
  if (*cp != rp) {
    identifyLog().Errorf("{} local key for remote peer {} yields different peer.ID: {}", lp, rp.String(), cp->String());
    return;
  }
  identifyLog().Errorf("{} local key and received key for {} do not match, but match peer.ID", lp, rp.String());
}

void idService::updatePeerAddrsOnDisconnect(const std::shared_ptr<network::Conn>& c) {
  const peer::ID p = c->RemotePeer();
  std::lock_guard lk(addrMu_);
  // Another connection to the peer may still be open; its addresses then keep the connected
  // lifetime until that one closes.
  if (stillConnected(network_->Connectedness(p))) return;
  auto addrs = ps_->Addrs(p);
  if (addrs.size() > kConnectedPeerMaxAddrs) {
    // The address of the connection that just closed is the one most worth keeping.
    const auto remote = c->RemoteMultiaddr();
    // With a limit of 2, the list x, y, remote becomes remote, y, x after the swap, and the resize
    // keeps remote and y.
    for (auto& a : addrs) {
      if (a == remote) std::swap(a, addrs[0]);
    }
    addrs.resize(kConnectedPeerMaxAddrs);
  }
  // The same demote, add and drop sequence as in consumeMessage: connected addresses go to the
  // temporary lifetime, the kept ones come back at the recent one, and the remainder expires at
  // zero.
  ps_->UpdateAddrs(p, peerstore::TTLConnected, peerstore::TempAddrTTL);
  ps_->AddAddrs(p, addrs, peerstore::RecentlyConnectedAddrTTL);
  ps_->UpdateAddrs(p, peerstore::TempAddrTTL, util::Duration::zero());
}

}  // namespace p2p::identify
