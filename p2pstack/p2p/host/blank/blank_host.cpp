/*
 * Runs a minimal host on a network it is given. Inbound streams pass from the network's stream
 * handler to the protocol switch, which picks the registered handler; outgoing streams are opened,
 * negotiated and labelled with the chosen protocol before the caller gets them. Changes to the
 * handlers made through the host are announced on the event bus. Construction also seals the
 * host's own addresses into a signed record, and a failure there undoes the registrations on the
 * network.
 */
#include "p2pstack/p2p/host/blank/blank_host.h"

#include "util/log_sink.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/peer/peer_record.h"
#include "p2pstack/core/record/envelope.h"
#include "p2pstack/multistream/multistream.h"
#include "p2pstack/p2p/host/basic/protocol_switch.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace p2p::blankhost {

namespace util = vantle::util;
using multiaddr::Multiaddr;

namespace {

const util::Logger& blankLog() {
  static const util::Logger l("blankhost");
  return l;
}

}  // namespace

Option WithConnectionManager(std::shared_ptr<connmgr::ConnManager> c) {
  return [c](Config& cfg) { cfg.ConnMgr = c; };
}
Option WithEventBus(std::shared_ptr<event::Bus> b) {
  return [b](Config& cfg) { cfg.EventBus = b; };
}

// Options apply in order, so a later one overrides an earlier one for the same field. The handler
// registrations come before the signed record, which is why the last failure path has more to undo
// than the first.
std::shared_ptr<BlankHost> NewBlankHost(std::shared_ptr<network::Network> n, std::vector<Option> opts) {
  Config cfg;
  for (auto& o : opts) o(cfg);
  std::shared_ptr<BlankHost> h(new BlankHost());
  h->n_ = std::move(n);
  h->mux_ = std::make_shared<basichost::MultistreamSwitch>();
  h->cmgr_ = cfg.ConnMgr ? cfg.ConnMgr : std::make_shared<connmgr::NullConnMgr>();
  h->bus_ = cfg.EventBus ? cfg.EventBus : eventbus::NewBus();
  // The same notifiee pointer is kept because StopNotify needs it to remove the registration.
  h->cmgrNotifiee_ = h->cmgr_->Notifee();
  h->n_->Notify(h->cmgrNotifiee_);
  auto em = h->bus_->Emitter(event::TypeOf<event::EvtLocalProtocolsUpdated>());
  if (!em) {
    h->n_->StopNotify(h->cmgrNotifiee_);
    return nullptr;
  }
  h->protocolsUpdated_ = std::move(*em);
  // The host owns the network, and the network holds this handler; a strong pointer here would
  // form a cycle and keep both alive. A stream arriving after the host is gone is reset.
  std::weak_ptr<BlankHost> weak = h;
  h->n_->SetStreamHandler([weak](std::shared_ptr<network::Stream> s) {
    if (auto self = weak.lock()) {
      self->newStreamHandler(s);
    } else {
      (void)s->Reset();
    }
  });
  if (auto st = h->initSignedRecord(); !st.ok()) {
    blankLog().Errorf("error creating blank host, err={}", st.error().Message());
    h->n_->SetStreamHandler([](std::shared_ptr<network::Stream> s) { (void)s->Reset(); });
    h->n_->StopNotify(h->cmgrNotifiee_);
    return nullptr;
  }
  return h;
}

BlankHost::~BlankHost() = default;

// Runs once, during construction, so the record holds the addresses the network has at that
// moment. A network should therefore be listening before the host is built if its addresses are to
// be in the record.
util::Status BlankHost::initSignedRecord() {
  auto cab = peerstore::GetCertifiedAddrBook(Peerstore());
  if (!cab) {
    blankLog().Errorf("peerstore does not support signed records");
    return util::Error::New("peerstore does not support signed records");
  }
  auto key = Peerstore()->PrivKey(ID());
  if (!key) {
    blankLog().Errorf("failed to create signed record for self: no private key");
    return util::Error::New("failed to create signed record for self, err=no private key");
  }
  auto env = record::Seal(peer::PeerRecordFromAddrInfo(peer::AddrInfo{ID(), Addrs()}), *key);
  if (!env) {
    blankLog().Errorf("failed to create signed record for self, err={}", env.error().Message());
    return util::Error::New("failed to create signed record for self, err=" + env.error().Message());
  }
  if (auto ok = cab->ConsumePeerRecord(*env, peerstore::TTLPermanent); !ok) {
    blankLog().Errorf("failed to persist signed record to peerstore,err={}", ok.error().Message());
    return util::Error::New("failed to persist signed record for self, err=" + ok.error().Message());
  }
  return {};
}

