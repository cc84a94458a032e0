// The key book, the proto book, the metadata book and the latency averages.
#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "util/log_sink.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"

namespace p2p::peerstore {

using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

// Get returns this both when the peer has no metadata at all and when it has some but none under
// the key, so a caller can't tell the two cases apart.
const Error& ErrItemNotFound = Error::Sentinel("item not found");
// SetProtocols and AddProtocols return this only above the limit: with a limit of 3, a peer may
// hold three protocols and a fourth is refused.
const Error& ErrTooManyProtocols = Error::Sentinel("too many protocols");

namespace {

// The logger is created on first use and never deleted, so it can still be used while other static
// objects are destroyed at exit.
const vantle::util::Logger& BooksLog() {
  static const vantle::util::Logger* log = new vantle::util::Logger("peerstore");
  return *log;
}

// For methods that return void and so have no Status in which to report an empty ID.
void IgnoreEmpty(std::string_view op) { BooksLog().Debugf("{}: ignoring the empty peer ID", op); }

// ---- key book ----

class MemoryKeyBook final : public KeyBook {
 public:
  // The checks run before the lock is taken, so matching the key doesn't hold up readers, and a
  // refused key leaves the book unchanged. A valid key replaces an earlier one.
  Status AddPrivKey(const peer::ID& p, const crypto::PrivKeyPtr& key) override {
    if (p.empty()) return peer::ErrEmptyPeerID;
    if (!key) return Error::New("sk is nil (PrivKey)");
    if (!p.MatchesPrivateKey(*key)) return Error::New("ID does not match PrivateKey");
    std::unique_lock lk(mu_);
    sks_[p] = key;
    return {};
  }

  Status AddPubKey(const peer::ID& p, const crypto::PubKeyPtr& key) override {
    if (p.empty()) return peer::ErrEmptyPeerID;
    // A null key becomes an error Result, so the single test below covers a null key, a failed
    // derivation and an ID that differs. All three give the same message.
    auto id = key ? peer::IDFromPublicKey(*key) : Result<peer::ID>(Error::New("nil key"));
    if (!id || *id != p) return Error::New("ID does not match PublicKey");
    std::unique_lock lk(mu_);
    pks_[p] = key;
    return {};
  }

  std::vector<peer::ID> PeersWithKeys() override {
    std::shared_lock lk(mu_);
    std::vector<peer::ID> out;
    // An upper bound, since a peer with both keys is counted twice: 3 public and 2 private keys
    // with one peer in common reserve 5 places and fill 4.
    out.reserve(pks_.size() + sks_.size());
    for (const auto& [id, k] : pks_) out.push_back(id);
    for (const auto& [id, k] : sks_) {
      if (!pks_.contains(id)) out.push_back(id);
    }
    return out;
  }

  crypto::PrivKeyPtr PrivKey(const peer::ID& p) override {
    std::shared_lock lk(mu_);
    auto it = sks_.find(p);
    return it == sks_.end() ? nullptr : it->second;
  }

  // A miss falls back to the key that the ID itself may carry and stores it, so the next call ends
  // at the first lookup. A plain read can therefore add the peer to PeersWithKeys.
  crypto::PubKeyPtr PubKey(const peer::ID& p) override {
    {
      // The inner block releases the shared lock before the exclusive one is taken below. A
      // std::shared_mutex can't be upgraded, and locking it again in the same thread would be
      // undefined.
      std::shared_lock lk(mu_);
      if (auto it = pks_.find(p); it != pks_.end()) return it->second;
    }
    if (p.empty()) return nullptr;
    // Derived outside the lock; two callers may both derive and store the same key.
    auto key = p.ExtractPublicKey();
    if (!key) return nullptr;
    std::unique_lock lk(mu_);
    pks_[p] = *key;
    return *key;
  }

  // One exclusive lock covers both maps, so PeersWithKeys sees the peer with its keys or without
  // them, not halfway. A later PubKey call can bring back a public key that the ID carries.
  void RemovePeer(const peer::ID& p) override {
    std::unique_lock lk(mu_);
    sks_.erase(p);
    pks_.erase(p);
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<peer::ID, crypto::PubKeyPtr> pks_;
  std::unordered_map<peer::ID, crypto::PrivKeyPtr> sks_;
};

// ---- metadata book ----

class MemoryPeerMetadata final : public PeerMetadata {
 public:
  Result<std::any> Get(const peer::ID& p, const std::string& key) override {
    if (p.empty()) return peer::ErrEmptyPeerID;
    std::shared_lock lk(mu_);
    auto it = ds_.find(p);
    if (it == ds_.end()) return ErrItemNotFound;
    auto v = it->second.find(key);
    if (v == it->second.end()) return ErrItemNotFound;
    return v->second;
  }

