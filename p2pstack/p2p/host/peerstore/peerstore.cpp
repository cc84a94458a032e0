/*
 * Joins the separate books for addresses, keys, protocols, metadata and latency into one peer
 * store object. NewPeerstore sorts the options by kind, builds the address and protocol books from
 * them and hands both to the store, which creates the other three itself. Nearly every call is
 * then passed straight to the book concerned; only the peer listing, the peer info and the removal
 * combine or span books. The store has no lock of its own, so a call that touches several books
 * isn't atomic across them.
 */
#include "p2pstack/p2p/host/peerstore/peerstore.h"

#include <unordered_set>

#include "util/overloaded.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"

namespace p2p::peerstore {

using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

namespace {

// The second base is what lets GetCertifiedAddrBook find the peer record calls on a store that it
// is given as a plain AddrBook.
class PstoreMem final : public Peerstore, public CertifiedAddrBook {
 public:
  // Only the address and protocol books take options, so they are built outside and passed in; the
  // other three need no settings.
  PstoreMem(std::shared_ptr<MemoryAddrBook> addrs, std::shared_ptr<ProtoBook> protos)
      : metrics_(NewMetrics()),
        keys_(NewKeyBook()),
        addrs_(std::move(addrs)),
        protos_(std::move(protos)),
        meta_(NewPeerMetadata()) {}

  // AddrBook
  void AddAddr(const peer::ID& p, const multiaddr::Multiaddr& a, Duration ttl) override { addrs_->AddAddr(p, a, ttl); }
  void AddAddrs(const peer::ID& p, std::span<const multiaddr::Multiaddr> a, Duration ttl) override {
    addrs_->AddAddrs(p, a, ttl);
  }
  std::shared_ptr<AddrChan> AddrStream(const vantle::util::ContextPtr& ctx, const peer::ID& p) override {
    return addrs_->AddrStream(ctx, p);
  }
  std::vector<multiaddr::Multiaddr> Addrs(const peer::ID& p) override { return addrs_->Addrs(p); }
  void ClearAddrs(const peer::ID& p) override { addrs_->ClearAddrs(p); }
  std::vector<peer::ID> PeersWithAddrs() override { return addrs_->PeersWithAddrs(); }
  void SetAddr(const peer::ID& p, const multiaddr::Multiaddr& a, Duration ttl) override { addrs_->SetAddr(p, a, ttl); }
  void SetAddrs(const peer::ID& p, std::span<const multiaddr::Multiaddr> a, Duration ttl) override {
    addrs_->SetAddrs(p, a, ttl);
  }
  void UpdateAddrs(const peer::ID& p, Duration oldTTL, Duration newTTL) override {
    addrs_->UpdateAddrs(p, oldTTL, newTTL);
  }

  // CertifiedAddrBook
  Result<bool> ConsumePeerRecord(const record::EnvelopePtr& env, Duration ttl) override {
    return addrs_->ConsumePeerRecord(env, ttl);
  }
  record::EnvelopePtr GetPeerRecord(const peer::ID& p) override { return addrs_->GetPeerRecord(p); }

  // KeyBook
  Status AddPrivKey(const peer::ID& p, const crypto::PrivKeyPtr& k) override { return keys_->AddPrivKey(p, k); }
  Status AddPubKey(const peer::ID& p, const crypto::PubKeyPtr& k) override { return keys_->AddPubKey(p, k); }
  std::vector<peer::ID> PeersWithKeys() override { return keys_->PeersWithKeys(); }
  crypto::PrivKeyPtr PrivKey(const peer::ID& p) override { return keys_->PrivKey(p); }
  crypto::PubKeyPtr PubKey(const peer::ID& p) override { return keys_->PubKey(p); }

  // Metrics
  Duration LatencyEWMA(const peer::ID& p) override { return metrics_->LatencyEWMA(p); }
  void RecordLatency(const peer::ID& p, Duration s) override { metrics_->RecordLatency(p, s); }