peer::ID BlankHost::ID() const { return n_->LocalPeer(); }
std::shared_ptr<peerstore::Peerstore> BlankHost::Peerstore() { return n_->Peerstore(); }

// A lookup failure is reported as an empty list, so callers cannot tell it from a network without
// addresses.
std::vector<Multiaddr> BlankHost::Addrs() {
  auto a = n_->InterfaceListenAddresses();
  if (!a) {
    blankLog().Debugf("error retrieving network interface addrs: {}", a.error().Message());
    return {};
  }
  return *a;
}

util::Status BlankHost::Close() { return n_->Close(); }

util::Status BlankHost::Connect(const util::ContextPtr& ctx, const peer::AddrInfo& pi) {
  // DialPeer takes just the peer ID, so the addresses have to be in the peer store first. They are
  // added even when an existing connection makes the dial unnecessary.
  Peerstore()->AddAddrs(pi.ID, pi.Addrs, peerstore::TempAddrTTL);
  if (!n_->ConnsToPeer(pi.ID).empty()) return {};
  auto c = n_->DialPeer(ctx ? ctx : util::Background(), pi.ID);
  if (!c) return util::Error::Wrap("failed to dial", c.error());
  return {};
}

util::Result<std::shared_ptr<network::Stream>> BlankHost::NewStream(const util::ContextPtr& callerCtx,
                                                                    const peer::ID& p,
                                                                    std::span<const host::ProtocolID> protos) {
  const auto ctx = callerCtx ? callerCtx : util::Background();
  auto opened = n_->NewStream(ctx, p);
  if (!opened) return util::Error::Wrap("failed to open stream", opened.error());
  auto s = *opened;
  // The negotiation reads the stream; the caller's deadline bounds it.
  if (auto d = ctx->Deadline()) (void)s->SetDeadline(*d);
  // From here on the stream is open, so each failure path resets it before returning the error.
  auto selected = multistream::SelectOneOf(std::vector<std::string>(protos.begin(), protos.end()), *s);
  if (!selected) {
    (void)s->Reset();
    return util::Error::Wrap("failed to negotiate protocol", selected.error());
  }
  (void)s->SetDeadline(manet::kNoDeadline);
  if (auto st = s->SetProtocol(*selected); !st.ok()) {
    (void)s->Reset();
    return st.error();
  }
  // Remembers a protocol the peer has just proved to support. The result is ignored because the
  // stream is usable either way.
  const network::ProtocolID learned[] = {*selected};
  (void)Peerstore()->AddProtocols(p, learned);
  return s;
}

namespace {

// Adapts a network stream handler to the switch's handler type, which passes a plain
// read-write-closer. The cast recovers the stream and fails with an error if the object is
// something else.
host::HandlerFunc wrapHandler(network::StreamHandler handler) {
  return [handler = std::move(handler)](const host::ProtocolID& proto, std::shared_ptr<manet::ReadWriteCloser> rwc) {
    auto s = std::dynamic_pointer_cast<network::Stream>(rwc);
    if (!s) return util::Status(util::Error::New("handler needs a network stream"));
    (void)s->SetProtocol(proto);
    handler(std::move(s));
    return util::Status{};
  };
}

}  // namespace

void BlankHost::SetStreamHandler(const host::ProtocolID& proto, network::StreamHandler handler) {
  // The handler is registered before the event goes out, so a subscriber that reacts by reading
  // the switch already finds the protocol. The event's first list holds added protocols, the
  // second removed ones.
  mux_->AddHandler(proto, wrapHandler(std::move(handler)));
  (void)protocolsUpdated_->Emit(event::EvtLocalProtocolsUpdated{{proto}, {}});
}

void BlankHost::SetStreamHandlerMatch(const host::ProtocolID& proto, host::MatchFunc match,
                                      network::StreamHandler handler) {
  mux_->AddHandlerWithFunc(proto, std::move(match), wrapHandler(std::move(handler)));
  (void)protocolsUpdated_->Emit(event::EvtLocalProtocolsUpdated{{proto}, {}});
}

void BlankHost::RemoveStreamHandler(const host::ProtocolID& proto) {
  mux_->RemoveHandler(proto);
  (void)protocolsUpdated_->Emit(event::EvtLocalProtocolsUpdated{{}, {proto}});
}

// The protocol is set here as well as in wrapHandler, because handlers added directly through
// Mux() do not pass through the wrapper.
void BlankHost::newStreamHandler(const std::shared_ptr<network::Stream>& s) {
  auto n = mux_->Negotiate(s);
  if (!n) {
    blankLog().Infof("protocol negotiation failed error={}", n.error().Message());
    (void)s->Reset();
    return;
  }
  (void)s->SetProtocol(n->Protocol);
  if (n->Handler) (void)n->Handler(n->Protocol, s);
}

}  // namespace p2p::blankhost