  // The first key of a peer creates its inner map. An existing value is replaced, even by one of
  // another type.
  Status Put(const peer::ID& p, const std::string& key, std::any value) override {
    if (p.empty()) return peer::ErrEmptyPeerID;
    std::unique_lock lk(mu_);
    ds_[p][key] = std::move(value);
    return {};
  }

  void RemovePeer(const peer::ID& p) override {
    std::unique_lock lk(mu_);
    ds_.erase(p);
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<peer::ID, std::unordered_map<std::string, std::any>> ds_;
};

// ---- latency ----

class LatencyMetrics final : public Metrics {
 public:
  // A peer without samples reads as zero, the same as one whose average is zero.
  Duration LatencyEWMA(const peer::ID& p) override {
    std::shared_lock lk(mu_);
    auto it = latmap_.find(p);
    return it == latmap_.end() ? Duration::zero() : it->second;
  }

  // The first sample is stored as it is; each later one pulls the average towards itself by the
  // share s. With s at 0.1, an average of 100 and a sample of 200 would give 90 + 20 = 110.
  void RecordLatency(const peer::ID& p, Duration sample) override {
    if (p.empty()) return IgnoreEmpty("RecordLatency");
    // Within this range the result is a weighted mean and stays between the old average and the
    // sample; outside it, the average could overshoot both.
    static_assert(LatencySmoothing >= 0 && LatencySmoothing <= 1);
    constexpr double s = LatencySmoothing;
    std::unique_lock lk(mu_);
    auto [it, fresh] = latmap_.try_emplace(p, sample);
    // The entry already holds the sample here. Averaging from a zero start instead would leave the
    // early values far too low.
    if (fresh) return;
    const double avg = (1 - s) * static_cast<double>(it->second.count()) + s * static_cast<double>(sample.count());
    // The cast drops the fraction, so 110.9 ticks become 110.
    it->second = Duration(static_cast<int64_t>(avg));
  }

  void RemovePeer(const peer::ID& p) override {
    std::unique_lock lk(mu_);
    latmap_.erase(p);
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<peer::ID, Duration> latmap_;
};

// ---- proto book ----

class MemoryProtoBook final : public ProtoBook {
 public:
  explicit MemoryProtoBook(ProtoBookConfig cfg) : max_protos_(cfg.max_protos) {}

  // Replaces the whole set. The limit is applied to the list as passed, so with a limit of 2 the
  // list a, a, b is refused although it has only two distinct protocols.
  Status SetProtocols(const peer::ID& p, std::span<const network::ProtocolID> protos) override {
    if (p.empty()) return peer::ErrEmptyPeerID;
    if (protos.size() > max_protos_) return ErrTooManyProtocols;
    // Built before the lock is taken, so only a move happens while other users of the segment
    // wait.
    ProtoSet set(protos.begin(), protos.end());
    Segment& s = SegmentOf(p);
    std::unique_lock lk(s.mu);
    s.protocols[p] = std::move(set);
    return {};
  }

  Status AddProtocols(const peer::ID& p, std::span<const network::ProtocolID> protos) override {
    if (p.empty()) return peer::ErrEmptyPeerID;
    Segment& s = SegmentOf(p);
    // Held from the size check through the insertion; otherwise two callers could both see room
    // and together exceed the limit.
    std::unique_lock lk(s.mu);
    ProtoSet& set = s.protocols[p];
    // Counted without removing repetitions or protocols already present.
    if (set.size() + protos.size() > max_protos_) return ErrTooManyProtocols;
    set.insert(protos.begin(), protos.end());
    return {};
  }