  // ProtoBook and PeerMetadata
  Status AddProtocols(const peer::ID& p, std::span<const network::ProtocolID> ps) override {
    return protos_->AddProtocols(p, ps);
  }
  Result<network::ProtocolID> FirstSupportedProtocol(const peer::ID& p,
                                                     std::span<const network::ProtocolID> ps) override {
    return protos_->FirstSupportedProtocol(p, ps);
  }
  Result<std::any> Get(const peer::ID& p, const std::string& key) override { return meta_->Get(p, key); }
  Result<std::vector<network::ProtocolID>> GetProtocols(const peer::ID& p) override {
    return protos_->GetProtocols(p);
  }
  Status Put(const peer::ID& p, const std::string& key, std::any v) override { return meta_->Put(p, key, std::move(v)); }
  Status RemoveProtocols(const peer::ID& p, std::span<const network::ProtocolID> ps) override {
    return protos_->RemoveProtocols(p, ps);
  }
  Status SetProtocols(const peer::ID& p, std::span<const network::ProtocolID> ps) override {
    return protos_->SetProtocols(p, ps);
  }
  Result<std::vector<network::ProtocolID>> SupportsProtocols(const peer::ID& p,
                                                             std::span<const network::ProtocolID> ps) override {
    return protos_->SupportsProtocols(p, ps);
  }

  // The store's own
  Status Close() override { return addrs_->Close(); }

  // An unknown peer isn't an error: the ID is returned as given, with whatever Addrs yields at
  // that moment.
  peer::AddrInfo PeerInfo(const peer::ID& p) override { return peer::AddrInfo{p, Addrs(p)}; }

  // The union of peers with keys and peers with addresses, those with keys first: A, B and B, C
  // give A, B, C. A peer known only by protocols, metadata or latency isn't listed. The two lists
  // are read one after the other, so a change in between may show in only one.
  std::vector<peer::ID> Peers() override {
    std::unordered_set<peer::ID> seen;
    std::vector<peer::ID> out;
    for (auto& id : PeersWithKeys()) {
      // The set takes a copy of the ID, which is why the original can still be moved into the
      // result.
      if (seen.insert(id).second) out.push_back(std::move(id));
    }
    for (auto& id : PeersWithAddrs()) {
      if (seen.insert(id).second) out.push_back(std::move(id));
    }
    return out;
  }

  // The address book is left alone: addresses live until they expire or are cleared.
  void RemovePeer(const peer::ID& p) override {
    // Each book locks for itself, so a concurrent reader may find the peer gone from one and still
    // present in the next. Peers goes on listing it while it has addresses.
    keys_->RemovePeer(p);
    protos_->RemovePeer(p);
    meta_->RemovePeer(p);
    metrics_->RemovePeer(p);
  }

 private:
  const std::shared_ptr<Metrics> metrics_;
  const std::shared_ptr<KeyBook> keys_;
  // Held by its concrete type because this one object serves the address calls, the peer record
  // calls and Close.
  const std::shared_ptr<MemoryAddrBook> addrs_;
  const std::shared_ptr<ProtoBook> protos_;
  const std::shared_ptr<PeerMetadata> meta_;
};

}  // namespace

// Options of the two kinds may be mixed freely; the order within each kind is kept, which matters
// when a later one overrides an earlier one.
Result<std::shared_ptr<Peerstore>> NewPeerstore(std::vector<Option> opts) {
  std::vector<AddrBookOption> addr_opts;
  std::vector<ProtoBookOption> proto_opts;
  for (auto& o : opts) {
    // Tests whichever kind of function the variant holds. The check comes before any book is
    // built, so this early return has nothing to close.
    const bool empty = std::visit([](const auto& f) { return !f; }, o);
    if (empty) return Error::New("unexpected peer store option: <nil>");
    std::visit(vantle::util::Overloaded{
                   [&](AddrBookOption& f) { addr_opts.push_back(std::move(f)); },
                   [&](ProtoBookOption& f) { proto_opts.push_back(std::move(f)); },
               },
               o);
  }
  auto addrs = NewAddrBook(std::move(addr_opts));
  auto protos = NewProtoBook(std::move(proto_opts));
  // The address book already exists at this point, so a failing protocol option must close it
  // before the error is returned.
  if (!protos) {
    (void)addrs->Close();
    return protos.error();
  }
  return std::shared_ptr<Peerstore>(std::make_shared<PstoreMem>(std::move(addrs), std::move(*protos)));
}

// The result shares ownership with the argument. It is null when the book is null or doesn't offer
// the certified interface.
std::shared_ptr<CertifiedAddrBook> GetCertifiedAddrBook(const std::shared_ptr<AddrBook>& book) {
  return std::dynamic_pointer_cast<CertifiedAddrBook>(book);
}

// Entry i of the result belongs to peers[i]: order and repetitions are kept, and no peer is left
// out. Each one is looked up separately, so the list isn't a single snapshot.
std::vector<peer::AddrInfo> PeerInfos(Peerstore& store, std::span<const peer::ID> peers) {
  std::vector<peer::AddrInfo> out;
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back(store.PeerInfo(p));
  return out;
}

}  // namespace p2p::peerstore