  // An unknown peer gives an empty list, not an error. The order is that of an unordered set, so
  // callers can't rely on it.
  Result<std::vector<network::ProtocolID>> GetProtocols(const peer::ID& p) override {
    if (p.empty()) return peer::ErrEmptyPeerID;
    Segment& s = SegmentOf(p);
    std::shared_lock lk(s.mu);
    std::vector<network::ProtocolID> out;
    if (auto it = s.protocols.find(p); it != s.protocols.end()) out.assign(it->second.begin(), it->second.end());
    return out;
  }

  Status RemoveProtocols(const peer::ID& p, std::span<const network::ProtocolID> protos) override {
    if (p.empty()) return peer::ErrEmptyPeerID;
    Segment& s = SegmentOf(p);
    std::unique_lock lk(s.mu);
    auto it = s.protocols.find(p);
    if (it == s.protocols.end()) return {};
    for (const auto& proto : protos) it->second.erase(proto);
    // A peer left without protocols loses its entry, so the map doesn't keep empty sets.
    // GetProtocols answers the same either way.
    if (it->second.empty()) s.protocols.erase(it);
    return {};
  }

  // The result follows the order of the request and keeps its repetitions: asking for b, a, b from
  // a peer with a and b returns b, a, b.
  Result<std::vector<network::ProtocolID>> SupportsProtocols(const peer::ID& p,
                                                             std::span<const network::ProtocolID> protos) override {
    if (p.empty()) return peer::ErrEmptyPeerID;
    Segment& s = SegmentOf(p);
    std::shared_lock lk(s.mu);
    std::vector<network::ProtocolID> out;
    auto it = s.protocols.find(p);
    if (it == s.protocols.end()) return out;
    for (const auto& proto : protos) {
      if (it->second.contains(proto)) out.push_back(proto);
    }
    return out;
  }

  // The order of protos is the caller's preference, and the first match wins. No match is a
  // success holding a default ProtocolID, so callers must check the value as well as the error.
  Result<network::ProtocolID> FirstSupportedProtocol(const peer::ID& p,
                                                     std::span<const network::ProtocolID> protos) override {
    if (p.empty()) return peer::ErrEmptyPeerID;
    Segment& s = SegmentOf(p);
    std::shared_lock lk(s.mu);
    auto it = s.protocols.find(p);
    if (it == s.protocols.end()) return network::ProtocolID();
    for (const auto& proto : protos) {
      if (it->second.contains(proto)) return proto;
    }
    return network::ProtocolID();
  }

  void RemovePeer(const peer::ID& p) override {
    Segment& s = SegmentOf(p);
    std::unique_lock lk(s.mu);
    s.protocols.erase(p);
  }

 private:
  using ProtoSet = std::unordered_set<network::ProtocolID>;
  // Each segment has its own lock, so peers in different segments don't wait for each other. A
  // peer always maps to the same segment, so one lock is enough for any operation here.
  struct Segment {
    std::shared_mutex mu;
    std::unordered_map<peer::ID, ProtoSet> protocols;
  };

  // The last byte of the ID picks the segment; the empty ID maps to segment 0.
  Segment& SegmentOf(const peer::ID& p) {
    auto b = p.bytes();
    return segments_[b.empty() ? 0 : b.back()];
  }

  const std::size_t max_protos_;
  std::array<Segment, 256> segments_;
};

}  // namespace

// The number is taken unchecked. With 0, every non-empty list is refused.
ProtoBookOption WithMaxProtocols(std::size_t n) {
  return [n](ProtoBookConfig& c) -> Status {
    c.max_protos = n;
    return {};
  };
}

std::shared_ptr<KeyBook> NewKeyBook() { return std::make_shared<MemoryKeyBook>(); }

// Options run in order, so a later one overrides an earlier one. Empty options are skipped, and
// the first that fails ends construction with its error.
Result<std::shared_ptr<ProtoBook>> NewProtoBook(std::vector<ProtoBookOption> opts) {
  ProtoBookConfig cfg;
  for (auto& o : opts) {
    if (!o) continue;
    if (Status st = o(cfg); !st) return st.error();
  }
  return std::shared_ptr<ProtoBook>(std::make_shared<MemoryProtoBook>(cfg));
}

std::shared_ptr<PeerMetadata> NewPeerMetadata() { return std::make_shared<MemoryPeerMetadata>(); }

std::shared_ptr<Metrics> NewMetrics() { return std::make_shared<LatencyMetrics>(); }

}  // namespace p2p::peerstore
